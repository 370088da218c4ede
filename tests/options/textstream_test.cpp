// Text and binary streams: translation both ways, 0x1A, line reading.
#include "platform/textstream.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace lumarkin::options::test {
namespace {

class optionsTextStream : public WindowsDirectoryTest {
 protected:
  // Reads the bytes back one StreamGetc at a time, then checks that the end is flagged and that a
  // further read still gives EOF.
  std::string ReadWith(const std::string& bytes, const char* mode) {
    WriteFile(File("in"), bytes);
    TextStream* stream = StreamOpen(File("in").c_str(), mode);
    EXPECT_NE(stream, nullptr);
    std::string text;
    for (int c; (c = StreamGetc(stream)) != EOF;) text.push_back(static_cast<char>(c));
    EXPECT_TRUE(StreamEof(stream));
    EXPECT_EQ(StreamGetc(stream), EOF);  // stays at the end
    StreamClose(stream);
    return text;
  }
};

// "w" without "t" translates as well; an existing CR is kept, so "\r\n" becomes "\r\r\n"; binary
// mode writes 0x1A and LF unchanged.
TEST_F(optionsTextStream, WritingTranslatesLfInTextModeOnly) {
  struct Case {
    const char* mode;
    std::string written;
    std::string file;
  } cases[] = {
      {"wt", "a\nb", "a\r\nb"},
      {"w", "\n\n", "\r\n\r\n"},
      {"wt", "x\r\ny", "x\r\r\ny"},
      {"wb", "a\nb\r\x1A", "a\nb\r\x1A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TextStream* stream = StreamOpen(File("out").c_str(), c.mode);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamWrite(c.written.data(), 1, c.written.size(), stream), c.written.size());
    EXPECT_EQ(StreamClose(stream), 0);
    EXPECT_EQ(ReadFile(File("out")), c.file);
  }
}

// A text read removes every CR, even a lone one ("y\rz" gives "yz"), and stops at the first 0x1A;
// "rb" returns every byte.
TEST_F(optionsTextStream, ReadingDropsEveryCrAndEndsAt1AInTextMode) {
  struct Case {
    std::string file;
    const char* mode;
    std::string read;
  } cases[] = {
      {"a\r\nb", "rt", "a\nb"},
      {"x\r\r\ny\rz\r", "r", "x\nyz"},
      {"ab\x1A"
       "cd\r\n",
       "rt", "ab"},
      {"\x1A", "rt", ""},
      {"a\r\nb\x1A"
       "c",
       "rb",
       "a\r\nb\x1A"
       "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ReadWith(c.file, c.mode), c.read);
  }
}

TEST_F(optionsTextStream, TextRoundTripAcrossBufferBoundaries) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";
  TextStream* out = StreamOpen(File("big").c_str(), "wt");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(StreamWrite(text.data(), 1, text.size(), out), text.size());
  ASSERT_EQ(StreamClose(out), 0);
  // Each of the 30000 LFs gains a CR in the file.
  EXPECT_EQ(ReadFile(File("big")).size(), text.size() + 30000);

  TextStream* in = StreamOpen(File("big").c_str(), "rt");
  ASSERT_NE(in, nullptr);
  std::string back(text.size() + 10, '\0');
  // The buffer asks for 10 bytes more than there are; the count returned is the translated length,
  // with no CRs.
  EXPECT_EQ(StreamRead(back.data(), 1, back.size(), in), text.size());
  back.resize(text.size());
  EXPECT_EQ(back, text);
  StreamClose(in);
}

TEST_F(optionsTextStream, GetsStopsAfterLfOrAtTheLimit) {
  WriteFile(File("lines"), "abc\r\ndefgh\r\n\r\nlast");
  TextStream* in = StreamOpen(File("lines").c_str(), "rt");
  ASSERT_NE(in, nullptr);
  char buffer[5];
  // With 5 bytes of room a line gives at most 4 characters, so "defgh" comes back as "defg" and
  // then "h\n"; the last line has no LF.
  const char* expected[] = {"abc\n", "defg", "h\n", "\n", "last"};
  for (const char* line : expected) {
    ASSERT_NE(StreamGets(buffer, sizeof buffer, in), nullptr);
    EXPECT_STREQ(buffer, line);
  }
  EXPECT_EQ(StreamGets(buffer, sizeof buffer, in), nullptr);
  StreamClose(in);
}

TEST_F(optionsTextStream, AppendGoesToTheEndAndCanBeReadBack) {
  WriteFile(File("log"), "old\r\n");
  TextStream* stream = StreamOpen(File("log").c_str(), "a+t");
  ASSERT_NE(stream, nullptr);
  // StreamPrintf counts "new 7\n" as 6 characters, before its LF becomes CR LF; StreamPuts returns
  // 0 when it succeeds.
  EXPECT_EQ(StreamPrintf(stream, "%s %d\n", "new", 7), 6);
  EXPECT_EQ(StreamPuts("tail\n", stream), 0);
  EXPECT_EQ(StreamClose(stream), 0);
  EXPECT_EQ(ReadFile(File("log")), "old\r\nnew 7\r\ntail\r\n");
}

TEST_F(optionsTextStream, OpenFailsForAMissingFileOrABadMode) {
  EXPECT_EQ(StreamOpen(File("missing").c_str(), "rt"), nullptr);
  EXPECT_EQ(StreamOpen(File("x").c_str(), "q"), nullptr);
  EXPECT_EQ(StreamOpen(File("x").c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace lumarkin::options::test
