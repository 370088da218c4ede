#include "config/main_form.h"

#include <pwd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QListWidget>
#include <QLocale>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSinglePointEvent>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "config/filter_status.h"
#include "config/pages/entry_list_page.h"
#include "config/pages/levels_page.h"
#include "config/pages/lists_page.h"
#include "config/pages/log_page.h"
#include "config/pages/options_page.h"
#include "config/pages/schedule_page.h"
#include "config/pages/status_page.h"
#include "config/pages/supervisor_page.h"
#include "config/pages/validation_page.h"
#include "config/settings_logic.h"
#include "config/widgets.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "policy/status.h"
#include "ui_MainForm.h"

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

// The window's place on a screen of 96 pixels per inch, and how far each
// profile of the supervised accounts opens from the one before.
constexpr QPoint kHomePlace{395, 304};
constexpr QPoint kProfileOffset{32, 32};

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
    : QWidget(parent), ui(std::make_unique<Ui::MainForm>()), dialogs_(dialogs), alloc_(alloc) {
  ui->setupUi(this);
  // Known before the pages are made: the Status page asks.
  serviceFolder_ = OpensServiceFolder();
  AddPages();
  ApplyFormSettings();
  ConnectHandlers();
  FormCreate();
}

TMainForm::~TMainForm() {
  // The controls go after this body has run; none of them may reach a
  // handler (or the freed record) on its way out. The pages see to their
  // own controls.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
  qApp->removeEventFilter(this);
  FormDestroy();
}

// The notebook's pages, in the order of their tabs. Each is made on its own
// and then put into the notebook, as a form description's pages are.
void TMainForm::AddPages() {
  PageHost& host = *this;
  auto add = [this](auto* page) {
    pages_.push_back(page);
    ui->Notebook1->addWidget(page);
    return page;
  };
  validationPage_ = add(new ValidationPage(host));
  add(new OptionsPage(host));
  add(new SupervisorPage(host, dialogs_));
  add(new LevelsPage(host));
  add(new PhrasesPage(host));
  add(new DomainsPage(host));
  add(new NewsGroupsPage(host));
  logPage_ = add(new LogPage(host, dialogs_, this));
  statusPage_ = add(new StatusPage(host, dialogs_, serviceFolder_));
  listsPage_ = add(new ListsPage(host, dialogs_));
  schedulePage_ = add(new SchedulePage(host, dialogs_));
  PutTabStripLast();
}

// The Tab key goes through the pages' controls in the order of the pages,
// each page's in the order its form description gives, and then to the tab
// strip; and the window's first control is the first page's first. The
// strip, made with the frame before the pages were put in, is moved behind
// them. Qt moves a widget in the Tab order only when some widget that takes
// the focus lies between its old and its new place: the notebook stands in
// for one while the strip moves.
void TMainForm::PutTabStripLast() {
  QWidget* last = nullptr;
  for (QWidget* widget = nextInFocusChain(); widget != this; widget = widget->nextInFocusChain()) {
    if (ui->Notebook1->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) != 0)
      last = widget;
  }
  if (last == nullptr) return;
  QList<QWidget*> strip{ui->TabSet1};
  for (QWidget* widget = ui->TabSet1->nextInFocusChain(); ui->TabSet1->isAncestorOf(widget);
       widget = widget->nextInFocusChain()) {
    strip.append(widget);
  }
  const Qt::FocusPolicy notebookPolicy = ui->Notebook1->focusPolicy();
  ui->Notebook1->setFocusPolicy(Qt::TabFocus);
  for (QWidget* widget : strip) {
    if (widget->focusPolicy() == Qt::NoFocus) continue;
    setTabOrder(last, widget);
    last = widget;
  }
  ui->Notebook1->setFocusPolicy(notebookPolicy);
}

