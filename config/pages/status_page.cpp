#include "config/pages/status_page.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QValidator>
#include <algorithm>

#include "config/dialogs.h"
#include "config/filter_check.h"
#include "config/filter_status.h"
#include "config/widgets.h"
#include "engine/mail/mail.h"
#include "engine/mail/test_mail.h"
#include "platform/kernel.h"
#include "ui_StatusPage.h"

namespace lumarkin::config {

namespace {

constexpr int kStatusRefreshMs = 2000;
constexpr int kDefaultMailPort = 25;
// How long a test message may take on the way to the server.
constexpr std::chrono::seconds kTestMailSendTimeout{30};

// The page's measures as the form description draws them at its designed
// size: the margin at the sides, the status lines' captions and values,
// the gaps between the groups, the buttons and the result box.
constexpr int kSide = 8;
constexpr int kFirstLine = 18;
constexpr int kLineHeight = 17;
constexpr int kLineGap = 1;
constexpr int kCaptionWidth = 100;
constexpr int kValueLeft = 112;
constexpr int kNoticeGap = 3;
constexpr int kGroupBottom = 7;
constexpr int kDesignedGroupHeight = 152;
constexpr int kGroupGap = 4;
constexpr int kButtonsGap = 4;
constexpr int kButtonsHeight = 32;
constexpr int kSmallestResult = 59;
constexpr int kBottom = 2;

}  // namespace

StatusPage::StatusPage(PageHost& host, Dialogs& dialogs, bool serviceFolder)
    : SettingsPage(host),
      ui_(std::make_unique<Ui::StatusPage>()),
      dialogs_(dialogs),
      serviceFolder_(serviceFolder) {
  ui_->setupUi(this);
  // The page's controls go into a scroll area, so that status lines that
  // wrap into more than the window's height can still be read whole.
  contents_ = new QWidget;
  contents_->setObjectName("StatusPageContents");
  contents_->resize(size());
  for (QWidget* control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    control->setParent(contents_);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("ScrollStatusPage");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(contents_);
  scroll_->setGeometry(rect());
  for (QLabel* value : {ui_->LabelStatusLauncher, ui_->LabelStatusRules, ui_->LabelStatusSessions,
                        ui_->LabelStatusSession, ui_->LabelStatusPrograms, ui_->LabelStatusMail,
                        ui_->LabelStatusLoggingOff}) {
    value->setWordWrap(true);
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  statusTimer_ = new QTimer(this);
  statusTimer_->setInterval(kStatusRefreshMs);
  connect(statusTimer_, &QTimer::timeout, this, &StatusPage::RefreshStatus);
  filterCheck_ = new FilterCheck(this);
  ui_->EditMailPort->setValidator(new QIntValidator(0, 65535, ui_->EditMailPort));
  connect(ui_->ButtonStartLauncher, &QPushButton::clicked, this,
          &StatusPage::ButtonStartLauncherClick);
  connect(ui_->ButtonStartService, &QPushButton::clicked, this,
          &StatusPage::ButtonStartServiceClick);
  connect(ui_->ButtonTestFilter, &QPushButton::clicked, this, &StatusPage::ButtonTestFilterClick);
  connect(ui_->ButtonSendTestMail, &QPushButton::clicked, this,
          &StatusPage::ButtonSendTestMailClick);
  connect(ui_->ButtonStatusRefresh, &QPushButton::clicked, this, &StatusPage::RefreshStatus);
  connect(ui_->EditMailHost, &QLineEdit::textChanged, this, &StatusPage::EditMailHostChange);
  connect(ui_->EditMailPort, &QLineEdit::textChanged, this, &StatusPage::EditMailPortChange);
  connect(ui_->EditMailUser, &QLineEdit::textChanged, this, &StatusPage::EditMailUserChange);
  connect(ui_->EditMailPassword, &QLineEdit::textChanged, this,
          &StatusPage::EditMailPasswordChange);
  connect(ui_->ComboBoxMailSecurity, &QComboBox::currentIndexChanged, this,
          &StatusPage::ComboBoxMailSecurityChange);
  connect(ui_->ButtonMailPasswordForget, &QPushButton::clicked, this,
          &StatusPage::ButtonMailPasswordForgetClick);
}

StatusPage::~StatusPage() = default;

void StatusPage::Shown(bool shown) {
  if (!shown) {
    statusTimer_->stop();
    return;
  }
  RefreshStatus();
  statusTimer_->start();
}

// A long line wraps (LayOut gives it the height); the whole of it is also
// the label's hint (the hint panel shows it under the pointer) and
// accessible description.
void StatusPage::ShowStatusLine(QLabel* label, const QString& text) {
  const bool changed = label->text() != text;
  label->setText(text);
  label->setStatusTip(text);
  label->setAccessibleDescription(text);
  if (changed) LayOut();
}

void StatusPage::resizeEvent(QResizeEvent* event) {
  SettingsPage::resizeEvent(event);
  LayOut();
}

void StatusPage::LayOut() {
  scroll_->setGeometry(rect());
  int contentWidth = width();
  if (Flow(contentWidth, false) > height()) {
    contentWidth -= scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
  }
  const int needed = Flow(contentWidth, true);
  contents_->resize(contentWidth, std::max(needed, height()));
}

// The status lines in the filter's group, then the mail group, the
// buttons and the result box below it, as the form description has them
// at the page's designed size.
int StatusPage::Flow(int width, bool place) {
  QLabel* const lines[][2] = {{ui_->LabelStatusLauncherCaption, ui_->LabelStatusLauncher},
                              {ui_->LabelStatusRulesCaption, ui_->LabelStatusRules},
                              {ui_->LabelStatusSessionsCaption, ui_->LabelStatusSessions},
                              {ui_->LabelStatusSessionCaption, ui_->LabelStatusSession},
                              {ui_->LabelStatusProgramsCaption, ui_->LabelStatusPrograms},
                              {ui_->LabelStatusMailCaption, ui_->LabelStatusMail}};
  const int groupWidth = width - 2 * kSide;
  const int valueWidth = groupWidth - kValueLeft - kSide;
  int y = kFirstLine;
  for (auto [caption, value] : lines) {
    const int lineHeight = std::max(kLineHeight, value->heightForWidth(valueWidth));
    if (place) {
      caption->setGeometry(kSide, y, kCaptionWidth, kLineHeight);
      value->setGeometry(kValueLeft, y, valueWidth, lineHeight);
    }
    y += lineHeight + kLineGap;
  }
  QLabel* notice = ui_->LabelStatusLoggingOff;
  const int noticeWidth = groupWidth - 2 * kSide;
  y += kNoticeGap - kLineGap;
  const int noticeHeight = std::max(kLineHeight, notice->heightForWidth(noticeWidth));
  if (place) notice->setGeometry(kSide, y, noticeWidth, noticeHeight);
  const int groupHeight = std::max(kDesignedGroupHeight, y + noticeHeight + kGroupBottom);
  QWidget* mail = ui_->GroupBoxStatusMail;
  const int mailTop = groupHeight + kGroupGap;
  const int buttonsTop = mailTop + mail->height() + kButtonsGap;
  const int resultTop = buttonsTop + kButtonsHeight;
  const int resultHeight = std::max(kSmallestResult, height() - kBottom - resultTop);
  if (place) {
    ui_->GroupBoxStatusFilter->setGeometry(kSide, 0, groupWidth, groupHeight);
    mail->setGeometry(kSide, mailTop, groupWidth, mail->height());
    QWidget* start = ui_->ButtonStartLauncher;
    QWidget* test = ui_->ButtonTestFilter;
    QWidget* refresh = ui_->ButtonStatusRefresh;
    start->move(kSide, buttonsTop);
    test->move((width - test->width()) / 2, buttonsTop);
    refresh->move(width - kSide - refresh->width(), buttonsTop);
    ui_->ScrollStatusResult->setGeometry(kSide, resultTop, groupWidth, resultHeight);
  }
  return resultTop + resultHeight + kBottom;
}

// For the machine-wide service the page has other lines in place of the
// launcher, the sessions and the programs, which are the service's
// business: the service itself, its accounts, its lists and SafeSearch,
// and this hour's rules.
void StatusPage::RefreshStatus() {
  if (Record() == nullptr) return;
  const FilterStatus status = ReadFilterStatus();
  ui_->GroupBoxStatusFilter->setTitle(ShownFilterText(status));
  host_.ShowProfileTitle(status);
  const bool service = status.service;
  ui_->LabelStatusLauncherCaption->setText(service ? "Service:" : "Launcher:");
  ui_->LabelStatusSessionsCaption->setText(service ? "Accounts:" : "New sessions:");
  ui_->LabelStatusSessionCaption->setText(service ? "Lists:" : "This session:");
  ui_->LabelStatusProgramsCaption->setText(service ? "This hour:" : "Programs:");
  ShowStatusLine(ui_->LabelStatusLauncher, service ? ServiceText(status) : LauncherText(status));
  ShowStatusLine(ui_->LabelStatusRules, RulesText(status));
  ShowStatusLine(ui_->LabelStatusSessions,
                 service ? AccountsText(status) : NewSessionsText(status));
  ShowStatusLine(ui_->LabelStatusSession, service ? ListsText(status) : ThisSessionText(status));
  ShowStatusLine(ui_->LabelStatusPrograms,
                 service ? PresentHourText(status) : ProgramsText(status));
  ShowStatusLine(ui_->LabelStatusMail, MailText(status, *Record()));
  ui_->ButtonStartLauncher->setEnabled(!service && !status.launcherRunning);
  ui_->ButtonStartLauncher->setVisible(!service);
  ui_->ButtonStartService->setVisible(service);
  ui_->ButtonStartService->setEnabled(ServiceStopped(status) && serviceStart_ == nullptr);
  host_.ShowLoggingOff();
}

// The line that says violations do not reach the log, on this page and on
// the Access Log page; hidden when they do.
void StatusPage::ShowLoggingOff(const QString& text) {
  ShowNotice(ui_->LabelStatusLoggingOff, text);
  LayOut();
}

// As the window does when it opens; a launcher that runs already ends at
// once. The page's refresh shows when it is up.
void StatusPage::ButtonStartLauncherClick() {
  if (serviceFolder_) return;
  const UINT started = WinExec("timbrelo.exe", SW_SHOW);
  ui_->LabelStatusResult->setText(
      started > 32 ? QString("Starting the launcher...")
                   : QString("The launcher timbrelo.exe could not be started: it is not in the "
                             "Windows directory %1 (scripts/run.sh installs it).")
                         .arg(QString::fromLocal8Bit(platform::WindowsDirectory().c_str())));
  RefreshStatus();
}

// systemd starts the service; the supervisors (group lumarkin) may ask it
// to through polkit, whose rule the install puts in place
// (scripts/supervised/lumarkin.rules). No password is asked: systemctl
// would ask on a terminal the window does not have, so a refusal comes back
// at once, with the command for root.
void StatusPage::ButtonStartServiceClick() {
  if (!serviceFolder_ || serviceStart_ != nullptr) return;
  startedUnit_ = ServiceUnit(ReadFilterStatus());
  serviceStart_ = new QProcess(this);
  serviceStart_->setProcessChannelMode(QProcess::MergedChannels);
  connect(serviceStart_, &QProcess::finished, this, &StatusPage::ServiceStartFinished);
  connect(serviceStart_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) ServiceStartFinished();
  });
  ui_->ButtonStartService->setEnabled(false);
  ui_->LabelStatusResult->setText(QString("Starting %1...").arg(startedUnit_));
  serviceStart_->start("systemctl", {"--no-ask-password", "start", startedUnit_});
}

void StatusPage::ServiceStartFinished() {
  if (serviceStart_ == nullptr) return;
  const bool started = serviceStart_->error() != QProcess::FailedToStart &&
                       serviceStart_->exitStatus() == QProcess::NormalExit &&
                       serviceStart_->exitCode() == 0;
  QString said = QString::fromLocal8Bit(serviceStart_->readAll()).trimmed();
  if (serviceStart_->error() == QProcess::FailedToStart) said = "systemctl could not be run";
  serviceStart_->deleteLater();
  serviceStart_ = nullptr;
  if (started) {
    ui_->LabelStatusResult->setText(
        QString("The service %1 is started; the lines above show when it filters.")
            .arg(startedUnit_));
  } else {
    ui_->LabelStatusResult->setText(
        QString("The service %1 could not be started%2. As root, run: systemctl start %1")
            .arg(startedUnit_, said.isEmpty() ? QString() : ": " + said));
  }
  RefreshStatus();
}

// For the machine-wide service the test runs here, by the rules the
// service has in force (CheckServiceRules): nothing is started or
// installed for this user.
void StatusPage::ButtonTestFilterClick() {
  if (filterCheck_->Running()) return;
  if (serviceFolder_) {
    const FilterStatus status = ReadFilterStatus();
    QString verdict;
    bool passed = false;
    if (!status.engineRuns) {
      verdict = ServiceText(status);
    } else {
      passed = CheckServiceRules(status.runtimeFolder.toLocal8Bit().toStdString(), verdict);
    }
    ui_->LabelStatusResult->setText(verdict);
    host_.ShowHintText(passed ? "The filter works." : "The filter test found a problem.");
    RefreshStatus();
    return;
  }
  ui_->ButtonTestFilter->setEnabled(false);
  ui_->LabelStatusResult->setText("Testing the filter...");
  filterCheck_->Start([this](bool passed, const QString& verdict) {
    ui_->ButtonTestFilter->setEnabled(true);
    ui_->LabelStatusResult->setText(verdict);
    host_.ShowHintText(passed ? "The filter works." : "The filter test found a problem.");
    RefreshStatus();
  });
}

// The message goes by the settings shown on the pages, saved or not.
void StatusPage::ButtonSendTestMailClick() {
  if (testMail_ != nullptr) return;
  filter::MailSettings settings = filter::MailSettingsFromOptions(*Record(), "");
  settings.sendTimeout = kTestMailSendTimeout;
  // The login as shown: a password typed and not yet saved goes with it.
  settings.mailUser = mailLogin_.user;
  settings.implicitTls = mailLogin_.security == lumarkin::settings::MailSecurity::kImplicitTls;
  settings.loginProblem.clear();
  settings.mailPassword.clear();
  if (!ui_->EditMailPassword->text().isEmpty()) {
    settings.mailPassword = ui_->EditMailPassword->text().toStdString();
  } else if (!forgetMailPassword_ && !settings.mailUser.empty()) {
    settings.mailPassword =
        lumarkin::settings::ReadMailPassword(&settings.loginProblem).value_or("");
  }
  const QString address = QString::fromStdString(settings.supervisorAddress);
  const QString route = settings.mailHost.empty()
                            ? QString("the system's sendmail")
                            : QString("the mail server %1 port %2")
                                  .arg(QString::fromStdString(settings.mailHost))
                                  .arg(settings.mailPort);
  ui_->ButtonSendTestMail->setEnabled(false);
  ui_->LabelStatusResult->setText(
      QString("Sending a test message to %1 by %2...").arg(address, route));
  testMail_ = std::make_unique<filter::TestMail>(
      settings, [this, address, route](const std::string& failure) {
        const QString why = QString::fromStdString(failure);
        // From the sending thread to the page's; dropped if the page is gone
        // by then.
        QMetaObject::invokeMethod(
            this,
            [this, address, route, why] {
              testMail_.reset();
              ui_->ButtonSendTestMail->setEnabled(true);
              ui_->LabelStatusResult->setText(
                  why.isEmpty()
                      ? QString("The test message went to %1 by %2. If it does not arrive, look "
                                "in the spam folder, and ask the mail server's keeper.")
                            .arg(address, route)
                      : QString("The test message could not be sent: %1")
                            .arg(why.endsWith('.') ? why : why + '.'));
            },
            Qt::QueuedConnection);
      });
}

void StatusPage::EditMailHostChange() {
  if (Record() == nullptr) return;
  CopyEditToField(ui_->EditMailHost, Record()->MailHost, sizeof Record()->MailHost);
  host_.SetModified(true);
}

// An empty port is the default one, 25.
void StatusPage::EditMailPortChange() {
  if (Record() == nullptr) return;
  bool number = false;
  const int port = ui_->EditMailPort->text().toInt(&number);
  Record()->MailPort = number ? port : kDefaultMailPort;
  host_.SetModified(true);
}

void StatusPage::EditMailUserChange() {
  if (Record() == nullptr) return;
  mailLogin_.user = ui_->EditMailUser->text().toStdString();
  host_.SetModified(true);
}

void StatusPage::EditMailPasswordChange() {
  if (Record() == nullptr || ui_->EditMailPassword->text().isEmpty()) return;
  forgetMailPassword_ = false;
  host_.SetModified(true);
}

void StatusPage::ComboBoxMailSecurityChange() {
  if (Record() == nullptr) return;
  mailLogin_.security = ui_->ComboBoxMailSecurity->currentIndex() == 1
                            ? settings::MailSecurity::kImplicitTls
                            : settings::MailSecurity::kStartTls;
  host_.SetModified(true);
}

void StatusPage::ButtonMailPasswordForgetClick() {
  ui_->EditMailPassword->clear();
  ui_->EditMailPassword->setPlaceholderText(QString());
  forgetMailPassword_ = true;
  host_.SetModified(true);
  host_.ShowHintText("The stored mail password is forgotten once you save.");
}

void StatusPage::Load() {
  ui_->EditMailHost->setText(FieldString(Record()->MailHost, sizeof Record()->MailHost));
  ui_->EditMailPort->setText(
      QString::number(Record()->MailPort > 0 ? Record()->MailPort : kDefaultMailPort));
  mailLogin_ = settings::ReadMailLogin();
  forgetMailPassword_ = false;
  const QSignalBlocker blockUser(ui_->EditMailUser);
  const QSignalBlocker blockPassword(ui_->EditMailPassword);
  const QSignalBlocker blockSecurity(ui_->ComboBoxMailSecurity);
  ui_->EditMailUser->setText(QString::fromStdString(mailLogin_.user));
  ui_->ComboBoxMailSecurity->setCurrentIndex(
      mailLogin_.security == settings::MailSecurity::kImplicitTls ? 1 : 0);
  ui_->EditMailPassword->clear();
  ui_->EditMailPassword->setPlaceholderText(settings::MailPasswordStored() ? "(saved)" : "");
}

// The login beside the options: the user name and security in LUMARKIN.INI,
// a new password (or none) in its own file. The password typed is not kept
// in the window once stored.
bool StatusPage::Save() {
  bool written = settings::WriteMailLogin(mailLogin_);
  const QString typed = ui_->EditMailPassword->text();
  if (!typed.isEmpty()) {
    written = settings::WriteMailPassword(typed.toStdString()) && written;
  } else if (forgetMailPassword_) {
    written = settings::WriteMailPassword("") && written;
  }
  if (!written) {
    dialogs_.ShowError(window(),
                       "The settings were not saved: the mail server's login could not be "
                       "stored in the Windows directory (a password of at most 255 characters "
                       "on one line). Your changes are kept in this window; fix the problem, "
                       "then save again.");
    return false;
  }
  forgetMailPassword_ = false;
  const QSignalBlocker block(ui_->EditMailPassword);
  ui_->EditMailPassword->clear();
  ui_->EditMailPassword->setPlaceholderText(settings::MailPasswordStored() ? "(saved)" : "");
  return true;
}

}  // namespace lumarkin::config
