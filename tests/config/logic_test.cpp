// The widget-free rules: cutting texts to their fields, item texts, the
// saved copy of the log, brackets of phrases, the rests after wrong
// passwords and the window's place on a screen.
#include <cstring>

#include "config/settings_logic.h"
#include "fixture.h"

namespace lumarkin::config::test {
namespace {

// Nothing here touches a file; the fixture keeps the Windows directory a
// fresh temporary one all the same.
using ConfigLogic = WindowsDirectoryTest;

// Each case gives the byte limit and the prefix length expected. For example, "a" followed by a
// two-byte character, cut at 2, gives 1, because that character would end at byte 3.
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
  // Eight field bytes plus four guard bytes, all set to 'Z', so any write past the field shows in
  // the last check.
  char buffer[8 + 4];
  std::memset(buffer, 'Z', sizeof buffer);
  CopyTextToField(buffer, 8, "abcdef\xC3\xA9xyz");  // é would cross byte 7
  EXPECT_EQ(std::string(buffer), "abcdef");
  // Byte 7 is NUL as well, so the field bytes after the cut text are zeroed rather than left as
  // 'Z'.
  EXPECT_EQ(buffer[7], '\0');
  EXPECT_EQ(std::string(buffer + 8, 4), "ZZZZ");
}

TEST_F(ConfigLogic, ItemTextIsTheUnsignedLevelASpaceAndTheText) {
  EXPECT_EQ(ScanItemText(MakeScanElement(2, "alt.irc")), "2 alt.irc");
  EXPECT_EQ(ScanItemText(MakeScanElement(65535, "x")), "65535 x");
  EXPECT_EQ(ScanItemText(MakeScanElement(1, "")), "1 ");
  // An element without its NUL shows its 128 bytes and no more.
  ScanElement full = MakeScanElement(3, "");
  // Every Text byte is filled, so no NUL is left and the 128-byte limit comes from the array's
  // size.
  std::memset(full.Text, 'q', sizeof full.Text);
  EXPECT_EQ(ScanItemText(full), "3 " + QByteArray(128, 'q'));
}

TEST_F(ConfigLogic, SavedCopyEndsEveryLineWithCrLf) {
  // An empty list gives no bytes, not a lone CRLF. An empty line still gets its CRLF, and a byte
  // such as 0xFF passes through unchanged.
  EXPECT_EQ(LogFileContents({}), QByteArray());
  EXPECT_EQ(LogFileContents({"A", "B"}), QByteArray("A\r\nB\r\n"));
  EXPECT_EQ(LogFileContents({"", "\xFF"}), QByteArray("\r\n\xFF\r\n"));
}

TEST_F(ConfigLogic, BracketProblemsAreFoundAsTheFilterWouldMeetThem) {
  struct Case {
    std::string_view phrase;
    BracketProblem expected;
  };
  // "[]" counts as closed. In "[a]]" the second ']' has no opening bracket, so the result is
  // kNotOpened.
  const Case cases[] = {
      {"", BracketProblem::kNone},
      {"plain words", BracketProblem::kNone},
      {"[ass,cunt][,hole]", BracketProblem::kNone},
      {"[]", BracketProblem::kNone},
      {"[open", BracketProblem::kNotClosed},
      {"[a][b", BracketProblem::kNotClosed},
      {"]", BracketProblem::kNotOpened},
      {"[a]]", BracketProblem::kNotOpened},
      {"[a[b]]", BracketProblem::kNested},
  };
  for (const Case& c : cases) EXPECT_EQ(FindBracketProblem(c.phrase), c.expected) << c.phrase;
}

TEST_F(ConfigLogic, WrongPasswordRestsDoubleUpTo30Seconds) {
  // Rests double from 1000 ms after the first failure: five failures give 16000. Six would give
  // 32000, so the 30000 cap takes over.
  const int expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int failures = 0; failures < 8; ++failures)
    EXPECT_EQ(AccessWaitMilliseconds(failures), expected[failures]) << failures;
  // A large count such as 1000 must still give the cap rather than an overflowed doubling.
  EXPECT_EQ(AccessWaitMilliseconds(1000), 30000);
}

TEST_F(ConfigLogic, TheWindowKeepsItsPlaceWhereItFitsAndIsMovedOnScreenElsewhere) {
  // The frame's right edge is 395+543=938 and its bottom is 304+411=715, so a 938x715 area fits
  // exactly. At 937 wide, x moves left by one to 394.
  const QRect frame(395, 304, 543, 411);  // 539 x 379 with a title bar and borders
  struct Case {
    const char* name;
    QRect available;
    QPoint expected;
  };
  // At 640x512 the frame is pushed to 640-543=97 and 512-411=101. On the screen starting at 1920,
  // x 395 lies left of it, so x becomes 1920 while y stays 304.
  const Case cases[] = {
      {"a large screen", QRect(0, 0, 1920, 1080), QPoint(395, 304)},
      {"exactly wide and high enough", QRect(0, 0, 938, 715), QPoint(395, 304)},
      {"one pixel too narrow", QRect(0, 0, 937, 715), QPoint(394, 304)},
      {"1280x1024 at twice the scale", QRect(0, 0, 640, 512), QPoint(97, 101)},
      {"a screen to the right of another", QRect(1920, 0, 1280, 1024), QPoint(1920, 304)},
      {"a screen smaller than the window", QRect(10, 20, 400, 300), QPoint(10, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint placed = PlaceOnScreen(frame, c.available);
    EXPECT_EQ(placed, c.expected);
    // Containment is only checked when the frame fits. A screen smaller than the window cannot
    // hold it, so only its top-left corner is asserted.
    if (frame.width() <= c.available.width() && frame.height() <= c.available.height()) {
      EXPECT_TRUE(c.available.contains(QRect(placed, frame.size())));
    }
  }
}

}  // namespace
}  // namespace lumarkin::config::test
