// The Access Log page of TMainForm, beside its buttons (main_form.cpp): it
// reads the log again when it is shown and whenever the log changes while it
// is shown (looked at every second: the engine appends from another process,
// and a file watch would miss a log rotated or made anew), and the search
// field narrows the view to the lines that hold its text.
#include <sys/stat.h>

#include <QLineEdit>
#include <QTimer>

#include "config/main_form.h"
#include "platform/kernel.h"

namespace lumarkin::config {

namespace {

constexpr int kLogFollowMs = 1000;

// What tells a changed log from an unchanged one: both files' identity,
// size and time of change (FILT.LOG.1 is the log before its last rotation).
QByteArray LogStamp() {
  QByteArray stamp;
  for (const char* name : {"FILT.LOG", "FILT.LOG.1"}) {
    struct stat info {};
    if (stat(platform::WindowsFile(name).c_str(), &info) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += QByteArray::number(static_cast<qulonglong>(info.st_ino)) + "," +
             QByteArray::number(static_cast<qlonglong>(info.st_size)) + "," +
             QByteArray::number(static_cast<qlonglong>(info.st_mtim.tv_sec)) + "." +
             QByteArray::number(static_cast<qlonglong>(info.st_mtim.tv_nsec)) + ";";
  }
  return stamp;
}

}  // namespace

void TMainForm::ConnectLogPageHandlers() {
  logFollowTimer_ = new QTimer(this);
  logFollowTimer_->setInterval(kLogFollowMs);
  connect(logFollowTimer_, &QTimer::timeout, this, &TMainForm::FollowLog);
  connect(ui.EditAccessLogSearch, &QLineEdit::textChanged, this,
          &TMainForm::EditAccessLogSearchChange);
}

// Called whenever the notebook shows another page.
void TMainForm::LogPageShown(bool shown) {
  if (!shown) {
    logFollowTimer_->stop();
    return;
  }
  RefreshLog();
  logFollowTimer_->start();
}

void TMainForm::FollowLog() {
  if (Options == nullptr || LogStamp() == logStamp_) return;
  RefreshLog();
}

void TMainForm::EditAccessLogSearchChange() { ShowLogLines(true); }

// The lines the view shows: every line of the log, or those holding the
// search text (without regard to case).
QList<QByteArray> TMainForm::ShownLogLines() const {
  const QString search = ui.EditAccessLogSearch->text();
  if (search.isEmpty()) return logLines_;
  QList<QByteArray> shown;
  for (const QByteArray& line : logLines_) {
    if (QString::fromUtf8(line).contains(search, Qt::CaseInsensitive)) shown.append(line);
  }
  return shown;
}

void TMainForm::NoteLogStamp() { logStamp_ = LogStamp(); }

}  // namespace lumarkin::config
