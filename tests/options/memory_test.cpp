// Global memory and its 32-bit far pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel.h"

namespace {

// Sizes run from one byte up to a full 65536-byte segment, and each block is checked both while it
// is allocated and again after it is freed.
TEST(optionsMemory, BlockIsZeroFilledAndItsFarPointersResolveInsideOnly) {
  struct Case {
    DWORD size;
  } cases[] = {{1}, {500}, {8322}, {65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HGLOBAL block = GlobalAlloc(GPTR, c.size);
    ASSERT_NE(block, 0);
    auto* data = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(data, data + c.size),
              std::vector<unsigned char>(c.size, 0));
    EXPECT_EQ(GlobalHandle(block), block);
    // A far pointer built from the handle as selector plus an offset maps to data plus that
    // offset, so size - 1 is the highest offset that resolves.
    EXPECT_EQ(MapSL(MAKELP(block, 0)), data);
    EXPECT_EQ(MapSL(MAKELP(block, c.size - 1)), data + c.size - 1);
    // For 65536 the one-past-end offset does not fit the 16-bit offset half of a far pointer, so
    // this check runs only for smaller blocks.
    if (c.size < 65536) {
      EXPECT_EQ(MapSL(MAKELP(block, c.size)), nullptr);
    }
    EXPECT_FALSE(GlobalUnlock(block));  // the only lock is gone
    // GlobalFree returns 0 on success and returns the handle when it refuses, as the second free
    // shows.
    EXPECT_EQ(GlobalFree(block), 0);
    // Once the block is freed, its selector no longer resolves, locks or maps back to a handle.
    EXPECT_EQ(MapSL(MAKELP(block, 0)), nullptr);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalHandle(block), 0);
    EXPECT_EQ(GlobalFree(block), block);  // freeing twice is refused
  }
}

TEST(optionsMemory, RefusesSizesOutsideOneSegmentAndUnknownHandles) {
  // A block must fit one segment, so both zero bytes and 65537 bytes are refused with a 0 handle.
  EXPECT_EQ(GlobalAlloc(GPTR, 0), 0);
  EXPECT_EQ(GlobalAlloc(GPTR, 65537), 0);
  EXPECT_EQ(MapSL(0), nullptr);
  EXPECT_EQ(GlobalLock(0), nullptr);
  EXPECT_FALSE(GlobalUnlock(0));
  EXPECT_EQ(GlobalHandle(0), 0);
}

TEST(optionsMemory, LocksAreCounted) {
  HGLOBAL block = GlobalAlloc(GPTR, 16);
  // Each lock raises a count. An unlock returns true only while locks remain, so the second unlock
  // reaches zero and a third on a zero count still returns false.
  ASSERT_NE(GlobalLock(block), nullptr);
  ASSERT_NE(GlobalLock(block), nullptr);
  EXPECT_TRUE(GlobalUnlock(block));
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GlobalFree(block), 0);
}

// A freed selector comes back only after every fresh one, and selectors come
// back in the order they were freed.
TEST(optionsMemory, FreedSelectorsAreReusedLastFirstInFirstOut) {
  HGLOBAL first = GlobalAlloc(GPTR, 4);
  HGLOBAL second = GlobalAlloc(GPTR, 4);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  ASSERT_EQ(GlobalFree(first), 0);
  ASSERT_EQ(GlobalFree(second), 0);

  std::vector<HGLOBAL> taken;
  HGLOBAL block = 0;
  // Allocation goes on until the first freed selector returns or none is left; the later freed one
  // must not show up before it.
  while ((block = GlobalAlloc(GPTR, 1)) != 0 && block != first) {
    ASSERT_NE(block, second) << "the later freed selector came back first";
    taken.push_back(block);
  }
  ASSERT_EQ(block, first);
  // Nearly the whole 16-bit selector space has to be handed out before any freed selector is
  // reused.
  EXPECT_GT(taken.size(), 60000u) << "fresh selectors were not used up first";
  HGLOBAL next = GlobalAlloc(GPTR, 1);
  EXPECT_EQ(next, second);
  // Every selector taken here is freed again, so later tests in the same process can still
  // allocate.
  taken.push_back(block);
  taken.push_back(next);
  for (HGLOBAL each : taken) EXPECT_EQ(GlobalFree(each), 0);
}

}  // namespace
