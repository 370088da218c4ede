// The window itself: its start, the Validation page, the tabs, the hint
// panel, closing, and a record that cannot be had.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTest>

#include "fixture.h"
#ifdef LUMARKIN_LAUNCHER_PEER
#include "platform/user.h"
#endif

namespace lumarkin::config::test {
namespace {

using WindowTest = FormTest;

TEST_F(WindowTest, OpensLockedOnTheValidationPage) {
  EXPECT_EQ(form_->windowTitle(), "The Lumarkin");
  EXPECT_EQ(form_->size(), QSize(539, 379));
  EXPECT_EQ(form_->minimumSize(), form_->maximumSize());
  EXPECT_FALSE(form_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), 0);
  EXPECT_EQ(Find<QTabBar>("TabSet1")->currentIndex(), -1);
  EXPECT_EQ(ShownPage(), 0);
  EXPECT_TRUE(Find<QLabel>("LabelAccess")->text().isEmpty());
  EXPECT_TRUE(Find<QLabel>("HintPanel")->text().isEmpty());
  EXPECT_FALSE(form_->IsAccessGranted());
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

TEST_F(WindowTest, PasswordFieldsAreMasked) {
  auto* validation = Find<QLineEdit>("EditValidation");
  EXPECT_EQ(validation->echoMode(), QLineEdit::Password);
  EXPECT_EQ(
      validation->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, validation),
      '#');
  EXPECT_EQ(Find<QLineEdit>("EditPassword")->echoMode(), QLineEdit::Password);
}

TEST_F(WindowTest, OnlyTheExactPasswordGrantsAccess) {
  struct Case {
    QString typed;
    bool granted;
  };
  const QString right = kDefaultPassword;
  QString upper = right;
  upper[0] = upper[0].toUpper();
  const Case cases[] = {
      {right, true},
      {upper, false},
      {right + " ", false},
      {" " + right, false},
      {right.chopped(1), false},
      {QString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    RequestAccess(c.typed);
    EXPECT_EQ(form_->IsAccessGranted(), c.granted);
    EXPECT_EQ(Find<QLabel>("LabelAccess")->text(), c.granted ? "Access Granted" : "Access Denied");
    EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), c.granted ? 8 : 0);
    EXPECT_EQ(ShownPage(), 0);
    EXPECT_EQ(Find<QLineEdit>("EditValidation")->text(), c.typed);  // keeps what was typed
  }
}

TEST_F(WindowTest, GrantingBuildsTheTabsAndEnterRequestsAccess) {
  auto* edit = Find<QLineEdit>("EditValidation");
  edit->setFocus();
  TypeText(edit, kDefaultPassword);
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_TRUE(form_->IsAccessGranted());
  auto* tabs = Find<QTabBar>("TabSet1");
  const QStringList captions = {"Validation", "Options",      "Supervisor", "Violation Levels",
                                "Phrases",    "Domain Names", "Newsgroups", "Access Log"};
  ASSERT_EQ(tabs->count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tabs->tabText(i), captions[i]);
  EXPECT_EQ(tabs->currentIndex(), 0);

  // Every tab shows its page; the Validation page is as it was left.
  for (int page : {1, 2, 3, 4, 5, 6, 7, 0}) {
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
    EXPECT_EQ(ShownPage(), page);
  }
  EXPECT_EQ(edit->text(), kDefaultPassword);

  // A wrong password removes the tabs; the right one brings them back on tab 0.
  ShowPage(4);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
  RequestAccess("wrong");
  EXPECT_EQ(tabs->count(), 0);
  EXPECT_EQ(ShownPage(), 0);
  RequestAccess(kDefaultPassword);
  EXPECT_EQ(tabs->count(), 8);
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(ShownPage(), 0);
}

TEST_F(WindowTest, TabChangesNeedAccessExceptTheValidationTab) {
  bool allow = true;
  form_->TabSet1Change(0, allow);
  EXPECT_TRUE(allow);
  form_->TabSet1Change(3, allow);
  EXPECT_FALSE(allow);
  RequestAccess(kDefaultPassword);
  form_->TabSet1Change(3, allow);
  EXPECT_TRUE(allow);
}

