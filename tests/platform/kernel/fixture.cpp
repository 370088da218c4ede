/*
 * Implements the per-test fixture and its helpers. SetUp saves the current directory and WINDIR,
 * makes a unique temporary root with mkdtemp, adds a "windows" folder inside it and points WINDIR
 * there. TearDown undoes each of these. CurrentFolderTest runs the base SetUp first and then
 * changes into a fresh "current" folder under the root. The free functions read and write whole
 * files, poll a condition, and start or reap child processes through posix_spawn and waitpid.
 */
#include "tests/platform/kernel/fixture.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumarkin::platform::test {

// A failed ASSERT returns from SetUp at once, so later fields can stay empty; TearDown checks them
// before it uses them.
void KernelTest::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  savedCwd_ = cwd;
  const char* windir = std::getenv("WINDIR");
  hadWindir_ = windir != nullptr;
  if (hadWindir_) savedWindir_ = windir;

  // mkdtemp overwrites the trailing XXXXXX in place, so it needs the writable, NUL-terminated copy
  // built below.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/lumarkin-kernel-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  root_ = name.data();
  windir_ = root_ + "/windows";
  ASSERT_EQ(mkdir(windir_.c_str(), 0700), 0);
  // The final argument 1 replaces any WINDIR inherited from the caller.
  setenv("WINDIR", windir_.c_str(), 1);
}

void KernelTest::TearDown() {
  if (!savedCwd_.empty()) {
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
  }
  if (hadWindir_) {
    setenv("WINDIR", savedWindir_.c_str(), 1);
  } else {
    unsetenv("WINDIR");
  }
  // Uses the error_code overload, so a failed removal does not throw during TearDown.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

void CurrentFolderTest::SetUp() {
  KernelTest::SetUp();
  current_ = MakeFolder("current");
  ASSERT_EQ(chdir(current_.c_str()), 0);
}

std::string KernelTest::MakeFolder(const std::string& name) const {
  std::string path = root_ + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void CopyFile(const std::string& from, const std::string& to, int mode) {
  WriteFile(to, ReadFile(from), mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // After the deadline, done() is checked once more, so a condition met during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

pid_t Start(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers point into `arguments`. posix_spawn gets argv[0] as a path and does no PATH
  // search.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return child;
}

int Wait(pid_t child) {
  int status = 0;
  // A failed Start (-1) or a child killed by a signal gives -1.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAndWait(const std::vector<std::string>& arguments) { return Wait(Start(arguments)); }

std::string SelfPath() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<size_t>(length));
}

}  // namespace lumarkin::platform::test
