// The Access Log page: what a refresh shows, clearing, saving, and the
// view's capacity.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "config/settings_logic.h"
#include "fixture.h"

namespace lumarkin::config::test {
namespace {

class LogPageTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    ShowPage(7);
    memo = Find<QPlainTextEdit>("MemoAccessLog");
  }
  void WriteLog(const QByteArray& bytes) { WriteFileBytes(WindowsFile("FILT.LOG"), bytes); }
  void Press(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }

  QPlainTextEdit* memo = nullptr;
};

TEST_F(LogPageTest, RefreshShowsEveryLineAsTheLogReturnsIt) {
  const QByteArray longLine(300, 'x');
  WriteLog("first\r\n\r\n" + longLine + "\r\nbad \xFF\xFE bytes\r\nlast\r\n");
  Press("ButtonLogRefresh");
  const QList<QByteArray> expected = {
      "first", "", QByteArray(254, 'x'), QByteArray(46, 'x'), "bad \xFF\xFE bytes", "last"};
  EXPECT_EQ(form_->LogLines(), expected);
  EXPECT_EQ(memo->document()->blockCount(), 6);
  EXPECT_EQ(memo->document()->findBlockByNumber(1).text(), "");
  EXPECT_EQ(memo->document()->findBlockByNumber(5).text(), "last");
  EXPECT_TRUE(memo->isVisible());
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
}

// A long line can be scrolled sideways to its end from the moment the page
// is shown, also when it lies above the lines in sight (the view opens at
// the end of the log).
TEST_F(LogPageTest, LongLinesCanBeScrolledSidewaysToTheirEnd) {
  const QByteArray longLine = "Host refused (level 2): " + QByteArray(220, 'w');
  QByteArray log = longLine + "\r\n";
  for (int i = 0; i < 40; ++i) log += "short line " + QByteArray::number(i) + "\r\n";
  WriteLog(log);
  OpenForm();  // the log is read while the window is being made
  ShowPage(7);
  memo = Find<QPlainTextEdit>("MemoAccessLog");
  ASSERT_FALSE(memo->cursorRect(QTextCursor(memo->document()->firstBlock()))
                   .intersects(memo->viewport()->rect()))
      << "the long line is in sight";
  QScrollBar* sideways = memo->horizontalScrollBar();
  EXPECT_GE(sideways->maximum() + memo->viewport()->width(),
            memo->fontMetrics().horizontalAdvance(QString::fromLatin1(longLine)));
}

TEST_F(LogPageTest, ClearAsksAndOnlyYesClearsBothPartsOfTheLog) {
  // The part set aside at the last rotation comes first.
  WriteFileBytes(WindowsFile("FILT.LOG.1"), "zero\r\n");
  WriteLog("one\r\ntwo\r\n");
  Press("ButtonLogRefresh");
  EXPECT_EQ(form_->LogLines(), (QList<QByteArray>{"zero", "one", "two"}));
  dialogs_.confirmAnswers = {Dialogs::Answer::No, Dialogs::Answer::Closed};
  Press("ButtonAccessLogClear");
  Press("ButtonAccessLogClear");
  EXPECT_EQ(form_->LogLines().size(), 3);
  EXPECT_TRUE(QFile::exists(WindowsFile("FILT.LOG")));

  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  Press("ButtonAccessLogClear");
  EXPECT_EQ(dialogs_.confirmations, QStringList(3, "Are you sure you want to clear the log?"));
  EXPECT_FALSE(QFile::exists(WindowsFile("FILT.LOG")));
  EXPECT_FALSE(QFile::exists(WindowsFile("FILT.LOG.1")));
  EXPECT_TRUE(form_->LogLines().isEmpty());
  EXPECT_TRUE(memo->toPlainText().isEmpty());

  // Clearing with no log at all leaves the view empty.
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  Press("ButtonAccessLogClear");
  EXPECT_TRUE(form_->LogLines().isEmpty());
}

