// The Options, Supervisor and Violation Levels pages: switches, texts, the
// password, saving and reloading.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "config/settings_logic.h"
#include "fixture.h"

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
  EXPECT_NE(r->Password[0], '\0');  // the default password is in force
}

TEST_F(SettingsTest, ChangePasswordNowSetsTheNewPassword) {
  ShowPage(2);
  auto* edit = Find<QLineEdit>("EditPassword");
  auto* change = Find<QPushButton>("ButtonChangePassword");

  // Typing alone changes nothing.
  TypeText(edit, "Secret 1");
  RequestAccess(kDefaultPassword);
  ASSERT_TRUE(form_->IsAccessGranted());

  ShowPage(2);
  QTest::mouseClick(change, Qt::LeftButton);
  EXPECT_TRUE(form_->IsModified());
  RequestAccess(kDefaultPassword);
  EXPECT_FALSE(form_->IsAccessGranted());
  RequestAccess("Secret 1");
  EXPECT_TRUE(form_->IsAccessGranted());

  // An empty field empties the password: an empty entry grants access until
  // the next load, which puts the default password in and empties the edit.
  ShowPage(2);
  edit->clear();
  QTest::mouseClick(change, Qt::LeftButton);
  RequestAccess("");
  EXPECT_TRUE(form_->IsAccessGranted());
  form_->LoadAllSettings();
  RequestAccess("");
  EXPECT_FALSE(form_->IsAccessGranted());
  RequestAccess(kDefaultPassword);
  EXPECT_TRUE(form_->IsAccessGranted());
  EXPECT_TRUE(edit->text().isEmpty());
}

TEST_F(SettingsTest, LongPasswordIsCutToSixtyThreeBytesOnACharacterBoundary) {
  ShowPage(2);
  auto* edit = Find<QLineEdit>("EditPassword");
  TypeText(edit, QString(70, QChar(0xE9)));
  EXPECT_EQ(edit->text().size(), 63);  // characters the edit takes
  QTest::mouseClick(Find<QPushButton>("ButtonChangePassword"), Qt::LeftButton);
  // 31 two-byte characters are 62 bytes: the 32nd would be split.
  RequestAccess(QString(31, QChar(0xE9)));
  EXPECT_TRUE(form_->IsAccessGranted());
  RequestAccess(QString(32, QChar(0xE9)));
  EXPECT_FALSE(form_->IsAccessGranted());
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

#ifdef LUMARKIN_LAUNCHER_PEER
#include <QProcess>

#include "platform/user.h"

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
}

}  // namespace
}  // namespace lumarkin::config::test
#endif
