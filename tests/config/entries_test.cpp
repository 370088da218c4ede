// Entries the filter cannot use are refused at Add and Change with the
// reason (the phrase notation's own rule, phrase/compiler.h); Ctrl+S saves
// from every page; the week grid paints a range with Shift and the arrows.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "config/settings_logic.h"
#include "config/week_grid.h"
#include "fixture.h"
#include "phrase/compiler.h"

namespace lumarkin::config::test {
namespace {

using filter::PhraseProblem;

// Each phrase goes through FindPhraseProblem alone, so the cases do not depend on one another. The
// phrase is printed in quotes, so a failing case names itself, blanks included. A group with an
// empty alternative, such as "[,hole]", passes, while "[,]", with nothing but empty alternatives,
// counts as an empty group.
TEST(PhraseNotation, TellsWhatItCannotUse) {
  struct Case {
    const char* phrase;
    PhraseProblem problem;
  } cases[] = {
      {"[fuck][you]", PhraseProblem::kNone},
      {"[ass,cunt][,hole]", PhraseProblem::kNone},
      {"plain words", PhraseProblem::kNone},
      {"", PhraseProblem::kEmpty},
      {"   ", PhraseProblem::kEmpty},
      {"[one,two", PhraseProblem::kNotClosed},
      {"one]", PhraseProblem::kNotOpened},
      {"[one[two]]", PhraseProblem::kNested},
      {"[]", PhraseProblem::kEmptyGroup},
      {"[word][ ]", PhraseProblem::kEmptyGroup},
      {"[,][word]", PhraseProblem::kEmptyGroup},
      {"[,a][,b]", PhraseProblem::kNone},  // optional groups beside others: fine
      {" , ", PhraseProblem::kNothingToMatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter::FindPhraseProblem(c.phrase), c.problem) << '"' << c.phrase << '"';
  }
}

// The widgets of one entries page, found by object name, together with the index of its tab.
struct Page {
  int page;
  const char* edit;
  const char* add;
  const char* change;
  const char* listBox;
};
const Page kPhrases{4, "EditPhrase", "ButtonPhraseAdd", "ButtonPhraseChange", "ListBoxPhrases"};
const Page kDomains{5, "EditDomain", "ButtonDomainAdd", "ButtonDomainChange", "ListBoxDomains"};
const Page kNewsGroups{6, "EditNewsGroup", "ButtonNewsGroupAdd", "ButtonNewsGroupChange",
                       "ListBoxNewsGroups"};

class EntriesTest : public FormTest {
 protected:
  // The three lists emptied (the defaults hold entries).
  void SetUp() override {
    // This call comes first because it opens the form whose list boxes FillList refills below.
    // Emptying the record alone would leave the default rows listed.
    FormTest::SetUp();
    const std::pair<uint32_t OptionsRecord::*, const char*> lists[] = {
        {&OptionsRecord::PhraseList, kPhrases.listBox},
        {&OptionsRecord::DomainList, kDomains.listBox},
        {&OptionsRecord::NewsGroupList, kNewsGroups.listBox}};
    for (const auto& [list, listBox] : lists) {
      // The field holds a far pointer that VARNOSK_ResolveFarPointer turns into the ScanList;
      // setting Count to 0 empties the list in the record.
      auto* scanList = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(Record()->*list));
      scanList->Count = 0;
      form_->FillList(Find<QListWidget>(listBox), scanList);
    }
  }

  // Types `text` on the page and presses its Add; the entries listed after.
  int Add(const Page& page, const QString& text) {
    auto* edit = Find<QLineEdit>(page.edit);
    edit->clear();
    TypeText(edit, text);
    QTest::mouseClick(Find<QPushButton>(page.add), Qt::LeftButton);
    // The row count, compared with the count before the click, shows whether the entry went in.
    return Find<QListWidget>(page.listBox)->count();
  }
  QString Hint() { return Find<QLabel>("HintPanel")->text(); }
};

// The cases run in order on the same lists, and each "listed already" refusal rests on an earlier
// case. " [Fuck][You]" matches entry 1, "[fuck][you]", despite its case and its leading blank.
// "[FUCK] [you] ", with a blank between its groups, goes in as a new entry.
TEST_F(EntriesTest, AnEntryTheFilterCannotUseIsRefusedWithTheReason) {
  struct Case {
    const Page* page;
    const char* typed;
    const char* reason;  // null: added
  } cases[] = {
      {&kPhrases, "[fuck][you]", nullptr},
      {&kPhrases, "[one,two", "a '[' is not closed by a ']'"},
      {&kPhrases, "one]", "a ']' has no '[' before it"},
      {&kPhrases, "[one[two]]", "groups do not nest"},
      {&kPhrases, "[word][]", "A group [...] in it is empty."},
      {&kPhrases, "  ", "The entry is empty."},
      {&kPhrases, "[FUCK] [you] ", nullptr},  // the same words, but written otherwise
      {&kPhrases, " [Fuck][You]", "It is listed already, as entry 1 (level 1)."},
      {&kDomains, "example.com", nullptr},
      {&kDomains, "", "The entry is empty."},
      {&kDomains, "user@example.com", "it is not a host name or address"},
      {&kDomains, "EXAMPLE.com", "It is listed already, as entry 1 (level 1)."},
      {&kNewsGroups, "alt.sex", nullptr},
      {&kNewsGroups, "", "The entry is empty."},
      {&kNewsGroups, "Alt.Sex", "It is listed already, as entry 1 (level 1)."},
  };
  // -1 is no page, so the first case always shows its page. After that a page is shown again only
  // when the cases move on to another page.
  int shown = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.page->page != shown) ShowPage(shown = c.page->page);
    const int before = Find<QListWidget>(c.page->listBox)->count();
    // Cleared so that a hint left over from the previous case cannot pass this case's checks.
    Find<QLabel>("HintPanel")->clear();
    const int after = Add(*c.page, c.typed);
    if (c.reason == nullptr) {
      EXPECT_EQ(after, before + 1);
      continue;
    }
    EXPECT_EQ(after, before) << "added all the same";
    EXPECT_TRUE(Hint().startsWith("Not added. ")) << Hint().toStdString();
    EXPECT_TRUE(Hint().contains(c.reason)) << Hint().toStdString();
    EXPECT_EQ(Find<QLineEdit>(c.page->edit)->text(), c.typed) << "the typed entry is kept";
  }
}

