// The Schedules page: painting hours with the pointer and the keyboard, one
// schedule per level and one for "no Internet", the present hour framed,
// and the schedules kept in the settings file by Save All Settings and read
// back by a new window.
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "config/week_grid.h"
#include "fixture.h"
#include "settings/ports.h"
#include "schedule/settings.h"
#include "settings/settings_file.h"

namespace lumarkin::config::test {
namespace {

using filter::HourMask;

constexpr int kSchedulePage = 10;
constexpr int kMonday = 0, kTuesday = 24, kThursday = 72, kSunday = 144;

class SchedulePageTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    ShowPage(kSchedulePage);
    grid = Find<WeekGrid>("GridSchedule");
  }
  // A press on one hour's cell, a drag to another's, and the release.
  void Drag(int from, int to) {
    QTest::mousePress(grid, Qt::LeftButton, {}, grid->CellRect(from).center());
    QTest::mouseMove(grid, grid->CellRect(to).center());
    QTest::mouseRelease(grid, Qt::LeftButton, {}, grid->CellRect(to).center());
  }
  void Choose(const char* radio) { ClickIndicator(Find<QRadioButton>(radio)); }
  void Save() {
    ShowPage(1);
    QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
    ASSERT_FALSE(form_->IsModified());
  }
  static HourMask Rectangle(int from, int to, bool on, HourMask mask) {
    for (int day = from / 24; day <= to / 24; ++day) {
      for (int hour = from % 24; hour <= to % 24; ++hour) mask.Set(day * 24 + hour, on);
    }
    return mask;
  }

  WeekGrid* grid = nullptr;
};

TEST_F(SchedulePageTest, ADragPaintsOrErasesTheRectangleBetweenTwoHours) {
  // Nothing set yet: every level at every hour, no hour without Internet.
  EXPECT_EQ(grid->Mask(), HourMask::Every());
  EXPECT_EQ(Find<QLabel>("LabelScheduleMeaning")->text(),
            "Painted: the hours in which the entries of violation level 1 count.");

  // Level 2: a press on a painted hour erases, Thursday 17:00 back to
  // Tuesday 08:00, whichever way the drag goes.
  Choose("RadioButtonScheduleL2");
  Drag(kThursday + 17, kTuesday + 8);
  HourMask level2 = Rectangle(kTuesday + 8, kThursday + 17, false, HourMask::Every());
  EXPECT_EQ(grid->Mask(), level2);
  EXPECT_TRUE(form_->IsModified());

  // No Internet: a press on an empty hour paints; a drag past the grid's
  // edge stops at its last hour.
  Choose("RadioButtonScheduleNoInternet");
  EXPECT_EQ(grid->Mask(), HourMask::None());
  EXPECT_EQ(Find<QLabel>("LabelScheduleMeaning")->text(),
            "Painted: the hours in which the filtered programs have no Internet at all.");
  QTest::mousePress(grid, Qt::LeftButton, {}, grid->CellRect(kSunday + 21).center());
  QTest::mouseMove(grid, QPoint(grid->width() + 40, grid->height() + 40));
  QTest::mouseRelease(grid, Qt::LeftButton, {}, QPoint(grid->width() + 40, grid->height() + 40));
  HourMask noInternet = Rectangle(kSunday + 21, kSunday + 23, true, HourMask::None());
  EXPECT_EQ(grid->Mask(), noInternet);

  // Each schedule is kept as it was left.
  Choose("RadioButtonScheduleL1");
  EXPECT_EQ(grid->Mask(), HourMask::Every());
  Choose("RadioButtonScheduleL2");
  EXPECT_EQ(grid->Mask(), level2);

  Save();
  schedule::ScheduleSettings stored = settings::ReadSchedules();
  EXPECT_EQ(stored.levels[0], HourMask::Every());
  EXPECT_EQ(stored.levels[1], level2);
  EXPECT_EQ(stored.levels[2], HourMask::Every());
  EXPECT_EQ(stored.noInternet, noInternet);

  // A new window shows what was saved.
  OpenForm();
  ShowPage(kSchedulePage);
  grid = Find<WeekGrid>("GridSchedule");
  Choose("RadioButtonScheduleL2");
  EXPECT_EQ(grid->Mask(), level2);
  Choose("RadioButtonScheduleNoInternet");
  EXPECT_EQ(grid->Mask(), noInternet);
  EXPECT_FALSE(form_->IsModified());
}

