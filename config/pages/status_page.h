// The Status page: the filter as it runs now (launcher, engine, rules,
// sessions, programs, mail; config/filter_status.h), the mail server of the
// stored options with Send Test Mail, Start the Launcher (for the
// machine-wide service: Start the Filter, when it is stopped), and Test the
// Filter (config/filter_check.h). The mail server and port are the record's
// MailHost and MailPort, saved with Save All Settings like every other
// field; the server's login is kept beside the options
// (settings/mail_login.h). The page looks again every two seconds while it
// is shown.
#pragma once

#include <memory>

#include "config/pages/page.h"
#include "settings/mail_login.h"

class QLabel;
class QProcess;
class QScrollArea;
class QTimer;

namespace Ui {
class StatusPage;
}

namespace lumarkin::filter {
class TestMail;
}

namespace lumarkin::config {

class Dialogs;
class FilterCheck;

class StatusPage final : public SettingsPage {
 public:
  // `serviceFolder`: the window is opened on a Windows directory of the
  // machine-wide service, whose launcher is the service's.
  StatusPage(PageHost& host, Dialogs& dialogs, bool serviceFolder);
  ~StatusPage() override;

  // Shows the mail server's fields.
  void Load() override;
  void Shown(bool shown) override;
  // Stores the mail server's login; false after telling the supervisor why.
  bool Save();
  // The line that says violations do not reach the log; empty hides it.
  void ShowLoggingOff(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the page's controls for the page's width: each status line as
  // tall as its wrapped text, what lies below moved down by as much, and
  // the page scrolled when it is all taller than the page. Returns the
  // height it all takes.
  void LayOut();
  int Flow(int width, bool place);
  void RefreshStatus();
  void ShowStatusLine(QLabel* label, const QString& text);
  void ButtonStartLauncherClick();
  void ButtonStartServiceClick();
  void ServiceStartFinished();
  void ButtonTestFilterClick();
  void ButtonSendTestMailClick();
  void EditMailHostChange();
  void EditMailPortChange();
  void EditMailUserChange();
  void EditMailPasswordChange();
  void ComboBoxMailSecurityChange();
  void ButtonMailPasswordForgetClick();

  std::unique_ptr<Ui::StatusPage> ui_;
  // The page's controls, in a frameless scroll area that fills the page.
  QScrollArea* scroll_;
  QWidget* contents_;
  Dialogs& dialogs_;
  const bool serviceFolder_;
  // The refresh while shown, Test the Filter, and a test message on its way.
  QTimer* statusTimer_;
  FilterCheck* filterCheck_;
  std::unique_ptr<filter::TestMail> testMail_;
  // systemctl starting the service, while it runs, and the unit it starts.
  QProcess* serviceStart_ = nullptr;
  QString startedUnit_;
  // The mail server's login as shown; the password is never read back: the
  // edit holds only a new one, to be stored on Save, and `forgetMailPassword_`
  // marks a stored one to be removed then.
  settings::MailLogin mailLogin_;
  bool forgetMailPassword_ = false;
};

}  // namespace lumarkin::config
