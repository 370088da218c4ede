// The test binary's entry point. Run as
//   <binary> --profile-writer SECTION PREFIX COUNT
// it is the peer of the concurrent-write test: it writes COUNT keys
// PREFIX0, PREFIX1, ... into SECTION of WIN.INI and exits 0 when every write
// succeeded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel.h"

namespace {

int ProfileWriter(const char* section, const char* prefix, int count) {
  for (int i = 0; i < count; ++i) {
    std::string key = prefix + std::to_string(i);
    std::string value = "value of " + key;
    if (!WriteProfileString(section, key.c_str(), value.c_str())) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--profile-writer") == 0) {
    return ProfileWriter(argv[2], argv[3], std::atoi(argv[4]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
