// The Lists page: the supervisor's subscribed host lists (a file, a folder
// of categories, or an https:// address, each with its level) and the
// SafeSearch switches. They live in LUMARKIN.INI beside the stored options
// (settings/settings_file.h); the page keeps them as shown until Save writes them,
// and the engine takes them up with the reload, as it does the options.
// What the engine found of each list (LISTSTAT.INI) is shown as it comes.
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <ctime>

#include "config/lists_logic.h"
#include "config/main_form.h"

namespace lumarkin::config {
namespace {

// The Lists page's status column and status line are read again every 2000 ms, but only while the
// page is the one shown.
constexpr int kStatusRefreshMs = 2000;

// Turns each character that is not printable, such as a tab or line break, into a space, then
// trims both ends, so "  My\tList \n" becomes "My List" and a typed value stays on one line.
std::string Cleaned(const QString& text) {
  QString cleaned;
  for (QChar c : text) cleaned += c.isPrint() || c == ' ' ? c : QChar(' ');
  return cleaned.trimmed().toStdString();
}

}  // namespace

// Sets the column widths, wires each control to its handler, and starts the status timer. The
// timer is parented to the form, so it lives and dies with the form.
void TMainForm::ConnectHostListHandlers() {
  QHeaderView* header = ui.ListViewHostLists->header();
  header->setStretchLastSection(true);
  header->setSectionsMovable(false);
  // These are the widths of the level, name, names taken and last updated columns. The fifth
  // column, the source, takes the rest of the width through setStretchLastSection.
  const int widths[] = {44, 100, 80, 134};
  for (int column = 0; column < 4; ++column) header->resizeSection(column, widths[column]);

  connect(ui.ListViewHostLists, &QTreeWidget::itemSelectionChanged, this,
          &TMainForm::ListViewHostListsClick);
  connect(ui.ButtonHostListAdd, &QPushButton::clicked, this, &TMainForm::ButtonHostListAddClick);
  connect(ui.ButtonHostListDelete, &QPushButton::clicked, this,
          &TMainForm::ButtonHostListDeleteClick);
  connect(ui.ButtonHostListUpdate, &QPushButton::clicked, this,
          &TMainForm::ButtonHostListUpdateClick);
  connect(ui.ButtonHostListBrowse, &QPushButton::clicked, this,
          &TMainForm::ButtonHostListBrowseClick);
  connect(ui.CheckBoxSafeSearchGoogle, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchGoogleClick);
  connect(ui.CheckBoxSafeSearchYouTube, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchYouTubeClick);
  connect(ui.CheckBoxSafeSearchYouTubeStrict, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchYouTubeStrictClick);
  connect(ui.CheckBoxSafeSearchBing, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchBingClick);
  connect(ui.CheckBoxSafeSearchDuckDuckGo, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchDuckDuckGoClick);
  connect(ui.CheckBoxSafeSearchBrave, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxSafeSearchBraveClick);

  // The engine writes what it found as it goes: shown while the page is.
  auto* timer = new QTimer(this);
  // The timer keeps running on every page, and each tick only checks which page is current. The
  // disk is read only while the Lists page is shown.
  connect(timer, &QTimer::timeout, this, [this] {
    if (ui.Notebook1->currentWidget() == ui.PageLists) RefreshHostListStatus();
  });
  timer->start(kStatusRefreshMs);
}

// Replaces whatever the page held, including unsaved additions and deletions, with what is stored.
// It then rebuilds the rows and the switches and empties the entry fields.
void TMainForm::LoadHostLists() {
  hostLists_ = settings::ReadListsSettings();
  FillHostLists();
  ShowSafeSearch();
  ui.EditHostListName->clear();
  ui.EditHostListSource->clear();
  ui.EditHostListCategories->clear();
}

// On a failed write hostLists_ is left as it is, so the shown lists survive and a later save can
// write them.
bool TMainForm::SaveHostLists() {
  if (settings::WriteListsSettings(hostLists_)) return true;
  dialogs_.ShowError(this,
                     "The options are saved, but the host lists and SafeSearch switches could not "
                     "be written to LUMARKIN.INI in the Windows directory. Your changes are kept "
                     "in this window; fix the problem with the file, then save again.");
  return false;
}

// Rebuilds the view with one row per entry of hostLists_.lists, in the same order. The handlers
// rely on that order when they use a row index as an index into the vector. Signals are blocked so
// that clearing the view does not run ListViewHostListsClick.
void TMainForm::FillHostLists() {
  QTreeWidget* view = ui.ListViewHostLists;
  QSignalBlocker block(view);
  view->clear();
  for (const settings::HostListSetting& list : hostLists_.lists) {
    settings::HostListStatus status = settings::ReadListStatus(list);
    auto* item = new QTreeWidgetItem(HostListRow(list, status));
    // The source column may be cut off by the window's width, so its full text is also kept in the
    // tooltip.
    item->setToolTip(4, item->text(4));
    // " !" after the last updated time marks a list for which the engine reported a problem.
    if (!status.problem.empty()) item->setText(3, item->text(3) + " !");
    view->addTopLevelItem(item);
  }
  // The rebuild leaves nothing selected, so the status line of the old selection no longer
  // applies.
  ui.LabelHostListStatus->clear();
}

// Rewrites the texts of the existing rows in place instead of rebuilding them. This way the
// selection and the scroll position survive each timer tick. The loop stops at the shorter of the
// view and the vector.
void TMainForm::RefreshHostListStatus() {
  QTreeWidget* view = ui.ListViewHostLists;
  // selected is -1 when no row is selected, and then the status line is left untouched.
  const int selected = view->currentItem() != nullptr && view->currentItem()->isSelected()
                           ? view->indexOfTopLevelItem(view->currentItem())
                           : -1;
  for (int row = 0;
       row < view->topLevelItemCount() && row < static_cast<int>(hostLists_.lists.size()); ++row) {
    const settings::HostListSetting& list = hostLists_.lists[static_cast<std::size_t>(row)];
    settings::HostListStatus status = settings::ReadListStatus(list);
    QStringList texts = HostListRow(list, status);
    if (!status.problem.empty()) texts[3] += " !";
    QTreeWidgetItem* item = view->topLevelItem(row);
    for (int column = 0; column < texts.size(); ++column) item->setText(column, texts[column]);
    if (row == selected) ui.LabelHostListStatus->setText(HostListStatusText(status));
  }
}

// Copies the selected list into the entry fields and sets the level radio button. A level outside
// 1 to 3 leaves the radio buttons as they were. With no valid selection, only the status line is
// cleared.
void TMainForm::ListViewHostListsClick() {
  QTreeWidget* view = ui.ListViewHostLists;
  QTreeWidgetItem* item = view->currentItem();
  int index = item != nullptr && item->isSelected() ? view->indexOfTopLevelItem(item) : -1;
  if (index < 0 || index >= static_cast<int>(hostLists_.lists.size())) {
    ui.LabelHostListStatus->clear();
    return;
  }
  const settings::HostListSetting& list = hostLists_.lists[static_cast<std::size_t>(index)];
  ui.EditHostListName->setText(QString::fromStdString(list.name));
  ui.EditHostListSource->setText(QString::fromStdString(list.source));
  ui.EditHostListCategories->setText(QString::fromStdString(list.categories));
  QRadioButton* levels[] = {ui.RadioButtonHostListL1, ui.RadioButtonHostListL2,
                            ui.RadioButtonHostListL3};
  if (list.level >= 1 && list.level <= 3) levels[list.level - 1]->setChecked(true);
  ui.LabelHostListStatus->setText(HostListStatusText(settings::ReadListStatus(list)));
}

void TMainForm::ButtonHostListAddClick() {
  settings::HostListSetting list;
  list.source = Cleaned(ui.EditHostListSource->text());
  list.categories = Cleaned(ui.EditHostListCategories->text());
  // L3 is checked first and then L2, and anything else counts as level 1.
  list.level = ui.RadioButtonHostListL3->isChecked()   ? 3
               : ui.RadioButtonHostListL2->isChecked() ? 2
                                                       : 1;
  list.name = Cleaned(ui.EditHostListName->text());
  if (list.name.empty()) {
    // The default name goes through Cleaned as well, so it obeys the same rules as a typed name.
    list.name = Cleaned(DefaultHostListName(QString::fromStdString(list.source)));
  }
  // std::string::resize counts bytes, so the name is cut to kMaxListName bytes.
  if (list.name.size() > settings::kMaxListName) list.name.resize(settings::kMaxListName);
  const QString problem = HostListProblem(list, hostLists_.lists);
  // A rejected list leaves the entry fields as typed, and the reason appears in the hint panel.
  if (!problem.isEmpty()) {
    ui.HintPanel->setText(problem);
    return;
  }
  hostLists_.lists.push_back(list);
  FillHostLists();
  {
    QSignalBlocker block(ui.ListViewHostLists);
    ui.ListViewHostLists->setCurrentItem(
        ui.ListViewHostLists->topLevelItem(ui.ListViewHostLists->topLevelItemCount() - 1));
  }
  ui.EditHostListName->clear();
  ui.EditHostListSource->clear();
  ui.EditHostListCategories->clear();
  ui.HintPanel->setText("Added. The filter reads the list once the settings are saved.");
  SetModified(true);
}

// Does nothing unless a row is selected whose index lies inside hostLists_.lists.
void TMainForm::ButtonHostListDeleteClick() {
  QTreeWidget* view = ui.ListViewHostLists;
  QTreeWidgetItem* item = view->currentItem();
  int index = item != nullptr && item->isSelected() ? view->indexOfTopLevelItem(item) : -1;
  if (index < 0 || index >= static_cast<int>(hostLists_.lists.size())) return;
  hostLists_.lists.erase(hostLists_.lists.begin() + index);
  FillHostLists();
  SetModified(true);
}

// Works on the saved lists, at once: the engine reads them again,
// downloading every address anew.
void TMainForm::ButtonHostListUpdateClick() {
  // The request carries the current time in seconds. It applies to what is stored, not to the
  // unsaved lists on the page.
  if (!settings::RequestUpdate(static_cast<std::int64_t>(std::time(nullptr)))) {
    dialogs_.ShowError(this,
                       "The filter could not be asked to update the lists: LUMARKIN.INI "
                       "in the Windows directory cannot be written.");
    return;
  }
  // Reads the stored lists again and compares them with the shown ones using ==. This decides
  // whether the hint has to warn that unsaved lists will not be read.
  ui.HintPanel->setText(settings::ReadListsSettings().lists == hostLists_.lists
                            ? "The filter reads the lists again now; what it finds shows here."
                            : "The filter reads the saved lists again now; save to have it read "
                              "the lists shown here.");
}

void TMainForm::ButtonHostListBrowseClick() {
  QString path;
  if (dialogs_.ChooseOpenFile(this, "Choose a Host List File", path)) {
    ui.EditHostListSource->setText(path);
  }
}

// Signals are blocked so that setting the boxes from hostLists_ does not run SafeSearchClick and
// mark the form modified. kOff leaves both YouTube boxes unchecked and Strict disabled. kModerate
// checks only YouTube, and kStrict checks both.
void TMainForm::ShowSafeSearch() {
  const settings::SafeSearchSettings& safe = hostLists_.safeSearch;
  QCheckBox* boxes[] = {ui.CheckBoxSafeSearchGoogle,        ui.CheckBoxSafeSearchYouTube,
                        ui.CheckBoxSafeSearchYouTubeStrict, ui.CheckBoxSafeSearchBing,
                        ui.CheckBoxSafeSearchDuckDuckGo,    ui.CheckBoxSafeSearchBrave};
  for (QCheckBox* box : boxes) box->blockSignals(true);
  ui.CheckBoxSafeSearchGoogle->setChecked(safe.google);
  ui.CheckBoxSafeSearchYouTube->setChecked(safe.youtube != settings::YouTubeRestriction::kOff);
  ui.CheckBoxSafeSearchYouTubeStrict->setChecked(safe.youtube ==
                                                 settings::YouTubeRestriction::kStrict);
  ui.CheckBoxSafeSearchYouTubeStrict->setEnabled(safe.youtube !=
                                                 settings::YouTubeRestriction::kOff);
  ui.CheckBoxSafeSearchBing->setChecked(safe.bing);
  ui.CheckBoxSafeSearchDuckDuckGo->setChecked(safe.duckDuckGo);
  ui.CheckBoxSafeSearchBrave->setChecked(safe.brave);
  for (QCheckBox* box : boxes) box->blockSignals(false);
}

void TMainForm::SafeSearchClick() {
  settings::SafeSearchSettings& safe = hostLists_.safeSearch;
  safe.google = ui.CheckBoxSafeSearchGoogle->isChecked();
  // The Strict box counts only while YouTube is checked. With YouTube unchecked and Strict
  // checked, the result is kOff, and Strict stays checked but disabled.
  safe.youtube = !ui.CheckBoxSafeSearchYouTube->isChecked() ? settings::YouTubeRestriction::kOff
                 : ui.CheckBoxSafeSearchYouTubeStrict->isChecked()
                     ? settings::YouTubeRestriction::kStrict
                     : settings::YouTubeRestriction::kModerate;
  safe.bing = ui.CheckBoxSafeSearchBing->isChecked();
  safe.duckDuckGo = ui.CheckBoxSafeSearchDuckDuckGo->isChecked();
  safe.brave = ui.CheckBoxSafeSearchBrave->isChecked();
  ui.CheckBoxSafeSearchYouTubeStrict->setEnabled(ui.CheckBoxSafeSearchYouTube->isChecked());
  SetModified(true);
}

// All six switches share SafeSearchClick, which reads every box again. The result therefore never
// depends on which box was toggled.
void TMainForm::CheckBoxSafeSearchGoogleClick() { SafeSearchClick(); }
void TMainForm::CheckBoxSafeSearchYouTubeClick() { SafeSearchClick(); }
void TMainForm::CheckBoxSafeSearchYouTubeStrictClick() { SafeSearchClick(); }
void TMainForm::CheckBoxSafeSearchBingClick() { SafeSearchClick(); }
void TMainForm::CheckBoxSafeSearchDuckDuckGoClick() { SafeSearchClick(); }
void TMainForm::CheckBoxSafeSearchBraveClick() { SafeSearchClick(); }

}  // namespace lumarkin::config