TEST_F(WindowTest, EnterPressesThePageDefaultButtonUnlessAButtonHasTheFocus) {
  ShowPage(4);
  auto* edit = Find<QLineEdit>("EditPhrase");
  auto* list = Find<QListWidget>("ListBoxPhrases");
  const int before = list->count();
  edit->setFocus();
  TypeText(edit, "by enter");
  QTest::keyClick(edit, Qt::Key_Enter);
  ASSERT_EQ(list->count(), before + 1);
  EXPECT_EQ(list->item(before)->text(), "1 by enter");

  // The focused Delete button takes Enter for itself: the selected (last)
  // item goes, nothing is added.
  auto* remove = Find<QPushButton>("ButtonPhraseDelete");
  remove->setFocus();
  QTest::keyClick(remove, Qt::Key_Return);
  EXPECT_EQ(list->count(), before);

  // The Access Log page has no default button: Enter there changes nothing.
  ShowPage(7);
  Find<QPushButton>("ButtonAccessLogClear")->clearFocus();
  QTest::keyClick(form_.data(), Qt::Key_Return);
  EXPECT_TRUE(dialogs_.confirmations.isEmpty());
}

TEST_F(WindowTest, HintPanelFollowsThePointer) {
  auto* hint = Find<QLabel>("HintPanel");
  auto hintOver = [&](QWidget* widget, QPoint at = {}) {
    QTest::mouseMove(widget, at.isNull() ? widget->rect().center() : at);
    WaitUntil([] { return false; }, 0);
    return hint->text();
  };
  EXPECT_EQ(hintOver(Find<QLineEdit>("EditValidation")), "Type in your password here.");
  EXPECT_EQ(hintOver(Find<QPushButton>("ButtonRequestAccess")),
            "Press this button once you have typed in your password.");
  EXPECT_EQ(hintOver(Find<QLabel>("Label3")), "");

  ShowPage(1);
  EXPECT_EQ(hintOver(Find<QCheckBox>("CheckBoxEnableSystem")),
            "If this is not checked, the ENTIRE Lumarkin will be disabled");
  EXPECT_EQ(hintOver(Find<QGroupBox>("GroupBox6"), {5, 5}), "");

  // The list's hint also shows over its item area, a control inside it.
  ShowPage(5);
  auto* domains = Find<QListWidget>("ListBoxDomains");
  EXPECT_EQ(hintOver(domains->viewport()), "Select a domain name or IP address to edit here");

  // Page 3's check boxes have no hint, nor have their group boxes.
  ShowPage(3);
  EXPECT_EQ(hintOver(Find<QCheckBox>("CheckBoxL2Log")), "");
}

TEST_F(WindowTest, ClosingAsksOnlyWhenThereAreUnsavedChanges) {
  // Right after start: nothing asked, the window goes.
  form_->close();
  ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));
  EXPECT_TRUE(dialogs_.confirmations.isEmpty());

  struct Case {
    Dialogs::Answer answer;
    bool stored;
  };
  auto storedLogging = [] {
    OptionsRecord* stored = VARNOSK_Alloc();
    VARNOSK_Load(stored);
    bool on = stored->EnableLogging != 0;
    VARNOSK_Free(stored);
    return on;
  };
  for (const Case& c : {Case{Dialogs::Answer::Yes, true}, Case{Dialogs::Answer::No, false},
                        Case{Dialogs::Answer::Closed, false}}) {
    const bool before = storedLogging();
    OpenForm();
    dialogs_.confirmations.clear();
    ShowPage(1);
    ClickIndicator(Find<QCheckBox>("CheckBoxEnableLogging"));
    ASSERT_TRUE(form_->IsModified());
    dialogs_.confirmAnswers.push_back(c.answer);
    form_->close();
    ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));  // closes whatever the answer
    EXPECT_EQ(dialogs_.confirmations, QStringList{"Do you want to save your changes first?"});
    EXPECT_EQ(storedLogging(), c.stored ? !before : before);
  }
}

