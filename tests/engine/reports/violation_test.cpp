// The violation record's texts: what reaches the log line is safe to show.
#include "engine/reports/violation.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace {

using namespace lumarkin::filter;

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
      // Characters that break or reorder a line: C1 controls, the line and
      // paragraph separators, the bidirectional controls; their neighbours
      // stay.
      {"next\xc2\x85line", 80, "next?line"},
      {"csi\xc2\x9b"
       "2J",
       80, "csi?2J"},
      {"\xc2\xa0no-break space stays", 80, "\xc2\xa0no-break space stays"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       80, "a?b?c"},
      {"txt.\xe2\x80\xae"
       "exe",
       80, "txt.?exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", 80, "????"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", 80, "????"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", 80, "???"},
      {"\xe2\x80\x8d joiner stays", 80, "\xe2\x80\x8d joiner stays"},
      {"\xe2\x81\xaa beyond stays", 80, "\xe2\x81\xaa beyond stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.text, c.limit), c.safe) << c.text;
}

TEST(ActionNames, InFixedOrder) {
  EXPECT_EQ(ActionNames(0), "none");
  EXPECT_EQ(ActionNames(kActionDisconnect | kActionCensor), "censor+disconnect");
  EXPECT_EQ(ActionNames(kActionLog | kActionEmail), "log+e-mail");
}

// A uid is named by its login name where it has one; root too.
TEST(UserLabel, NamesTheLoginNameBesideTheUid) {
  EXPECT_EQ(UserLabel(0), "user root, uid 0");
  std::uint32_t nameless = 2000000000;
  while (getpwuid(nameless) != nullptr) ++nameless;
  EXPECT_EQ(UserLabel(nameless), "uid " + std::to_string(nameless));
}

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
