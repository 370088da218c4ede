// The log is looked at every second while the page is shown: the engine
// appends from another process, and a file watch would miss a log rotated
// or made anew.
#include "config/pages/log_page.h"

#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "config/dialogs.h"
#include "config/settings_logic.h"
#include "config/widgets.h"
#include "platform/kernel.h"
#include "ui_LogPage.h"

namespace lumarkin::config {

namespace {

constexpr int kLogFollowMs = 1000;
// How many of the longest log lines the view measures at once.
constexpr qsizetype kMeasuredLogLines = 32;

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

LogPage::LogPage(PageHost& host, Dialogs& dialogs, QWidget* window)
    : SettingsPage(host),
      ui_(std::make_unique<Ui::LogPage>()),
      dialogs_(dialogs),
      saveDialog_(new SaveFileDialog(window)),
      logFollowTimer_(new QTimer(this)) {
  ui_->setupUi(this);
  connect(ui_->ButtonLogRefresh, &QPushButton::clicked, this, &LogPage::RefreshLog);
  connect(ui_->ButtonAccessLogClear, &QPushButton::clicked, this,
          &LogPage::ButtonAccessLogClearClick);
  connect(ui_->ButtonAccessLogSave, &QPushButton::clicked, this,
          &LogPage::ButtonAccessLogSaveClick);
  logFollowTimer_->setInterval(kLogFollowMs);
  connect(logFollowTimer_, &QTimer::timeout, this, &LogPage::FollowLog);
  connect(ui_->EditAccessLogSearch, &QLineEdit::textChanged, this,
          &LogPage::EditAccessLogSearchChange);
}

LogPage::~LogPage() = default;

void LogPage::Load() { RefreshLog(); }

void LogPage::Shown(bool shown) {
  if (!shown) {
    logFollowTimer_->stop();
    return;
  }
  RefreshLog();
  logFollowTimer_->start();
}

void LogPage::ShowLoggingOff(const QString& text) { ShowNotice(ui_->LabelAccessLogOff, text); }

void LogPage::ButtonAccessLogClearClick() {
  if (dialogs_.Confirm(window(), "Are you sure you want to clear the log?") != Dialogs::Answer::Yes)
    return;
  VARNOSK_ClearLogFile();
  RefreshLog();
}

void LogPage::ButtonAccessLogSaveClick() {
  QString path;
  if (!dialogs_.ChooseSaveFile(*saveDialog_, path)) return;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    dialogs_.ShowError(window(),
                       QString("Cannot create file %1").arg(QDir::toNativeSeparators(path)));
    return;
  }
  file.write(LogFileContents(logLines_));
}

void LogPage::FollowLog() {
  if (Record() == nullptr || LogStamp() == logStamp_) return;
  RefreshLog();
}

void LogPage::RefreshLog() {
  // A view scrolled to its end follows the new lines; one scrolled back to
  // older lines stays where it is.
  QScrollBar* scroll = ui_->MemoAccessLog->verticalScrollBar();
  const bool atEnd = logLines_.isEmpty() || scroll->value() >= scroll->maximum();
  logStamp_ = LogStamp();
  lumarkin::config::LogLines read = ReadLogLines();
  logLines_ = std::move(read.lines);
  ShowLogLines(atEnd);
}

void LogPage::EditAccessLogSearchChange() { ShowLogLines(true); }

// The lines the view shows: every line of the log, or those holding the
// search text (without regard to case).
QList<QByteArray> LogPage::ShownLogLines() const {
  const QString search = ui_->EditAccessLogSearch->text();
  if (search.isEmpty()) return logLines_;
  QList<QByteArray> shown;
  for (const QByteArray& line : logLines_) {
    if (QString::fromUtf8(line).contains(search, Qt::CaseInsensitive)) shown.append(line);
  }
  return shown;
}

void LogPage::ShowLogLines(bool toEnd) {
  QPlainTextEdit* view = ui_->MemoAccessLog;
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
