// A filter engine for the end-to-end test of the installed system. Each call
// of Start and Stop appends a line to "engine-calls.txt" in the Windows
// directory; Start also loads the options as last saved, through the options
// library beside this file, and records the supervisor's name it found, so
// that the test sees a save arrive.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "options/varnosk.h"

namespace {

void Record(const std::string& line) {
  const char* windir = std::getenv("WINDIR");
  if (windir == nullptr) return;
  std::string path = std::string(windir) + "/engine-calls.txt";
  if (std::FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// The supervisor's name of the stored options, or "?" when the options
// library cannot be reached.
std::string StoredSupervisorName() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&StoredSupervisorName), &self) == 0 || !self.dli_fname)
    return "?";
  std::string folder = self.dli_fname;
  folder = folder.substr(0, folder.rfind('/') + 1);
  void* library = dlopen((folder + "varnosk.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return "?";
  auto alloc = reinterpret_cast<OptionsRecord* (*)()>(dlsym(library, "VARNOSK_Alloc"));
  auto load = reinterpret_cast<int16_t (*)(OptionsRecord*)>(dlsym(library, "VARNOSK_Load"));
  auto release = reinterpret_cast<int16_t (*)(OptionsRecord*)>(dlsym(library, "VARNOSK_Free"));
  std::string name = "?";
  if (alloc && load && release) {
    if (OptionsRecord* record = alloc()) {
      if (load(record)) name.assign(record->SupervisorName);
      release(record);
    }
  }
  dlclose(library);
  return name;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ZANDERYL_Start() {
  Record("Start " + StoredSupervisorName());
}
extern "C" __attribute__((visibility("default"))) void ZANDERYL_Stop() { Record("Stop"); }
extern "C" __attribute__((visibility("default"))) void ZANDERYL_Poll() {}
