// Shared pieces of the user-interface layer tests: a fresh Windows directory
// per test, child processes of the test binary acting as peers, and polling
// with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumarkin::platform::test {

// Sets WINDIR to a fresh temporary folder; removes it and its runtime folder
// afterwards.
class WindowsDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& Folder() const { return folder_; }
  const std::string& Runtime() const { return runtime_; }
  // Another fresh folder, removed with the test's own.
  std::string ExtraFolder();

 private:
  std::string folder_;
  std::string runtime_;
  std::vector<std::string> extraFolders_;
};

// A child process running this test binary as a peer ("--peer MODE ARGS...").
// It is killed and reaped when the object goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& arguments,
       const std::map<std::string, std::string>& environment = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // The exit status as waitpid gives it, or -1 when the child has not ended
  // within the deadline.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls `condition` until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

bool FileExists(const std::string& path);
void RemoveTree(const std::string& path);
bool IsModuleListed(const char* name);

// Runs the peer named by argv (argv[1] == "--peer"); returns its exit code.
int RunPeer(int argc, char** argv);

// Messages the peer's window understands.
inline constexpr unsigned kSlowAnswer = 0x0401;  // WM_USER + 1: waits wParam ms, answers 2*lParam+1
inline constexpr unsigned kHang = 0x0402;        // WM_USER + 2: never returns
inline constexpr const char* kPeerClass = "PeerClass";
inline constexpr const char* kPeerTitle = "Peer Title";

}  // namespace lumarkin::platform::test
