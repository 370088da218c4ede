// The sockets module's tables, in this process (winsock_core): the watched
// connections by descriptor, walked and forgotten by range as close_range
// needs, and the TLS objects tied to their connections, which must each
// find their own connection however many there are and however their
// addresses fall. The descriptors are numbers only: the tables never look
// at the descriptors themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "winsock/connections.h"
#include "winsock/tls.h"

namespace lumarkin::winsock {
namespace {

// Far above what the test process opens, so that nothing else uses them.
constexpr int kBase = 200000;

std::vector<int> WatchedBetween(int first, int last) {
  std::vector<int> found;
  for (int fd = NextWatched(first); fd >= 0 && fd <= last; fd = NextWatched(fd + 1)) {
    found.push_back(fd);
  }
  return found;
}

TEST(Tables, ARangeForgetsWhatItCoversAndNothingElse) {
  // Slot edges: a chunk's first and last, a bitmap word's last and next.
  const std::vector<int> tracked = {kBase,       kBase + 63,  kBase + 64,  kBase + 255,
                                    kBase + 256, kBase + 700, kBase + 4095};
  for (int fd : tracked) ASSERT_NE(Track(fd, kTcp), nullptr);
  EXPECT_EQ(WatchedBetween(kBase, kBase + 5000), tracked);
  EXPECT_EQ(WatchedBetween(kBase + 64, kBase + 255), (std::vector<int>{kBase + 64, kBase + 255}));

  struct {
    unsigned first, last;
    std::vector<int> left;
  } const cases[] = {
      {kBase + 64,
       kBase + 64,
       {kBase, kBase + 63, kBase + 255, kBase + 256, kBase + 700, kBase + 4095}},
      {kBase + 1, kBase + 255, {kBase, kBase + 256, kBase + 700, kBase + 4095}},
      {kBase + 257, kBase + 4094, {kBase, kBase + 256, kBase + 4095}},
      {kBase + 4096, ~0u, {kBase, kBase + 256, kBase + 4095}},
      {0, ~0u, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    ForgetRange(c.first, c.last);
    EXPECT_EQ(WatchedBetween(kBase, kBase + 5000), c.left);
    for (int fd : c.left) EXPECT_NE(Watched(fd), nullptr);
  }
  EXPECT_EQ(Watched(kBase + 700), nullptr);
  // A copy and a replacement keep the bits as they keep the slots.
  ASSERT_NE(Track(kBase + 5, kTcp), nullptr);
  TrackCopy(kBase + 5, kBase + 300);
  EXPECT_EQ(WatchedBetween(kBase, kBase + 5000), (std::vector<int>{kBase + 5, kBase + 300}));
  TrackCopy(kBase + 6, kBase + 300);  // an unwatched one put in its place
  EXPECT_EQ(WatchedBetween(kBase, kBase + 5000), (std::vector<int>{kBase + 5}));
  Forget(kBase + 5);
  EXPECT_EQ(NextWatched(kBase), -1);
}

// Objects far more than the index holds, at addresses a few bytes apart
// and at addresses far apart: each finds its own connection.
TEST(Tables, EveryTlsObjectFindsItsOwnConnection) {
  struct {
    const char* name;
    int count;
    std::uintptr_t stride;
  } const cases[] = {
      {"a hundred, as a parallel download makes", 100, 4096},
      {"more than the index holds, packed tightly", 6000, 16},
      {"more than the index holds, spread out", 6000, 1 << 20},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      // Every round another set of objects over new connections, where the
      // earlier rounds left dead entries behind.
      std::uintptr_t first = 0x7f0000000000 + static_cast<std::uintptr_t>(round) * 0x100000000;
      auto object = [&](int i) {
        return reinterpret_cast<void*>(first + static_cast<std::uintptr_t>(i) * c.stride);
      };
      for (int i = 0; i < c.count; ++i) {
        Connection* connection = Track(kBase + i, kTcp);
        ASSERT_NE(connection, nullptr);
        BindTlsObject(object(i), kBase + i, *connection);
      }
      int lost = 0;
      for (int i = 0; i < c.count; ++i) {
        int fd = -1;
        Connection* found = TlsConnection(object(i), -1, &fd);
        if (found != Watched(kBase + i) || fd != kBase + i) ++lost;
      }
      EXPECT_EQ(lost, 0);
      int fd = -1;
      EXPECT_EQ(TlsConnection(reinterpret_cast<void*>(first - 16), -1, &fd), nullptr);
      ForgetRange(kBase, kBase + c.count);
    }
  }
}

TEST(Tables, AnObjectThatMovesToAnotherSocketLeavesTheOldOne) {
  void* object = reinterpret_cast<void*>(std::uintptr_t{0x7e0000001230});
  Connection* first = Track(kBase, kTcp);
  Connection* second = Track(kBase + 1, kTcp);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  BindTlsObject(object, kBase, *first);
  BindTlsObject(object, kBase + 1, *second);
  int fd = -1;
  EXPECT_EQ(TlsConnection(object, -1, &fd), second);
  EXPECT_EQ(fd, kBase + 1);
  EXPECT_EQ(first->tlsObject.load(), 0u);
  // A new socket on the same number is no longer the object's.
  Track(kBase + 1, kTcp);
  EXPECT_EQ(TlsConnection(object, -1, &fd), nullptr);
  // The library's own word on the socket wins.
  EXPECT_EQ(TlsConnection(object, kBase, &fd), first);
  ForgetRange(kBase, kBase + 1);
}

}  // namespace
}  // namespace lumarkin::winsock
