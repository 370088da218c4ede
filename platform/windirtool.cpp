// windir, the Windows directory as the layer's programs would use it here:
// prints it, absolute, on one line, for this environment and current folder
// ($WINDIR when set, else the fixed folder under the user's data directory;
// see runtimepath.h). The folder is neither made nor resolved. install.sh
// and uninstall.sh ask it rather than work the rule out again.
//
//   windir             the Windows directory
//   windir --runtime   its runtime folder (made when missing, as every
//                      program of the user makes it), where the launcher,
//                      the engine and the configuration program keep their
//                      locks, sockets and the filter image
//
// Exit status 1, with a message, when there is none to tell (no usable
// HOME, a path too long, no private runtime folder); 2 for arguments.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/runtimepath.h"

int main(int argc, char** argv) {
  const bool runtime = argc == 2 && std::strcmp(argv[1], "--runtime") == 0;
  if (argc != 1 && !runtime) {
    std::fputs("usage: windir [--runtime]\n", stderr);
    return 2;
  }
  char path[PATH_MAX];
  if (!lumarkin::platform::ConfiguredWindowsDirectory(path, sizeof path)) {
    std::fputs("windir: no Windows directory: neither WINDIR, XDG_DATA_HOME nor HOME names one\n",
               stderr);
    return 1;
  }
  if (runtime) {
    // The folder is found by the directory's canonical path, as the
    // programs find it; a directory that does not exist (yet) by its path.
    char canonical[PATH_MAX];
    const char* key = realpath(path, canonical) != nullptr ? canonical : path;
    char folder[PATH_MAX];
    if (!lumarkin::platform::RuntimeFolderFor(key, folder, sizeof folder)) {
      std::fputs("windir: no private runtime folder can be had\n", stderr);
      return 1;
    }
    std::printf("%s\n", folder);
    return 0;
  }
  std::printf("%s\n", path);
  return 0;
}
