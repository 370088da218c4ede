// The mail server's login on the Status page: the user name and security
// saved in LUMARKIN.INI, the password in a file of its own that only the
// sending account reads, never shown again ("(saved)"), replaced or cleared;
// and Send Test Mail going with the login as shown.
#include "settings/mail_login.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "fixture.h"
#include "tests/engine/mail/mail_fixture.h"

namespace lumarkin::config::test {
namespace {

constexpr char kPassword[] = "correct-horse-77";

class MailLoginTest : public FormTest {
 protected:
  void Press(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }
  void Save() { form_->ButtonSaveAllSettingsClick(); }
  QString PasswordFile() const { return WindowsFile(settings::kMailPasswordFileName); }
  // Every file of the Windows directory that holds `secret`.
  QStringList FilesHolding(const QByteArray& secret) const {
    QStringList found;
    for (const auto& entry : std::filesystem::directory_iterator(WindowsFile("").toStdString())) {
      if (!entry.is_regular_file()) continue;
      if (ReadFileBytes(QString::fromStdString(entry.path().string())).contains(secret))
        found << QString::fromStdString(entry.path().filename().string());
    }
    return found;
  }
};

TEST_F(MailLoginTest, ThePasswordIsStoredForTheSenderAloneAndNeverShownAgain) {
  ShowPage("PageStatus");
  auto* user = Find<QLineEdit>("EditMailUser");
  auto* password = Find<QLineEdit>("EditMailPassword");
  auto* security = Find<QComboBox>("ComboBoxMailSecurity");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->placeholderText(), "");
  TypeText(user, "pat@example.org");
  TypeText(password, kPassword);
  security->setCurrentIndex(1);
  EXPECT_TRUE(form_->IsModified());
  Save();
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("\n").toStdString();
  EXPECT_FALSE(form_->IsModified());

  struct stat info {};
  ASSERT_EQ(stat(PasswordFile().toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(FilesHolding(kPassword), QStringList{settings::kMailPasswordFileName});
  const settings::MailLogin login = settings::ReadMailLogin();
  EXPECT_EQ(login.user, "pat@example.org");
  EXPECT_EQ(login.security, settings::MailSecurity::kImplicitTls);
  // The field is emptied: it says a password is saved, never which.
  EXPECT_EQ(password->text(), "");
  EXPECT_EQ(password->placeholderText(), "(saved)");

  OpenForm();
  ShowPage("PageStatus");
  password = Find<QLineEdit>("EditMailPassword");
  EXPECT_EQ(Find<QLineEdit>("EditMailUser")->text(), "pat@example.org");
  EXPECT_EQ(Find<QComboBox>("ComboBoxMailSecurity")->currentIndex(), 1);
  EXPECT_EQ(password->text(), "");
  EXPECT_EQ(password->placeholderText(), "(saved)");

  // Replaced by typing a new one; cleared by Clear, once saved.
  TypeText(password, "second-one");
  Save();
  EXPECT_EQ(ReadFileBytes(PasswordFile()), "second-one");
  Press("ButtonMailPasswordForget");
  EXPECT_TRUE(QFile::exists(PasswordFile())) << "cleared before the save";
  Save();
  EXPECT_FALSE(QFile::exists(PasswordFile()));
  EXPECT_EQ(password->placeholderText(), "");
}

// The test message goes with the login shown, saved or not: a login never
// goes in clear, so a server without STARTTLS gets nothing, and the result
// says why and what to do.
TEST_F(MailLoginTest, SendTestMailUsesTheLoginAsShown) {
  QTemporaryDir sinkFolder;
  mail_test::SmtpSink sink(sinkFolder.path().toStdString(), mail_test::SmtpSink::Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorAddress"), "pat@example.org");
  ShowPage("PageStatus");
  TypeText(Find<QLineEdit>("EditMailHost"), "127.0.0.1");
  Find<QLineEdit>("EditMailPort")->clear();
  TypeText(Find<QLineEdit>("EditMailPort"), QString::number(sink.port()));
  TypeText(Find<QLineEdit>("EditMailUser"), "pat");
  TypeText(Find<QLineEdit>("EditMailPassword"), kPassword);
  Press("ButtonSendTestMail");
  auto* result = Find<QLabel>("LabelStatusResult");
  QTRY_VERIFY_WITH_TIMEOUT(result->text().startsWith("The test message could not be sent"), 30000);
  EXPECT_TRUE(result->text().contains("a login goes only over TLS"))
      << result->text().toStdString();
  EXPECT_TRUE(result->text().contains("STARTTLS (usually 587)")) << result->text().toStdString();
  EXPECT_FALSE(result->text().contains(kPassword));
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_FALSE(QFile::exists(PasswordFile())) << "stored before a save";
}

}  // namespace
}  // namespace lumarkin::config::test
