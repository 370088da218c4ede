// winstart, the start-of-session program: starts every program named on the
// "load" line of section "windows" of WIN.INI, as the old platform did when
// it started. It is run at login.
// Where it differs from the old platform, and why: docs/platform.md.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace {

// Long enough for any "load" line a person writes; a longer one is cut.
constexpr int kLoadLineSize = 4096;

std::vector<std::string> SplitLoadLine(const std::string& line) {
  std::vector<std::string> names;
  std::string name;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  if (!name.empty()) names.push_back(name);
  return names;
}

bool StaysInFolder(const std::string& name) {
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

int main() {
  // Resolved once, before changing into it: a relative $WINDIR would
  // otherwise name a folder inside the Windows directory from then on, for
  // this program and for every program it starts.
  std::string windir = lumarkin::platform::WindowsDirectory();
  if (windir.empty() || setenv("WINDIR", windir.c_str(), 1) != 0) return 0;
  if (chdir(windir.c_str()) != 0) return 0;
  std::vector<char> line(kLoadLineSize);
  GetProfileString("windows", "load", "", line.data(), kLoadLineSize);
  for (std::string name : SplitLoadLine(line.data())) {
    if (!StaysInFolder(name)) continue;
    if (name.find('.') == std::string::npos) name += ".exe";
    std::string path = lumarkin::platform::FindFileNoCase(windir, name);
    // The path goes quoted on the command line; a quote in it cannot.
    if (path.empty() || path.find('"') != std::string::npos) continue;
    WinExec(("\"" + path + "\"").c_str(), SW_SHOW);
  }
  return 0;
}
