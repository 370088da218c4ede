// Shared pieces of the configuration program's tests: a fresh Windows
// directory per test, dialogs answered in advance, and a shown main window.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/dialogs.h"
#include "config/main_form.h"

namespace lumarkin::config::test {

// Answers the window's dialogs from prepared answers and records every
// question. A question without a prepared answer fails the test. Waits end at
// once, unless a test keeps them to end them itself.
class RecordingDialogs : public Dialogs {
 public:
  Answer Confirm(QWidget* parent, const QString& text) override;
  Answer ConfirmOrCancel(QWidget* parent, const QString& text) override;
  bool AskPassword(QWidget* parent, const QString& text, QString& typed) override;
  bool ChooseSaveFile(SaveFileDialog& dialog, QString& path) override;
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowWarning(QWidget* parent, const QString& text) override;
  void Wait(QObject* context, int milliseconds, std::function<void()> done) override;
  bool ChooseOpenFile(QWidget* parent, const QString& title, QString& path) override;
  // Ends the wait kept longest; false when none is kept.
  bool EndWait();

  std::deque<Answer> confirmAnswers;                   // for Confirm and ConfirmOrCancel
  std::deque<std::optional<QString>> passwordAnswers;  // nothing stands for Cancel
  std::deque<QString> saveAnswers;                     // an empty name stands for Cancel
  std::deque<QString> openAnswers;                     // an empty name stands for Cancel
  QStringList confirmations;
  QStringList passwordQuestions;
  QStringList errors;
  QStringList warnings;
  int saveDialogsShown = 0;
  bool keepWaits = false;
  QList<int> waits;  // every wait asked for, in milliseconds
  std::deque<std::function<void()>> keptWaits;
};

// Polls, processing events, until `done` holds or `milliseconds` pass.
bool WaitUntil(const std::function<bool()>& done, int milliseconds = 5000);

// Types `text` into `widget` key by key; characters beyond ASCII come as key
// events that carry only their text, as an input method would send them.
void TypeText(QWidget* widget, const QString& text);
// Clicks a check box or radio button on its indicator.
void ClickIndicator(QWidget* button);

QByteArray ReadFileBytes(const QString& path);
void WriteFileBytes(const QString& path, const QByteArray& bytes);

// Ends the launcher of the Windows directory of WINDIR, if one runs (a
// start of the program starts one when it finds it), and waits until it has.
void EndLauncher();

// Each test gets its own Windows directory (WINDIR), removed afterwards
// with its runtime folder and a launcher that runs for it.
class WindowsDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  QString WindowsFile(const QString& name) const { return folder_->filePath(name); }

 private:
  std::unique_ptr<QTemporaryDir> folder_;
};

// A shown main window over a Windows directory whose stored options are
// the defaults with kTestPassword.
class FormTest : public WindowsDirectoryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens (or reopens) the window.
  void OpenForm();
  // Types the password into the Validation page and presses Request Access.
  void RequestAccess(const QString& password);
  // Stores the default options with `password` in the Windows directory.
  static void StorePassword(const char* password);
  // Grants access with kTestPassword and shows page `page`.
  void ShowPage(int page);
  // The same for the page of this object name ("PageStatus").
  void ShowPage(const char* name);

  template <typename T>
  T* Find(const char* name) const {
    T* widget = form_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  OptionsRecord* Record() const { return form_->Record(); }
  int ShownPage() const;

  RecordingDialogs dialogs_;
  QPointer<TMainForm> form_;
};

// The published default password, with which a fresh install starts; a
// window asks for a new one before it opens its pages with it.
inline const char kPublishedPassword[] = LUMARKIN_DEFAULT_PASSWORD;
// The password a FormTest's Windows directory starts with: an install
// whose supervisor has replaced the default.
inline const char kTestPassword[] = "tested 4 windows";

// The child of the placement test (start_test.cpp): shows the window and
// prints where it went. Returns the child's exit code.
int ReportPlacement();

}  // namespace lumarkin::config::test
