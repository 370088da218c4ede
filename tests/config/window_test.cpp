// The window itself: its start, the Validation page and its resting after
// wrong passwords, the tabs and the keys that switch them, the hint panel,
// the title, closing, the real dialogs' answers, accessible names, and a
// record that cannot be had.
#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <cstring>

#include "fixture.h"
#ifdef LUMARKIN_LAUNCHER_PEER
#include "platform/user.h"
#endif

namespace lumarkin::config::test {
namespace {

using WindowTest = FormTest;

TEST_F(WindowTest, OpensLockedOnTheValidationPage) {
  EXPECT_EQ(form_->windowHandle()->title(), "The Lumarkin");
  EXPECT_EQ(form_->size(), QSize(539, 379));
  EXPECT_EQ(form_->minimumSize(), QSize(539, 379));
  EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), 0);
  EXPECT_EQ(Find<QTabBar>("TabSet1")->currentIndex(), -1);
  EXPECT_EQ(ShownPage(), 0);
  EXPECT_TRUE(Find<QLabel>("LabelAccess")->text().isEmpty());
  EXPECT_TRUE(Find<QLabel>("HintPanel")->text().isEmpty());
  EXPECT_FALSE(form_->IsAccessGranted());
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// The window opens at its designed size and grows, maximised or by hand:
// the pages' contents grow with it, and the Status page's lines are shown
// whole, wrapped where they are longer than the page is wide, and scrolled
// when they are more than the page is tall. The grab at 1280 x 800 is left
// in the test's folder to be looked at.
TEST_F(WindowTest, GrowsWithItsPagesAndShowsTheStatusLinesWhole) {
  EXPECT_TRUE(form_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_GE(form_->maximumWidth(), 1280);
  EXPECT_GE(form_->maximumHeight(), 800);
  // Mail switched on to an address that is none: the mail line says at
  // length why nothing can be sent.
  Record()->EnableNotification = 1;
  std::strcpy(Record()->SupervisorAddress, "the parent, who reads mail in the kitchen");
  ShowPage("PageStatus");
  QTest::mouseClick(Find<QPushButton>("ButtonStatusRefresh"), Qt::LeftButton);
  auto* contents = Find<QWidget>("StatusPageContents");
  auto* mail = Find<QLabel>("LabelStatusMail");
  auto statusLinesShownWhole = [&] {
    for (const char* name : {"LabelStatusLauncher", "LabelStatusRules", "LabelStatusSessions",
                             "LabelStatusSession", "LabelStatusPrograms", "LabelStatusMail"}) {
      SCOPED_TRACE(name);
      auto* label = Find<QLabel>(name);
      EXPECT_FALSE(label->text().isEmpty());
      EXPECT_EQ(label->text(), label->statusTip()) << "cut short";
      const bool fits = label->fontMetrics().horizontalAdvance(label->text()) <= label->width();
      EXPECT_TRUE(fits || label->wordWrap()) << label->width();
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      EXPECT_LE(label->mapTo(contents, QPoint(0, label->height())).y(), contents->height());
    }
  };
  {
    SCOPED_TRACE("at 539 x 379");
    ASSERT_GT(mail->fontMetrics().horizontalAdvance(mail->text()), mail->width())
        << "no line long enough to wrap: " << mail->text().toStdString();
    statusLinesShownWhole();
    EXPECT_GT(mail->height(), mail->fontMetrics().height() + 4) << "one line only";
    // What follows the lines is moved down, not covered.
    EXPECT_GE(Find<QWidget>("GroupBoxStatusMail")->y(),
              Find<QWidget>("GroupBoxStatusFilter")->geometry().bottom());
  }

  form_->resize(1280, 800);
  QCoreApplication::processEvents();
  ASSERT_EQ(form_->size(), QSize(1280, 800));
  {
    SCOPED_TRACE("at 1280 x 800");
    statusLinesShownWhole();
    EXPECT_GT(mail->width(), 1000);
    EXPECT_EQ(Find<QWidget>("ScrollStatusResult")->geometry().bottom(),
              contents->height() - 3);
  }
  for (const char* bottom : {"TabSet1", "HintPanel"}) {
    EXPECT_EQ(Find<QWidget>(bottom)->width(), 1280) << bottom;
  }
  EXPECT_EQ(Find<QWidget>("HintPanel")->geometry().bottom(), 799);

  ShowPage("Page7");
  auto* memo = Find<QPlainTextEdit>("MemoAccessLog");
  EXPECT_EQ(memo->width(), 505 + 1280 - 539);
  EXPECT_EQ(memo->height(), 215 + 800 - 379);
  EXPECT_EQ(Find<QPushButton>("ButtonAccessLogSave")->geometry().right(), 1280 - 18 - 1);

  const QPixmap grab = form_->grab();
  ASSERT_EQ(grab.deviceIndependentSize().toSize(), QSize(1280, 800));
  const QString picture = WindowsFile("window-1280x800.png");
  ASSERT_TRUE(grab.save(picture, "PNG"));
  // The memo is painted across the grown width: its own background near its
  // right end, far beyond where the window used to end.
  const QImage image(picture);
  const QPoint nearItsEnd = memo->mapTo(form_, QPoint(memo->width() - 60, memo->height() / 2));
  ASSERT_GT(nearItsEnd.x(), 1100);
  EXPECT_EQ(image.pixelColor(nearItsEnd * grab.devicePixelRatio()),
            memo->palette().color(QPalette::Base));
}

// Every password field and the question for a new password mask with '#'.
TEST_F(WindowTest, PasswordFieldsAreMasked) {
  auto maskOf = [](QLineEdit* edit) {
    return edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit);
  };
  for (const char* name : {"EditValidation", "EditPassword"}) {
    auto* edit = Find<QLineEdit>(name);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << name;
    EXPECT_EQ(maskOf(edit), '#') << name;
  }
  // The program's own question, answered by pressing Escape once it shows.
  int askedMask = 0;
  QLineEdit::EchoMode askedMode = QLineEdit::Normal;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    askedMask = maskOf(edit);
    askedMode = edit->echoMode();
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  QtDialogs real;
  QString typed;
  EXPECT_FALSE(real.AskPassword(form_.data(), "Once more:", typed));
  EXPECT_EQ(askedMode, QLineEdit::Password);
  EXPECT_EQ(askedMask, '#');
}

// The real question before closing: Escape, the box's close button and
// Cancel give Closed (the window stays); only Yes and No decide.
TEST_F(WindowTest, TheClosingQuestionTakesEscapeAndItsCloseButtonAsCancel) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    Dialogs::Answer expected;
  } cases[] = {
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); },
       Dialogs::Answer::Closed},
      {"close button", [](QMessageBox* box) { box->close(); }, Dialogs::Answer::Closed},
      {"Cancel", [](QMessageBox* box) { box->button(QMessageBox::Cancel)->click(); },
       Dialogs::Answer::Closed},
      {"No", [](QMessageBox* box) { box->button(QMessageBox::No)->click(); }, Dialogs::Answer::No},
      {"Yes", [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); },
       Dialogs::Answer::Yes},
  };
  QtDialogs real;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      c.answer(box);
    });
    EXPECT_EQ(real.ConfirmOrCancel(form_.data(), "Do you want to save your changes first?"),
              c.expected);
  }
}

