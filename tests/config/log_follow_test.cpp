// The Access Log page follows the log by itself while it is shown (no
// Refresh press), keeps older lines without a time of their own, and the
// search field narrows the view.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "fixture.h"

namespace lumarkin::config::test {
namespace {

class LogFollowTest : public FormTest {
 protected:
  void Append(const QByteArray& line) { ASSERT_EQ(VARNOSK_AddLineToLogFile(line.constData()), 1); }
  QString Shown() { return Find<QPlainTextEdit>("MemoAccessLog")->toPlainText(); }
};

TEST_F(LogFollowTest, NewLinesAppearWhileThePageIsShown) {
  WriteFileBytes(WindowsFile("FILT.LOG"), "an older line without its own time\r\n");
  ShowPage(1);
  Append("Sun Dec 13 17:45:03 2026 curl (pid 7, uid 1000): host \"first.test\" level 1");
  ShowPage(7);  // read when shown
  EXPECT_TRUE(Shown().contains("first.test"));
  EXPECT_TRUE(Shown().startsWith("an older line without its own time"));
  Append("Sun Dec 13 17:45:09 2026 curl (pid 8, uid 1000): host \"second.test\" level 1");
  QTRY_VERIFY_WITH_TIMEOUT(Shown().contains("second.test"), 5000);
  auto* scroll = Find<QPlainTextEdit>("MemoAccessLog")->verticalScrollBar();
  EXPECT_EQ(scroll->value(), scroll->maximum()) << "the newest line is in sight";

  // Not while another page is shown; at once when it is shown again.
  ShowPage(1);
  Append("third.test");
  QTest::qWait(0);
  EXPECT_FALSE(form_->LogLines().contains("third.test"));
  ShowPage(7);
  EXPECT_TRUE(Shown().contains("third.test"));

  // A log cleared and begun again (another inode) is followed too.
  ASSERT_EQ(VARNOSK_ClearLogFile(), 1);
  Append("fourth.test");
  QTRY_VERIFY_WITH_TIMEOUT(!Shown().contains("first.test") && Shown().contains("fourth.test"),
                           5000);
}

TEST_F(LogFollowTest, TheSearchShowsOnlyTheLinesThatHoldIt) {
  WriteFileBytes(
      WindowsFile("FILT.LOG"),
      "\r\nSun Dec 13 17:00:00 2026\r\n\r\n"
      "Sun Dec 13 17:00:01 2026 firefox-esr (pid 9, user kid, uid 1001): host \"bad.test\"\r\n"
      "Sun Dec 13 17:00:02 2026 curl (pid 10, user pat, uid 1000): phrase \"[x]\"\r\n"
      "Sun Dec 13 17:00:03 2026 Firefox-ESR (pid 11, user kid, uid 1001): host \"x.test\"\r\n");
  ShowPage(7);
  auto* search = Find<QLineEdit>("EditAccessLogSearch");
  TypeText(search, "FIREFOX");
  EXPECT_EQ(Shown(),
            "Sun Dec 13 17:00:01 2026 firefox-esr (pid 9, user kid, uid 1001): host \"bad.test\"\n"
            "Sun Dec 13 17:00:03 2026 Firefox-ESR (pid 11, user kid, uid 1001): host \"x.test\"");
  // New lines are narrowed too.
  Append("Sun Dec 13 17:00:04 2026 curl (pid 12, user pat, uid 1000): host \"y.test\"");
  Append("Sun Dec 13 17:00:05 2026 firefox-esr (pid 9, user kid, uid 1001): host \"z.test\"");
  QTRY_VERIFY_WITH_TIMEOUT(Shown().contains("z.test"), 5000);
  EXPECT_FALSE(Shown().contains("y.test"));
  search->clear();
  EXPECT_TRUE(Shown().contains("y.test"));
  EXPECT_TRUE(Shown().contains("Sun Dec 13 17:00:00 2026"));
  EXPECT_EQ(Find<QPlainTextEdit>("MemoAccessLog")->blockCount(), form_->LogLines().size());
}

}  // namespace
}  // namespace lumarkin::config::test
