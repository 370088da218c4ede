// The Windows directory, and the folders the layer derives from it: the
// runtime folder that holds its cross-process state (windows, module list,
// instance locks), placed by runtimepath.cpp, which the sockets module
// shares; or, for the machine-wide service of supervised accounts, the
// folder its unit names in $LUMARKIN_RUNTIME_DIR.
//
// Where it differs from the old platform, and why: docs/platform.md.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel.h"
#include "platform/runtimepath.h"

namespace lumarkin::platform {
namespace {

// Creates every missing folder of `path` with mode 0700.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t position = 0;
  while (position != std::string::npos) {
    position = path.find('/', position + 1);
    partial = path.substr(0, position);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string WindowsDirectory() {
  char configured[PATH_MAX];
  if (!ConfiguredWindowsDirectory(configured, sizeof configured)) return {};
  std::string path = configured;
  if (!MakeFolders(path)) return {};
  return path;
}

std::string WindowsFile(const std::string& name) {
  std::string folder = WindowsDirectory();
  if (folder.empty()) return {};
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string RuntimeDirectory() {
  // Never destroyed: library destructors that run at exit still call this.
  struct Cache {
    std::mutex lock;
    std::string windir;
    std::string runtime;
  };
  static Cache* cache = new Cache;

  // The machine-wide service (supervised accounts) names its folder: one
  // for the whole machine, readable by every user, that only it may write.
  if (const char* service = secure_getenv("LUMARKIN_RUNTIME_DIR");
      service != nullptr && service[0] == '/') {
    struct stat info {};
    if (lstat(service, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 0022) == 0) {
      return service;
    }
    return {};
  }
  std::string windir = WindowsDirectory();
  if (windir.empty()) return {};
  std::lock_guard<std::mutex> guard(cache->lock);
  if (windir == cache->windir && !cache->runtime.empty() &&
      IsPrivateFolder(cache->runtime.c_str())) {
    return cache->runtime;
  }
  char resolved[PATH_MAX];
  std::string canonical = realpath(windir.c_str(), resolved) ? resolved : windir;
  char runtime[PATH_MAX];
  if (!RuntimeFolderFor(canonical.c_str(), runtime, sizeof runtime)) return {};
  cache->windir = windir;
  cache->runtime = runtime;
  return runtime;
}

std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  path[length] = '\0';
  std::string full(path);
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : full.substr(0, slash);
}

std::string FindFileNoCase(const std::string& folder, const std::string& name) {
  // "." and ".." would name the folder itself or its parent, not a file in it.
  if (folder.empty() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return {};
  }
  std::string exact = folder + "/" + name;
  struct stat info {};
  if (stat(exact.c_str(), &info) == 0) return exact;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = folder + "/" + entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace lumarkin::platform

UINT GetWindowsDirectory(LPSTR buffer, UINT size) {
  std::string path = lumarkin::platform::WindowsDirectory();
  if (path.empty()) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  if (buffer == nullptr || path.size() + 1 > size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return static_cast<UINT>(path.size() + 1);
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<UINT>(path.size());
}
