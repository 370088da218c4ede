// The Access Log page: the violation log (FILT.LOG) as the filter wrote it,
// with a search field that narrows the view to the lines holding its text,
// Refresh, Clear and Save. It reads the log again when it is shown and
// whenever the log changes while it is shown.
#pragma once

#include <QByteArray>
#include <QList>
#include <memory>

#include "config/pages/page.h"

class QTimer;

namespace Ui {
class LogPage;
}

namespace lumarkin::config {

class Dialogs;
class SaveFileDialog;

class LogPage final : public SettingsPage {
 public:
  // `window`: the window, the parent of Save's file dialog.
  LogPage(PageHost& host, Dialogs& dialogs, QWidget* window);
  ~LogPage() override;

  void Load() override;
  void Shown(bool shown) override;

  // Reads the log again; a view scrolled to its end follows the new lines.
  void RefreshLog();
  // The raw lines the view shows, as the log returned them.
  const QList<QByteArray>& LogLines() const { return logLines_; }
  // Save's file dialog, kept for the window's whole life so that it offers
  // the last chosen name again.
  SaveFileDialog& SaveDialog() { return *saveDialog_; }
  // The line that says violations do not reach the log; empty hides it.
  void ShowLoggingOff(const QString& text);

 private:
  void ButtonAccessLogClearClick();
  void ButtonAccessLogSaveClick();
  void FollowLog();
  void EditAccessLogSearchChange();
  QList<QByteArray> ShownLogLines() const;
  void ShowLogLines(bool toEnd);

  std::unique_ptr<Ui::LogPage> ui_;
  Dialogs& dialogs_;
  // A child of the window, as a dialog of the window's.
  SaveFileDialog* saveDialog_;
  QList<QByteArray> logLines_;
  // The look at the log while the page is shown, and what the log files
  // were like when last read.
  QTimer* logFollowTimer_;
  QByteArray logStamp_;
};

}  // namespace lumarkin::config
