// The Lists page: subscribing lists (a file, a folder of categories, an
// https:// address, each at its level) and removing them, what cannot be
// subscribed, the SafeSearch switches, all saved with the options into
// LUMARKIN.INI and shown again on a reload; what the engine found of each
// list (LISTSTAT.INI) shown as it comes; Update Now asking the engine at once.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include "fixture.h"
#include "settings/lists.h"

namespace lumarkin::config::test {
namespace {

constexpr int kListsPage = 9;

class ListsPageTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    settingsFile_ = WindowsFile("LUMARKIN.INI").toStdString();
    statusFile_ = WindowsFile("LISTSTAT.INI").toStdString();
  }
  QTreeWidget* View() { return Find<QTreeWidget>("ListViewHostLists"); }
  // Finds the label by object name each call, so it reads the hint text current at that moment
  // rather than a copy.
  QString Hint() { return Find<QLabel>("HintPanel")->text(); }
  // Fills the information fields and presses Add List.
  void Add(const QString& name, const QString& source, int level = 1,
           const QString& categories = {}) {
    Find<QLineEdit>("EditHostListName")->setText(name);
    // The categories field is set on every call, to an empty string when none is given, so a value
    // left from an earlier Add cannot leak into the next list.
    Find<QLineEdit>("EditHostListSource")->setText(source);
    Find<QLineEdit>("EditHostListCategories")->setText(categories);
    // Indexed by level - 1, so `level` runs 1 to 3: level 2 clicks RadioButtonHostListL2.
    const char* const levels[] = {"RadioButtonHostListL1", "RadioButtonHostListL2",
                                  "RadioButtonHostListL3"};
    ClickIndicator(Find<QRadioButton>(levels[level - 1]));
    QTest::mouseClick(Find<QPushButton>("ButtonHostListAdd"), Qt::LeftButton);
  }
  // Returns an empty list when the row does not exist, so a comparison fails instead of
  // dereferencing null. The columns seen here are level, name, two columns of what the engine
  // found, and source.
  QStringList Row(int row) {
    QStringList texts;
    QTreeWidgetItem* item = View()->topLevelItem(row);
    if (item == nullptr) return texts;
    for (int column = 0; column < item->columnCount(); ++column) texts << item->text(column);
    return texts;
  }
  // visualItemRect is in viewport coordinates, so the click goes to the viewport at the item's
  // centre and the selection comes through the mouse path a user would take.
  void Select(int row) {
    QTreeWidget* view = View();
    QRect rect = view->visualItemRect(view->topLevelItem(row));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
  }
  // The Save All Settings button lives on page 1, so the helper goes there, clicks, and returns to
  // the Lists page for the checks that follow.
  void Save() {
    ShowPage(1);
    QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
    ShowPage(kListsPage);
  }

  // Kept as std::string because the settings functions take C strings; c_str() stays valid while
  // the member lives.
  std::string settingsFile_;
  std::string statusFile_;
};

