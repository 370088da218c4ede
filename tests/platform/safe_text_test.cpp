// The one cleaner of outside text: what reaches a log line, a mail, a header
// or a status file is safe to show.
#include "platform/safe_text.h"

#include <gtest/gtest.h>

namespace {

using lumarkin::platform::SafeText;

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

}  // namespace
