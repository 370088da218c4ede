#include "config/main_form.h"

#include <pwd.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSinglePointEvent>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QValidator>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "config/settings_logic.h"
#include "phrase/compiler.h"
#include "platform/kernel.h"
#include "platform/user.h"

namespace lumarkin::config {

namespace {

// The tab strip's tabs as narrow as the old strip's, so that all the
// captions fit the window's width.
class NarrowTabStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_TabBarTabHSpace) return 3;
    if (metric == PM_TabBarTabVSpace) return 6;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// List box items of a fixed height.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(height_);
    return size;
  }

 private:
  int height_;
};

// The window's place on a screen of 96 pixels per inch, and how far each
// profile of the supervised accounts opens from the one before.
constexpr QPoint kHomePlace{395, 304};
constexpr QPoint kProfileOffset{32, 32};
// How many of the longest log lines the view measures at once.
constexpr qsizetype kMeasuredLogLines = 32;
// The program takes at most this many characters of an edit's text.
constexpr qsizetype kEditTextLimit = 255;

std::string_view View(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QByteArray EditBytes(const QLineEdit* edit) { return edit->text().left(kEditTextLimit).toUtf8(); }

// Limits what the supervisor types or pastes into an edit, not what the
// program puts in. What goes beyond the limit is cut from the end of what was
// just put in (it ends at the cursor), as the edit's own maximum length
// would cut it: a paste that is too long goes in as far as it fits instead of
// not at all. The limit counts characters or UTF-8 bytes. A text the program
// puts in is taken whole (a list entry shown may be longer than the typing
// limit); it can then be shortened but not lengthened.
class InputLimitValidator : public QValidator {
 public:
  enum class Unit { kCharacters, kUtf8Bytes };

  InputLimitValidator(QLineEdit* edit, qsizetype limit, Unit unit)
      : QValidator(edit), limit_(limit), unit_(unit) {
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { acceptedSize_ = SizeOf(text); });
  }

  State validate(QString& input, int& position) const override {
    const qsizetype allowed = std::max(limit_, acceptedSize_);
    while (SizeOf(input) > allowed && position > 0) {
      int start = position - 1;
      if (start > 0 && input[start].isLowSurrogate() && input[start - 1].isHighSurrogate()) --start;
      input.remove(start, position - start);
      position = start;
    }
    return SizeOf(input) <= allowed ? Acceptable : Invalid;
  }

  // The edit validates a text before it announces it, so a text the program
  // is about to put in is made known first.
  void AcceptProgramText(const QString& text) { acceptedSize_ = SizeOf(text); }

 private:
  qsizetype SizeOf(const QString& text) const {
    return unit_ == Unit::kCharacters ? text.size() : text.toUtf8().size();
  }

  qsizetype limit_;
  Unit unit_;
  qsizetype acceptedSize_ = 0;
};

// Moves a list edit's typing limit from the form description's maxLength
// into a validator, so that the limit holds for typing and pasting only.
void LimitTypingOnly(QLineEdit* edit) {
  qsizetype limit = edit->maxLength();
  edit->setMaxLength(32767);
  edit->setValidator(new InputLimitValidator(edit, limit, InputLimitValidator::Unit::kCharacters));
}

// Puts a text into a list edit whole, whatever its typing limit.
void SetListEditText(QLineEdit* edit, const QString& text) {
  if (auto* validator = dynamic_cast<const InputLimitValidator*>(edit->validator()))
    const_cast<InputLimitValidator*>(validator)->AcceptProgramText(text);
  edit->setText(text);
}

// The list boxes' selection model: what looks selected is selected. An item
// becomes current only together with its selection (a list that got the
// focus showed its first item as current, unselected, and Delete and Change
// then did nothing), the current item follows the selection, and no click or
// key takes the selection away from a list that has items (Ctrl+click on the
// selected item, a click below the items, Ctrl+Space). The program itself
// empties the selection after Delete and Change, through ProgramSelection.
class ListSelectionModel : public QItemSelectionModel {
 public:
  using QItemSelectionModel::QItemSelectionModel;

  void select(const QItemSelection& selection, SelectionFlags command) override {
    if (programChanges_ == 0 && hasSelection() && model()->rowCount() > 0 &&
        WouldLeaveNothingSelected(selection, command)) {
      return;
    }
    QItemSelectionModel::select(selection, command);
    const QModelIndexList rows = selectedIndexes();
    if (!rows.isEmpty() && currentIndex() != rows.first())
      QItemSelectionModel::setCurrentIndex(rows.first(), NoUpdate);
  }
  using QItemSelectionModel::select;

  void setCurrentIndex(const QModelIndex& index, SelectionFlags command) override {
    if (index.isValid() && command == NoUpdate && !isSelected(index)) return;
    QItemSelectionModel::setCurrentIndex(index, command);
  }

  // While one lives, the program changes the selection as it likes.
  class ProgramSelection {
   public:
    explicit ProgramSelection(QListWidget* listBox)
        : model_(static_cast<ListSelectionModel*>(listBox->selectionModel())) {
      ++model_->programChanges_;
    }
    ~ProgramSelection() { --model_->programChanges_; }
    ProgramSelection(const ProgramSelection&) = delete;
    ProgramSelection& operator=(const ProgramSelection&) = delete;

   private:
    ListSelectionModel* model_;
  };

 private:
  bool WouldLeaveNothingSelected(const QItemSelection& selection, SelectionFlags command) const {
    QItemSelection result = command.testFlag(Clear) ? QItemSelection() : this->selection();
    if (command.testFlag(Select)) result.merge(selection, Select);
    if (command.testFlag(Deselect)) result.merge(selection, Deselect);
    if (command.testFlag(Toggle)) result.merge(selection, Toggle);
    return result.isEmpty();
  }

  int programChanges_ = 0;
};

void UseListSelectionModel(QListWidget* listBox) {
  QItemSelectionModel* previous = listBox->selectionModel();
  listBox->setSelectionModel(new ListSelectionModel(listBox->model(), listBox));
  delete previous;
}

QString SystemErrorText(int error) {
  return error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QString("unknown error");
}

// The password every install starts with, as the README publishes it.
constexpr char kPublishedPassword[] = LUMARKIN_DEFAULT_PASSWORD;

// How long a save waits for the launcher to confirm that the filter took up
// the new settings.
constexpr UINT kReloadTimeoutMs = 10'000;