// The real boxes show a message of any length: a short one whole; a long one (many lines, or one line longer than a box
// can hold) opens with its start and holds the whole in the details, a
// text field that scrolls.
TEST_F(WindowTest, AMessageOfAnyLengthIsReadWhole) {
  QStringList manyLines;
  for (int i = 1; i <= 30; ++i) manyLines << QString("Line %1 of what went wrong.").arg(i);
  const QString oneLongLine = "/home/parent/" + QString(2000, 'x') + " could not be written.";
  struct Case {
    const char* name;
    QString text;
    QString opening;  // empty: shown whole
  } cases[] = {
      {"short", "The log could not be saved: disk full.", ""},
      {"at the limit", QString(kLongMessageCharacters, 'a'), ""},
      {"many lines", manyLines.join('\n'), "Line 1 of what went wrong."},
      {"one long line", oneLongLine, "/home/parent/" + QString(kLongMessageCharacters - 13, 'x')},
  };
  QtDialogs real;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString shown;
    QString details;
    bool detailsScroll = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown = box->text();
      details = box->detailedText();
      auto* field = box->findChild<QTextEdit*>();
      detailsScroll = field != nullptr && field->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
      box->button(QMessageBox::Ok)->click();
    });
    real.ShowError(form_.data(), c.text);
    if (c.opening.isEmpty()) {
      EXPECT_EQ(shown, c.text);
      EXPECT_TRUE(details.isEmpty());
      continue;
    }
    EXPECT_EQ(details, c.text);
    EXPECT_LE(shown.size(), kLongMessageCharacters + 50) << "the box holds only the opening";
    EXPECT_TRUE(detailsScroll);
    EXPECT_TRUE(shown.startsWith(c.opening + "\n")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("(The whole message is under Show Details.)"));
  }
}

