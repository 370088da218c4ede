// A test engine that records every call. Each call appends a line "<call>
// <monotonic nanoseconds>" to "engine-calls.log" beside the library file;
// the library's end adds "Unload freed" when FreeLibrary unloaded it and
// "Unload at-exit" when it went with its process. Built four times: complete,
// and each time without one of the entry points (ENGINE_WITHOUT_START,
// ENGINE_WITHOUT_STOP, ENGINE_WITHOUT_POLL).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launcher/engine.h"

namespace {

char recordPath[4096];
bool processExiting = false;

void Record(const char* call) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  int length = std::snprintf(line, sizeof line, "%s %lld\n", call,
                             static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  int file = open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return;
  if (write(file, line, static_cast<std::size_t>(length)) != length) std::abort();
  close(file);
}

// Exit handlers registered by a library run before its destructor when the
// process exits, and after it when the library is unloaded: the flag tells
// the two ends apart.
void MarkProcessExiting() { processExiting = true; }

__attribute__((constructor)) void Loaded() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&Record), &self) == 0 || self.dli_fname == nullptr) return;
  const char* slash = std::strrchr(self.dli_fname, '/');
  std::size_t folder = slash != nullptr ? static_cast<std::size_t>(slash - self.dli_fname) : 0;
  std::snprintf(recordPath, sizeof recordPath, "%.*s/engine-calls.log", static_cast<int>(folder),
                self.dli_fname);
  std::atexit(MarkProcessExiting);
}

__attribute__((destructor)) void Unloaded() {
  Record(processExiting ? "Unload at-exit" : "Unload freed");
}

}  // namespace

extern "C" {
#if !defined(ENGINE_WITHOUT_START)
void ZANDERYL_Start(void) { Record("Start"); }
#endif
#if !defined(ENGINE_WITHOUT_STOP)
void ZANDERYL_Stop(void) { Record("Stop"); }
#endif
#if !defined(ENGINE_WITHOUT_POLL)
void ZANDERYL_Poll(void) { Record("Poll"); }
#endif
}
