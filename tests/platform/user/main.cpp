// The test binary is also the peer program of the cross-process tests.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/user/support.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
    return lumarkin::platform::test::RunPeer(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