TEST_F(WindowTest, TheTitleMarksUnsavedChanges) {
  QWindow* window = form_->windowHandle();
  ShowPage(1);
  ClickIndicator(Find<QCheckBox>("CheckBoxEnableSystem"));
  EXPECT_EQ(window->title(), "The Lumarkin*");
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  EXPECT_EQ(window->title(), "The Lumarkin");
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorName"), "x");
  EXPECT_EQ(window->title(), "The Lumarkin*");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  EXPECT_EQ(window->title(), "The Lumarkin");
}

// A profile of the supervised accounts, opened from its menu entry, names
// itself and its accounts (none here: see supervisor_view_test.cpp) in the
// title; a name that is no profile's name is left out.
TEST_F(WindowTest, TheTitleNamesTheProfile) {
  struct Case {
    const char* profile;
    const char* title;
  } cases[] = {{"teen", "The Lumarkin \u2014 profile teen (no accounts)"},
               {"small-2", "The Lumarkin \u2014 profile small-2 (no accounts)"},
               {"", "The Lumarkin"},
               {"Teen\nx", "The Lumarkin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    qputenv("LUMARKIN_PROFILE", c.profile);
    OpenForm();
    EXPECT_EQ(form_->windowHandle()->title(), QString::fromUtf8(c.title));
  }
  qputenv("LUMARKIN_PROFILE", "teen");
  StorePassword(kPublishedPassword);
  OpenForm();
  qunsetenv("LUMARKIN_PROFILE");
  // A profile's settings open once the default password is replaced.
  dialogs_.passwordAnswers = {QString("teen-only"), QString("teen-only")};
  RequestAccess(kPublishedPassword);
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorName"), "x");
  EXPECT_EQ(form_->windowHandle()->title(),
            QString::fromUtf8("The Lumarkin* \u2014 profile teen (no accounts)"));
}

// A user's own install still on the published default password opens its
// pages only once the supervisor has chosen another, stored at once; the
// default no longer opens them after that.
TEST_F(WindowTest, AUserInstallOnTheDefaultPasswordAsksForANewOneFirst) {
  StorePassword(kPublishedPassword);
  OpenForm();
  dialogs_.passwordAnswers = {std::nullopt};
  RequestAccess(kPublishedPassword);
  EXPECT_FALSE(form_->IsAccessGranted());
  EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), 0);
  ASSERT_EQ(dialogs_.passwordQuestions.size(), 1);
  EXPECT_TRUE(dialogs_.passwordQuestions.front().startsWith(
      "The password is still the published default one"));
  EXPECT_EQ(Find<QLabel>("HintPanel")->text(),
            "The settings open only once the default password has been replaced.");

  dialogs_.passwordAnswers = {QString("mine at last"), QString("mine at last")};
  RequestAccess(kPublishedPassword);
  EXPECT_TRUE(form_->IsAccessGranted());
  EXPECT_TRUE(dialogs_.passwordAnswers.empty());

  OpenForm();
  RequestAccess(kPublishedPassword);
  EXPECT_FALSE(form_->IsAccessGranted());
  RequestAccess("mine at last");
  EXPECT_TRUE(form_->IsAccessGranted());
  EXPECT_EQ(dialogs_.passwordQuestions.size(), 3);
}