TEST_F(ListsPageTest, ListsAreAddedRemovedAndSavedWithTheOptions) {
  ShowPage(kListsPage);
  EXPECT_EQ(View()->topLevelItemCount(), 0);
  Add("Family", "https://lists.example/family.txt", 2);
  ASSERT_EQ(View()->topLevelItemCount(), 1);
  EXPECT_EQ(Row(0), (QStringList{"2", "Family", "-", "-", "https://lists.example/family.txt"}));
  EXPECT_TRUE(form_->IsModified());
  EXPECT_TRUE(Find<QLineEdit>("EditHostListSource")->text().isEmpty());

  // What cannot be subscribed is said, and nothing is added.
  struct Refused {
    const char* source;
    const char* said;
  } refusals[] = {
      {"", "full path"},
      {"http://lists.example/family.txt", "https://"},
      {"lists/family.txt", "full path"},
      {"https://lists.example/family.txt", "already"},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.source);
    Add("Again", refused.source);
    EXPECT_EQ(View()->topLevelItemCount(), 1);
    EXPECT_TRUE(Hint().contains(refused.said)) << Hint().toStdString();
  }

  // Without a name, a list goes by its file's name; a category tree names
  // its categories.
  Add("", "/srv/lists/ads.txt", 1);
  Add("Tree", "/srv/blacklists", 3, "adult, gambling");
  ASSERT_EQ(View()->topLevelItemCount(), 3);
  EXPECT_EQ(Row(1)[1], "ads.txt");
  // The source column shows a category tree's folder followed by its categories in parentheses.
  EXPECT_EQ(Row(2)[4], "/srv/blacklists (adult, gambling)");

  // Selecting a list shows it in the fields; Remove takes it away.
  Select(0);
  EXPECT_EQ(Find<QLineEdit>("EditHostListName")->text(), "Family");
  EXPECT_TRUE(Find<QRadioButton>("RadioButtonHostListL2")->isChecked());
  QTest::mouseClick(Find<QPushButton>("ButtonHostListDelete"), Qt::LeftButton);
  ASSERT_EQ(View()->topLevelItemCount(), 2);
  EXPECT_EQ(Row(0)[1], "ads.txt");

  // Saving clears the modified flag. The file keeps the rows in view order, so ads.txt comes first
  // once Family is removed.
  Save();
  EXPECT_FALSE(form_->IsModified());
  settings::ListsSettings saved = settings::ReadListsSettings(settingsFile_.c_str());
  ASSERT_EQ(saved.lists.size(), 2u);
  EXPECT_EQ(saved.lists[0], (settings::HostListSetting{"ads.txt", "/srv/lists/ads.txt", 1, ""}));
  EXPECT_EQ(saved.lists[1],
            (settings::HostListSetting{"Tree", "/srv/blacklists", 3, "adult, gambling"}));

  // A change not saved is gone after Reload All Settings.
  Add("Later", "/srv/later.txt");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  ShowPage(kListsPage);
  EXPECT_EQ(View()->topLevelItemCount(), 2);
  // After the reload the form's lists equal what was read from the file, so the unsaved "Later"
  // entry is dropped.
  EXPECT_EQ(form_->HostLists(), saved);
}

TEST_F(ListsPageTest, SafeSearchSwitchesAreSavedAndShown) {
  ShowPage(kListsPage);
  auto* google = Find<QCheckBox>("CheckBoxSafeSearchGoogle");
  auto* youtube = Find<QCheckBox>("CheckBoxSafeSearchYouTube");
  auto* strict = Find<QCheckBox>("CheckBoxSafeSearchYouTubeStrict");
  auto* duck = Find<QCheckBox>("CheckBoxSafeSearchDuckDuckGo");
  // Off for a user of one's own; strict only with YouTube on.
  EXPECT_FALSE(google->isChecked());
  // Strict stays disabled until YouTube is switched on, so it must be clicked only after the
  // YouTube box.
  EXPECT_FALSE(strict->isEnabled());
  ClickIndicator(google);
  ClickIndicator(youtube);
  EXPECT_TRUE(strict->isEnabled());
  ClickIndicator(strict);
  ClickIndicator(duck);
  EXPECT_TRUE(form_->IsModified());
  Save();
  settings::SafeSearchSettings saved =
      settings::ReadListsSettings(settingsFile_.c_str()).safeSearch;
  // Only Google, YouTube strict and DuckDuckGo were clicked, so the remaining two fields stay
  // false.
  EXPECT_EQ(saved, (settings::SafeSearchSettings{true, settings::YouTubeRestriction::kStrict, false,
                                                 true, false}));

  // Switches written elsewhere (the supervised accounts' install) show on
  // opening.
  form_->close();
  // Raw INI text with CRLF line ends. YouTube=1 without a strict entry shows YouTube on and strict
  // off, and DuckDuckGo=0 shows unchecked.
  WriteFileBytes(WindowsFile("LUMARKIN.INI"),
                 "[SafeSearch]\r\nGoogle=1\r\nYouTube=1\r\nBing=1\r\nDuckDuckGo=0\r\nBrave=1\r\n");
  OpenForm();
  ShowPage(kListsPage);
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxSafeSearchGoogle")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxSafeSearchYouTube")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CheckBoxSafeSearchYouTubeStrict")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxSafeSearchBing")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CheckBoxSafeSearchDuckDuckGo")->isChecked());
  // Options loaded on opening count as unchanged.
  EXPECT_FALSE(form_->IsModified());
}

