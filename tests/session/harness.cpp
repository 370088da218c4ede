/*
 * Provides test helpers that start programs and inspect what they leave behind. Spawn starts a
 * program in a new process group, with its standard streams redirected to files. RunToEnd runs a
 * program to completion and reads back its output. Child keeps a program running and caches its
 * exit code once it has been reaped. TemporaryFolder makes a unique directory and, when destroyed,
 * ends every process whose executable lies under it before deleting the directory. The remaining
 * helpers compare file trees, pick a loopback port, scan /proc, and test whether a phrase appears
 * only as asterisks.
 */
#include "tests/session/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace session_test {
namespace {

// Gives a shell-style code: a normal exit gives its own code, and death by signal gives 128 plus
// the signal, so SIGKILL (9) becomes 137.
int ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string LookUp(const std::string& program, const Environment& environment) {
  // A bare name is searched in the child's PATH rather than the harness's, because posix_spawn
  // itself does no search.
  if (program.find('/') != std::string::npos) return program;
  auto path = environment.find("PATH");
  std::string folders = path != environment.end() ? path->second : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= means a trailing empty segment is also tried. For "/usr/bin:/bin" the loop tries
  // /usr/bin/prog, then /bin/prog, then stops when start reaches 14.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // If no folder holds an executable match, the name is passed to posix_spawn unchanged.
  return program;
}

// Starts argv in a process group of its own, its standard streams from and
// to the given files.
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& options,
            const std::string& input, const std::string& output, const std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // Output files are created 0600 and truncated, so each run starts with empty streams.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The empty mask stops the child inheriting blocked signals. Process group 0 makes the child
  // lead a new group whose id is its pid, so kill(-pid) reaches every descendant that stays in
  // that group.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> arguments;
  // posix_spawn takes char*; the strings in argv outlive the call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<std::string> variables;
  // The child sees only options.environment; the harness's own variables are not passed on.
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  std::vector<char*> environment;
  // variables is complete before any pointers are taken, so no reallocation can invalidate them.
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  std::string program = LookUp(argv.at(0), options.environment);
  pid_t pid = -1;
  int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments.data(),
                           environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number rather than setting errno.
  if (result != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(result));
  return pid;
}

// Waits for `pid` until the deadline; its exit code, or nothing.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 2ms. The deadline is checked after each poll, so an exit right at the deadline is
  // still reported. A waitpid error yields -1, not nullopt.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitCodeFromStatus(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::string TemporaryBase() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; for example, "tmp" falls back to /tmp.
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  std::string pattern = TemporaryBase() + "/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // Sends SIGTERM and waits up to 10s, then sends SIGKILL and waits another 10s. Removal errors
  // are ignored so the destructor never throws.
  for (pid_t pid : ProcessesRunningFrom(path_)) kill(pid, SIGTERM);
  if (!WaitUntil([&] { return ProcessesRunningFrom(path_).empty(); }, 10s)) {
    for (pid_t pid : ProcessesRunningFrom(path_)) kill(pid, SIGKILL);
    WaitUntil([&] { return ProcessesRunningFrom(path_).empty(); }, 10s);
  }
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

RunResult RunToEnd(const std::vector<std::string>& argv, const RunOptions& options) {
  TemporaryFolder streams("session-run");
  WriteFile(streams / "in", options.standardInput);
  pid_t pid = Spawn(argv, options, streams / "in", streams / "out", streams / "err");
  RunResult result;
  // The exit code is taken before the group kill, so the kill cannot change a finished result.
  std::optional<int> code = WaitFor(pid, options.timeout);
  // Whatever the program left running in its group (a browser's helper
  // processes) ends with it.
  kill(-pid, SIGKILL);
  // On timeout, the SIGKILL ends the leader and this call reaps it; exitCode is then -1.
  if (!code) WaitFor(pid, 10s);
  result.exitCode = code.value_or(-1);
  // Streams are read only after the process is gone.
  result.standardOutput = ReadFile(streams / "out");
  result.standardError = ReadFile(streams / "err");
  return result;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options,
             const std::string& outputPrefix)
    : outputPrefix_(outputPrefix) {
  // Standard input comes from /dev/null; output goes to prefix.out and prefix.err.
  pid_ = Spawn(argv, options, "/dev/null", outputPrefix + ".out", outputPrefix + ".err");
}

