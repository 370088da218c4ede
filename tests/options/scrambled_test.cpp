// The scrambled block writer and reader, their wrappers and BlockSum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace lumarkin::options::test {
namespace {

// Each test works on one file named "blocks" in the test folder and reopens it through Open with
// the mode it needs; a write stream must be closed before the file is read back.
class optionsScrambled : public WindowsDirectoryTest {
 protected:
  TextStream* Open(const char* mode) { return StreamOpen(File("blocks").c_str(), mode); }
};

TEST_F(optionsScrambled, EveryWrapperRoundTripsBytesAndSum) {
  ScanList list{};
  list.Count = 5;
  for (size_t i = 0; i < sizeof list.Elements; ++i) {
    // Fills every byte of Elements with i * 7, which wraps past 255, so the list carries no run of
    // equal bytes.
    reinterpret_cast<unsigned char*>(list.Elements)[i] = static_cast<unsigned char>(i * 7);
  }
  uint16_t word = 0xBEEF;
  int32_t port = -25;
  LevelActions level{1, 0, 0x1A, 0x0D};
  // The CR, LF and 0x1A bytes are there because a text stream would alter them; the rest of the 37
  // bytes stay zero.
  char text[37] = "bytes with \r\n and \x1A inside";

  struct Case {
    const char* name;
    void* block;
    size_t size;
    int16_t (*write)(const void*, TextStream*, uint16_t);
    int16_t (*read)(void*, TextStream*, uint16_t);
  } cases[] = {
      {"2", &word, sizeof word, WriteScrambled2, ReadScrambled2},
      {"4", &port, sizeof port, WriteScrambled4, ReadScrambled4},
      {"8", &level, sizeof level, WriteScrambled8, ReadScrambled8},
      {"ScanList", &list, sizeof list, WriteScrambledScanList, ReadScrambledScanList},
      {"Bytes", text, sizeof text, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // 0xFFA5 has a nonzero high byte, which must have no effect: only the low byte (here 0xA5)
    // scrambles, and key 0 leaves every byte as it is.
    for (uint16_t key : {0x00, 0x5A, 0xFFA5}) {
      SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key));
      std::vector<unsigned char> before(static_cast<unsigned char*>(c.block),
                                        static_cast<unsigned char*>(c.block) + c.size);
      uint32_t expectedSum = 0;
      // The expected sum is over the plain bytes, not the scrambled ones, for both the writer and
      // the reader.
      for (unsigned char byte : before) expectedSum += byte;

      TextStream* out = Open("wb");
      // The Bytes case has no fixed-size wrapper, so it goes through WriteScrambledBytes with its
      // size given.
      int16_t wrote = c.write
                          ? c.write(c.block, out, key)
                          : WriteScrambledBytes(c.block, static_cast<uint16_t>(c.size), out, key);
      EXPECT_EQ(wrote, 1);
      EXPECT_EQ(BlockSum(), expectedSum);
      // The writer must scramble a copy, since the caller's block is checked to be the same
      // afterwards.
      EXPECT_EQ(std::memcmp(c.block, before.data(), c.size), 0) << "the writer changed the block";
      ASSERT_EQ(StreamClose(out), 0);

      std::string file = ReadFile(File("blocks"));
      ASSERT_EQ(file.size(), c.size);
      for (size_t i = 0; i < c.size; ++i) {
        // Each stored byte is the plain byte XOR the key's low byte; for example 0x07 under key
        // 0xFFA5 is stored as 0xA2.
        ASSERT_EQ(static_cast<unsigned char>(file[i]), before[i] ^ (key & 0xFF)) << i;
      }

      std::vector<unsigned char> back(c.size);
      TextStream* in = Open("rb");
      int16_t read = c.read
                         ? c.read(back.data(), in, key)
                         : ReadScrambledBytes(back.data(), static_cast<uint16_t>(c.size), in, key);
      EXPECT_EQ(read, 1);
      EXPECT_EQ(BlockSum(), expectedSum);
      EXPECT_EQ(back, before);
      StreamClose(in);
    }
  }
}

TEST_F(optionsScrambled, BytesEqualToTheKeyAreWrittenAsZero) {
  unsigned char block[16];
  std::memset(block, 0x5A, sizeof block);
  TextStream* out = Open("wb");
  ASSERT_EQ(WriteScrambledBytes(block, sizeof block, out, 0x5A), 1);
  StreamClose(out);
  EXPECT_EQ(ReadFile(File("blocks")), std::string(16, '\0'));
}

// 0x0020 * 65536 + 0x617E gives 2122110, so BlockSum keeps a total wider than 16 bits.
TEST_F(optionsScrambled, ScanListOfAllFFSumsTo2122110) {
  std::vector<unsigned char> block(sizeof(ScanList), 0xFF);
  TextStream* out = Open("wb");
  ASSERT_EQ(WriteScrambledScanList(block.data(), out, 0x33), 1);
  StreamClose(out);
  EXPECT_EQ(BlockSum(), 2122110u);
  EXPECT_EQ(BlockSum() & 0xFFFF, 0x617Eu);
  EXPECT_EQ(BlockSum() >> 16, 0x0020u);
}

// A zero-length call still returns 1 and resets BlockSum to 0, and it moves no bytes, so the file
// keeps its 4.
TEST_F(optionsScrambled, ZeroBytesMoveNothingAndClearTheSum) {
  unsigned char block[4] = {1, 2, 3, 4};
  TextStream* out = Open("wb");
  ASSERT_EQ(WriteScrambledBytes(block, sizeof block, out, 0), 1);
  ASSERT_NE(BlockSum(), 0u);
  EXPECT_EQ(WriteScrambledBytes(block, 0, out, 0), 1);
  EXPECT_EQ(BlockSum(), 0u);
  StreamClose(out);
  TextStream* in = Open("rb");
  EXPECT_EQ(ReadScrambledBytes(block, 0, in, 0), 1);
  EXPECT_EQ(BlockSum(), 0u);
  StreamClose(in);
  EXPECT_EQ(ReadFile(File("blocks")).size(), 4u);
}

TEST_F(optionsScrambled, ShortReadAndFailedWriteReturnZero) {
  WriteFile(File("blocks"), "abc");
  uint32_t value = 0;
  TextStream* in = Open("rb");
  // Three bytes are too few for a 4-byte read, which returns 0 and leaves the stream at its end,
  // so the 2-byte read fails too.
  EXPECT_EQ(ReadScrambled4(&value, in, 0), 0);
  EXPECT_EQ(ReadScrambled2(&value, in, 0), 0);  // at the end now
  StreamClose(in);

  // A stream that cannot write: the block still comes back unchanged.
  unsigned char block[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  unsigned char copy[8];
  std::memcpy(copy, block, sizeof block);
  // A stream opened "rb" cannot take writes, so WriteScrambled8 returns 0.
  TextStream* readOnly = Open("rb");
  EXPECT_EQ(WriteScrambled8(block, readOnly, 0x77), 0);
  EXPECT_EQ(std::memcmp(block, copy, sizeof block), 0);
  StreamClose(readOnly);
}

TEST_F(optionsScrambled, BlocksBeyondSixteenBitsMoveNothing) {
  std::vector<unsigned char> block(70000, 1);
  TextStream* out = Open("wb");
  // 1000 and 70 multiply to 70000, which is past 65535, so the call returns 0 and writes nothing.
  EXPECT_EQ(WriteScrambledBlock(block.data(), 1000, 70, out, 0), 0);
  StreamClose(out);
  EXPECT_EQ(ReadFile(File("blocks")).size(), 0u);
}

}  // namespace
}  // namespace lumarkin::options::test