TEST_F(ListsPageTest, ShowsWhatTheEngineFoundAsItComes) {
  const settings::HostListSetting family{"Family", "https://lists.example/family.txt", 1, ""};
  const settings::HostListSetting local{"Local", "/srv/local.txt", 2, ""};
  // Two lists with default SafeSearch settings. Only the first list gets a status below, so the
  // second has nothing found yet.
  ASSERT_TRUE(settings::WriteListsSettings({{family, local}, {}}, settingsFile_.c_str()));
  settings::HostListStatus found;
  found.names = 1234567;
  found.exceptions = 2;
  found.refusedLines = 3;
  found.firstRefused = "line 9: <html> (not a host name)";
  found.updated = 1700000000;
  ASSERT_TRUE(settings::WriteListStatuses({{family, found}}, 0, statusFile_.c_str()));
  form_->close();
  OpenForm();
  ShowPage(kListsPage);
  ASSERT_EQ(View()->topLevelItemCount(), 2);
  // Name counts are shown with thousands separators: 1234567 becomes "1,234,567".
  EXPECT_EQ(Row(0)[2], "1,234,567");
  EXPECT_NE(Row(0)[3], "-");
  // A list with no status shows "-" in its count column.
  EXPECT_EQ(Row(1)[2], "-");
  Select(0);
  QString status = Find<QLabel>("LabelHostListStatus")->text();
  EXPECT_TRUE(status.startsWith("1,234,567 names, 2 exceptions, of ")) << status.toStdString();
  EXPECT_TRUE(status.contains("3 lines not taken (first: line 9: <html> (not a host name))"))
      << status.toStdString();
  Select(1);
  EXPECT_TRUE(Find<QLabel>("LabelHostListStatus")->text().startsWith("Not read yet"));

  // The engine writes again: a download failed. The page shows it.
  found.problem = "download failed: the server answered 404; the copy of 2023-11-14 stays in use";
  // The second write adds a problem to the first list and an empty status for the second. The
  // window stays open, so the page has to notice the file change itself. WaitUntil polls for up to
  // 5000 ms until the marker " !" appears in column 3.
  ASSERT_TRUE(settings::WriteListStatuses({{family, found}, {local, {}}}, 0, statusFile_.c_str()));
  Select(0);
  ASSERT_TRUE(WaitUntil([&] { return Row(0)[3].endsWith(" !"); }));
  EXPECT_TRUE(Find<QLabel>("LabelHostListStatus")->text().contains("Problem: download failed"))
      << Find<QLabel>("LabelHostListStatus")->text().toStdString();
}

TEST_F(ListsPageTest, UpdateNowAsksTheEngineAtOnceAndBrowseFillsTheSource) {
  ShowPage(kListsPage);
  // A fresh Windows directory holds no update request, so the time reads 0. After the click it is
  // greater.
  EXPECT_EQ(settings::UpdateRequestTime(settingsFile_.c_str()), 0);
  QTest::mouseClick(Find<QPushButton>("ButtonHostListUpdate"), Qt::LeftButton);
  EXPECT_GT(settings::UpdateRequestTime(settingsFile_.c_str()), 0);
  EXPECT_TRUE(Hint().contains("reads the lists again now")) << Hint().toStdString();
  // The request is written straight to LUMARKIN.INI and does not mark the options as changed.
  EXPECT_FALSE(form_->IsModified()) << "asking for an update is no change to save";

  // The first answer fills the source field. The empty second answer stands for Cancel and leaves
  // the field as it was.
  dialogs_.openAnswers = {"/srv/lists/chosen.txt", ""};
  QTest::mouseClick(Find<QPushButton>("ButtonHostListBrowse"), Qt::LeftButton);
  EXPECT_EQ(Find<QLineEdit>("EditHostListSource")->text(), "/srv/lists/chosen.txt");
  QTest::mouseClick(Find<QPushButton>("ButtonHostListBrowse"), Qt::LeftButton);
  EXPECT_EQ(Find<QLineEdit>("EditHostListSource")->text(), "/srv/lists/chosen.txt");
}

}  // namespace
}  // namespace lumarkin::config::test