Child::~Child() { Stop(SIGKILL); }

bool Child::Running() {
  // Once exitCode_ is set, waitpid is not called again.
  if (exitCode_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exitCode_ = ExitCodeFromStatus(status);
    return false;
  }
  return true;
}

// Signals the whole group. If the group outlives the timeout, it is killed, exitCode_ becomes -1
// and nullopt is returned; later calls then return -1.
std::optional<int> Child::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!Running()) return exitCode_;
  kill(-pid_, signal);
  exitCode_ = WaitFor(pid_, timeout);
  if (!exitCode_) {
    kill(-pid_, SIGKILL);
    WaitFor(pid_, 10s);
    exitCode_ = -1;
    return std::nullopt;
  }
  return exitCode_;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (!Running()) return exitCode_;
  // A timeout leaves the child running and caches nothing.
  std::optional<int> code = WaitFor(pid_, timeout);
  if (code) exitCode_ = code;
  return code;
}

std::string Child::StandardOutput() const { return ReadFile(outputPrefix_ + ".out"); }
std::string Child::StandardError() const { return ReadFile(outputPrefix_ + ".err"); }

Environment BasicEnvironment(const std::string& home) {
  Environment environment{{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
                          {"LANG", "C.UTF-8"},
                          {"HOME", home}};
  // TMPDIR is copied from the harness only when it is set.
  if (const char* tmp = std::getenv("TMPDIR")) environment["TMPDIR"] = tmp;
  return environment;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before any sleep, so an already true condition returns at once; after
  // that it is polled every 10ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Fails on a failed open or write, after parent folders have been created.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  struct stat info {};
  // Uses lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::map<std::string, std::string> FilesUnder(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // Stops at the first iteration error and returns what it has collected. Keys are paths relative
  // to folder, and symlinks are skipped.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file() && !it->is_symlink())
      files[fs::relative(it->path(), folder).string()] = ReadFile(it->path());
  }
  return files;
}

std::vector<std::string> DifferingFiles(const std::map<std::string, std::string>& left,
                                        const std::map<std::string, std::string>& right) {
  std::vector<std::string> names;
  // Names come in left's order, then right-only names follow. For left {a:1, b:2} and right {b:3,
  // c:4} the result is a, b, c.
  for (const auto& [name, content] : left) {
    auto other = right.find(name);
    if (other == right.end() || other->second != content) names.push_back(name);
  }
  for (const auto& [name, content] : right)
    if (!left.contains(name)) names.push_back(name);
  return names;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding port 0 makes the kernel choose a free port, which getsockname then reads back before
  // the socket is closed.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("no free port: ") + strerror(errno));
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
  std::vector<pid_t> found;
  // The trailing slash keeps /tmp/a from matching executables in /tmp/ab.
  const std::string prefix = folder + "/";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only numeric entries are processes. The harness's own pid is skipped, and unreadable exe
    // links are ignored.
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error);
    if (!error && exe.string().rfind(prefix, 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool ProcessMaps(pid_t pid, const std::string& path) {
  std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
  // Matches the path as the final field of a maps line, preceded by a space and ended by a
  // newline.
  return maps.find(" " + path + "\n") != std::string::npos;
}

bool PhraseMasked(const std::string& text, const std::string& phrase) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // Returns true only if phrase is non-empty, does not appear in any letter case, and a run of
  // asterisks of its length does appear. For example, "secret" in "key ******" gives true.
  if (phrase.empty() || lower(text).find(lower(phrase)) != std::string::npos) return false;
  return text.find(std::string(phrase.size(), '*')) != std::string::npos;
}

}  // namespace session_test