// What the form descriptions cannot say by themselves (config/widgets.h),
// the second key of each page-switching action, the tab strip's look, the
// window's border and place; and a profile's name in the title.
void TMainForm::ApplyFormSettings() {
  ApplyFormProperties(this);
  ui->ActionNextPage->setShortcuts(
      {ui->ActionNextPage->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
  ui->ActionPreviousPage->setShortcuts(
      {ui->ActionPreviousPage->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
  auto* tabStyle = new NarrowTabStyle;
  tabStyle->setParent(this);
  ui->TabSet1->setStyle(tabStyle);
  ui->TabSet1->setShape(QTabBar::RoundedSouth);
  ui->TabSet1->setExpanding(false);
  ui->TabSet1->setDrawBase(false);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  // The window opens at its designed size, its smallest, and grows: the
  // pages' lists, logs and status lines grow with it (AnchorControls, and
  // the Status page's own flow of its lines).
  AnchorControls(this);
  // The service's profiles are told apart, since a supervisor may open
  // several side by side: each names its profile and accounts in the title,
  // and opens apart from the others.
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
  connect(ui->TabSet1, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0) {
      bool allow = true;
      TabSet1Change(index, allow);
      if (!allow) {
        QSignalBlocker block(ui->TabSet1);
        ui->TabSet1->setCurrentIndex(shownTab_);
        return;
      }
    }
    shownTab_ = index;
    TabSet1Click();
  });
  connect(ui->ActionNextPage, &QAction::triggered, this, &TMainForm::ActionNextPageExecute);
  connect(ui->ActionPreviousPage, &QAction::triggered, this,
          &TMainForm::ActionPreviousPageExecute);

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
  ui->Notebook1->setCurrentIndex(0);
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

void TMainForm::ShowHint() { ui->HintPanel->setText(applicationHint_); }

void TMainForm::ShowHintText(const QString& text) { ui->HintPanel->setText(text); }

QString TMainForm::HintText() const { return ui->HintPanel->text(); }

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
  for (QPushButton* button : ui->Notebook1->currentWidget()->findChildren<QPushButton*>()) {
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
    QSignalBlocker block(ui->TabSet1);
    while (ui->TabSet1->count() > 0) ui->TabSet1->removeTab(ui->TabSet1->count() - 1);
    shownTab_ = -1;
    if (!withPages) return;
    for (int page = 0; page < ui->Notebook1->count(); ++page)
      ui->TabSet1->addTab(ui->Notebook1->widget(page)->windowTitle());
    ui->TabSet1->setCurrentIndex(0);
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
  int index = ui->TabSet1->currentIndex();
  if (index >= 0 && index < ui->Notebook1->count()) ui->Notebook1->setCurrentIndex(index);
  for (SettingsPage* page : pages_) page->Shown(ui->Notebook1->currentWidget() == page);
}

// Ctrl+Tab and Ctrl+Page Down, Ctrl+Shift+Tab and Ctrl+Page Up: the next or
// previous tab, round from the last to the first. With the pages locked the
// strip has no tabs and nothing changes.
void TMainForm::StepPage(int step) {
  const int count = ui->TabSet1->count();
  if (count == 0) return;
  const int current = std::max(ui->TabSet1->currentIndex(), 0);
  ui->TabSet1->setCurrentIndex((current + step + count) % count);
}

void TMainForm::ActionNextPageExecute() { StepPage(1); }
void TMainForm::ActionPreviousPageExecute() { StepPage(-1); }

// ---- The access password ------------------------------------------------------

// A wrong password empties the field, is logged, and makes Request Access
// rest, longer after each further one in a row, so that passwords cannot be
// tried quickly one after another.
void TMainForm::ButtonRequestAccessClick() {
  if (accessResting_) return;
  QByteArray typed = validationPage_->TypedPassword();
  // The library compares the entry's first 63 bytes, as it keeps them.
  bool equal = VARNOSK_CheckPassword(Options, typed.constData()) != 0;
  if (equal && VARNOSK_CheckPassword(Options, kPublishedPassword) != 0 && !ChooseNewPassword()) {
    validationPage_->ClearTypedPassword();
    return;
  }
  if (equal) {
    accessFailures_ = 0;
    AccessGranted = true;
    validationPage_->ShowAccess("Access Granted");
    SetTabs(true);
    ShowLoadProblem();
    return;
  }
  AccessGranted = false;
  validationPage_->ShowAccess("Access Denied");
  SetTabs(false);
  validationPage_->ClearTypedPassword();
  ++accessFailures_;
  const int waitMs = AccessWaitMilliseconds(accessFailures_);
  VARNOSK_AddLineToLogFile(WrongPasswordLogLine(accessFailures_, waitMs).constData());
  accessResting_ = true;
  validationPage_->SetRequestEnabled(false);
  ui->HintPanel->setText(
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
    ui->HintPanel->setText("The settings open only once the default password has been replaced.");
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
  validationPage_->SetRequestEnabled(true);
  ui->HintPanel->setText("You can request access again.");
}

// ---- Loading and saving ---------------------------------------------------------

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
    ui->HintPanel->setText(
        "Not saved. Reload All Settings shows the stored settings, in place of your changes.");
    return false;
  }
  // The schedules first: the filter takes up a save when the stored options
  // change, and finds the schedules there by then. The mail server's login
  // is stored beside the options, the host lists after them.
  if (!schedulePage_->Save() || !statusPage_->Save()) return false;
  errno = 0;
  if (VARNOSK_Save(Options) != 0) {
    storedFingerprint_ = StoredOptionsFingerprint();
    return listsPage_->Save();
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

  for (SettingsPage* page : pages_) page->ShowManaged({}, {});
  for (SettingsPage* page : pages_) page->Load();
  ShowPolicy();
  ShowLoggingOff();
  SetModified(false);
  // A reload by a supervisor who has access; otherwise at the next grant.
  if (AccessGranted) ShowLoadProblem();
}

// The settings a policy governs (the service's policy.status tells which),
// read-only with a line naming the policy's file, one part at a time: the
// options on their pages, the subscribed lists and the SafeSearch switches
// on theirs, the schedules' hours (not the open ports beside them). What a
// policy leaves out stays the supervisor's.
void TMainForm::ShowPolicy() {
  std::optional<policy::PolicyStatus> status = policy::ReadPolicyStatus(
      platform::WindowsFile(policy::kPolicyStatusFileName));
  if (!status) return;
  auto line = [&status](policy::Part part) {
    if (!status->Governs(part)) return QString();
    QString text = QString::fromStdString(policy::ManagedLine(*status, part));
    if (!status->refused.empty()) {
      text += QString(" Its last change was refused (%1): the previous policy stays in force.")
                  .arg(QString::fromStdString(status->refused));
    }
    return text;
  };
  const QString options = line(policy::Part::kOptions);
  for (SettingsPage* page : pages_) {
    if (page == listsPage_ || page == schedulePage_ || page == statusPage_ || page == logPage_ ||
        page == validationPage_) {
      continue;
    }
    page->ShowManaged(options, page->Controls());
  }
  // The switches stand beside the lists' controls, under their box.
  auto isSwitch = [](const QWidget* control) {
    return control->objectName().startsWith("CheckBoxSafeSearch");
  };
  const QString lists = line(policy::Part::kLists);
  const QString safe = line(policy::Part::kSafeSearch);
  QStringList listsLines;
  QList<QWidget*> listsControls;
  for (QWidget* control : listsPage_->Controls()) {
    // "Update now" asks for a fresh download: no setting of the policy's.
    if (control->objectName() == "ButtonHostListUpdate") continue;
    if (!(isSwitch(control) ? safe : lists).isEmpty()) listsControls << control;
  }
  for (const QString& text : {lists, safe})
    if (!text.isEmpty()) listsLines << text;
  listsPage_->ShowManaged(listsLines.join('\n'), listsControls);
  QList<QWidget*> hours;
  for (const char* name : {"GridSchedule", "ButtonScheduleEveryHour", "ButtonScheduleNoHour"}) {
    if (QWidget* control = schedulePage_->findChild<QWidget*>(name)) hours << control;
  }
  schedulePage_->ShowManaged(line(policy::Part::kSchedules), hours);
}

void TMainForm::ShowLoadProblem() {
  if (loadProblem_.isEmpty()) return;
  QString text = std::exchange(loadProblem_, QString());
  dialogs_.ShowWarning(this, text);
}

// The line that says violations do not reach the log, on the Status and
// Access Log pages; hidden when they do.
void TMainForm::ShowLoggingOff() {
  const QString text = Options != nullptr ? LoggingOffText(*Options) : QString();
  statusPage_->ShowLoggingOff(text);
  logPage_->ShowLoggingOff(text);
}

// ---- What the pages show --------------------------------------------------------

const QList<QByteArray>& TMainForm::LogLines() const { return logPage_->LogLines(); }

void TMainForm::RefreshLog() { logPage_->RefreshLog(); }

SaveFileDialog& TMainForm::SaveDialog() { return logPage_->SaveDialog(); }

const settings::ListsSettings& TMainForm::HostLists() const { return listsPage_->HostLists(); }

void TMainForm::ShowPresentHour() { schedulePage_->ShowPresentHour(); }

void TMainForm::FillList(QListWidget* listBox, ScanList* list) { config::FillList(listBox, list); }

}  // namespace lumarkin::config
