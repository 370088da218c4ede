// The Status page of TMainForm: the filter as it runs now (launcher,
// engine, rules, sessions, programs, mail; config/filter_status.h), the mail
// server of the stored options with Send Test Mail, Start the Launcher, and
// Test the Filter (config/filter_check.h). The mail server and port are the
// record's MailHost and MailPort, saved with Save All Settings like every
// other field. The page looks again every two seconds while it is shown.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QValidator>

#include "config/filter_status.h"
#include "config/main_form.h"
#include "config/settings_logic.h"
#include "engine/mail/mail.h"
#include "platform/kernel.h"

namespace lumarkin::config {

namespace {

constexpr int kStatusRefreshMs = 2000;
constexpr int kDefaultMailPort = 25;
// How long a test message may take on the way to the server.
constexpr std::chrono::seconds kTestMailSendTimeout{30};

QString PlainText(const char* field, std::size_t size) {
  std::string_view text = FieldText(field, size);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void TMainForm::ConnectStatusHandlers() {
  statusTimer_ = new QTimer(this);
  statusTimer_->setInterval(kStatusRefreshMs);
  connect(statusTimer_, &QTimer::timeout, this, &TMainForm::RefreshStatus);
  filterCheck_ = new FilterCheck(this);
  ui.EditMailPort->setValidator(new QIntValidator(0, 65535, ui.EditMailPort));
  connect(ui.ButtonStartLauncher, &QPushButton::clicked, this,
          &TMainForm::ButtonStartLauncherClick);
  connect(ui.ButtonTestFilter, &QPushButton::clicked, this, &TMainForm::ButtonTestFilterClick);
  connect(ui.ButtonSendTestMail, &QPushButton::clicked, this, &TMainForm::ButtonSendTestMailClick);
  connect(ui.ButtonStatusRefresh, &QPushButton::clicked, this,
          &TMainForm::ButtonStatusRefreshClick);
  connect(ui.EditMailHost, &QLineEdit::textChanged, this, &TMainForm::EditMailHostChange);
  connect(ui.EditMailPort, &QLineEdit::textChanged, this, &TMainForm::EditMailPortChange);
  connect(ui.EditMailUser, &QLineEdit::textChanged, this, &TMainForm::EditMailUserChange);
  connect(ui.EditMailPassword, &QLineEdit::textChanged, this, &TMainForm::EditMailPasswordChange);
  connect(ui.ComboBoxMailSecurity, &QComboBox::currentIndexChanged, this,
          &TMainForm::ComboBoxMailSecurityChange);
  connect(ui.ButtonMailPasswordForget, &QPushButton::clicked, this,
          &TMainForm::ButtonMailPasswordForgetClick);
}

// Called whenever the notebook shows another page.
void TMainForm::StatusPageShown(bool shown) {
  if (!shown) {
    statusTimer_->stop();
    return;
  }
  RefreshStatus();
  statusTimer_->start();
}

// A long line is cut to the label's width; the whole of it is the label's
// hint (the hint panel shows it under the pointer) and accessible
// description.
void TMainForm::ShowStatusLine(QLabel* label, const QString& text) {
  const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
  label->setText(shown);
  label->setStatusTip(text);
  label->setToolTip(shown != text ? text : QString());
  label->setAccessibleDescription(text);
}

// For the machine-wide service the page has other lines in place of the
// launcher, the sessions and the programs, which are the service's
// business: the service itself, its accounts, its lists and SafeSearch,
// and this hour's rules.
void TMainForm::RefreshStatus() {
  if (Options == nullptr) return;
  const FilterStatus status = ReadFilterStatus();
  ui.GroupBoxStatusFilter->setTitle(ShownFilterText(status));
  ShowProfileTitle(status);
  const bool service = status.service;
  ui.LabelStatusLauncherCaption->setText(service ? "Service:" : "Launcher:");
  ui.LabelStatusSessionsCaption->setText(service ? "Accounts:" : "New sessions:");
  ui.LabelStatusSessionCaption->setText(service ? "Lists:" : "This session:");
  ui.LabelStatusProgramsCaption->setText(service ? "This hour:" : "Programs:");
  ShowStatusLine(ui.LabelStatusLauncher, service ? ServiceText(status) : LauncherText(status));
  ShowStatusLine(ui.LabelStatusRules, RulesText(status));
  ShowStatusLine(ui.LabelStatusSessions, service ? AccountsText(status) : NewSessionsText(status));
  ShowStatusLine(ui.LabelStatusSession, service ? ListsText(status) : ThisSessionText(status));
  ShowStatusLine(ui.LabelStatusPrograms, service ? PresentHourText(status) : ProgramsText(status));
  ShowStatusLine(ui.LabelStatusMail, MailText(status, *Options));
  ui.ButtonStartLauncher->setEnabled(!service && !status.launcherRunning);
  ShowLoggingOff();
}

// The line that says violations do not reach the log, on this page and on
// the Access Log page; hidden when they do.
void TMainForm::ShowLoggingOff() {
  const QString text = Options != nullptr ? LoggingOffText(*Options) : QString();
  for (QLabel* label : {ui.LabelStatusLoggingOff, ui.LabelAccessLogOff}) {
    label->setText(text);
    label->setAccessibleName(text);
    label->setVisible(!text.isEmpty());
  }
}

void TMainForm::ButtonStatusRefreshClick() { RefreshStatus(); }

// As the window does when it opens; a launcher that runs already ends at
// once. The page's refresh shows when it is up.
void TMainForm::ButtonStartLauncherClick() {
  if (serviceFolder_) return;
  const UINT started = WinExec("timbrelo.exe", SW_SHOW);
  ui.LabelStatusResult->setText(
      started > 32 ? QString("Starting the launcher...")
                   : QString("The launcher timbrelo.exe could not be started: it is not in the "
                             "Windows directory %1 (scripts/run.sh installs it).")
                         .arg(QString::fromLocal8Bit(platform::WindowsDirectory().c_str())));
  RefreshStatus();
}

// For the machine-wide service the test runs here, by the rules the
// service has in force (CheckServiceRules): nothing is started or
// installed for this user.
void TMainForm::ButtonTestFilterClick() {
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
    ui.LabelStatusResult->setText(verdict);
    ui.HintPanel->setText(passed ? "The filter works." : "The filter test found a problem.");
    RefreshStatus();
    return;
  }
  ui.ButtonTestFilter->setEnabled(false);
  ui.LabelStatusResult->setText("Testing the filter...");
  filterCheck_->Start([this](bool passed, const QString& verdict) {
    ui.ButtonTestFilter->setEnabled(true);
    ui.LabelStatusResult->setText(verdict);
    ui.HintPanel->setText(passed ? "The filter works." : "The filter test found a problem.");
    RefreshStatus();
  });
}

// The message goes by the settings shown on the pages, saved or not.
void TMainForm::ButtonSendTestMailClick() {
  if (testMail_ != nullptr) return;
  filter::MailSettings settings = filter::MailSettingsFromOptions(*Options, "");
  settings.sendTimeout = kTestMailSendTimeout;
  // The login as shown: a password typed and not yet saved goes with it.
  settings.mailUser = mailLogin_.user;
  settings.implicitTls = mailLogin_.security == lumarkin::settings::MailSecurity::kImplicitTls;
  settings.loginProblem.clear();
  settings.mailPassword.clear();
  if (!ui.EditMailPassword->text().isEmpty()) {
    settings.mailPassword = ui.EditMailPassword->text().toStdString();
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
  ui.ButtonSendTestMail->setEnabled(false);
  ui.LabelStatusResult->setText(
      QString("Sending a test message to %1 by %2...").arg(address, route));
  testMail_ = std::make_unique<filter::TestMail>(
      settings, [this, address, route](const std::string& failure) {
        const QString why = QString::fromStdString(failure);
        // From the sending thread to the window's; dropped if the window is
        // gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, address, route, why] {
              testMail_.reset();
              ui.ButtonSendTestMail->setEnabled(true);
              ui.LabelStatusResult->setText(
                  why.isEmpty()
                      ? QString("The test message went to %1 by %2. If it does not arrive, look "
                                "in the spam folder, and ask the mail server's keeper.")
                            .arg(address, route)
                      : QString("The test message could not be sent: %1.").arg(why));
            },
            Qt::QueuedConnection);
      });
}

void TMainForm::EditMailHostChange() {
  CopyEditToField(ui.EditMailHost, Options->MailHost, sizeof Options->MailHost);
}

// An empty port is the default one, 25.
void TMainForm::EditMailPortChange() {
  if (Options == nullptr) return;
  bool number = false;
  const int port = ui.EditMailPort->text().toInt(&number);
  Options->MailPort = number ? port : kDefaultMailPort;
  SetModified(true);
}

void TMainForm::EditMailUserChange() {
  if (Options == nullptr) return;
  mailLogin_.user = ui.EditMailUser->text().toStdString();
  SetModified(true);
}

void TMainForm::EditMailPasswordChange() {
  if (Options == nullptr || ui.EditMailPassword->text().isEmpty()) return;
  forgetMailPassword_ = false;
  SetModified(true);
}

void TMainForm::ComboBoxMailSecurityChange() {
  if (Options == nullptr) return;
  mailLogin_.security = ui.ComboBoxMailSecurity->currentIndex() == 1
                            ? settings::MailSecurity::kImplicitTls
                            : settings::MailSecurity::kStartTls;
  SetModified(true);
}

void TMainForm::ButtonMailPasswordForgetClick() {
  ui.EditMailPassword->clear();
  ui.EditMailPassword->setPlaceholderText(QString());
  forgetMailPassword_ = true;
  SetModified(true);
  ui.HintPanel->setText("The stored mail password is forgotten once you save.");
}

void TMainForm::ShowMailFields() {
  ui.EditMailHost->setText(PlainText(Options->MailHost, sizeof Options->MailHost));
  ui.EditMailPort->setText(
      QString::number(Options->MailPort > 0 ? Options->MailPort : kDefaultMailPort));
  mailLogin_ = settings::ReadMailLogin();
  forgetMailPassword_ = false;
  const QSignalBlocker blockUser(ui.EditMailUser);
  const QSignalBlocker blockPassword(ui.EditMailPassword);
  const QSignalBlocker blockSecurity(ui.ComboBoxMailSecurity);
  ui.EditMailUser->setText(QString::fromStdString(mailLogin_.user));
  ui.ComboBoxMailSecurity->setCurrentIndex(
      mailLogin_.security == settings::MailSecurity::kImplicitTls ? 1 : 0);
  ui.EditMailPassword->clear();
  ui.EditMailPassword->setPlaceholderText(settings::MailPasswordStored() ? "(saved)" : "");
}

// The login beside the options: the user name and security in LUMARKIN.INI,
// a new password (or none) in its own file. The password typed is not kept
// in the window once stored.
bool TMainForm::SaveMailLogin() {
  bool written = settings::WriteMailLogin(mailLogin_);
  const QString typed = ui.EditMailPassword->text();
  if (!typed.isEmpty()) {
    written = settings::WriteMailPassword(typed.toStdString()) && written;
  } else if (forgetMailPassword_) {
    written = settings::WriteMailPassword("") && written;
  }
  if (!written) {
    dialogs_.ShowError(this,
                       "The settings were not saved: the mail server's login could not be "
                       "stored in the Windows directory (a password of at most 255 characters "
                       "on one line). Your changes are kept in this window; fix the problem, "
                       "then save again.");
    return false;
  }
  forgetMailPassword_ = false;
  const QSignalBlocker block(ui.EditMailPassword);
  ui.EditMailPassword->clear();
  ui.EditMailPassword->setPlaceholderText(settings::MailPasswordStored() ? "(saved)" : "");
  return true;
}

}  // namespace lumarkin::config
