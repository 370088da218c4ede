// The Options, Supervisor and Violation Levels pages: switches, texts, the
// password, saving and reloading.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <optional>

#include "config/settings_logic.h"
#include "fixture.h"
#include "platform/user.h"

namespace lumarkin::config::test {
namespace {

using SettingsTest = FormTest;

std::string Field(const char* field, std::size_t size) {
  return std::string(FieldText(field, size));
}

TEST_F(SettingsTest, EveryCheckBoxWritesItsFlagAtOnce) {
  OptionsRecord* r = Record();
  struct Case {
    int page;
    const char* box;
    uint16_t* flag;
  };
  const Case cases[] = {
      {1, "CheckBoxEnableSystem", &r->EnableSystem},
      {1, "CheckBoxEnableLogging", &r->EnableLogging},
      {1, "CheckBoxEnableNotification", &r->EnableNotification},
      {1, "CheckBoxEnablePhraseScanning", &r->EnablePhraseScanning},
      {1, "CheckBoxEnableDomainScanning", &r->EnableDomainScanning},
      {1, "CheckBoxEnableNewsGroupsScanning", &r->EnableNewsGroupsScanning},
      {3, "CheckBoxL1Censor", &r->Levels[0].Censor},
      {3, "CheckBoxL1Log", &r->Levels[0].Log},
      {3, "CheckBoxL1email", &r->Levels[0].Email},
      {3, "CheckBoxL1Disconnect", &r->Levels[0].Disconnect},
      {3, "CheckBoxL2Censor", &r->Levels[1].Censor},
      {3, "CheckBoxL2Log", &r->Levels[1].Log},
      {3, "CheckBoxL2email", &r->Levels[1].Email},
      {3, "CheckBoxL2Disconnect", &r->Levels[1].Disconnect},
      {3, "CheckBoxL3Censor", &r->Levels[2].Censor},
      {3, "CheckBoxL3Log", &r->Levels[2].Log},
      {3, "CheckBoxL3email", &r->Levels[2].Email},
      {3, "CheckBoxL3Disconnect", &r->Levels[2].Disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    ShowPage(c.page);
    auto* box = Find<QCheckBox>(c.box);
    const uint16_t before = *c.flag;
    EXPECT_EQ(box->isChecked(), before != 0);  // the load showed the flag
    ClickIndicator(box);
    EXPECT_EQ(*c.flag, before != 0 ? 0 : 1);
    EXPECT_TRUE(form_->IsModified());
    ClickIndicator(box);
    EXPECT_EQ(*c.flag, before != 0 ? 1 : 0);
  }
}

TEST_F(SettingsTest, SupervisorTextsFollowEachKeystrokeWithinTheirFields) {
  ShowPage(2);
  OptionsRecord* r = Record();
  auto* name = Find<QLineEdit>("EditSupervisorName");
  name->clear();
  TypeText(name, "Ann");
  EXPECT_EQ(Field(r->SupervisorName, 128), "Ann");
  QTest::keyClick(name, Qt::Key_Backspace);
  EXPECT_EQ(Field(r->SupervisorName, 128), "An");
  name->clear();
  EXPECT_EQ(r->SupervisorName[0], '\0');
  EXPECT_TRUE(form_->IsModified());

  // 200 two-byte characters: 63 of them (126 bytes) fit, none is split, and
  // nothing is written past the field.
  const uint8_t sentinel = static_cast<uint8_t>(r->SupervisorAddress[0]);
  TypeText(name, QString(200, QChar(0xDF)));
  EXPECT_EQ(Field(r->SupervisorName, 128), QString(63, QChar(0xDF)).toUtf8().toStdString());
  EXPECT_EQ(static_cast<uint8_t>(r->SupervisorAddress[0]), sentinel);

  // A 3-byte character that would cross the 127th byte is left out whole.
  const char mailHost = r->MailHost[0];
  auto* address = Find<QLineEdit>("EditSupervisorAddress");
  address->setText(QString(126, 'a') + QChar(0x20AC));
  EXPECT_EQ(Field(r->SupervisorAddress, 128), std::string(126, 'a'));
  EXPECT_EQ(r->MailHost[0], mailHost);
}

TEST_F(SettingsTest, LoadShowsTheStoredRecordAndClearsModified) {
  OptionsRecord* r = Record();
  r->EnableNotification = 1;
  r->Levels[2].Disconnect = 1;
  CopyTextToField(r->SupervisorName, sizeof r->SupervisorName, "Zoë Supervisor");
  // Bytes that are not UTF-8 travel through the window unchanged.
  std::memcpy(r->SupervisorAddress, "a\xFF\xFE@b", 6);
  ASSERT_EQ(VARNOSK_Save(r), 1);
  std::memset(r->SupervisorName, 0, sizeof r->SupervisorName);

  form_->LoadAllSettings();
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxEnableNotification")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CheckBoxL3Disconnect")->isChecked());
  EXPECT_EQ(Find<QLineEdit>("EditSupervisorName")->text(), QString::fromUtf8("Zoë Supervisor"));
  EXPECT_EQ(Field(r->SupervisorAddress, 128), "a\xFF\xFE@b");
  EXPECT_TRUE(Find<QLineEdit>("EditPassword")->text().isEmpty());
  EXPECT_NE(r->Password[0], '\0');  // the stored password is in force
}

// The field is empty after every load. An empty field changes nothing; a new
// password is asked for once more, masked, and set only when both agree.
TEST_F(SettingsTest, ChangePasswordNowSetsANewPasswordOnlyWhenTypedTwiceAlike) {
  ShowPage(2);
  auto* edit = Find<QLineEdit>("EditPassword");
  auto* change = Find<QPushButton>("ButtonChangePassword");
  auto* hint = Find<QLabel>("HintPanel");

  // Typing alone changes nothing.
  TypeText(edit, "Secret 1");
  RequestAccess(kTestPassword);
  ASSERT_TRUE(form_->IsAccessGranted());

  struct Case {
    const char* name;
    QString typed;
    std::optional<QString> confirmed;  // nothing: the question is cancelled
    bool asked;
    bool changed;
  } cases[] = {
      {"an empty field", "", std::nullopt, false, false},
      {"a confirmation with a typo", "Secret 1", QString("Secret 2"), true, false},
      {"a longer confirmation", "Secret 1", QString("Secret 11"), true, false},
      {"a cancelled confirmation", "Secret 1", std::nullopt, true, false},
      {"the same password twice", "Secret 1", QString("Secret 1"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->LoadAllSettings();  // the stored password, nothing modified
    ShowPage(2);
    edit->clear();
    TypeText(edit, c.typed);
    hint->clear();
    dialogs_.passwordQuestions.clear();
    dialogs_.warnings.clear();
    if (c.asked) dialogs_.passwordAnswers = {c.confirmed};
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_EQ(dialogs_.passwordQuestions.size(), c.asked ? 1 : 0);
    EXPECT_TRUE(dialogs_.passwordAnswers.empty());
    EXPECT_EQ(form_->IsModified(), c.changed);
    if (c.typed.isEmpty()) {
      EXPECT_TRUE(hint->text().contains("new password")) << "no word";
    }
    const bool mismatch = c.confirmed && *c.confirmed != c.typed;
    EXPECT_EQ(dialogs_.warnings.size(), mismatch ? 1 : 0);
    EXPECT_EQ(VARNOSK_CheckPassword(Record(), kTestPassword), c.changed ? 0 : 1);
    EXPECT_EQ(VARNOSK_CheckPassword(Record(), "Secret 1"), c.changed ? 1 : 0);
    EXPECT_EQ(VARNOSK_CheckPassword(Record(), ""), 0) << "an empty password is never set";
    // A new password is told to take effect only once saved.
    EXPECT_EQ(hint->text().contains("takes effect once saved"), c.changed)
        << hint->text().toStdString();
  }
  RequestAccess("Secret 1");
  EXPECT_TRUE(form_->IsAccessGranted());
}

// The library keeps 63 bytes of a password: the field takes no more, typed
// or pasted, and Request Access compares the entry's first 63 bytes as the
// library does, so a password once set can always be typed back.
TEST_F(SettingsTest, APasswordTakesAtMost63BytesAndCanBeTypedBack) {
  ShowPage(2);
  auto* edit = Find<QLineEdit>("EditPassword");
  const QString cyrillic40(40, QChar(0x0416));  // 80 bytes in UTF-8
  struct Case {
    const char* name;
    QString typed;
    QString kept;
  } cases[] = {
      {"70 ASCII letters", QString(70, 'a'), QString(63, 'a')},
      {"40 two-byte letters", cyrillic40, QString(31, QChar(0x0416))},
      {"25 three-byte signs", QString(25, QChar(0x20AC)), QString(21, QChar(0x20AC))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit->clear();
    TypeText(edit, c.typed);
    EXPECT_EQ(edit->text(), c.kept);
    edit->clear();
    QApplication::clipboard()->setText(c.typed);
    edit->paste();
    EXPECT_EQ(edit->text(), c.kept) << "a paste is cut to fit";
  }

  edit->clear();
  TypeText(edit, cyrillic40);
  dialogs_.passwordAnswers = {edit->text()};
  QTest::mouseClick(Find<QPushButton>("ButtonChangePassword"), Qt::LeftButton);
  ASSERT_TRUE(form_->IsModified());
  RequestAccess(QString(31, QChar(0x0416)));
  EXPECT_TRUE(form_->IsAccessGranted());
  RequestAccess(cyrillic40);  // the whole of what the supervisor meant to type
  EXPECT_TRUE(form_->IsAccessGranted());
  RequestAccess(QString(30, QChar(0x0416)));
  EXPECT_FALSE(form_->IsAccessGranted());
}

// A save asks before it replaces stored options that someone else saved
// after this window loaded (or last saved) them; No keeps the changes
// unsaved and the other's options stored. A reload, or a save of its own,
// makes the window's view of the stored options current again.
TEST_F(SettingsTest, ASaveAfterTheStoredOptionsChangedElsewhereAsksFirst) {
  auto storedName = [] {
    OptionsRecord* stored = VARNOSK_Alloc();
    VARNOSK_Load(stored);
    std::string name = Field(stored->SupervisorName, 128);
    VARNOSK_Free(stored);
    return name;
  };
  auto saveElsewhere = [](const char* name) {
    OptionsRecord* other = VARNOSK_Alloc();
    VARNOSK_Load(other);
    CopyTextToField(other->SupervisorName, sizeof other->SupervisorName, name);
    ASSERT_EQ(VARNOSK_Save(other), 1);
    VARNOSK_Free(other);
  };
  auto save = [&] {
    ShowPage(1);
    QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  };
  auto typeName = [&](const char* name) {
    ShowPage(2);
    Find<QLineEdit>("EditSupervisorName")->setText(name);
  };

  // Stored when the window opened, changed elsewhere since.
  saveElsewhere("Other Window");
  typeName("This Window");
  dialogs_.confirmAnswers = {Dialogs::Answer::No};
  save();
  ASSERT_EQ(dialogs_.confirmations.size(), 1);
  EXPECT_TRUE(dialogs_.confirmations[0].contains("changed elsewhere"));
  EXPECT_EQ(storedName(), "Other Window");
  EXPECT_TRUE(form_->IsModified());
  EXPECT_TRUE(Find<QLabel>("HintPanel")->text().startsWith("Not saved"));

  // Asked again, and Yes replaces them; the next save asks nothing.
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  save();
  EXPECT_EQ(dialogs_.confirmations.size(), 2);
  EXPECT_EQ(storedName(), "This Window");
  EXPECT_FALSE(form_->IsModified());
  typeName("Saved Twice");
  save();
  EXPECT_EQ(dialogs_.confirmations.size(), 2);
  EXPECT_EQ(storedName(), "Saved Twice");

  // Closing with Yes asks as well; No to replacing keeps the window open.
  saveElsewhere("Other Again");
  typeName("Closing");
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes, Dialogs::Answer::No};
  form_->close();
  EXPECT_FALSE(WaitUntil([&] { return form_.isNull(); }, 100));
  EXPECT_EQ(dialogs_.confirmations.size(), 4);
  EXPECT_EQ(storedName(), "Other Again");
  EXPECT_TRUE(form_->IsModified());

  // A reload shows the other's options; a save after it asks nothing.
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonLoadAllSettings"), Qt::LeftButton);
  EXPECT_EQ(Find<QLineEdit>("EditSupervisorName")->text(), "Other Again");
  typeName("After Reload");
  save();
  EXPECT_EQ(dialogs_.confirmations.size(), 4);
  EXPECT_EQ(storedName(), "After Reload");

  // Damaged stored options, set aside by the load, are no one's changes.
  WriteFileBytes(WindowsFile("VARNOSK.DAT"), "damaged");
  OpenForm();
  // (The defaults' password is replaced first, and stored with them.)
  dialogs_.passwordAnswers = {QString(kTestPassword), QString(kTestPassword)};
  RequestAccess(kPublishedPassword);
  dialogs_.confirmations.clear();
  typeName("Over Damaged");
  save();
  EXPECT_TRUE(dialogs_.confirmations.isEmpty());
  EXPECT_EQ(storedName(), "Over Damaged");
}

TEST_F(SettingsTest, SaveAllWithoutLauncherStoresAndClearsModified) {
  ShowPage(2);
  Find<QLineEdit>("EditSupervisorName")->setText("Stored Name");
  ASSERT_TRUE(form_->IsModified());
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  EXPECT_FALSE(form_->IsModified());
  EXPECT_TRUE(dialogs_.errors.isEmpty());

  OptionsRecord* stored = VARNOSK_Alloc();
  VARNOSK_Load(stored);
  EXPECT_EQ(Field(stored->SupervisorName, 128), "Stored Name");
  VARNOSK_Free(stored);
}

}  // namespace
}  // namespace lumarkin::config::test

namespace lumarkin::config::test {
namespace {

TEST_F(SettingsTest, SaveAllSendsOneReloadMessageAfterStoring) {
  const QString report = WindowsFile("peer-report.txt");
  QProcess peer;
  peer.start(LUMARKIN_LAUNCHER_PEER, {report});
  ASSERT_TRUE(peer.waitForStarted(5000));
  ASSERT_TRUE(WaitUntil([] { return FindWindow("TIMBRELOCLASS", "TIMBRELO") != 0; }));

  ShowPage(2);
  Find<QLineEdit>("EditSupervisorName")->setText("First Save");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  // SendMessage returns once the peer has handled the message.
  EXPECT_EQ(ReadFileBytes(report), QByteArray("1024 0 0 First Save\n"));
  EXPECT_FALSE(form_->IsModified());

  // Closing with Yes stores the options but sends nothing.
  ShowPage(2);
  Find<QLineEdit>("EditSupervisorName")->setText("Saved On Close");
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  form_->close();
  ASSERT_TRUE(WaitUntil([&] { return form_.isNull(); }));
  OptionsRecord* stored = VARNOSK_Alloc();
  VARNOSK_Load(stored);
  EXPECT_EQ(Field(stored->SupervisorName, 128), "Saved On Close");
  VARNOSK_Free(stored);
  EXPECT_EQ(ReadFileBytes(report), QByteArray("1024 0 0 First Save\n"));

  peer.terminate();
  EXPECT_TRUE(peer.waitForFinished(5000));
  EXPECT_TRUE(dialogs_.warnings.isEmpty());
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// A save that cannot be stored (here a folder where the stored options go)
// says so and why, keeps the changes marked and sends nothing; closing then
// does not lose them either.
TEST_F(SettingsTest, ASaveThatCannotBeStoredSaysWhyAndKeepsTheChanges) {
  const QString report = WindowsFile("peer-report.txt");
  QProcess peer;
  peer.start(LUMARKIN_LAUNCHER_PEER, {report});
  ASSERT_TRUE(peer.waitForStarted(5000));
  ASSERT_TRUE(WaitUntil([] { return FindWindow("TIMBRELOCLASS", "TIMBRELO") != 0; }));
  // Access first (with the stored password), then nothing stored, as the
  // window knows it, and a folder in the stored options' place.
  ShowPage(2);
  ASSERT_TRUE(QFile::remove(WindowsFile("VARNOSK.DAT")));
  form_->LoadAllSettings();
  ASSERT_TRUE(QDir().mkdir(WindowsFile("VARNOSK.DAT")));

  ShowPage(2);
  Find<QLineEdit>("EditSupervisorName")->setText("Not Stored");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  ASSERT_EQ(dialogs_.errors.size(), 1);
  EXPECT_TRUE(dialogs_.errors[0].contains("could not be saved"))
      << dialogs_.errors[0].toStdString();
  EXPECT_TRUE(dialogs_.errors[0].contains(QString::fromLocal8Bit(std::strerror(EISDIR))))
      << "it says why: " << dialogs_.errors[0].toStdString();
  EXPECT_TRUE(form_->IsModified());
  EXPECT_FALSE(QFile::exists(report)) << "a reload message was sent";

  // Closing with Yes fails the same way: the window stays with its changes.
  dialogs_.confirmAnswers = {Dialogs::Answer::Yes};
  form_->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(form_.isNull());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(dialogs_.errors.size(), 2);
  EXPECT_TRUE(form_->IsModified());

  ASSERT_TRUE(QDir().rmdir(WindowsFile("VARNOSK.DAT")));
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  EXPECT_EQ(ReadFileBytes(report), QByteArray("1024 0 0 Not Stored\n"));
  EXPECT_FALSE(form_->IsModified());
  EXPECT_EQ(dialogs_.errors.size(), 2);

  peer.terminate();
  EXPECT_TRUE(peer.waitForFinished(5000));
}

// A launcher whose window is there but that does not confirm the reload
// (here it ends without answering): the settings are saved and the
// supervisor is told that the filter did not confirm them.
TEST_F(SettingsTest, AReloadTheLauncherDoesNotConfirmIsReported) {
  QProcess peer;
  peer.start(LUMARKIN_LAUNCHER_PEER, {WindowsFile("peer-report.txt"), "--end-on-reload"});
  ASSERT_TRUE(peer.waitForStarted(5000));
  ASSERT_TRUE(WaitUntil([] { return FindWindow("TIMBRELOCLASS", "TIMBRELO") != 0; }));

  ShowPage(2);
  Find<QLineEdit>("EditSupervisorName")->setText("Saved Unconfirmed");
  ShowPage(1);
  QTest::mouseClick(Find<QPushButton>("ButtonSaveAllSettings"), Qt::LeftButton);
  ASSERT_EQ(dialogs_.warnings.size(), 1);
  EXPECT_TRUE(dialogs_.warnings[0].contains("did not confirm"));
  EXPECT_TRUE(dialogs_.warnings[0].contains("saved"));
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  EXPECT_FALSE(form_->IsModified());
  OptionsRecord* stored = VARNOSK_Alloc();
  VARNOSK_Load(stored);
  EXPECT_EQ(Field(stored->SupervisorName, 128), "Saved Unconfirmed");
  VARNOSK_Free(stored);
  EXPECT_TRUE(peer.waitForFinished(5000));
}

}  // namespace
}  // namespace lumarkin::config::test
