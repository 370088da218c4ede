// windir, the Windows directory as the layer's programs would use it here:
// prints it, absolute, on one line, for this environment and current folder
// ($WINDIR when set, else the fixed folder under the user's data directory;
// see runtimepath.h). The folder is neither made nor resolved. install.sh
// and uninstall.sh ask it rather than work the rule out again. Exit status
// 1, with a message, when there is none to tell (no usable HOME, a path too
// long); 2 for arguments.
#include <climits>
#include <cstdio>

#include "platform/runtimepath.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: windir\n", stderr);
    return 2;
  }
  char path[PATH_MAX];
  if (!lumarkin::platform::ConfiguredWindowsDirectory(path, sizeof path)) {
    std::fputs("windir: no Windows directory: neither WINDIR, XDG_DATA_HOME nor HOME names one\n",
               stderr);
    return 1;
  }
  std::printf("%s\n", path);
  return 0;
}