// The supervised accounts' open ports: the mail ports while the settings
// file names none, the supervisor's list written by Save All Settings (a
// word that is no port left out) and shown by a new window; an empty edit
// opens none.
TEST_F(SchedulePageTest, TheOpenPortsAreEditedAndSavedWithTheSchedules) {
  auto* edit = Find<QLineEdit>("EditOpenPorts");
  ASSERT_TRUE(edit->isVisible());
  EXPECT_EQ(edit->text(), "25 110 143 465 587 993 995");
  EXPECT_FALSE(form_->IsModified());
  EXPECT_FALSE(settings::ReadSetting(settings::kSupervisedSection, settings::kOpenPortsKey));

  struct Case {
    const char* typed;
    std::vector<std::uint16_t> stored;
    const char* shown;
  } const cases[] = {
      {"993, 22 5222,,22 99999", {22, 993, 5222}, "22 993 5222"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, c.typed);
    EXPECT_TRUE(form_->IsModified());
    Save();
    EXPECT_EQ(settings::ReadOpenPorts(), c.stored);
    OpenForm();
    ShowPage(kSchedulePage);
    edit = Find<QLineEdit>("EditOpenPorts");
    EXPECT_EQ(edit->text(), c.shown);
    EXPECT_FALSE(form_->IsModified());
  }
  // Letters cannot be typed.
  QTest::keyClicks(edit, "ssh");
  EXPECT_EQ(edit->text(), "");
}

TEST_F(SchedulePageTest, ButtonsAndKeysSetHours) {
  Choose("RadioButtonScheduleL3");
  QTest::mouseClick(Find<QPushButton>("ButtonScheduleNoHour"), Qt::LeftButton);
  EXPECT_EQ(grid->Mask(), HourMask::None());
  EXPECT_TRUE(form_->IsModified());
  // From Monday 00:00, two to the right and one down: Tuesday 02:00.
  grid->setFocus();
  QTest::keyClick(grid, Qt::Key_Right);
  QTest::keyClick(grid, Qt::Key_Right);
  QTest::keyClick(grid, Qt::Key_Down);
  QTest::keyClick(grid, Qt::Key_Space);
  HourMask expected = HourMask::None();
  expected.Set(kTuesday + 2, true);
  EXPECT_EQ(grid->Mask(), expected);
  QTest::keyClick(grid, Qt::Key_Space);
  EXPECT_EQ(grid->Mask(), HourMask::None());
  // The first hour and the left edge: no further.
  QTest::keyClick(grid, Qt::Key_Up);
  QTest::keyClick(grid, Qt::Key_Up);
  for (int i = 0; i < 5; ++i) QTest::keyClick(grid, Qt::Key_Left);
  QTest::keyClick(grid, Qt::Key_Space);
  expected = HourMask::None();
  expected.Set(kMonday, true);
  EXPECT_EQ(grid->Mask(), expected);
  QTest::mouseClick(Find<QPushButton>("ButtonScheduleEveryHour"), Qt::LeftButton);
  EXPECT_EQ(grid->Mask(), HourMask::Every());

  // Reload All Settings drops what was not saved.
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  ShowPage(kSchedulePage);
  Choose("RadioButtonScheduleL3");
  EXPECT_EQ(grid->Mask(), HourMask::Every());
  EXPECT_FALSE(form_->IsModified());
}

// The present hour by the C library's local time (the machine's zone, as
// the test runs without a TZ of its own), read before and after in case an
// hour ends meanwhile.
TEST_F(SchedulePageTest, ThePresentHourIsFramed) {
  auto presentHour = [] {
    QDateTime now = QDateTime::currentDateTime();
    return (now.date().dayOfWeek() - 1) * 24 + now.time().hour();
  };
  int before = presentHour();
  form_->ShowPresentHour();
  int framed = grid->PresentHour();
  int after = presentHour();
  EXPECT_TRUE(framed == before || framed == after) << framed << " " << before;
}

TEST(WeekGridPaint, RectanglesEitherWayRound) {
  HourMask none = HourMask::None();
  // Monday 22:00 to Wednesday 01:00: hours 1..22 of three days.
  HourMask painted = PaintRectangle(none, kMonday + 22, 48 + 1, true);
  int count = 0;
  for (int hour = 0; hour < filter::kHoursPerWeek; ++hour) count += painted.Has(hour) ? 1 : 0;
  EXPECT_EQ(count, 3 * 22);
  EXPECT_TRUE(painted.Has(kTuesday + 12));
  EXPECT_FALSE(painted.Has(kTuesday + 23));
  EXPECT_EQ(PaintRectangle(none, 48 + 1, kMonday + 22, true), painted);
  EXPECT_EQ(PaintRectangle(painted, kMonday + 1, 48 + 22, false), none);
  EXPECT_EQ(PaintRectangle(none, -1, 5, true), none);
}

}  // namespace
}  // namespace lumarkin::config::test
