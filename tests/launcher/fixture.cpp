/*
 * Sets up a temporary root holding a "windows" and a "current" folder, points WINDIR at the first,
 * and runs children there. Start forks each child after WINDIR is set, so the children inherit it,
 * and records its pid. WaitExit reaps a child and drops it from the record. The destructor kills
 * whatever is still recorded, deletes the tree and restores WINDIR, so an object must outlive
 * every child it starts.
 */
#include "tests/launcher/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/toolhelp.h"
#include "platform/user.h"

namespace launcher_test {

namespace fs = std::filesystem;

TemporaryWindows::TemporaryWindows() {
  std::string pattern = (fs::temp_directory_path() / "timbrelo-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern holds the created folder's path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  windows_ = root_ + "/windows";
  current_ = root_ + "/current";
  fs::create_directory(windows_);
  fs::create_directory(current_);
  // The earlier WINDIR is kept so the destructor can put it back instead of unsetting it.
  if (const char* previous = std::getenv("WINDIR")) {
    hadWindir_ = true;
    previousWindir_ = previous;
  }
  setenv("WINDIR", windows_.c_str(), 1);
}

TemporaryWindows::~TemporaryWindows() {
  for (pid_t child : children_) {
    // Only pids still recorded are here; children already reaped by WaitExit were erased, so a
    // reused pid is not signalled.
    if (kill(child, SIGKILL) == 0) waitpid(child, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  if (hadWindir_) {
    setenv("WINDIR", previousWindir_.c_str(), 1);
  } else {
    unsetenv("WINDIR");
  }
}

void TemporaryWindows::Install(const std::string& from, const std::string& name) const {
  // Overwriting lets one test install a different engine over the last one, as the log test does
  // on each pass.
  fs::copy_file(from, WindowsFile(name), fs::copy_options::overwrite_existing);
}

pid_t TemporaryWindows::StartLauncher(const std::string& standardError) {
  return Start({WindowsFile("timbrelo.exe")}, standardError);
}

pid_t TemporaryWindows::Start(const std::vector<std::string>& argv,
                              const std::string& standardError) {
  std::vector<char*> arguments;
  // The pointers stay valid through execv because argv lives until this call returns; the
  // const_cast only fits execv's signature.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // 126 marks a failed setup in the child and 127 a failed exec, and WaitExit reports them like
    // any other exit code.
    if (chdir(current_.c_str()) != 0) _exit(126);
    if (!standardError.empty()) {
      // O_CLOEXEC closes this extra descriptor at exec; the copy dup2 makes on descriptor 2 does
      // not carry the flag and survives.
      int file = open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (file < 0 || dup2(file, STDERR_FILENO) < 0) _exit(126);
    }
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  children_.push_back(child);
  return child;
}

std::optional<int> TemporaryWindows::WaitExit(pid_t child, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) return false;
        // A child killed by SIGTERM (15) reports 143.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  // A child that timed out stays recorded, so the destructor still kills it.
  if (code)
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
  return code;
}

std::optional<int> TemporaryWindows::Terminate(pid_t child, std::chrono::milliseconds timeout) {
  kill(child, SIGTERM);
  return WaitExit(child, timeout);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // The condition is tested before the deadline, so even a zero timeout checks it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::uint32_t WaitForLauncherWindow(std::chrono::milliseconds timeout) {
  HWND window = 0;
  WaitUntil([&] { return (window = FindWindow("TIMBRELOCLASS", "TIMBRELO")) != 0; }, timeout);
  return window;
}

bool ModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
    if (std::string(entry.szModule) == name) return true;
  }
  return false;
}

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::vector<EngineCall> ReadEngineCalls(const std::string& path) {
  std::vector<EngineCall> calls;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The last blank splits the name from the stamp, so "Unload freed 123" gives "Unload freed"
    // and 123; std::stoll throws on a stamp that is not a number.
    std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    calls.push_back({line.substr(0, blank), std::stoll(line.substr(blank + 1))});
  }
  return calls;
}

std::vector<std::string> CallNames(const std::vector<EngineCall>& calls) {
  std::vector<std::string> names;
  for (const EngineCall& call : calls) names.push_back(call.call);
  return names;
}

std::size_t CountCalls(const std::vector<EngineCall>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const EngineCall& each) { return each.call == call; }));
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A missing file gives nothing rather than an empty string, so callers can tell the two apart.
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

}  // namespace launcher_test
