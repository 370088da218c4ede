/*
 * Provides the helpers for the configuration program's tests. RecordingDialogs records the text of
 * each dialog the form shows and answers it from queues the test fills beforehand, failing the
 * test on a dialog it did not expect. WindowsDirectoryTest points WINDIR at a temporary folder for
 * each test; at the end it kills a running launcher and removes the runtime directory. FormTest
 * stores the test password in the options before it opens the main form.
 */
#include "fixture.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "config/filter_status.h"
#include "platform/kernel.h"

namespace lumarkin::config::test {

// The text is recorded first, so an unexpected confirmation is listed too; with no answer queued
// it counts as closed.
Dialogs::Answer RecordingDialogs::Confirm(QWidget*, const QString& text) {
  confirmations.append(text);
  if (confirmAnswers.empty()) {
    ADD_FAILURE() << "unexpected confirmation: " << text.toStdString();
    return Answer::Closed;
  }
  Answer answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

Dialogs::Answer RecordingDialogs::ConfirmOrCancel(QWidget* parent, const QString& text) {
  return Confirm(parent, text);
}

// With keepWaits set, the waits are held and EndWait ends them one at a time, oldest first;
// otherwise the callback runs at once, with no delay. The QPointer skips the callback when its
// context was deleted in the meantime.
void RecordingDialogs::Wait(QObject* context, int milliseconds, std::function<void()> done) {
  waits.append(milliseconds);
  QPointer<QObject> alive(context);
  auto guarded = [alive, done = std::move(done)] {
    if (!alive.isNull()) done();
  };
  if (keepWaits) {
    keptWaits.push_back(std::move(guarded));
  } else {
    guarded();
  }
}

bool RecordingDialogs::EndWait() {
  if (keptWaits.empty()) return false;
  std::function<void()> done = std::move(keptWaits.front());
  keptWaits.pop_front();
  done();
  return true;
}

// A queued nullopt answers as a cancel: the method returns false and leaves `typed` as it was.
bool RecordingDialogs::AskPassword(QWidget*, const QString& text, QString& typed) {
  passwordQuestions.append(text);
  if (passwordAnswers.empty()) {
    ADD_FAILURE() << "unexpected password question: " << text.toStdString();
    return false;
  }
  std::optional<QString> answer = passwordAnswers.front();
  passwordAnswers.pop_front();
  if (!answer) return false;
  typed = *answer;
  return true;
}

// An empty queued path counts as a cancel; the count grows even for a dialog that was not
// expected.
bool RecordingDialogs::ChooseSaveFile(SaveFileDialog&, QString& path) {
  ++saveDialogsShown;
  if (saveAnswers.empty()) {
    ADD_FAILURE() << "unexpected save-file dialog";
    return false;
  }
  path = saveAnswers.front();
  saveAnswers.pop_front();
  return !path.isEmpty();
}

bool RecordingDialogs::ChooseOpenFile(QWidget*, const QString&, QString& path) {
  if (openAnswers.empty()) {
    ADD_FAILURE() << "unexpected open-file dialog";
    return false;
  }
  path = openAnswers.front();
  openAnswers.pop_front();
  return !path.isEmpty();
}

void RecordingDialogs::ShowError(QWidget*, const QString& text) { errors.append(text); }

void RecordingDialogs::ShowWarning(QWidget*, const QString& text) { warnings.append(text); }

// Each round runs events for up to 20 ms before it tests `done`, and the deadline is checked after
// that test, so a condition met just at expiry still counts.
bool WaitUntil(const std::function<bool()>& done, int milliseconds) {
  QDeadlineTimer deadline(milliseconds);
  for (;;) {
    // Windows closed with "free" go through deleteLater, which a loop of
    // processEvents alone does not run.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    if (deadline.hasExpired()) return false;
  }
  return true;
}

// An ASCII character goes as a key press of its own. Any other character has no key code, so it is
// sent as its text with Qt::Key_unknown.
void TypeText(QWidget* widget, const QString& text) {
  for (QChar c : text) {
    if (c.unicode() < 0x80)
      QTest::keyClick(widget, static_cast<char>(c.unicode()));
    else
      QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

// Clicks 6 pixels from the left edge, half way down, which lands on the button's indicator rather
// than on its label.
void ClickIndicator(QWidget* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

QByteArray ReadFileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

void WriteFileBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

void WindowsDirectoryTest::SetUp() {
  folder_ = std::make_unique<QTemporaryDir>();
  ASSERT_TRUE(folder_->isValid());
  // Overwrites any WINDIR already set, so each test gets a folder of its own.
  setenv("WINDIR", folder_->path().toLocal8Bit().constData(), 1);
}

void EndLauncher() {
  const pid_t launcher = ReadFilterStatus().launcherPid;
  if (launcher <= 0) return;
  // SIGKILL: a launcher built with the leak checker would report the
  // engine's state that it keeps on purpose, as the launcher tests say.
  kill(launcher, SIGKILL);
  EXPECT_TRUE(WaitUntil([] { return !ReadFilterStatus().launcherRunning; }, 10000));
}

// The launcher ends before the runtime directory goes. The error code lets remove_all fail
// quietly, as when the directory is not there.
void WindowsDirectoryTest::TearDown() {
  EndLauncher();
  std::error_code ignored;
  std::filesystem::remove_all(platform::RuntimeDirectory(), ignored);
  unsetenv("WINDIR");
  folder_.reset();
}

// The password is stored before the form opens, so it is already in the file when the form starts.
void FormTest::SetUp() {
  WindowsDirectoryTest::SetUp();
  StorePassword(kTestPassword);
  OpenForm();
}

void FormTest::StorePassword(const char* password) {
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(VARNOSK_Load(record), 1);
  EXPECT_EQ(VARNOSK_SetPassword(record, password), 1);
  EXPECT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
}

void FormTest::TearDown() {
  delete form_.data();
  WindowsDirectoryTest::TearDown();
}

// Deletes any form already open, so a test can open it again over the files as they are now.
void FormTest::OpenForm() {
  delete form_.data();
  form_ = new TMainForm(dialogs_);
  form_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.data()));
}

void FormTest::RequestAccess(const QString& password) {
  auto* tabs = Find<QTabBar>("TabSet1");
  if (tabs->count() > 0 && tabs->currentIndex() != 0)
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
  ASSERT_EQ(ShownPage(), 0);
  auto* edit = Find<QLineEdit>("EditValidation");
  edit->clear();
  TypeText(edit, password);
  QTest::mouseClick(Find<QPushButton>("ButtonRequestAccess"), Qt::LeftButton);
}

// Requests access with kTestPassword first when it is not yet granted; then it clicks the tab of
// that index and checks that the same index is shown.
void FormTest::ShowPage(int page) {
  if (!form_->IsAccessGranted()) RequestAccess(kTestPassword);
  ASSERT_TRUE(form_->IsAccessGranted());
  auto* tabs = Find<QTabBar>("TabSet1");
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
  ASSERT_EQ(ShownPage(), page);
}

// The page's index in Notebook1 is taken as the index of its tab.
void FormTest::ShowPage(const char* name) {
  QWidget* page = Find<QWidget>(name);
  ASSERT_NE(page, nullptr);
  ShowPage(Find<QStackedWidget>("Notebook1")->indexOf(page));
}

int FormTest::ShownPage() const { return Find<QStackedWidget>("Notebook1")->currentIndex(); }

}  // namespace lumarkin::config::test
