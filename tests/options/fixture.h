// A fresh temporary Windows directory for each test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/internal.h"

namespace lumarkin::options::test {

class WindowsDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Names in `folder` that begin with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

}  // namespace lumarkin::options::test
