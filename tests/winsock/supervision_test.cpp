// The supervised accounts' list as the system copy of the sockets module
// reads it at load, and the uid mapping through a user namespace.
#include "winsock/supervision.h"

#include <gtest/gtest.h>

#include <string>

namespace lumarkin::winsock {
namespace {

Supervision Parse(const std::string& text, uid_t uid) {
  return ParseSupervision(text.data(), text.size(), uid);
}

TEST(Supervision, ListedUidsWithTheServiceNamed) {
  std::string list = "# written by supervise.sh\nservice 998\nuid 1001\n  uid\t1002  \nuid 10030\n";
  struct Case {
    uid_t uid;
    bool supervised;
  } cases[] = {{1001, true}, {1002, true}, {10030, true}, {1003, false}, {0, false}, {998, false}};
  for (const Case& c : cases) {
    Supervision supervision = Parse(list, c.uid);
    EXPECT_EQ(supervision.supervised, c.supervised) << c.uid;
    EXPECT_EQ(supervision.service, 998u);
  }
  // Without a service nothing can be trusted: nobody is supervised.
  EXPECT_FALSE(Parse("uid 1001\n", 1001).supervised);
  // Words that only begin like a key, and numbers too large, count for
  // nothing.
  EXPECT_FALSE(Parse("service 998\nuids 1001\nuid 99999999999\n", 1001).supervised);
  EXPECT_FALSE(Parse("service 998\n#uid 1001\n", 1001).supervised);
}

TEST(Supervision, UidsThroughAUserNamespace) {
  const std::string initial = "         0          0 4294967295\n";
  const std::string rootless = "         0       1001          1\n";
  const std::string ranges = "0 100000 1000\n1000 1001 1\n";
  EXPECT_EQ(RealUid(initial.data(), initial.size(), 1001), 1001u);
  EXPECT_EQ(RealUid(rootless.data(), rootless.size(), 0), 1001u);
  EXPECT_EQ(RealUid(ranges.data(), ranges.size(), 1000), 1001u);
  EXPECT_EQ(RealUid(ranges.data(), ranges.size(), 5), 100005u);
  EXPECT_EQ(RealUid(rootless.data(), rootless.size(), 7), 7u) << "unmapped stays as it is";
  EXPECT_EQ(UidHere(initial.data(), initial.size(), 0, 65534), 0u);
  EXPECT_EQ(UidHere(rootless.data(), rootless.size(), 0, 65534), 65534u);
  EXPECT_EQ(UidHere(rootless.data(), rootless.size(), 1001, 65534), 0u);
  EXPECT_EQ(UidHere(ranges.data(), ranges.size(), 100999, 65534), 999u);
}

}  // namespace
}  // namespace lumarkin::winsock
