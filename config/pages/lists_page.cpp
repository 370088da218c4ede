/*
 * Lists page: keeps its own copy of the host lists and SafeSearch switches in hostLists_, filled
 * by Load, changed by the Add and Delete buttons and the SafeSearch boxes, and written only by
 * Save. The tree view's rows follow hostLists_.lists in the same order, so a row's index is the
 * list's index. FillHostLists rebuilds every row after a change, while a timer rewrites the rows'
 * texts every two seconds with what the engine reports, but only while the page is the one shown.
 * Update asks the engine to read the saved lists again and does not save.
 */
#include "config/pages/lists_page.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <ctime>

#include "config/dialogs.h"
#include "config/lists_logic.h"
#include "ui_ListsPage.h"

namespace lumarkin::config {
namespace {

// Status poll period in milliseconds; the timer keeps ticking while the page is hidden, but each
// tick then does nothing.
constexpr int kStatusRefreshMs = 2000;

// Each character that is not printable, such as a tab or newline, becomes a space, then the ends
// are trimmed: "\tNews\n" becomes " News " and then "News".
std::string Cleaned(const QString& text) {
  QString cleaned;
  for (QChar c : text) cleaned += c.isPrint() || c == ' ' ? c : QChar(' ');
  return cleaned.trimmed().toStdString();
}

}  // namespace

ListsPage::ListsPage(PageHost& host, Dialogs& dialogs)
    : SettingsPage(host), ui_(std::make_unique<Ui::ListsPage>()), dialogs_(dialogs) {
  ui_->setupUi(this);
  QHeaderView* header = ui_->ListViewHostLists->header();
  header->setStretchLastSection(true);
  header->setSectionsMovable(false);
  // Fixed widths for the first four columns; the last section stretches over what remains.
  const int widths[] = {44, 100, 80, 134};
  for (int column = 0; column < 4; ++column) header->resizeSection(column, widths[column]);

  // A change of selection fills the edit fields from the chosen list; FillHostLists blocks the
  // view's signals, so rebuilding does not trigger this.
  connect(ui_->ListViewHostLists, &QTreeWidget::itemSelectionChanged, this,
          &ListsPage::ListViewHostListsClick);
  connect(ui_->ButtonHostListAdd, &QPushButton::clicked, this, &ListsPage::ButtonHostListAddClick);
  connect(ui_->ButtonHostListDelete, &QPushButton::clicked, this,
          &ListsPage::ButtonHostListDeleteClick);
  connect(ui_->ButtonHostListUpdate, &QPushButton::clicked, this,
          &ListsPage::ButtonHostListUpdateClick);
  connect(ui_->ButtonHostListBrowse, &QPushButton::clicked, this,
          &ListsPage::ButtonHostListBrowseClick);
  // All six boxes share one handler, which reads every box again, so it does not matter which one
  // changed.
  for (QCheckBox* box : {ui_->CheckBoxSafeSearchGoogle, ui_->CheckBoxSafeSearchYouTube,
                         ui_->CheckBoxSafeSearchYouTubeStrict, ui_->CheckBoxSafeSearchBing,
                         ui_->CheckBoxSafeSearchDuckDuckGo, ui_->CheckBoxSafeSearchBrave}) {
    connect(box, &QCheckBox::toggled, this, &ListsPage::SafeSearchClick);
  }

  // The engine writes what it found as it goes: shown while the page is.
  auto* timer = new QTimer(this);
  // Parented to the page, so the timer is destroyed with it.
  connect(timer, &QTimer::timeout, this, [this] {
    if (IsShownPage()) RefreshHostListStatus();
  });
  timer->start(kStatusRefreshMs);
}

ListsPage::~ListsPage() = default;

// Replaces the shown copy, dropping any unsaved additions or deletions, and empties the edit
// fields.
void ListsPage::Load() {
  hostLists_ = settings::ReadListsSettings();
  FillHostLists();
  ShowSafeSearch();
  ui_->EditHostListName->clear();
  ui_->EditHostListSource->clear();
  ui_->EditHostListCategories->clear();
}

// On failure hostLists_ is left as it is, so the next Save tries to write the same lists again.
bool ListsPage::Save() {
  if (settings::WriteListsSettings(hostLists_)) return true;
  dialogs_.ShowError(window(),
                     "The options are saved, but the host lists and SafeSearch switches could not "
                     "be written to LUMARKIN.INI in the Windows directory. Your changes are kept "
                     "in this window; fix the problem with the file, then save again.");
  return false;
}

// Clearing the view loses the selection, so the status label is cleared at the end to match.
void ListsPage::FillHostLists() {
  QTreeWidget* view = ui_->ListViewHostLists;
  QSignalBlocker block(view);
  view->clear();
  for (const settings::HostListSetting& list : hostLists_.lists) {
    settings::HostListStatus status = settings::ReadListStatus(list);
    auto* item = new QTreeWidgetItem(HostListRow(list, status));
    item->setToolTip(4, item->text(4));
    // A trailing " !" on column 3 marks a list whose status reports a problem;
    // RefreshHostListStatus adds the same mark, so both ways of building a row agree.
    if (!status.problem.empty()) item->setText(3, item->text(3) + " !");
    view->addTopLevelItem(item);
  }
  ui_->LabelHostListStatus->clear();
}

// Texts are set in place rather than rebuilding the rows, so the current item and selection
// survive each tick.
void ListsPage::RefreshHostListStatus() {
  QTreeWidget* view = ui_->ListViewHostLists;
  // -1 when nothing is selected, so no row matches and the status label is left alone.
  const int selected = view->currentItem() != nullptr && view->currentItem()->isSelected()
                           ? view->indexOfTopLevelItem(view->currentItem())
                           : -1;
  // Bounded by both counts, so a view and list of different lengths never index past either.
  for (int row = 0;
       row < view->topLevelItemCount() && row < static_cast<int>(hostLists_.lists.size()); ++row) {
    const settings::HostListSetting& list = hostLists_.lists[static_cast<std::size_t>(row)];
    settings::HostListStatus status = settings::ReadListStatus(list);
    QStringList texts = HostListRow(list, status);
    if (!status.problem.empty()) texts[3] += " !";
    QTreeWidgetItem* item = view->topLevelItem(row);
    for (int column = 0; column < texts.size(); ++column) item->setText(column, texts[column]);
    if (row == selected) ui_->LabelHostListStatus->setText(HostListStatusText(status));
  }
}

void ListsPage::ListViewHostListsClick() {
  QTreeWidget* view = ui_->ListViewHostLists;
  QTreeWidgetItem* item = view->currentItem();
  int index = item != nullptr && item->isSelected() ? view->indexOfTopLevelItem(item) : -1;
  // A row with no matching list, or no selection, only clears the status label; the edit fields
  // keep their text.
  if (index < 0 || index >= static_cast<int>(hostLists_.lists.size())) {
    ui_->LabelHostListStatus->clear();
    return;
  }
  const settings::HostListSetting& list = hostLists_.lists[static_cast<std::size_t>(index)];
  ui_->EditHostListName->setText(QString::fromStdString(list.name));
  ui_->EditHostListSource->setText(QString::fromStdString(list.source));
  ui_->EditHostListCategories->setText(QString::fromStdString(list.categories));
  QRadioButton* levels[] = {ui_->RadioButtonHostListL1, ui_->RadioButtonHostListL2,
                            ui_->RadioButtonHostListL3};
  // A level outside 1 to 3 leaves the radio buttons as they were.
  if (list.level >= 1 && list.level <= 3) levels[list.level - 1]->setChecked(true);
  ui_->LabelHostListStatus->setText(HostListStatusText(settings::ReadListStatus(list)));
}

void ListsPage::ButtonHostListAddClick() {
  settings::HostListSetting list;
  list.source = Cleaned(ui_->EditHostListSource->text());
  list.categories = Cleaned(ui_->EditHostListCategories->text());
  // Level 1 whenever neither the level 2 nor the level 3 button is checked.
  list.level = ui_->RadioButtonHostListL3->isChecked()   ? 3
               : ui_->RadioButtonHostListL2->isChecked() ? 2
                                                         : 1;
  list.name = Cleaned(ui_->EditHostListName->text());
  if (list.name.empty()) {
    // An empty name is derived from the source and cleaned like a typed one.
    list.name = Cleaned(DefaultHostListName(QString::fromStdString(list.source)));
  }
  // The cut comes after the default is chosen, so a derived name is held to the same limit.
  if (list.name.size() > settings::kMaxListName) list.name.resize(settings::kMaxListName);
  // A non-empty problem text goes to the hint panel and nothing is added; the fields keep their
  // text so it can be corrected.
  const QString problem = HostListProblem(list, hostLists_.lists);
  if (!problem.isEmpty()) {
    host_.ShowHintText(problem);
    return;
  }
  hostLists_.lists.push_back(list);
  FillHostLists();
  {
    // With signals blocked, selecting the new last row does not refill the fields or the status
    // label from it before they are cleared.
    QSignalBlocker block(ui_->ListViewHostLists);
    ui_->ListViewHostLists->setCurrentItem(
        ui_->ListViewHostLists->topLevelItem(ui_->ListViewHostLists->topLevelItemCount() - 1));
  }
  ui_->EditHostListName->clear();
  ui_->EditHostListSource->clear();
  ui_->EditHostListCategories->clear();
  host_.ShowHintText("Added. The filter reads the list once the settings are saved.");
  host_.SetModified(true);
}

void ListsPage::ButtonHostListDeleteClick() {
  QTreeWidget* view = ui_->ListViewHostLists;
  QTreeWidgetItem* item = view->currentItem();
  int index = item != nullptr && item->isSelected() ? view->indexOfTopLevelItem(item) : -1;
  if (index < 0 || index >= static_cast<int>(hostLists_.lists.size())) return;
  // Erasing by row index relies on the rows being in list order.
  hostLists_.lists.erase(hostLists_.lists.begin() + index);
  FillHostLists();
  host_.SetModified(true);
}

// Works on the saved lists, at once: the engine reads them again,
// downloading every address anew.
void ListsPage::ButtonHostListUpdateClick() {
  // The request carries the present time in seconds; when it fails, the error is shown and no hint
  // follows.
  if (!settings::RequestUpdate(static_cast<std::int64_t>(std::time(nullptr)))) {
    dialogs_.ShowError(window(),
                       "The filter could not be asked to update the lists: LUMARKIN.INI "
                       "in the Windows directory cannot be written.");
    return;
  }
  // The saved lists are read again and compared with the shown ones, so the hint says whether the
  // engine will read what the page shows or only what was last saved.
  host_.ShowHintText(settings::ReadListsSettings().lists == hostLists_.lists
                         ? "The filter reads the lists again now; what it finds shows here."
                         : "The filter reads the saved lists again now; save to have it read "
                           "the lists shown here.");
}

// A cancelled dialog leaves the source field unchanged.
void ListsPage::ButtonHostListBrowseClick() {
  QString path;
  if (dialogs_.ChooseOpenFile(window(), "Choose a Host List File", path)) {
    ui_->EditHostListSource->setText(path);
  }
}

void ListsPage::ShowSafeSearch() {
  const settings::SafeSearchSettings& safe = hostLists_.safeSearch;
  QCheckBox* boxes[] = {ui_->CheckBoxSafeSearchGoogle,        ui_->CheckBoxSafeSearchYouTube,
                        ui_->CheckBoxSafeSearchYouTubeStrict, ui_->CheckBoxSafeSearchBing,
                        ui_->CheckBoxSafeSearchDuckDuckGo,    ui_->CheckBoxSafeSearchBrave};
  // Signals blocked so that setting the boxes does not run SafeSearchClick and mark the settings
  // as changed.
  for (QCheckBox* box : boxes) box->blockSignals(true);
  ui_->CheckBoxSafeSearchGoogle->setChecked(safe.google);
  // The three YouTube states map onto two boxes: off leaves both unchecked and the strict box
  // disabled, moderate checks only the first, strict checks both.
  ui_->CheckBoxSafeSearchYouTube->setChecked(safe.youtube != settings::YouTubeRestriction::kOff);
  ui_->CheckBoxSafeSearchYouTubeStrict->setChecked(safe.youtube ==
                                                   settings::YouTubeRestriction::kStrict);
  ui_->CheckBoxSafeSearchYouTubeStrict->setEnabled(safe.youtube !=
                                                   settings::YouTubeRestriction::kOff);
  ui_->CheckBoxSafeSearchBing->setChecked(safe.bing);
  ui_->CheckBoxSafeSearchDuckDuckGo->setChecked(safe.duckDuckGo);
  ui_->CheckBoxSafeSearchBrave->setChecked(safe.brave);
  for (QCheckBox* box : boxes) box->blockSignals(false);
}

void ListsPage::SafeSearchClick() {
  settings::SafeSearchSettings& safe = hostLists_.safeSearch;
  safe.google = ui_->CheckBoxSafeSearchGoogle->isChecked();
  // The strict box counts only while the main box is checked: unchecking the main box gives off
  // even if the strict box stays checked.
  safe.youtube = !ui_->CheckBoxSafeSearchYouTube->isChecked() ? settings::YouTubeRestriction::kOff
                 : ui_->CheckBoxSafeSearchYouTubeStrict->isChecked()
                     ? settings::YouTubeRestriction::kStrict
                     : settings::YouTubeRestriction::kModerate;
  safe.bing = ui_->CheckBoxSafeSearchBing->isChecked();
  safe.duckDuckGo = ui_->CheckBoxSafeSearchDuckDuckGo->isChecked();
  safe.brave = ui_->CheckBoxSafeSearchBrave->isChecked();
  // The strict box stays usable only while the main box is checked.
  ui_->CheckBoxSafeSearchYouTubeStrict->setEnabled(ui_->CheckBoxSafeSearchYouTube->isChecked());
  host_.SetModified(true);
}

}  // namespace lumarkin::config
