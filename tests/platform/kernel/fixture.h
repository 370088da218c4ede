// A fresh temporary Windows directory (and a scratch folder beside it) for
// each test, the current directory restored afterwards, and small helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lumarkin::platform::test {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The temporary root; WINDIR is Root()/windows.
  const std::string& Root() const { return root_; }
  const std::string& Windir() const { return windir_; }
  std::string WindirFile(const std::string& name) const { return windir_ + "/" + name; }
  // A folder under the root, created on demand.
  std::string MakeFolder(const std::string& name) const;

 private:
  std::string root_;
  std::string windir_;
  std::string savedCwd_;
  std::string savedWindir_;
  bool hadWindir_ = false;
};

// A KernelTest run from a fresh folder "current" under the root.
class CurrentFolderTest : public KernelTest {
 protected:
  void SetUp() override;
  const std::string& Current() const { return current_; }

 private:
  std::string current_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes, int mode = 0644);
void CopyFile(const std::string& from, const std::string& to, int mode = 0755);
bool Exists(const std::string& path);

// Polls `done` until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Runs a program with arguments (the environment is inherited) and waits for
// it; returns its exit status, or -1 when it did not exit normally.
int RunAndWait(const std::vector<std::string>& arguments);
// Starts a program without waiting; returns its process id.
pid_t Start(const std::vector<std::string>& arguments);
int Wait(pid_t child);

// The running test binary's own path.
std::string SelfPath();

}  // namespace lumarkin::platform::test
