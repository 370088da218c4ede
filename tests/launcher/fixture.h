// Helpers for the launcher's process tests and benchmarks: a temporary
// Windows directory with the launcher installed in it, real child processes,
// the engine's call record, and bounded waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

using namespace std::chrono_literals;

// A fresh Windows directory (WINDIR is set to it for this process and the
// children it starts) and beside it an empty folder that serves as the
// children's current directory. Both go, with every child still running,
// when the object does.
class TemporaryWindows {
 public:
  TemporaryWindows();
  ~TemporaryWindows();
  TemporaryWindows(const TemporaryWindows&) = delete;
  TemporaryWindows& operator=(const TemporaryWindows&) = delete;

  const std::string& windows() const { return windows_; }
  const std::string& current() const { return current_; }
  std::string WindowsFile(const std::string& name) const { return windows_ + "/" + name; }

  // Copies a file into the Windows directory under `name`.
  void Install(const std::string& from, const std::string& name) const;
  // Starts timbrelo.exe from the Windows directory, in the current folder.
  // With `standardError`, the child's standard error goes to that file.
  pid_t StartLauncher(const std::string& standardError = {});
  // Starts a program (argv[0] is its path) in the current folder.
  pid_t Start(const std::vector<std::string>& argv, const std::string& standardError = {});
  // The exit code of a child once it has ended, or nothing at the deadline.
  // A child ended by a signal gives 128 + the signal's number.
  std::optional<int> WaitExit(pid_t child, std::chrono::milliseconds timeout = 10s);
  // Ends a child with SIGTERM and gives its exit code (nothing if it hangs).
  std::optional<int> Terminate(pid_t child, std::chrono::milliseconds timeout = 10s);

 private:
  std::string root_;
  std::string windows_;
  std::string current_;
  std::string previousWindir_;
  bool hadWindir_ = false;
  std::vector<pid_t> children_;
};

// Polls `condition` (every millisecond) until it holds or the timeout ends.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The launcher's window, once it is there; 0 at the deadline.
std::uint32_t WaitForLauncherWindow(std::chrono::milliseconds timeout = 10s);

// True when the module list holds `name` exactly.
bool ModuleListed(const char* name);

// CLOCK_MONOTONIC in nanoseconds, the clock the recording engine stamps with.
std::int64_t MonotonicNanoseconds();

struct EngineCall {
  std::string call;  // "Start", "Stop", "Poll", "Unload freed", "Unload at-exit"
  std::int64_t nanoseconds;
};
// The recording engine's lines from `path` (none when there is no file).
std::vector<EngineCall> ReadEngineCalls(const std::string& path);
// The calls alone, without time stamps.
std::vector<std::string> CallNames(const std::vector<EngineCall>& calls);
std::size_t CountCalls(const std::vector<EngineCall>& calls, const std::string& call);

// A whole file's bytes, or nothing.
std::optional<std::string> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace launcher_test