// Stored options found damaged are set aside and the defaults, the default
// password among them, are in force: the supervisor is told so, and where the
// file went, once access is granted (not before, not twice).
TEST_F(WindowTest, DamagedStoredOptionsAreReportedOnceAccessIsGranted) {
  WriteFileBytes(WindowsFile("VARNOSK.DAT"), QByteArray(4000, 'Z'));
  OpenForm();
  EXPECT_TRUE(dialogs_.warnings.isEmpty()) << "told before access was granted";
  RequestAccess("wrong");
  EXPECT_TRUE(dialogs_.warnings.isEmpty());
  RequestAccess(kDefaultPassword);
  ASSERT_EQ(dialogs_.warnings.size(), 1);
  const QString told = dialogs_.warnings[0];
  EXPECT_TRUE(told.contains("damaged")) << told.toStdString();
  EXPECT_TRUE(told.contains("default")) << told.toStdString();
  const QStringList aside = QDir(WindowsFile("")).entryList({"VARNOSK.DAT.damaged-*"});
  ASSERT_EQ(aside.size(), 1);
  EXPECT_TRUE(told.contains(QDir::toNativeSeparators(WindowsFile(aside[0])))) << told.toStdString();
  RequestAccess(kDefaultPassword);
  EXPECT_EQ(dialogs_.warnings.size(), 1) << "told twice";

  // A reload by a supervisor who has access tells at once; a good load
  // tells nothing.
  WriteFileBytes(WindowsFile("VARNOSK.DAT"), "damaged again");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  EXPECT_EQ(dialogs_.warnings.size(), 2);
  ASSERT_EQ(VARNOSK_Save(Record()), 1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  EXPECT_EQ(dialogs_.warnings.size(), 2);
}

TEST_F(WindowTest, ClosingAfterReloadOrSaveAsksNothing) {
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorName"), "x");
  ASSERT_TRUE(form_->IsModified());
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  EXPECT_FALSE(form_->IsModified());
  ClickIndicator(Find<QCheckBox>("CheckBoxEnableSystem"));
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  EXPECT_FALSE(form_->IsModified());
  form_->close();
  ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));
  EXPECT_TRUE(dialogs_.confirmations.isEmpty());
}

#ifdef LUMARKIN_LAUNCHER_PEER
using WindowAndLauncher = WindowsDirectoryTest;

TEST_F(WindowAndLauncher, OpeningStartsTheLauncherAndClosingLeavesItRunning) {
  // The launcher's stand-in, with its library, where the program looks for
  // timbrelo.exe.
  ASSERT_TRUE(QFile::copy(LUMARKIN_LAUNCHER_PEER, WindowsFile("timbrelo.exe")));
  ASSERT_TRUE(QFile::copy(LUMARKIN_VARNOSK_DLL, WindowsFile("varnosk.dll")));
  RecordingDialogs dialogs;
  QPointer<TMainForm> form = new TMainForm(dialogs);
  HWND launcher = 0;
  EXPECT_TRUE(WaitUntil([&] { return (launcher = FindWindow("TIMBRELOCLASS", "TIMBRELO")) != 0; }));
  form->close();
  EXPECT_TRUE(WaitUntil([&] { return form.isNull(); }));
  EXPECT_TRUE(IsWindow(launcher));
  // End the launcher this test started.
  if (launcher != 0) {
    PostMessage(launcher, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return FindWindow("TIMBRELOCLASS", "TIMBRELO") == 0; }));
  }
}
#endif

using WindowWithoutRecord = WindowsDirectoryTest;

TEST_F(WindowWithoutRecord, ShowsAnErrorAndIsNotReady) {
  RecordingDialogs dialogs;
  auto failingAlloc = []() -> OptionsRecord* { return nullptr; };
  {
    TMainForm form(dialogs, failingAlloc);
    EXPECT_FALSE(form.Ready());
  }
  ASSERT_EQ(dialogs.errors.size(), 1);
  EXPECT_TRUE(dialogs.errors.first().contains("memory"));
}

}  // namespace
}  // namespace lumarkin::config::test
