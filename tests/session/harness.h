// Helpers for the tests of the supervised session: a temporary home and
// Windows directory, real child processes with an environment of the test's
// choosing, free loopback ports, and the check that a text shows a phrase
// masked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace session_test {

using namespace std::chrono_literals;

// Environment variables for a child, from scratch (never the test's own, so
// the real home and Windows directory cannot leak in).
using Environment = std::map<std::string, std::string>;

// A fresh folder under the system's temporary folder, removed with all it
// holds (after every process still running a program from it has been
// ended) when the object goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  // The exit code; 128 + the signal's number for a child ended by a signal;
  // -1 when it had to be killed at the deadline.
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

struct RunOptions {
  Environment environment;
  std::string directory;  // the child's current folder; the test's when empty
  std::string standardInput;
  std::chrono::milliseconds timeout = 60s;
};

// Runs argv (argv[0] looked up in the PATH of the environment given) to its
// end in a process group of its own, with standard output and error caught.
RunResult RunToEnd(const std::vector<std::string>& argv, const RunOptions& options);

// A child that runs on while the test works: started in its own process
// group, its output going to files. The destructor ends the whole group.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options,
        const std::string& outputPrefix);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `signal` to the group and waits for the child; its exit code as
  // Run gives it, or nothing when it did not end in time.
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = 10s);
  // Waits for the child to end by itself; its exit code, or nothing when it
  // still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string outputPrefix_;
};

// The basic environment for a child: PATH, LANG=C.UTF-8, HOME, and TMPDIR
// when the test has one.
Environment BasicEnvironment(const std::string& home);

// Polls `condition` every 10 ms until it holds or the timeout ends.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Every regular file under `folder` (relative name to content).
std::map<std::string, std::string> FilesUnder(const std::string& folder);

// The names of the files that differ between two FilesUnder results (in
// either, missing from the other, or with other content).
std::vector<std::string> DifferingFiles(const std::map<std::string, std::string>& left,
                                        const std::map<std::string, std::string>& right);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreeLoopbackPort();

// The processes whose program file lies under `folder`.
std::vector<pid_t> ProcessesRunningFrom(const std::string& folder);

// Whether process `pid` has the file `path` mapped.
bool ProcessMaps(pid_t pid, const std::string& path);

// The filter's censoring as a reader sees it: `phrase` no longer appears in
// `text` (in any letter case), and `text` holds a run of '*' as long as the
// phrase where it stood.
bool PhraseMasked(const std::string& text, const std::string& phrase);

}  // namespace session_test
