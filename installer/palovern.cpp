// palovern.exe, the installer: copies the install set from the current
// directory into the Windows directory, then starts the configuration
// program. It reads no command line, shows nothing and always ends with 0.
//
// The configuration program is started by its bare name, so the usual search
// for programs applies, current directory first: the copy beside the
// installer is the one that runs, and it starts the launcher beside it in
// turn. Later starts (the session's "load" line, the desktop entry) run the
// copies in the Windows directory.
#include "installer/install.h"
#include "platform/kernel.h"
#include "platform/unfiltered.h"

LUMARKIN_UNFILTERED_PROGRAM();

int main() {
  lumarkin::installer::InstallSystemFiles();
  WinExec("queldar.exe", SW_SHOW);
  return 0;
}