// The user running this program, by login name when it has one.
QString UserName() {
  const uid_t uid = getuid();
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return QString("user %1, uid %2").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
  return QString("uid %1").arg(uid);
}

// A wrong password typed into the Validation page, for the violation log.
// The line carries its own time: the log's time headers come only every few
// minutes, and a guesser is quicker than that.
QByteArray WrongPasswordLogLine(int failures, int waitMs) {
  const QString when =
      QLocale::c().toString(QDateTime::currentDateTime(), "ddd MMM dd hh:mm:ss yyyy");
  return QString(
             "%1 queldar (pid %2, %3): wrong access password, %4 in a row; "
             "Request Access rests for %5 s")
      .arg(when)
      .arg(getpid())
      .arg(UserName())
      .arg(failures)
      .arg(waitMs / 1000)
      .toUtf8();
}

}  // namespace

TMainForm::TMainForm(Dialogs& dialogs, AllocFunction alloc, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), alloc_(alloc), SaveDialog1(this) {
  ui.setupUi(this);
  ApplyFormSettings();
  phrases_ = {ui.ListBoxPhrases,      ui.EditPhrase,          ui.RadioButtonPhraseL1,
              ui.RadioButtonPhraseL2, ui.RadioButtonPhraseL3, &OptionsRecord::PhraseList};
  domains_ = {ui.ListBoxDomains,      ui.EditDomain,          ui.RadioButtonDomainL1,
              ui.RadioButtonDomainL2, ui.RadioButtonDomainL3, &OptionsRecord::DomainList};
  newsGroups_ = {ui.ListBoxNewsGroups,      ui.EditNewsGroup,
                 ui.RadioButtonNewsGroupL1, ui.RadioButtonNewsGroupL2,
                 ui.RadioButtonNewsGroupL3, &OptionsRecord::NewsGroupList};
  for (QLineEdit* edit : {ui.EditPhrase, ui.EditDomain, ui.EditNewsGroup}) LimitTypingOnly(edit);
  // The library keeps 63 bytes of a password: no more can be typed, so that
  // every password set can be typed back.
  ui.EditPassword->setValidator(new InputLimitValidator(
      ui.EditPassword, sizeof(OptionsRecord::Password) - 1, InputLimitValidator::Unit::kUtf8Bytes));
  for (QListWidget* listBox : {ui.ListBoxPhrases, ui.ListBoxDomains, ui.ListBoxNewsGroups})
    UseListSelectionModel(listBox);
  ConnectHandlers();
  FormCreate();
}

TMainForm::~TMainForm() {
  // The controls go after this body has run; none of them may reach a
  // handler (or the freed record) on its way out.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
  qApp->removeEventFilter(this);
  FormDestroy();
}

