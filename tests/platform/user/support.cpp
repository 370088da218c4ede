/*
 * Gives each test a fresh temporary folder as WINDIR and removes it, its runtime folder and any
 * extra folders afterwards. It also starts the test binary itself as a peer child with a chosen
 * environment, and offers polling with a deadline, recursive removal and a check of the module
 * list. Peer::Wait is built on WaitUntil: it polls waitpid without blocking and marks the child
 * reaped, so the destructor neither kills it nor waits for it again.
 */
#include "tests/platform/user/support.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/kernel.h"
#include "platform/toolhelp.h"

// No POSIX header declares environ; the peer's environment is copied from it.
extern char** environ;

namespace lumarkin::platform::test {

namespace {

std::string MakeTemporaryFolder() {
  char pattern[] = "/tmp/lumarkin-user-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  // mkdtemp fills in the XXXXXX in place. An empty string means it failed: SetUp asserts against
  // that, and RemoveTree ignores it.
  return made != nullptr ? made : "";
}

}  // namespace

void WindowsDirectoryTest::SetUp() {
  folder_ = MakeTemporaryFolder();
  ASSERT_FALSE(folder_.empty());
  setenv("WINDIR", folder_.c_str(), 1);
  // RuntimeDirectory is called only after WINDIR is set, the same order TearDown uses for each
  // extra folder.
  runtime_ = RuntimeDirectory();
  ASSERT_FALSE(runtime_.empty());
}

void WindowsDirectoryTest::TearDown() {
  for (const std::string& extra : extraFolders_) {
    // Pointing WINDIR at the extra folder makes RuntimeDirectory name that folder's runtime
    // folder, so it is removed too.
    setenv("WINDIR", extra.c_str(), 1);
    RemoveTree(RuntimeDirectory());
    RemoveTree(extra);
  }
  if (!runtime_.empty()) RemoveTree(runtime_);
  if (!folder_.empty()) RemoveTree(folder_);
  // Unset so that no later test or peer inherits a removed folder.
  unsetenv("WINDIR");
}

std::string WindowsDirectoryTest::ExtraFolder() {
  std::string folder = MakeTemporaryFolder();
  extraFolders_.push_back(folder);
  return folder;
}

Peer::Peer(const std::vector<std::string>& arguments,
           const std::map<std::string, std::string>& environment) {
  // argv[0] is only a name here; the program actually spawned is the path readlink gives below.
  std::vector<std::string> argumentTexts{"/proc/self/exe", "--peer"};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // Inherited entries whose name appears in `environment` are dropped, so the given value
    // replaces them: {LD_PRELOAD: x} leaves exactly one LD_PRELOAD=x.
    if (environment.count(name) == 0) environmentTexts.push_back(text);
  }
  for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  // If this fails, pid_ stays -1, so Wait returns -1 and Signal and the destructor do nothing.
  if (length <= 0) return;
  self[length] = '\0';
  if (posix_spawn(&pid_, self, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
}

Peer::~Peer() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Peer::Signal(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

int Peer::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  int status = -1;
  bool ended = WaitUntil(
      [&] {
        pid_t result = waitpid(pid_, &status, WNOHANG);
        return result == pid_;
      },
      deadline);
  if (!ended) return -1;
  reaped_ = true;
  return status;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The condition is checked before the deadline, so a zero deadline still checks it once;
    // between checks the loop sleeps 2 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat info {};
      // lstat is used, so a symbolic link to a directory is unlinked rather than followed into.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

bool IsModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
    // The comparison is exact: "winsock" does not match "WINSOCK".
    if (std::strcmp(entry.szModule, name) == 0) return true;
  }
  return false;
}

}  // namespace lumarkin::platform::test
