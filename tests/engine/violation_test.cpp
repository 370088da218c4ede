// The violation record's texts: what reaches the log line is safe to show.
#include "engine/reports/violation.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace {

using namespace lumarkin::filter;

// Each case pairs a text and a byte limit with the expected output. A text exactly at the limit is
// kept whole. One byte over, it is cut to three bytes under the limit plus "...": eleven letters
// at limit 10 give seven letters and the dots. Each byte of a malformed sequence becomes its own
// '?'.
TEST(SafeText, ControlBytesAndMalformedUtf8BecomeQuestionMarks) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string safe;
  } cases[] = {
      {"plain", 80, "plain"},
      {"line\r\nbreak", 80, "line??break"},
      {std::string("end\x1a of file", 12), 80, "end? of file"},
      {std::string("nul\0byte", 8), 80, "nul?byte"},
      {"caf\xc3\xa9", 80, "caf\xc3\xa9"},
      {"\x80\xbf stray", 80, "?? stray"},
      {"\xed\xa0\x80 surrogate", 80, "??? surrogate"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 7, "\xc3\xa9\xc3\xa9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.text, c.limit), c.safe) << c.text;
}

// The names come out in a fixed order whatever order the flags were ORed in: censor before
// disconnect, and log before e-mail.
TEST(ActionNames, InFixedOrder) {
  EXPECT_EQ(ActionNames(0), "none");
  EXPECT_EQ(ActionNames(kActionDisconnect | kActionCensor), "censor+disconnect");
  EXPECT_EQ(ActionNames(kActionLog | kActionEmail), "log+e-mail");
}

// A uid is named by its login name where it has one; root too.
TEST(UserLabel, NamesTheLoginNameBesideTheUid) {
  EXPECT_EQ(UserLabel(0), "user root, uid 0");
  // Counting up from a high uid until getpwuid finds no account gives a uid with no login name, so
  // only the bare number can label it.
  std::uint32_t nameless = 2000000000;
  while (getpwuid(nameless) != nullptr) ++nameless;
  EXPECT_EQ(UserLabel(nameless), "uid " + std::to_string(nameless));
}

// The newline in the program name and the CR LF in the seen text each become '?', while the entry
// text passes as it is.
TEST(LogLine, NamesProgramUserKindEntryTextAndActions) {
  Violation violation;
  violation.pid = 4242;
  violation.uid = 0;
  violation.program = "curl\n";
  violation.kind = ViolationKind::kPhrase;
  violation.level = 2;
  violation.entry = "[fuck][you]";
  violation.seen = "fuck\r\nyou";
  violation.actions = kActionCensor | kActionLog;
  EXPECT_EQ(
      LogLine(violation),
      "curl? (pid 4242, user root, uid 0): phrase \"[fuck][you]\" level 2, seen \"fuck??you\", "
      "censor+log");
}

}  // namespace