TEST_F(LogPageTest, SaveWritesTheShownLinesByteForByteWithCrLf) {
  WriteLog("A\r\n\r\nB \xC3\x28\r\n");
  Press("ButtonLogRefresh");
  WriteLog("appended after the refresh\r\n");  // the copy comes from the view

  const QString target = WindowsFile("copy.txt");
  dialogs_.saveAnswers = {target};
  Press("ButtonAccessLogSave");
  EXPECT_EQ(ReadFileBytes(target), QByteArray("A\r\n\r\nB \xC3\x28\r\n"));

  // Cancelling writes nothing; an existing file is replaced, not appended to.
  dialogs_.saveAnswers = {QString()};
  Press("ButtonAccessLogSave");
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  Press("ButtonAccessLogClear");
  dialogs_.saveAnswers = {target};
  Press("ButtonAccessLogSave");
  EXPECT_TRUE(QFile::exists(target));
  EXPECT_EQ(ReadFileBytes(target), QByteArray());
  EXPECT_EQ(dialogs_.saveDialogsShown, 3);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

TEST_F(LogPageTest, SaveToAnUncreatableFileReportsIt) {
  const QString target = WindowsFile("no such folder/copy.txt");
  dialogs_.saveAnswers = {target};
  Press("ButtonAccessLogSave");
  EXPECT_EQ(dialogs_.errors, QStringList{"Cannot create file " + QDir::toNativeSeparators(target)});
  EXPECT_FALSE(QFile::exists(target));
}

TEST_F(LogPageTest, SaveDialogIsSetUpOnceForTheWindowsLife) {
  SaveFileDialog& dialog = form_->SaveDialog();
  EXPECT_EQ(dialog.defaultSuffix(), "txt");
  EXPECT_EQ(dialog.nameFilters(), (QStringList{"text files (*.txt)", "all files (*)"}));
  EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
  EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
}

// "all files" lists every file, also one whose name has no dot, as many
// names here have; "text files" only those ending in .txt.
TEST_F(LogPageTest, SaveDialogsAllFilesListsNamesWithoutADot) {
  WriteFileBytes(WindowsFile("notes"), "a file without a dot");
  WriteFileBytes(WindowsFile("copy.txt"), "a text file");
  SaveFileDialog& dialog = form_->SaveDialog();
  dialog.setDirectory(WindowsFile(""));
  dialog.show();
  auto* view = dialog.findChild<QListView*>("listView");
  ASSERT_NE(view, nullptr);
  auto listed = [view](const QString& name) {
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row) {
      if (view->model()->index(row, 0, root).data().toString() == name) return true;
    }
    return false;
  };
  dialog.selectNameFilter("all files (*)");
  EXPECT_TRUE(WaitUntil([&] { return listed("notes") && listed("copy.txt"); }));
  dialog.selectNameFilter("text files (*.txt)");
  EXPECT_TRUE(WaitUntil([&] { return !listed("notes") && listed("copy.txt"); }));
  dialog.hide();
}

// A large log opens at its newest lines, whether its page is shown or not
// when it is read; the saved copy still holds every line.
TEST_F(LogPageTest, TheViewShowsTheNewestLines) {
  QByteArray log;
  for (int i = 0; i < 500; ++i) log += "line " + QByteArray::number(i) + "\r\n";
  WriteLog(log);
  auto expectAtTheEnd = [&] {
    QScrollBar* bar = memo->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(memo->textCursor().block().text(), "line 499");
  };
  Press("ButtonLogRefresh");
  expectAtTheEnd();

  OpenForm();  // read while the Validation page is shown
  ShowPage(7);
  memo = Find<QPlainTextEdit>("MemoAccessLog");
  expectAtTheEnd();

  const QString target = WindowsFile("copy.txt");
  dialogs_.saveAnswers = {target};
  Press("ButtonAccessLogSave");
  EXPECT_TRUE(ReadFileBytes(target) == log);
}

// The real dialog, driven as the supervisor would: a name whose folder does
// not exist is refused with a message and the dialog stays; a name without
// extension gets ".txt".
TEST_F(LogPageTest, SaveDialogAddsTheExtensionAndNeedsAnExistingFolder) {
  SaveFileDialog& dialog = form_->SaveDialog();
  dialog.setDirectory(WindowsFile(""));
  QStringList typed = {"missing folder/copy", "copy"};
  QStringList refusals;
  bool acceptPending = false;
  QTimer driver;
  driver.setInterval(10);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    QWidget* top = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(top)) {
      refusals.append(box->text());
      box->accept();
    } else if (top == &dialog && !typed.isEmpty() && !acceptPending) {
      auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(typed.takeFirst());
      // From outside this tick: a refusal opens a message box, whose own
      // loop must see this timer fire again.
      acceptPending = true;
      QTimer::singleShot(0, &dialog, [&] {
        dialog.accept();
        acceptPending = false;
      });
    }
  });
  driver.start();
  QtDialogs real;
  QString chosen;
  ASSERT_TRUE(real.ChooseSaveFile(dialog, chosen));
  driver.stop();
  EXPECT_EQ(QFileInfo(chosen).absoluteFilePath(),
            QFileInfo(WindowsFile("copy.txt")).absoluteFilePath());
  ASSERT_EQ(refusals.size(), 1);
  EXPECT_TRUE(refusals.first().contains("missing folder")) << refusals.first().toStdString();
}

TEST_F(LogPageTest, ALogBeyondTheViewsCapacityShowsItsNewestLines) {
  QByteArray log;
  log.reserve((kLogViewCapacity + 10) * 8);
  for (int i = 0; i < kLogViewCapacity + 10; ++i) log += QByteArray::number(i) + "\r\n";
  WriteLog(log);
  Press("ButtonLogRefresh");
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("; ").toStdString();
  ASSERT_EQ(form_->LogLines().size(), kLogViewCapacity);
  EXPECT_EQ(form_->LogLines().first(), QByteArray::number(10));
  EXPECT_EQ(form_->LogLines().last(), QByteArray::number(kLogViewCapacity + 9));
  EXPECT_EQ(memo->document()->blockCount(), kLogViewCapacity);
  EXPECT_TRUE(memo->isVisible());

  // The next refresh reads the log from its start again.
  WriteLog("fresh\r\n");
  Press("ButtonLogRefresh");
  EXPECT_EQ(form_->LogLines(), QList<QByteArray>{"fresh"});
}

}  // namespace
}  // namespace lumarkin::config::test
