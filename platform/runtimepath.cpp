// The runtime folder's place (see runtimepath.h). Plain C library calls and
// fixed buffers only: the sockets module uses this inside programs that are
// not ours.
#include "platform/runtimepath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fnv.h"

namespace lumarkin::platform {
namespace {

// Appends `text` to the terminated string in out; false when it does not fit.
bool Append(char* out, std::size_t size, const char* text) {
  std::size_t used = std::strlen(out);
  std::size_t length = std::strlen(text);
  if (used + length + 1 > size) return false;
  std::memcpy(out + used, text, length + 1);
  return true;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

bool MakePrivateFolder(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  return IsPrivateFolder(path);
}

// The user's home as the password database has it (a program's HOME may
// point elsewhere), else $HOME.
bool HomeFolder(char* out, std::size_t size) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    out[0] = '\0';
    return Append(out, size, found->pw_dir);
  }
  const char* home = secure_getenv("HOME");
  out[0] = '\0';
  return IsAbsolute(home) && Append(out, size, home);
}

// <base>: the first of the two places that is, or can be made, private.
// Neither depends on a program's environment, so that every program of the
// user finds the same folder.
bool RuntimeBase(char* out, std::size_t size) {
  char userRuntime[64];
  std::snprintf(userRuntime, sizeof userRuntime, "/run/user/%u", static_cast<unsigned>(geteuid()));
  if (IsPrivateFolder(userRuntime)) {
    out[0] = '\0';
    if (Append(out, size, userRuntime) && Append(out, size, "/lumarkin") &&
        MakePrivateFolder(out)) {
      return true;
    }
  }
  if (!HomeFolder(out, size) || !Append(out, size, "/.cache")) return false;
  // The cache folder itself may be missing on a fresh account; it is the
  // user's to keep, so it is only made, never checked for privacy.
  if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
  return Append(out, size, "/lumarkin") && MakePrivateFolder(out);
}

}  // namespace

bool IsPrivateFolder(const char* path) {
  struct stat info {};
  if (lstat(path, &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0077) == 0;
}

bool ConfiguredWindowsDirectory(char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  const char* windir = secure_getenv("WINDIR");
  if (windir != nullptr && windir[0] != '\0') {
    if (windir[0] != '/') {
      if (getcwd(out, size) == nullptr) return false;
      if (std::strcmp(out, "/") != 0 && !Append(out, size, "/")) return false;
    }
    if (!Append(out, size, windir)) return false;
  } else {
    const char* data = secure_getenv("XDG_DATA_HOME");
    if (IsAbsolute(data)) {
      if (!Append(out, size, data)) return false;
    } else {
      const char* home = secure_getenv("HOME");
      if (!IsAbsolute(home) || !Append(out, size, home) || !Append(out, size, "/.local/share")) {
        return false;
      }
    }
    if (!Append(out, size, "/lumarkin/windows")) return false;
  }
  std::size_t length = std::strlen(out);
  while (length > 1 && out[length - 1] == '/') out[--length] = '\0';
  return true;
}

bool RuntimeFolderFor(const char* canonicalWindowsDirectory, char* out, std::size_t size) {
  if (canonicalWindowsDirectory == nullptr || size == 0 || !RuntimeBase(out, size)) return false;
  char name[24];
  std::snprintf(name, sizeof name, "/%016llx",
                static_cast<unsigned long long>(
                    Fnv1a(canonicalWindowsDirectory, std::strlen(canonicalWindowsDirectory))));
  return Append(out, size, name) && MakePrivateFolder(out);
}

}  // namespace lumarkin::platform
