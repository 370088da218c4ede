/*
 * Gives each test its own temporary folder, exported as WINDIR, and resets the log clock and log
 * state at both ends of the test. The file helpers read and write whole files in binary, test
 * existence and list names by prefix.
 */
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumarkin::options::test {

void WindowsDirectoryTest::SetUp() {
  char pattern[] = "/tmp/lumarkin-options-XXXXXX";
  // mkdtemp rewrites the XXXXXX in pattern in place, so folder_ takes the created name.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
  setenv("WINDIR", folder_.c_str(), 1);
  SetLogClock(nullptr);
  // Resetting here and in TearDown keeps a clock or log state left by another test from leaking
  // in.
  ResetLogState();
}

void WindowsDirectoryTest::TearDown() {
  ResetLogState();
  SetLogClock(nullptr);
  unsetenv("WINDIR");
  std::error_code ignored;
  // The error_code overload keeps a missing or half-removed folder from throwing during teardown.
  std::filesystem::remove_all(folder_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // rfind at position 0 matches only at the start. Names come back in directory order, unsorted.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace lumarkin::options::test