// Each wrong password in a row makes Request Access rest longer (1 s,
// doubling, at most 30 s) and leaves a line with its time in the log; a
// right one, once the rest is over, grants access and starts the count anew.
TEST_F(WindowTest, WrongPasswordsRestLongerEachTimeAndAreLogged) {
  dialogs_.keepWaits = true;
  auto* edit = Find<QLineEdit>("EditValidation");
  auto* request = Find<QPushButton>("ButtonRequestAccess");
  const QList<int> expectedWaits = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int failure = 1; failure <= expectedWaits.size(); ++failure) {
    SCOPED_TRACE(failure);
    RequestAccess(QString("wrong %1").arg(failure));
    EXPECT_EQ(dialogs_.waits, expectedWaits.mid(0, failure));
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(request->isEnabled());
    EXPECT_TRUE(Find<QLabel>("HintPanel")
                    ->text()
                    .contains(QString("again in %1 s").arg(expectedWaits[failure - 1] / 1000)));
    // While it rests, not even the right password, by click or Enter, gets in.
    RequestAccess(kTestPassword);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(form_->IsAccessGranted());
    EXPECT_EQ(dialogs_.waits.size(), failure);
    ASSERT_TRUE(dialogs_.EndWait());
    EXPECT_TRUE(request->isEnabled());
  }
  RequestAccess(kTestPassword);
  EXPECT_TRUE(form_->IsAccessGranted());
  RequestAccess("wrong again");
  EXPECT_EQ(dialogs_.waits.last(), 1000);
  ASSERT_TRUE(dialogs_.EndWait());

  // One line for each wrong password, each with its time.
  const QStringList log = QString::fromUtf8(ReadFileBytes(WindowsFile("FILT.LOG")))
                              .split("\r\n")
                              .filter("wrong access password");
  ASSERT_EQ(log.size(), expectedWaits.size() + 1);
  const QRegularExpression stamped(
      R"(^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} queldar \(pid \d+, .*uid \d+\): )");
  for (qsizetype i = 0; i < log.size(); ++i) {
    EXPECT_TRUE(stamped.match(log[i]).hasMatch()) << log[i].toStdString();
    const qsizetype inARow = i < expectedWaits.size() ? i + 1 : 1;
    EXPECT_TRUE(log[i].contains(QString(", %1 in a row").arg(inARow))) << log[i].toStdString();
  }
}

TEST_F(WindowTest, OnlyTheExactPasswordGrantsAccess) {
  struct Case {
    QString typed;
    bool granted;
  };
  const QString right = kTestPassword;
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
    EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), c.granted ? 11 : 0);
    EXPECT_EQ(ShownPage(), 0);
    // A right password stays as typed; a wrong one is gone.
    EXPECT_EQ(Find<QLineEdit>("EditValidation")->text(), c.granted ? c.typed : QString());
  }
}