// What the form description cannot say by itself: the fonts' pixel heights,
// the window's border, its place, the list items' height, the '#' mask, the
// hints as the controls' accessible descriptions, the second key of each
// page-switching action, and a selection that stays as visible while its
// list does not have the focus; and a profile's name in the title.
void TMainForm::ApplyFormSettings() {
  QList<QWidget*> widgets{this};
  widgets.append(findChildren<QWidget*>());
  for (QWidget* widget : widgets) {
    QVariant pixels = widget->property("fontPixelSize");
    if (pixels.isValid()) {
      QFont font = widget->font();
      font.setPixelSize(pixels.toInt());
      widget->setFont(font);
    }
  }
  for (QWidget* widget : widgets) {
    if (!widget->statusTip().isEmpty() && widget->accessibleDescription().isEmpty())
      widget->setAccessibleDescription(widget->statusTip());
  }
  for (QListWidget* listBox : findChildren<QListWidget*>()) {
    QVariant height = listBox->property("itemHeight");
    if (height.isValid())
      listBox->setItemDelegate(new FixedHeightDelegate(height.toInt(), listBox));
    QPalette palette = listBox->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
      palette.setBrush(QPalette::Inactive, role, palette.brush(QPalette::Active, role));
    listBox->setPalette(palette);
  }
  for (QLineEdit* edit : findChildren<QLineEdit*>()) {
    if (edit->echoMode() == QLineEdit::Password) UsePasswordMask(edit);
  }
  ui.ActionNextPage->setShortcuts(
      {ui.ActionNextPage->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
  ui.ActionPreviousPage->setShortcuts(
      {ui.ActionPreviousPage->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
  auto* tabStyle = new NarrowTabStyle;
  tabStyle->setParent(this);
  ui.TabSet1->setStyle(tabStyle);
  ui.TabSet1->setShape(QTabBar::RoundedSouth);
  ui.TabSet1->setExpanding(false);
  ui.TabSet1->setDrawBase(false);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(539, 379);
  // The service's profiles are told apart, since a supervisor may open
  // several side by side: each names its profile and accounts in the title,
  // and opens apart from the others.
  serviceFolder_ = OpensServiceFolder();
  ownTitle_ = windowTitle();
  homePlace_ = kHomePlace + kProfileOffset * ProfilePlace();
  move(homePlace_);
  if (serviceFolder_) ShowProfileTitle(ReadFilterStatus());
}

void TMainForm::ShowProfileTitle(const FilterStatus& status) {
  const QString profile = ProfileTitle(status);
  setWindowTitle(profile.isEmpty() ? ownTitle_
                                   : ownTitle_ + QString::fromUtf8(" \u2014 ") + profile);
}

// The window keeps its place on a screen where it fits there; elsewhere
// (a small screen, or one scaled so that its logical size is small) it is
// moved to lie wholly on the screen. Called as it is first shown, when its
// frame is known to the platform or can at least be estimated.
void TMainForm::PlaceOnScreen() {
  QScreen* screen = QGuiApplication::screenAt(homePlace_);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  if (frame.isNull()) {
    // Not decorated yet: a title bar and thin borders, as most window
    // managers draw them.
    const int border = 4;
    const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    frame = QMargins(border, title + border, border, border);
  }
  // A window's place is that of its frame's top left corner.
  const QSize framed = size().grownBy(frame);
  move(config::PlaceOnScreen(QRect(homePlace_, framed), screen->availableGeometry()));
}

void TMainForm::showEvent(QShowEvent* event) {
  if (!placed_) {
    placed_ = true;
    PlaceOnScreen();
  }
  QWidget::showEvent(event);
}

void TMainForm::BringToFront() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void TMainForm::SetModified(bool modified) {
  Modified = modified;
  setWindowModified(modified);
}

void TMainForm::ConnectHandlers() {
  connect(ui.TabSet1, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0) {
      bool allow = true;
      TabSet1Change(index, allow);
      if (!allow) {
        QSignalBlocker block(ui.TabSet1);
        ui.TabSet1->setCurrentIndex(shownTab_);
        return;
      }
    }
    shownTab_ = index;
    TabSet1Click();
  });
  connect(ui.ActionNextPage, &QAction::triggered, this, &TMainForm::ActionNextPageExecute);
  connect(ui.ActionPreviousPage, &QAction::triggered, this, &TMainForm::ActionPreviousPageExecute);
  connect(ui.ButtonRequestAccess, &QPushButton::clicked, this,
          &TMainForm::ButtonRequestAccessClick);

  connect(ui.CheckBoxEnableSystem, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnableSystemClick);
  connect(ui.CheckBoxEnableLogging, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnableLoggingClick);
  connect(ui.CheckBoxEnableNotification, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnableNotificationClick);
  connect(ui.CheckBoxEnablePhraseScanning, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnablePhraseScanningClick);
  connect(ui.CheckBoxEnableDomainScanning, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnableDomainScanningClick);
  connect(ui.CheckBoxEnableNewsGroupsScanning, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxEnableNewsGroupsScanningClick);
  connect(ui.ButtonSaveAllSettings, &QPushButton::clicked, this,
          &TMainForm::ButtonSaveAllSettingsClick);
  connect(ui.ButtonLoadAllSettings, &QPushButton::clicked, this,
          &TMainForm::ButtonLoadAllSettingsClick);

  connect(ui.EditSupervisorName, &QLineEdit::textChanged, this,
          &TMainForm::EditSupervisorNameChange);
  connect(ui.EditSupervisorAddress, &QLineEdit::textChanged, this,
          &TMainForm::EditSupervisorAddressChange);
  connect(ui.ButtonChangePassword, &QPushButton::clicked, this,
          &TMainForm::ButtonChangePasswordClick);

  connect(ui.CheckBoxL1Censor, &QCheckBox::toggled, this, &TMainForm::CheckBoxL1CensorClick);
  connect(ui.CheckBoxL1Log, &QCheckBox::toggled, this, &TMainForm::CheckBoxL1LogClick);
  connect(ui.CheckBoxL1email, &QCheckBox::toggled, this, &TMainForm::CheckBoxL1emailClick);
  connect(ui.CheckBoxL1Disconnect, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxL1DisconnectClick);
  connect(ui.CheckBoxL2Censor, &QCheckBox::toggled, this, &TMainForm::CheckBoxL2CensorClick);
  connect(ui.CheckBoxL2Log, &QCheckBox::toggled, this, &TMainForm::CheckBoxL2LogClick);
  connect(ui.CheckBoxL2email, &QCheckBox::toggled, this, &TMainForm::CheckBoxL2emailClick);
  connect(ui.CheckBoxL2Disconnect, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxL2DisconnectClick);
  connect(ui.CheckBoxL3Censor, &QCheckBox::toggled, this, &TMainForm::CheckBoxL3CensorClick);
  connect(ui.CheckBoxL3Log, &QCheckBox::toggled, this, &TMainForm::CheckBoxL3LogClick);
  connect(ui.CheckBoxL3email, &QCheckBox::toggled, this, &TMainForm::CheckBoxL3emailClick);
  connect(ui.CheckBoxL3Disconnect, &QCheckBox::toggled, this,
          &TMainForm::CheckBoxL3DisconnectClick);

  connect(ui.ListBoxPhrases, &QListWidget::itemSelectionChanged, this,
          &TMainForm::ListBoxPhrasesClick);
  connect(ui.ButtonPhraseAdd, &QPushButton::clicked, this, &TMainForm::ButtonPhraseAddClick);
  connect(ui.ButtonPhraseDelete, &QPushButton::clicked, this, &TMainForm::ButtonPhraseDeleteClick);
  connect(ui.ButtonPhraseChange, &QPushButton::clicked, this, &TMainForm::ButtonPhraseChangeClick);
  connect(ui.ListBoxDomains, &QListWidget::itemSelectionChanged, this,
          &TMainForm::ListBoxDomainsClick);
  connect(ui.EditDomain, &QLineEdit::textEdited, this, &TMainForm::EditDomainChange);
  connect(ui.ButtonDomainAdd, &QPushButton::clicked, this, &TMainForm::ButtonDomainAddClick);
  connect(ui.ButtonDomainDelete, &QPushButton::clicked, this, &TMainForm::ButtonDomainDeleteClick);
  connect(ui.ButtonDomainChange, &QPushButton::clicked, this, &TMainForm::ButtonDomainChangeClick);
  connect(ui.ListBoxNewsGroups, &QListWidget::itemSelectionChanged, this,
          &TMainForm::ListBoxNewsGroupsClick);
  connect(ui.ButtonNewsGroupAdd, &QPushButton::clicked, this, &TMainForm::ButtonNewsGroupAddClick);
  connect(ui.ButtonNewsGroupDelete, &QPushButton::clicked, this,
          &TMainForm::ButtonNewsGroupDeleteClick);
  connect(ui.ButtonNewsGroupChange, &QPushButton::clicked, this,
          &TMainForm::ButtonNewsGroupChangeClick);

  connect(ui.ButtonLogRefresh, &QPushButton::clicked, this, &TMainForm::ButtonLogRefreshClick);
  connect(ui.ButtonAccessLogClear, &QPushButton::clicked, this,
          &TMainForm::ButtonAccessLogClearClick);
  connect(ui.ButtonAccessLogSave, &QPushButton::clicked, this,
          &TMainForm::ButtonAccessLogSaveClick);
  ConnectStatusHandlers();
  ConnectLogPageHandlers();
  ConnectHostListHandlers();
  ConnectScheduleHandlers();

  // Ctrl+S saves from every page, as Save All Settings does, once the pages
  // are open.
  auto* save = new QAction(this);
  save->setObjectName("ActionSaveAllSettings");
  save->setShortcut(QKeySequence::Save);
  save->setShortcutContext(Qt::WindowShortcut);
  addAction(save);
  connect(save, &QAction::triggered, this, [this] {
    if (AccessGranted) ButtonSaveAllSettingsClick();
  });
}

// ---- The window -------------------------------------------------------------

void TMainForm::FormCreate() {
  // The service's folder has the service's launcher; one started here would
  // run as this user, on the service's settings.
  if (!serviceFolder_) WinExec("timbrelo.exe", SW_SHOW);
  qApp->installEventFilter(this);
  AccessGranted = false;
  ui.Notebook1->setCurrentIndex(0);
  SetTabs(false);
  Options = alloc_();
  if (Options == nullptr) {
    dialogs_.ShowError(nullptr,
                       "There is not enough memory for the options. The Lumarkin cannot start.");
    return;
  }
  LoadAllSettings();
}

void TMainForm::FormClose(CloseAction& action) {
  action = CloseAction::Free;
  if (!Modified) return;
  switch (dialogs_.ConfirmOrCancel(this, "Do you want to save your changes first?")) {
    case Dialogs::Answer::Yes:
      // Not saved: the window stays, with its changes, and the supervisor
      // can try again or close without saving.
      if (!SaveOptions()) action = CloseAction::None;
      break;
    case Dialogs::Answer::No:
      break;
    case Dialogs::Answer::Closed:
      // Cancel, Escape or the question's close button: nothing was decided,
      // so nothing is lost.
      action = CloseAction::None;
      break;
  }
}

void TMainForm::FormDestroy() {
  VARNOSK_Free(Options);
  Options = nullptr;
}

void TMainForm::closeEvent(QCloseEvent* event) {
  CloseAction action = CloseAction::Hide;
  FormClose(action);
  if (action == CloseAction::None) {
    event->ignore();
    return;
  }
  if (action == CloseAction::Free) setAttribute(Qt::WA_DeleteOnClose);
  event->accept();
}

void TMainForm::ShowHint() { ui.HintPanel->setText(applicationHint_); }

// The application's hint is that of the control under the pointer, or of the
// nearest control around it that has one.
void TMainForm::UpdateApplicationHint(QWidget* under) {
  QString hint;
  for (QWidget* widget = under; widget != nullptr; widget = widget->parentWidget()) {
    if (!widget->statusTip().isEmpty()) {
      hint = widget->statusTip();
      break;
    }
    if (widget == this) break;
  }
  if (hint != applicationHint_) {
    applicationHint_ = hint;
    ShowHint();
  }
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::HoverMove: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget == nullptr || widget->window() != this) break;
      QPointF global = static_cast<QSinglePointEvent*>(event)->globalPosition();
      QWidget* under = childAt(mapFromGlobal(global.toPoint()));
      UpdateApplicationHint(under != nullptr ? under : this);
      break;
    }
    case QEvent::Leave:
      if (watched == this) UpdateApplicationHint(nullptr);
      break;
    case QEvent::FocusIn:
      // The list's current item may have been scrolled out of sight while
      // the list did not have the focus.
      if (auto* listBox = qobject_cast<QListWidget*>(watched);
          listBox != nullptr && listBox->window() == this && listBox->currentItem() != nullptr)
        listBox->scrollToItem(listBox->currentItem());
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

// Enter presses the default button of the page shown, unless a button has
// the focus: that one takes Enter for itself.
void TMainForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
    if (focused->isEnabled()) focused->click();
    event->accept();
    return;
  }
  for (QPushButton* button : ui.Notebook1->currentWidget()->findChildren<QPushButton*>()) {
    if (button->isDefault() && button->isEnabled()) {
      button->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// ---- Navigation ---------------------------------------------------------------

void TMainForm::SetTabs(bool withPages) {
  {
    QSignalBlocker block(ui.TabSet1);
    while (ui.TabSet1->count() > 0) ui.TabSet1->removeTab(ui.TabSet1->count() - 1);
    shownTab_ = -1;
    if (!withPages) return;
    for (int page = 0; page < ui.Notebook1->count(); ++page)
      ui.TabSet1->addTab(ui.Notebook1->widget(page)->windowTitle());
    ui.TabSet1->setCurrentIndex(0);
  }
  // The strip, no longer empty, selects its first tab.
  bool allow = true;
  TabSet1Change(0, allow);
  if (!allow) return;
  shownTab_ = 0;
  TabSet1Click();
}

void TMainForm::TabSet1Change(int newTab, bool& allowChange) {
  allowChange = newTab == 0 ? true : AccessGranted;
}

void TMainForm::TabSet1Click() {
  int index = ui.TabSet1->currentIndex();
  if (index >= 0 && index < ui.Notebook1->count()) ui.Notebook1->setCurrentIndex(index);
  StatusPageShown(ui.Notebook1->currentWidget() == ui.PageStatus);
  LogPageShown(ui.Notebook1->currentWidget() == ui.Page7);
}

// Ctrl+Tab and Ctrl+Page Down, Ctrl+Shift+Tab and Ctrl+Page Up: the next or
// previous tab, round from the last to the first. With the pages locked the
// strip has no tabs and nothing changes.
void TMainForm::StepPage(int step) {
  const int count = ui.TabSet1->count();
  if (count == 0) return;
  const int current = std::max(ui.TabSet1->currentIndex(), 0);
  ui.TabSet1->setCurrentIndex((current + step + count) % count);
}

void TMainForm::ActionNextPageExecute() { StepPage(1); }
void TMainForm::ActionPreviousPageExecute() { StepPage(-1); }

// A wrong password empties the field, is logged, and makes Request Access
// rest, longer after each further one in a row, so that passwords cannot be
// tried quickly one after another.
void TMainForm::ButtonRequestAccessClick() {
  if (accessResting_) return;
  QByteArray typed = EditBytes(ui.EditValidation);
  // The library compares the entry's first 63 bytes, as it keeps them.
  bool equal = VARNOSK_CheckPassword(Options, typed.constData()) != 0;
  if (equal && VARNOSK_CheckPassword(Options, kPublishedPassword) != 0 && !ChooseNewPassword()) {
    ui.EditValidation->clear();
    return;
  }
  if (equal) {
    accessFailures_ = 0;
    AccessGranted = true;
    ui.LabelAccess->setText("Access Granted");
    SetTabs(true);
    ShowLoadProblem();
    return;
  }
  AccessGranted = false;
  ui.LabelAccess->setText("Access Denied");
  SetTabs(false);
  ui.EditValidation->clear();
  ++accessFailures_;
  const int waitMs = AccessWaitMilliseconds(accessFailures_);
  VARNOSK_AddLineToLogFile(WrongPasswordLogLine(accessFailures_, waitMs).constData());
  accessResting_ = true;
  ui.ButtonRequestAccess->setEnabled(false);
  ui.HintPanel->setText(
      QString("Wrong password. You can request access again in %1 s.").arg(waitMs / 1000));
  dialogs_.Wait(this, waitMs, [this] { AccessWaitOver(); });
}

// The published default password would let anyone who read the README in:
// the settings (a profile's of the service, or a user's own) open only
// once the supervisor chose another, which is stored at once. False when
// none was chosen.
bool TMainForm::ChooseNewPassword() {
  QString typed;
  if (!dialogs_.AskPassword(this,
                            "The password is still the published default one, which anyone can "
                            "look up. Choose a new password for these settings:",
                            typed) ||
      typed.isEmpty()) {
    ui.HintPanel->setText("The settings open only once the default password has been replaced.");
    return false;
  }
  // The library keeps the first 63 bytes, as Change Password does.
  auto kept = [this](const QString& text) {
    QByteArray bytes = text.left(kEditTextLimit).toUtf8();
    bytes.truncate(
        static_cast<qsizetype>(Utf8PrefixLength(View(bytes), sizeof Options->Password - 1)));
    return bytes;
  };
  const QByteArray bytes = kept(typed);
  QString again;
  if (bytes == kPublishedPassword) {
    dialogs_.ShowWarning(this, "That is the default password. Please choose another one.");
    return false;
  }
  if (!dialogs_.AskPassword(this, "Type the new password once more to confirm it:", again)) {
    return false;
  }
  if (kept(again) != bytes) {
    dialogs_.ShowWarning(this,
                         "The two passwords you typed differ, so the password was not changed. "
                         "Please try again.");
    return false;
  }
  errno = 0;
  if (VARNOSK_SetPassword(Options, bytes.constData()) == 0 || VARNOSK_Save(Options) == 0) {
    const int error = errno;
    dialogs_.ShowError(
        this, QString("The new password could not be stored: %1.").arg(SystemErrorText(error)));
    LoadAllSettings();
    return false;
  }
  storedFingerprint_ = StoredOptionsFingerprint();
  return true;
}

void TMainForm::AccessWaitOver() {
  accessResting_ = false;
  ui.ButtonRequestAccess->setEnabled(true);
  ui.HintPanel->setText("You can request access again.");
}

// ---- Options, Supervisor and Violation Levels pages ----------------------------

void TMainForm::WriteFlag(const QCheckBox* box, uint16_t& flag) {
  if (Options == nullptr) return;
  flag = box->isChecked() ? 1 : 0;
  SetModified(true);
  ShowLoggingOff();
}

void TMainForm::CheckBoxEnableSystemClick() {
  WriteFlag(ui.CheckBoxEnableSystem, Options->EnableSystem);
}
void TMainForm::CheckBoxEnableLoggingClick() {
  WriteFlag(ui.CheckBoxEnableLogging, Options->EnableLogging);
}
void TMainForm::CheckBoxEnableNotificationClick() {
  WriteFlag(ui.CheckBoxEnableNotification, Options->EnableNotification);
}
void TMainForm::CheckBoxEnablePhraseScanningClick() {
  WriteFlag(ui.CheckBoxEnablePhraseScanning, Options->EnablePhraseScanning);
}
void TMainForm::CheckBoxEnableDomainScanningClick() {
  WriteFlag(ui.CheckBoxEnableDomainScanning, Options->EnableDomainScanning);
}
void TMainForm::CheckBoxEnableNewsGroupsScanningClick() {
  WriteFlag(ui.CheckBoxEnableNewsGroupsScanning, Options->EnableNewsGroupsScanning);
}
void TMainForm::CheckBoxL1CensorClick() {
  WriteFlag(ui.CheckBoxL1Censor, Options->Levels[0].Censor);
}
void TMainForm::CheckBoxL1LogClick() { WriteFlag(ui.CheckBoxL1Log, Options->Levels[0].Log); }
void TMainForm::CheckBoxL1emailClick() { WriteFlag(ui.CheckBoxL1email, Options->Levels[0].Email); }
void TMainForm::CheckBoxL1DisconnectClick() {
  WriteFlag(ui.CheckBoxL1Disconnect, Options->Levels[0].Disconnect);
}
void TMainForm::CheckBoxL2CensorClick() {
  WriteFlag(ui.CheckBoxL2Censor, Options->Levels[1].Censor);
}
void TMainForm::CheckBoxL2LogClick() { WriteFlag(ui.CheckBoxL2Log, Options->Levels[1].Log); }
void TMainForm::CheckBoxL2emailClick() { WriteFlag(ui.CheckBoxL2email, Options->Levels[1].Email); }
void TMainForm::CheckBoxL2DisconnectClick() {
  WriteFlag(ui.CheckBoxL2Disconnect, Options->Levels[1].Disconnect);
}
void TMainForm::CheckBoxL3CensorClick() {
  WriteFlag(ui.CheckBoxL3Censor, Options->Levels[2].Censor);
}
void TMainForm::CheckBoxL3LogClick() { WriteFlag(ui.CheckBoxL3Log, Options->Levels[2].Log); }
void TMainForm::CheckBoxL3emailClick() { WriteFlag(ui.CheckBoxL3email, Options->Levels[2].Email); }
void TMainForm::CheckBoxL3DisconnectClick() {
  WriteFlag(ui.CheckBoxL3Disconnect, Options->Levels[2].Disconnect);
}

void TMainForm::CopyEditToField(const QLineEdit* edit, char* field, std::size_t fieldSize) {
  if (Options == nullptr) return;
  QString text = edit->text().left(kEditTextLimit);
  std::string_view stored = FieldText(field, fieldSize);
  // A field whose bytes are not valid UTF-8 is shown with replacement
  // characters; writing that shown text back would damage it, so a text
  // that still reads as the field leaves the field's bytes alone.
  if (text != QString::fromUtf8(stored.data(), static_cast<qsizetype>(stored.size())))
    CopyTextToField(field, fieldSize, View(text.toUtf8()));
  SetModified(true);
}

void TMainForm::EditSupervisorNameChange() {
  CopyEditToField(ui.EditSupervisorName, Options->SupervisorName, sizeof Options->SupervisorName);
}

void TMainForm::EditSupervisorAddressChange() {
  CopyEditToField(ui.EditSupervisorAddress, Options->SupervisorAddress,
                  sizeof Options->SupervisorAddress);
}

// The field is empty after every load (the record holds no password to show),
// so an empty field changes nothing; a new password is asked for once more,
// masked, and set only when both agree, so that a typo cannot lock the
// supervisor out.
void TMainForm::ButtonChangePasswordClick() {
  QByteArray typed = EditBytes(ui.EditPassword);
  typed.truncate(
      static_cast<qsizetype>(Utf8PrefixLength(View(typed), sizeof Options->Password - 1)));
  if (typed.isEmpty()) {
    ui.HintPanel->setText(
        "Type the new password into the field first, then press Change Password Now.");
    return;
  }
  QString again;
  if (!dialogs_.AskPassword(this, "Type the new password once more to confirm it:", again)) return;
  if (again.toUtf8() != typed) {
    dialogs_.ShowWarning(this,
                         "The two passwords you typed differ, so the password was not changed. "
                         "Please type the new password again.");
    return;
  }
  if (VARNOSK_SetPassword(Options, typed.constData()) == 0) {
    dialogs_.ShowError(this, "The password could not be changed.");
    return;
  }
  SetModified(true);
  ui.HintPanel->setText(
      "The new password is set in this window; it takes effect once saved "
      "(Save All Settings on the Options page).");
}

// Stores the record; on failure tells the supervisor why, and false. Stored
// options that someone else saved since this window loaded or saved them
// (another window, the other supervisor) are replaced only when the
// supervisor agrees.
bool TMainForm::SaveOptions() {
  if (StoredOptionsFingerprint() != storedFingerprint_ &&
      dialogs_.Confirm(this,
                       "The stored settings were changed elsewhere (in another window, or by "
                       "another supervisor) after this window loaded them.\n\n"
                       "Save anyway, replacing those changes with the settings shown here?") !=
          Dialogs::Answer::Yes) {
    ui.HintPanel->setText(
        "Not saved. Reload All Settings shows the stored settings, in place of your changes.");
    return false;
  }
  // The schedules first: the filter takes up a save when the stored options
  // change, and finds the schedules there by then.
  if (!SaveSchedules() || !SaveMailLogin()) return false;
  errno = 0;
  if (VARNOSK_Save(Options) != 0) {
    storedFingerprint_ = StoredOptionsFingerprint();
    return SaveHostLists();
  }
  const int error = errno;
  dialogs_.ShowError(
      this, QString("The settings could not be saved: %1.\n\n"
                    "Your changes are kept in this window, but they are not stored yet. "
                    "Make room on the disk or fix the problem in the folder %2, "
                    "then save again.")
                .arg(SystemErrorText(error), QDir::toNativeSeparators(QString::fromLocal8Bit(
                                                 platform::WindowsDirectory().c_str()))));
  return false;
}

void TMainForm::ButtonSaveAllSettingsClick() {
  HWND launcher = FindWindow("TIMBRELOCLASS", "TIMBRELO");
  // Unsaved, nothing changed for the filter: no reload, and the changes
  // stay marked for the question on closing.
  if (!SaveOptions()) return;
  SetModified(false);
  if (launcher == 0) return;
  LRESULT answer = 0;
  if (!SendMessageTimeout(launcher, WM_USER, 0, 0, SMTO_NORMAL, kReloadTimeoutMs, &answer)) {
    dialogs_.ShowWarning(this,
                         "The new settings are saved, but the filter did not confirm that it "
                         "has taken them up. Until it does, it may go on working with the "
                         "previous settings; it takes up the saved ones at the latest when it "
                         "starts again, at the next login.");
  }
}

void TMainForm::ButtonLoadAllSettingsClick() { LoadAllSettings(); }

// ---- List pages -------------------------------------------------------------------

ScanList* TMainForm::ListOf(const ListPage& page) const {
  return static_cast<ScanList*>(VARNOSK_ResolveFarPointer(Options->*page.list));
}

uint16_t TMainForm::SelectedLevel(const ListPage& page) const {
  if (page.level1->isChecked()) return 1;
  if (page.level2->isChecked()) return 2;
  return page.level3->isChecked() ? 3 : 0;
}

int TMainForm::SelectedIndex(const QListWidget* listBox) {
  const QList<QListWidgetItem*> selected = listBox->selectedItems();
  return selected.isEmpty() ? -1 : listBox->row(selected.first());
}

void TMainForm::ClearSelection(QListWidget* listBox) {
  QSignalBlocker block(listBox);
  ListSelectionModel::ProgramSelection program(listBox);
  listBox->clearSelection();
  listBox->setCurrentItem(nullptr);
}

void TMainForm::ListClick(const ListPage& page) {
  int index = SelectedIndex(page.listBox);
  if (index < 0 || Options == nullptr) return;
  const ScanElement* element =
      VARNOSK_GetScanElement(Options, ListOf(page), static_cast<int16_t>(index));
  if (element == nullptr) return;
  std::string_view text = FieldText(element->Text, sizeof element->Text);
  SetListEditText(page.edit, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  switch (element->Level) {
    case 1:
      page.level1->setChecked(true);
      break;
    case 2:
      page.level2->setChecked(true);
      break;
    case 3:
      page.level3->setChecked(true);
      break;
    default:
      break;
  }
}

// Why the filter could not use an entry about to be added or changed (as it
// is stored, cut to its element): nothing in it, a phrase the notation
// cannot read (phrase/compiler.h's own rule), a host that is no host, or an
// entry listed already. Empty when it can; the entry is then stored.
QString TMainForm::EntryRefusal(const ListPage& page, const ScanElement& entry, int except) {
  const std::string_view text = FieldText(entry.Text, sizeof entry.Text);
  if (QByteArray(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty())
    return "The entry is empty.";
  if (page.listBox == ui.ListBoxPhrases) {
    switch (filter::FindPhraseProblem(text)) {
      case filter::PhraseProblem::kNone:
      case filter::PhraseProblem::kEmpty:
        break;
      case filter::PhraseProblem::kNotClosed:
        return "Its brackets do not balance: a '[' is not closed by a ']'.";
      case filter::PhraseProblem::kNotOpened:
        return "Its brackets do not balance: a ']' has no '[' before it.";
      case filter::PhraseProblem::kNested:
        return "Its brackets do not balance: a '[' opens inside another [...], and groups do "
               "not nest.";
      case filter::PhraseProblem::kEmptyGroup:
        return "A group [...] in it is empty.";
      case filter::PhraseProblem::kNothingToMatch:
        return "Every group in it is optional, so it would match nothing.";
    }
  }
  if (page.listBox == ui.ListBoxDomains && ReadHostEntry(text).name.isEmpty())
    return "The filter cannot use it: it is not a host name or address.";
  const ScanList* list = ListOf(page);
  if (int listed = list != nullptr ? FindListedEntry(*list, text, except) : -1; listed >= 0) {
    return QString("It is listed already, as entry %1 (level %2).")
        .arg(listed + 1)
        .arg(static_cast<unsigned>(list->Elements[listed].Level));
  }
  return {};
}

// What is worth knowing about an entry the filter can use: for a host, the
// name the filter takes from it when that is not what was typed.
QString TMainForm::EntryNotes(const ListPage& page, const ScanElement& entry) {
  if (page.listBox != ui.ListBoxDomains) return {};
  return HostEntryNote(FieldText(entry.Text, sizeof entry.Text));
}

// What the filter makes of a host entry, when that is not simply what was
// typed: the name it uses, or that it cannot use the entry.
QString TMainForm::HostEntryNote(std::string_view typed) {
  const HostEntryReading reading = ReadHostEntry(typed);
  if (reading.name.isEmpty()) {
    return QByteArray(typed.data(), static_cast<qsizetype>(typed.size())).trimmed().isEmpty()
               ? QString()
               : QString("The filter cannot use it: it is not a host name or address.");
  }
  if (!reading.differs) return {};
  return QString("The filter reads it as the host \"%1\".").arg(QString::fromUtf8(reading.name));
}

// While a host entry is typed, the hint panel tells the name the filter
// will take from it.
void TMainForm::EditDomainChange() {
  const QString note = HostEntryNote(View(EditBytes(ui.EditDomain)));
  if (!note.isEmpty()) {
    ui.HintPanel->setText(note);
  } else if (ui.HintPanel->text().startsWith("The filter ")) {
    ShowHint();  // the entry reads as typed again: the note no longer holds
  }
}

void TMainForm::AddClick(const ListPage& page) {
  ScanList* list = ListOf(page);
  ScanElement entry = MakeScanElement(SelectedLevel(page), View(EditBytes(page.edit)));
  // Refused with the reason, the typed entry kept to be mended.
  if (const QString refusal = EntryRefusal(page, entry, -1); !refusal.isEmpty()) {
    ui.HintPanel->setText("Not added. " + refusal);
    return;
  }
  const QString notes = EntryNotes(page, entry);
  if (VARNOSK_AddScanElement(Options, list, &entry) != 0 && !notes.isEmpty())
    ui.HintPanel->setText("Added. " + notes);
  FillList(page.listBox, list);
  if (page.listBox->count() > 0) {
    QSignalBlocker block(page.listBox);
    page.listBox->setCurrentRow(page.listBox->count() - 1);
  }
  page.edit->clear();
  SetModified(true);
}

void TMainForm::DeleteClick(const ListPage& page) {
  int index = SelectedIndex(page.listBox);
  if (index < 0) return;
  ScanList* list = ListOf(page);
  VARNOSK_DeleteScanElement(Options, list, static_cast<int16_t>(index));
  FillList(page.listBox, list);
  SetModified(true);
}

void TMainForm::ChangeClick(const ListPage& page) {
  int index = SelectedIndex(page.listBox);
  if (index < 0) return;
  ScanElement entry = MakeScanElement(SelectedLevel(page), View(EditBytes(page.edit)));
  if (const QString refusal = EntryRefusal(page, entry, index); !refusal.isEmpty()) {
    ui.HintPanel->setText("Not changed. " + refusal);
    return;
  }
  ScanElement* slot = VARNOSK_GetScanElement(Options, ListOf(page), static_cast<int16_t>(index));
  if (slot != nullptr) {
    const QString notes = EntryNotes(page, entry);
    std::memcpy(slot, &entry, sizeof entry);
    if (!notes.isEmpty()) ui.HintPanel->setText("Changed. " + notes);
  }
  {
    QSignalBlocker block(page.listBox);
    page.listBox->item(index)->setText(QString::fromUtf8(ScanItemText(entry)));
  }
  ClearSelection(page.listBox);
  page.edit->clear();
  SetModified(true);
}

void TMainForm::ListBoxPhrasesClick() { ListClick(phrases_); }
void TMainForm::ButtonPhraseAddClick() { AddClick(phrases_); }
void TMainForm::ButtonPhraseDeleteClick() { DeleteClick(phrases_); }
void TMainForm::ButtonPhraseChangeClick() { ChangeClick(phrases_); }
void TMainForm::ListBoxDomainsClick() { ListClick(domains_); }
void TMainForm::ButtonDomainAddClick() { AddClick(domains_); }
void TMainForm::ButtonDomainDeleteClick() { DeleteClick(domains_); }
void TMainForm::ButtonDomainChangeClick() { ChangeClick(domains_); }
void TMainForm::ListBoxNewsGroupsClick() { ListClick(newsGroups_); }
void TMainForm::ButtonNewsGroupAddClick() { AddClick(newsGroups_); }
void TMainForm::ButtonNewsGroupDeleteClick() { DeleteClick(newsGroups_); }
void TMainForm::ButtonNewsGroupChangeClick() { ChangeClick(newsGroups_); }

// ---- Access Log page -------------------------------------------------------------

void TMainForm::ButtonLogRefreshClick() { RefreshLog(); }

void TMainForm::ButtonAccessLogClearClick() {
  if (dialogs_.Confirm(this, "Are you sure you want to clear the log?") != Dialogs::Answer::Yes)
    return;
  VARNOSK_ClearLogFile();
  RefreshLog();
}

void TMainForm::ButtonAccessLogSaveClick() {
  QString path;
  if (!dialogs_.ChooseSaveFile(SaveDialog1, path)) return;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    dialogs_.ShowError(this, QString("Cannot create file %1").arg(QDir::toNativeSeparators(path)));
    return;
  }
  file.write(LogFileContents(logLines_));
}

// ---- Showing the record and the log ---------------------------------------------

void TMainForm::ShowFlag(QCheckBox* box, uint16_t flag) { box->setChecked(flag != 0); }

void TMainForm::LoadAllSettings() {
  // Taken before the load: should someone save in between, a later save
  // asks once too often rather than once too few.
  storedFingerprint_ = StoredOptionsFingerprint();
  VARNOSK_Load(Options);
  char setAside[4096];
  const int16_t problem = VARNOSK_GetLoadProblem(setAside, sizeof setAside);
  // A damaged file was renamed aside by the load: nothing is stored now.
  if (problem != 0) storedFingerprint_ = StoredOptionsFingerprint();
  switch (problem) {
    case 1:
      loadProblem_ =
          "The stored settings were damaged and could not be read, so the default settings "
          "are in force now, the default access password among them.";
      break;
    case 2:
      loadProblem_ =
          "The stored settings were written by a newer version of the Lumarkin and cannot "
          "be read by this one, so the default settings are in force now, the default access "
          "password among them.";
      break;
    default:
      loadProblem_.clear();
      break;
  }
  if (!loadProblem_.isEmpty()) {
    if (setAside[0] != '\0') {
      loadProblem_ += "\n\nThe file was kept as:\n" +
                      QDir::toNativeSeparators(QString::fromLocal8Bit(setAside));
    }
    loadProblem_ += "\n\nCheck the settings on every page, change the access password and save.";
  }
  if (Options->Password[0] == '\0') VARNOSK_SetDefaultPassword(Options);

  ShowFlag(ui.CheckBoxEnableSystem, Options->EnableSystem);
  ShowFlag(ui.CheckBoxEnableLogging, Options->EnableLogging);
  ShowFlag(ui.CheckBoxEnableNotification, Options->EnableNotification);
  ShowFlag(ui.CheckBoxEnablePhraseScanning, Options->EnablePhraseScanning);
  ShowFlag(ui.CheckBoxEnableDomainScanning, Options->EnableDomainScanning);
  ShowFlag(ui.CheckBoxEnableNewsGroupsScanning, Options->EnableNewsGroupsScanning);

  std::string_view name = FieldText(Options->SupervisorName, sizeof Options->SupervisorName);
  ui.EditSupervisorName->setText(
      QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  std::string_view address =
      FieldText(Options->SupervisorAddress, sizeof Options->SupervisorAddress);
  ui.EditSupervisorAddress->setText(
      QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
  ShowMailFields();
  // The record holds only a verifier of the password: there is nothing to
  // show, and the edit starts empty for a new one.
  ui.EditPassword->clear();

  QCheckBox* const levelBoxes[3][4] = {
      {ui.CheckBoxL1Censor, ui.CheckBoxL1Log, ui.CheckBoxL1email, ui.CheckBoxL1Disconnect},
      {ui.CheckBoxL2Censor, ui.CheckBoxL2Log, ui.CheckBoxL2email, ui.CheckBoxL2Disconnect},
      {ui.CheckBoxL3Censor, ui.CheckBoxL3Log, ui.CheckBoxL3email, ui.CheckBoxL3Disconnect}};
  for (int level = 0; level < 3; ++level) {
    const LevelActions& actions = Options->Levels[level];
    ShowFlag(levelBoxes[level][0], actions.Censor);
    ShowFlag(levelBoxes[level][1], actions.Log);
    ShowFlag(levelBoxes[level][2], actions.Email);
    ShowFlag(levelBoxes[level][3], actions.Disconnect);
  }

  FillList(ui.ListBoxPhrases, ListOf(phrases_));
  FillList(ui.ListBoxDomains, ListOf(domains_));
  FillList(ui.ListBoxNewsGroups, ListOf(newsGroups_));
  RefreshLog();
  ShowLoggingOff();
  LoadHostLists();
  LoadSchedules();
  SetModified(false);
  // A reload by a supervisor who has access; otherwise at the next grant.
  if (AccessGranted) ShowLoadProblem();
}

void TMainForm::ShowLoadProblem() {
  if (loadProblem_.isEmpty()) return;
  QString text = std::exchange(loadProblem_, QString());
  dialogs_.ShowWarning(this, text);
}

void TMainForm::FillList(QListWidget* listBox, ScanList* list) {
  QSignalBlocker block(listBox);
  ListSelectionModel::ProgramSelection program(listBox);
  listBox->clear();
  if (list == nullptr) return;
  if (ScanListCountIsDamaged(*list)) list->Count = 0;
  QStringList items;
  items.reserve(list->Count);
  for (int16_t index = 0; index < list->Count; ++index)
    items.append(QString::fromUtf8(ScanItemText(list->Elements[index])));
  listBox->addItems(items);
}

void TMainForm::RefreshLog() {
  // A view scrolled to its end follows the new lines; one scrolled back to
  // older lines stays where it is.
  QScrollBar* scroll = ui.MemoAccessLog->verticalScrollBar();
  const bool atEnd = logLines_.isEmpty() || scroll->value() >= scroll->maximum();
  NoteLogStamp();
  lumarkin::config::LogLines read = ReadLogLines();
  logLines_ = std::move(read.lines);
  ShowLogLines(atEnd);
}

void TMainForm::ShowLogLines(bool toEnd) {
  QPlainTextEdit* view = ui.MemoAccessLog;
  const int position = view->verticalScrollBar()->value();
  const QList<QByteArray> shown = ShownLogLines();
  // Hidden while the text is set, the view would pass the focus on: it is
  // given back.
  QWidget* focused = QApplication::focusWidget();
  view->hide();
  // One text set at once: a long log is laid out once, not line by line.
  view->setPlainText(LogViewText(shown));
  // The view lays out only the lines it shows, and its sideways scrolling
  // reaches only as far as the widest of those: the longest lines are laid
  // out now, so that every line can be scrolled to its end from the start.
  QAbstractTextDocumentLayout* layout = view->document()->documentLayout();
  for (qsizetype line : LongestLines(shown, kMeasuredLogLines))
    layout->blockBoundingRect(view->document()->findBlockByNumber(static_cast<int>(line)));
  view->show();
  if (focused != nullptr && focused != QApplication::focusWidget() && focused->isVisible())
    focused->setFocus();
  if (!toEnd) {
    view->verticalScrollBar()->setValue(position);
    return;
  }
  // The newest lines are at the end, and those are the ones looked for: the
  // view opens there, at the start of the last line.
  view->setTextCursor(QTextCursor(view->document()->lastBlock()));
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

}  // namespace lumarkin::config
