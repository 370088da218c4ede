// The widget-free rules: cutting texts to their fields, item texts, and the
// saved copy of the log.
#include <cstring>

#include "config/settings_logic.h"
#include "fixture.h"

namespace lumarkin::config::test {
namespace {

// Nothing here touches a file; the fixture keeps the Windows directory a
// fresh temporary one all the same.
using ConfigLogic = WindowsDirectoryTest;

TEST_F(ConfigLogic, Utf8PrefixNeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::size_t expected;
  };
  const Case cases[] = {
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"", 0, 0},
      {"a\xC3\xA9", 2, 1},
      {"a\xC3\xA9", 3, 3},
      {"\xE2\x82\xAC", 2, 0},
      {"\xE2\x82\xAC"
       "b",
       3, 3},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"ab\xF0\x9F\x98\x80", 5, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8PrefixLength(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST_F(ConfigLogic, CopyTextToFieldStaysInsideTheField) {
  char buffer[8 + 4];
  std::memset(buffer, 'Z', sizeof buffer);
  CopyTextToField(buffer, 8, "abcdef\xC3\xA9xyz");  // é would cross byte 7
  EXPECT_EQ(std::string(buffer), "abcdef");
  EXPECT_EQ(buffer[7], '\0');
  EXPECT_EQ(std::string(buffer + 8, 4), "ZZZZ");
}

TEST_F(ConfigLogic, ItemTextIsTheUnsignedLevelASpaceAndTheText) {
  EXPECT_EQ(ScanItemText(MakeScanElement(2, "alt.irc")), "2 alt.irc");
  EXPECT_EQ(ScanItemText(MakeScanElement(65535, "x")), "65535 x");
  EXPECT_EQ(ScanItemText(MakeScanElement(1, "")), "1 ");
  // An element without its NUL shows its 128 bytes and no more.
  ScanElement full = MakeScanElement(3, "");
  std::memset(full.Text, 'q', sizeof full.Text);
  EXPECT_EQ(ScanItemText(full), "3 " + QByteArray(128, 'q'));
}

TEST_F(ConfigLogic, SavedCopyEndsEveryLineWithCrLf) {
  EXPECT_EQ(LogFileContents({}), QByteArray());
  EXPECT_EQ(LogFileContents({"A", "B"}), QByteArray("A\r\nB\r\n"));
  EXPECT_EQ(LogFileContents({"", "\xFF"}), QByteArray("\r\n\xFF\r\n"));
}

}  // namespace
}  // namespace lumarkin::config::test