TEST_F(WindowTest, GrantingBuildsTheTabsAndEnterRequestsAccess) {
  auto* edit = Find<QLineEdit>("EditValidation");
  edit->setFocus();
  TypeText(edit, kTestPassword);
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_TRUE(form_->IsAccessGranted());
  auto* tabs = Find<QTabBar>("TabSet1");
  const QStringList captions = {"Validation", "Options",      "Supervisor", "Violation Levels",
                                "Phrases",    "Domain Names", "Newsgroups", "Access Log",
                                "Status",     "Lists",        "Schedule"};
  ASSERT_EQ(tabs->count(), captions.size());
  for (int i = 0; i < captions.size(); ++i) EXPECT_EQ(tabs->tabText(i), captions[i]);
  EXPECT_EQ(tabs->currentIndex(), 0);
  // All of them fit the window's width: no scroll buttons.
  EXPECT_LE(tabs->tabRect(tabs->count() - 1).right(), form_->width() - 1);

  // Every tab shows its page; the Validation page is as it was left.
  for (int page : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}) {
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
    EXPECT_EQ(ShownPage(), page);
  }
  EXPECT_EQ(edit->text(), kTestPassword);

  // A wrong password removes the tabs; the right one brings them back on tab 0.
  ShowPage(4);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
  RequestAccess("wrong");
  EXPECT_EQ(tabs->count(), 0);
  EXPECT_EQ(ShownPage(), 0);
  RequestAccess(kTestPassword);
  EXPECT_EQ(tabs->count(), captions.size());
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(ShownPage(), 0);
}

// Ctrl+Tab and Ctrl+Page Down go to the next page, Ctrl+Shift+Tab and
// Ctrl+Page Up to the previous one, round the ends, wherever the focus is;
// with the pages locked they do nothing.
TEST_F(WindowTest, KeysSwitchPagesOnceAccessIsGranted) {
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.data()));
  auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, key, modifiers);
  };
  Find<QLineEdit>("EditValidation")->setFocus();
  press(Qt::Key_Tab, Qt::ControlModifier);
  press(Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(ShownPage(), 0);
  EXPECT_EQ(Find<QTabBar>("TabSet1")->count(), 0);

  RequestAccess(kTestPassword);
  Find<QLineEdit>("EditValidation")->setFocus();
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int page;
  };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
  const Step steps[] = {
      {Qt::Key_Tab, ctrl, 1},          {Qt::Key_PageDown, ctrl, 2}, {Qt::Key_Tab, ctrlShift, 1},
      {Qt::Key_Backtab, ctrlShift, 0}, {Qt::Key_PageUp, ctrl, 10},  {Qt::Key_Tab, ctrl, 0},
      {Qt::Key_PageUp, ctrl, 10},      {Qt::Key_PageDown, ctrl, 0},
  };
  for (const Step& step : steps) {
    press(step.key, step.modifiers);
    EXPECT_EQ(ShownPage(), step.page);
    EXPECT_EQ(Find<QTabBar>("TabSet1")->currentIndex(), step.page);
  }
  // From inside the log view and a list box as well.
  ShowPage(7);
  Find<QPlainTextEdit>("MemoAccessLog")->setFocus();
  press(Qt::Key_Tab, ctrl);
  EXPECT_EQ(ShownPage(), 8);
  ShowPage(9);
  Find<QTreeWidget>("ListViewHostLists")->setFocus();
  press(Qt::Key_Tab, ctrl);
  EXPECT_EQ(ShownPage(), 10);
  ShowPage(4);
  Find<QListWidget>("ListBoxPhrases")->setFocus();
  press(Qt::Key_PageDown, ctrl);
  EXPECT_EQ(ShownPage(), 5);
}

// Every control that takes input has an accessible name; every edit, list
// box and the log view has one of its own, and those with a label have it
// as their buddy. The hints are the controls' accessible descriptions.
TEST_F(WindowTest, ControlsHaveAccessibleNamesAndTheirLabelsAsBuddies) {
  RequestAccess(kTestPassword);  // the tab strip has its tabs
  QList<QWidget*> inputs;
  for (QWidget* widget : form_->findChildren<QWidget*>()) {
    if (widget->window() != form_.data()) continue;  // the save-file dialog's own
    if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QListWidget*>(widget) ||
        qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
        qobject_cast<QTabBar*>(widget))
      inputs.append(widget);
  }
  EXPECT_GE(inputs.size(), 50);  // edits, lists, the log view, the tab strip, every button
  for (QWidget* widget : inputs) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr) << widget->objectName().toStdString();
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
        << widget->objectName().toStdString();
    if (!qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
    }
    if (!widget->statusTip().isEmpty()) {
      EXPECT_EQ(accessible->text(QAccessible::Description), widget->statusTip());
    }
  }
  const std::pair<const char*, const char*> buddies[] = {
      {"Label3", "EditValidation"},        {"Label1", "EditSupervisorName"},
      {"Label2", "EditSupervisorAddress"}, {"Label4", "EditPassword"},
      {"Label5", "ListBoxPhrases"},        {"Label6", "ListBoxDomains"},
      {"Label7", "ListBoxNewsGroups"},     {"LabelMailHost", "EditMailHost"},
      {"LabelMailPort", "EditMailPort"},
  };
  for (const auto& [label, control] : buddies)
    EXPECT_EQ(Find<QLabel>(label)->buddy(), Find<QWidget>(control)) << label;
}

