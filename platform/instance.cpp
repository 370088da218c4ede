// Program entry (the old platform's WinMain start-up): the instance handles,
// the command line, and the arrangements a program needs before its loop.
// Where it differs from the old platform, and why: docs/platform.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "platform/user.h"
#include "platform/window/internal.h"

namespace {

constexpr HINSTANCE kInstanceHandle = 0x1000;
constexpr HINSTANCE kPreviousInstanceHandle = 0x2000;

void BlockEndSignals() {
  sigset_t endSignals = lumarkin::platform::windowing::EndSignals();
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Takes the module's instance lock: the descriptor that holds it, -1 when
// another process holds it (*held set) or the lock cannot be used.
int TakeInstanceLock(const std::string& module, bool* held) {
  *held = false;
  std::string runtime = lumarkin::platform::RuntimeDirectory();
  if (runtime.empty() || !IsPlainName(module)) return -1;
  std::string path = runtime + "/" + UpperCase(module) + ".instance";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *held = errno == EWOULDBLOCK;
    close(fd);
    return -1;
  }
  // Beside the lock, a shared record lock on the first byte: another program
  // can test it (F_OFD_GETLK) without taking anything, which testing the
  // flock would need. The sockets module asks so whether a launcher runs.
  struct flock marker {};
  marker.l_type = F_RDLCK;
  marker.l_whence = SEEK_SET;
  marker.l_start = 0;
  marker.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &marker);
  return fd;
}

std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    std::string argument = argv[i];
    if (!line.empty()) line += ' ';
    if (argument.find_first_of(" \t") != std::string::npos) {
      line += '"' + argument + '"';
    } else {
      line += argument;
    }
  }
  return line;
}

}  // namespace

int RunWinMain(LPCSTR moduleName, WINMAIN winMain, int argc, char** argv) {
  BlockEndSignals();
  if (winMain == nullptr || moduleName == nullptr) return 1;

  bool anotherRuns = false;
  int lockFd = TakeInstanceLock(moduleName, &anotherRuns);
  HINSTANCE previous = anotherRuns ? kPreviousInstanceHandle : 0;
  bool registered = !anotherRuns && RegisterModule(moduleName) == TRUE;

  std::string line = CommandLine(argc, argv);
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  int result = winMain(kInstanceHandle, previous, commandLine.data(), SW_SHOW);

  if (registered) UnregisterModule(moduleName);
  if (lockFd >= 0) close(lockFd);
  return result;
}
