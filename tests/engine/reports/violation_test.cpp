// The violation record's texts: what reaches the log line is safe to show
// (the cleaner itself: tests/platform/safe_text_test.cpp).
#include "engine/reports/violation.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace {

using namespace lumarkin::filter;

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
  // Where it was seen, after the text: made safe as well.
  violation.where = "news.test\n/x";
  EXPECT_EQ(
      LogLine(violation),
      "curl? (pid 4242, user root, uid 0): phrase \"[fuck][you]\" level 2, seen \"fuck??you\" "
      "on news.test?/x, censor+log");
}

}  // namespace