TEST_F(WindowTest, TabChangesNeedAccessExceptTheValidationTab) {
  bool allow = true;
  form_->TabSet1Change(0, allow);
  EXPECT_TRUE(allow);
  form_->TabSet1Change(3, allow);
  EXPECT_FALSE(allow);
  RequestAccess(kTestPassword);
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

// Yes saves and closes, No closes without saving; Cancel, Escape and the
// question's close button (all Closed) keep the window open with its changes.
TEST_F(WindowTest, ClosingAsksOnlyWhenThereAreUnsavedChanges) {
  // Right after start: nothing asked, the window goes.
  form_->close();
  ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));
  EXPECT_TRUE(dialogs_.confirmations.isEmpty());

  struct Case {
    Dialogs::Answer answer;
    bool closed;
    bool stored;
  };
  auto storedLogging = [] {
    OptionsRecord* stored = VARNOSK_Alloc();
    VARNOSK_Load(stored);
    bool on = stored->EnableLogging != 0;
    VARNOSK_Free(stored);
    return on;
  };
  for (const Case& c :
       {Case{Dialogs::Answer::Yes, true, true}, Case{Dialogs::Answer::No, true, false},
        Case{Dialogs::Answer::Closed, false, false}}) {
    const bool before = storedLogging();
    OpenForm();
    dialogs_.confirmations.clear();
    ShowPage(1);
    ClickIndicator(Find<QCheckBox>("CheckBoxEnableLogging"));
    ASSERT_TRUE(form_->IsModified());
    const uint16_t changed = Record()->EnableLogging;
    dialogs_.confirmAnswers.push_back(c.answer);
    form_->close();
    EXPECT_EQ(WaitUntil([&] { return form_.isNull(); }, c.closed ? 5000 : 100), c.closed);
    EXPECT_EQ(dialogs_.confirmations, QStringList{"Do you want to save your changes first?"});
    EXPECT_EQ(storedLogging(), c.stored ? !before : before);
    if (!c.closed) {
      EXPECT_TRUE(form_->isVisible());
      EXPECT_TRUE(form_->IsModified());
      EXPECT_EQ(Record()->EnableLogging, changed);
      EXPECT_EQ(Find<QCheckBox>("CheckBoxEnableLogging")->isChecked(), changed != 0);
      dialogs_.confirmAnswers.push_back(Dialogs::Answer::No);
      form_->close();
      ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));
    }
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
  // The default password opens the pages once it is replaced.
  dialogs_.passwordAnswers = {QString(kTestPassword), QString(kTestPassword)};
  RequestAccess(kPublishedPassword);
  ASSERT_EQ(dialogs_.warnings.size(), 1);
  const QString told = dialogs_.warnings[0];
  EXPECT_TRUE(told.contains("damaged")) << told.toStdString();
  EXPECT_TRUE(told.contains("default")) << told.toStdString();
  const QStringList aside = QDir(WindowsFile("")).entryList({"VARNOSK.DAT.damaged-*"});
  ASSERT_EQ(aside.size(), 1);
  EXPECT_TRUE(told.contains(QDir::toNativeSeparators(WindowsFile(aside[0])))) << told.toStdString();
  RequestAccess(kTestPassword);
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