// Row 1 reads "1 [two]" while the hint calls it entry 2, so a row's leading number is its level,
// not its place. Changing row 0 to "[ONE]" is taken, because an entry does not clash with itself.
TEST_F(EntriesTest, ChangeRefusesTooButNotTheEntryItChanges) {
  ShowPage(kPhrases.page);
  ASSERT_EQ(Add(kPhrases, "[one]"), 1);
  ASSERT_EQ(Add(kPhrases, "[two]"), 2);
  auto* list = Find<QListWidget>(kPhrases.listBox);
  auto* edit = Find<QLineEdit>(kPhrases.edit);
  auto change = [&](int row, const QString& text) {
    list->setCurrentRow(row);
    edit->clear();
    TypeText(edit, text);
    QTest::mouseClick(Find<QPushButton>(kPhrases.change), Qt::LeftButton);
  };
  change(0, "[ONE]");
  EXPECT_EQ(list->item(0)->text(), "1 [ONE]");
  change(0, "[two]");
  EXPECT_EQ(Hint(), "Not changed. It is listed already, as entry 2 (level 1).");
  EXPECT_EQ(list->item(0)->text(), "1 [ONE]");
  // For an unbalanced bracket, Change gives "Its brackets do not balance", not Add's wording, and
  // leaves the row as it was.
  change(1, "[two");
  EXPECT_TRUE(Hint().startsWith("Not changed. Its brackets do not balance"))
      << Hint().toStdString();
  EXPECT_EQ(list->item(1)->text(), "1 [two]");
}

TEST_F(EntriesTest, CtrlSSavesFromEveryPageOnceTheyAreOpen) {
  const QString stored = WindowsFile("VARNOSK.DAT");
  const QByteArray before = ReadFileBytes(stored);
  const uint16_t logging = Record()->EnableLogging;
  // Flipped so that any save would change the stored bytes; it is set back afterwards, since
  // nothing was saved.
  Record()->EnableLogging = logging != 0 ? 0 : 1;
  QTest::keyClick(form_, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(ReadFileBytes(stored), before) << "saved before access was granted";
  Record()->EnableLogging = logging;
  for (int page : {1, kPhrases.page, 7, 10}) {
    SCOPED_TRACE(page);
    ShowPage(page);
    const uint16_t logging = Record()->EnableLogging != 0 ? 0 : 1;
    Record()->EnableLogging = logging;
    QWidget* focused = QApplication::focusWidget();
    // Sent to whatever widget has the focus on that page, or to the form when nothing has it, so
    // the shortcut must work from anywhere.
    QTest::keyClick(focused != nullptr ? focused : form_.data(), Qt::Key_S, Qt::ControlModifier);
    // A separate record loaded from the file, so the check sees what was stored and not the form's
    // record in memory.
    OptionsRecord* stored = VARNOSK_Alloc();
    ASSERT_NE(stored, nullptr);
    VARNOSK_Load(stored);
    EXPECT_EQ(stored->EnableLogging, logging) << "not stored";
    VARNOSK_Free(stored);
  }
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// Bit day × 24 + hour, so Right moves the cursor one hour and Down moves it one day: Tuesday 02:00
// is bit 26.
TEST_F(EntriesTest, ShiftWithTheArrowsPaintsARangeAsADragDoes) {
  ShowPage(10);
  auto* grid = Find<WeekGrid>("GridSchedule");
  // The expected mask starts from HourMask::None, so the test relies on this button leaving the
  // grid empty.
  QTest::mouseClick(Find<QPushButton>("ButtonScheduleNoHour"), Qt::LeftButton);
  grid->setFocus();
  // From Monday 00:00: one right, then Shift with two right and one down
  // paints Monday and Tuesday, 01:00 to 03:00.
  QTest::keyClick(grid, Qt::Key_Right);
  QTest::keyClick(grid, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(grid, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
  filter::HourMask expected = filter::HourMask::None();
  for (int day : {0, 24})
    for (int hour = 1; hour <= 3; ++hour) expected.Set(day + hour, true);
  EXPECT_EQ(grid->Mask(), expected);
  EXPECT_TRUE(form_->IsModified());
  // Back with Shift shrinks the range; a plain arrow ends it.
  QTest::keyClick(grid, Qt::Key_Left, Qt::ShiftModifier);
  // Shift+Left moved the cursor from Tuesday 03:00 to 02:00, with the anchor still at Monday
  // 01:00, so hour 3 drops out on both days: bits 3 and 27.
  expected.Set(3, false);
  expected.Set(24 + 3, false);
  EXPECT_EQ(grid->Mask(), expected);
  QTest::keyClick(grid, Qt::Key_Right);
  EXPECT_EQ(grid->Mask(), expected);
  // A new range from a painted cell erases.
  QTest::keyClick(grid, Qt::Key_Left);
  QTest::keyClick(grid, Qt::Key_Up, Qt::ShiftModifier);
  expected.Set(2, false);
  expected.Set(24 + 2, false);
  EXPECT_EQ(grid->Mask(), expected);
}

}  // namespace
}  // namespace lumarkin::config::test
