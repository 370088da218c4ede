// Mail to a mailbox that wants a login: a real SMTP server (aiosmtpd) on
// 127.0.0.1 that takes mail only after STARTTLS and a login, or over TLS
// from the first byte; the login read from a temporary Windows directory as
// the engine reads it.
#include "settings/mail_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "engine/mail/mail.h"
#include "engine/mail/status.h"
#include "engine/mail/test_mail.h"
#include "options/varnosk.h"
#include "tests/engine/mail/mail_fixture.h"

namespace {

using namespace lumarkin::filter;
using namespace mail_test;
using Mode = SmtpSink::Mode;
namespace settings = lumarkin::settings;

// The kLogin and kLoginTls sinks read their one valid password from the "password" file that SetUp
// writes, so only this string gets a login through; failure texts and files are searched for it to
// show it is never echoed or copied.
constexpr char kRightPassword[] = "horse battery staple 42";
// The sink never accepts this one; the refused-login test looks for it in the failure text, in
// every log line and in every file under the Windows directory, and expects it nowhere.
constexpr char kWrongPassword[] = "not-the-one-9f3c";

// Settings aimed at a kLogin or kLoginTls sink: user "supervisor", the given password, TLS from
// the first byte only when implicitTls is set, and the sink's certificate as the only trusted one.
// The spool and the status file go into the temporary Windows directory, so FilesHolding scans
// them as well.
MailSettings LoginSettings(const TemporaryWindows& windows, int port, const std::string& password,
                           bool implicitTls) {
  MailSettings mail;
  mail.enabled = true;
  mail.supervisorAddress = "supervisor@example.com";
  mail.mailHost = "127.0.0.1";
  mail.mailPort = port;
  mail.mailUser = "supervisor";
  mail.mailPassword = password;
  mail.implicitTls = implicitTls;
  mail.trustedCertificates = WriteSinkCertificate(windows.path());
  mail.spoolPath = windows.File("MAIL.SPL");
  mail.statusPath = windows.File("mail.status");
  mail.machineName = "desk-1";
  mail.batchWindow = 50ms;
  mail.leastGap = 200ms;
  mail.firstRetryWait = 10s;
  mail.connectTimeout = 2s;
  mail.sendTimeout = 10s;
  return mail;
}

// What the test message's send said: "" when delivered.
std::string SendTestMessage(const MailSettings& mail) {
  // TestMail reports through its callback, possibly from another thread; the promise hands the
  // text over, and the future lets the wait be bounded.
  std::promise<std::string> outcome;
  std::future<std::string> result = outcome.get_future();
  TestMail send(mail, [&outcome](const std::string& failure) { outcome.set_value(failure); });
  // 20 s is above connectTimeout plus sendTimeout (2 s + 10 s), so a send that ends by timing out
  // still answers before this gives up; on giving up, send is destroyed as the function returns.
  if (result.wait_for(20s) != std::future_status::ready) return "no answer in time";
  return result.get();
}

// Every file under `folder` that holds `secret`, with whether others may
// read it.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& secret) {
  // Holds file names only, not paths. A name gets " (readable by others)" when any group or other
  // permission bit is set: mode 0600 & 0077 = 0 gives the bare name, while 0644 & 0077 = 044 adds
  // the suffix.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (ReadWholeFile(entry.path().string()).find(secret) == std::string::npos) continue;
    // Zero-initialised, so a failed stat leaves st_mode at 0 and the name gets no suffix.
    struct stat info {};
    stat(entry.path().c_str(), &info);
    found.push_back(entry.path().filename().string() +
                    ((info.st_mode & 0077) != 0 ? " (readable by others)" : ""));
  }
  // Sorted so the result can be compared with a fixed list whatever order the directory is walked
  // in.
  std::sort(found.begin(), found.end());
  return found;
}

class MailLogin : public testing::Test {
 protected:
  // The login sinks read their one valid password from this file, so it has to exist before any
  // sink starts.
  void SetUp() override { WriteWholeFile(windows.File("password"), kRightPassword); }
  TemporaryWindows windows;
};

TEST_F(MailLogin, TheRightLoginIsTakenOverStartTlsAndOverTlsFromTheStart) {
  // Each round starts its own sink and ends it at the end of the loop body, so the two modes never
  // share a port or a message store.
  for (Mode mode : {Mode::kLogin, Mode::kLoginTls}) {
    SCOPED_TRACE(mode == Mode::kLogin ? "STARTTLS" : "TLS from the start");
    SmtpSink sink(windows.path(), mode);
    ASSERT_TRUE(sink.started()) << sink.errors();
    EXPECT_EQ(SendTestMessage(
                  LoginSettings(windows, sink.port(), kRightPassword, mode == Mode::kLoginTls)),
              "");
    // The test expects one stored message and exactly one login for each delivered test message.
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Logins(), 1);
  }
}

TEST_F(MailLogin, AWrongPasswordIsRefusedInTheServersWordsAndNeverWrittenDown) {
  SmtpSink sink(windows.path(), Mode::kLogin);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings mail = LoginSettings(windows, sink.port(), kWrongPassword, false);

  // The failure must carry the server's own 535 reply and the advice text, but not the password
  // that was sent.
  std::string failure = SendTestMessage(mail);
  EXPECT_NE(failure.find("535 5.7.8 Sorry, that user name and password are not known here"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("refused the user name or password"), std::string::npos) << failure;
  EXPECT_EQ(failure.find(kWrongPassword), std::string::npos) << failure;

  // The mailer's way: log line, status file and spool say why, without it.
  LoggingMailer mailer;
  // The same wrong login goes through the spooled Mailer path; polling stops at the first log
  // line, which reports the failed attempt.
  mailer.mailer.Start(mail);
  mailer.mailer.Submit(MailedViolation("firefox-esr", "refused login"));
  ASSERT_TRUE(mailer.PollUntil([&] { return !mailer.log.empty(); }, 15s));
  mailer.mailer.Stop();
  EXPECT_NE(mailer.log[0].find("535 5.7.8"), std::string::npos) << mailer.log[0];
  for (const std::string& line : mailer.log)
    EXPECT_EQ(line.find(kWrongPassword), std::string::npos);
  // The status file records the failed attempt with the server's 535 reason.
  std::optional<MailStatus> status = ReadMailStatus(mail.statusPath);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->delivered);
  EXPECT_NE(status->reason.find("535 5.7.8"), std::string::npos) << status->reason;
  EXPECT_TRUE(sink.Messages().empty());
  // Neither the spool, nor the status file, nor anything else under the folder may hold the
  // refused password.
  EXPECT_EQ(FilesHolding(windows.path(), kWrongPassword), std::vector<std::string>{});
}

TEST_F(MailLogin, CommonFailuresSayWhatToDo) {
  // kAccept offers no STARTTLS, so a login to it must fail before any AUTH; kLogin offers STARTTLS
  // with its own certificate.
  SmtpSink plain(windows.path(), Mode::kAccept);  // no STARTTLS offered
  SmtpSink login(windows.path(), Mode::kLogin);
  ASSERT_TRUE(plain.started() && login.started()) << plain.errors() << login.errors();
  // The first two cases use identical settings against the plain sink, so the one failure text
  // must hold both phrases: that a login needs TLS, and that STARTTLS is not offered.
  struct Case {
    const char* what;
    int port;
    bool implicitTls;
    std::string host;
    const char* said;
    bool trusted = true;  // the sink's certificate among the trusted ones
  } cases[] = {
      {"a login to a server without TLS", plain.port(), false, "127.0.0.1",
       "a login goes only over TLS"},
      {"STARTTLS not offered", plain.port(), false, "127.0.0.1",
       "The server does not offer STARTTLS on this port"},
      {"TLS from the start to a STARTTLS port", login.port(), true, "127.0.0.1",
       "TLS did not come about"},
      {"a self-signed certificate over STARTTLS", login.port(), false, "127.0.0.1",
       "The mail server's certificate is not trusted: it is self-signed or from an authority "
       "this machine does not know.",
       false},
      {"a certificate for another name", login.port(), false, "localhost",
       "The mail server's certificate is for another name than localhost"},
      {"nothing listening", FreePort(), false, "127.0.0.1", "No connection to the mail server"},
      {"a name nobody knows", 587, false, "no-such-host.invalid", "name was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailSettings mail = LoginSettings(windows, c.port, kRightPassword, c.implicitTls);
    // mailHost is set after LoginSettings so the localhost and unknown-name cases can change it;
    // trustedCertificates stays the sink's certificate unless the case clears it.
    mail.mailHost = c.host;
    if (!c.trusted) mail.trustedCertificates.clear();
    std::string failure = SendTestMessage(mail);
    EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
    EXPECT_EQ(failure.find(kRightPassword), std::string::npos) << failure;
  }
  // Together these show that no case fell back to plain text with the plain sink, and that no case
  // sent a login to the login sink before its certificate checked out.
  EXPECT_TRUE(plain.Messages().empty()) << "the message (and login) went in clear";
  EXPECT_EQ(login.Logins(), 0) << "the login went to a server that was not verified";
}

// The login as the engine reads it from the Windows directory.
TEST_F(MailLogin, TheStoredPasswordIsTakenOnlyFromAFileNobodyElseMayRead) {
  // Stores the user and TLS mode with the settings, and the password in a file of its own under
  // WINDIR, expected at mode 0600.
  ASSERT_TRUE(settings::WriteMailLogin({"supervisor", settings::MailSecurity::kImplicitTls}));
  ASSERT_TRUE(settings::WriteMailPassword(kRightPassword));
  const std::string file = windows.File(settings::kMailPasswordFileName);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The record stays allocated to the end, and each MailSettingsFromOptions call below reads the
  // stored login afresh, as the change after chmod shows.
  OptionsRecord* options = VARNOSK_Alloc();
  ASSERT_NE(options, nullptr);
  VARNOSK_Load(options);
  MailSettings mail = MailSettingsFromOptions(*options, "");
  EXPECT_EQ(mail.mailUser, "supervisor");
  EXPECT_EQ(mail.mailPassword, kRightPassword);
  EXPECT_TRUE(mail.implicitTls);
  // An empty loginProblem means the 0600 file was accepted. The check after it expects exactly two
  // files holding the password, the stored file and SetUp's "password"; since FilesHolding sorts,
  // the stored file's name must sort before "password".
  EXPECT_EQ(mail.loginProblem, "");
  // Nowhere but in its own file, and not in the settings file.
  EXPECT_EQ(FilesHolding(windows.path(), kRightPassword),
            (std::vector<std::string>{settings::kMailPasswordFileName, "password"}));

  // Made readable by others: refused, and said so.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  // At mode 0644 the same call drops the password and says why, instead of using a file others can
  // read.
  mail = MailSettingsFromOptions(*options, "");
  EXPECT_EQ(mail.mailPassword, "");
  EXPECT_NE(mail.loginProblem.find("may be read or changed by other accounts"), std::string::npos);
  // Address and host are filled in so that the login problem is the only thing wrong;
  // MailSettingsProblem then reports exactly that text.
  mail.supervisorAddress = "supervisor@example.com";
  mail.mailHost = "mail.example.com";
  EXPECT_EQ(MailSettingsProblem(mail), mail.loginProblem);

  // Cleared: the file is gone, and no login problem is left.
  ASSERT_TRUE(settings::WriteMailPassword(""));
  // Writing an empty password removes the file rather than leaving an empty one behind.
  EXPECT_FALSE(settings::MailPasswordStored());
  EXPECT_EQ(access(file.c_str(), F_OK), -1);

  // In the folder shared with the service (set-group-id), the group reads it.
  ASSERT_EQ(chmod(windows.path().c_str(), 02770), 0);
  ASSERT_TRUE(settings::WriteMailPassword(kRightPassword));
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // A 0640 file in such a folder still counts as private and is read back.
  EXPECT_EQ(settings::ReadMailPassword().value_or(""), kRightPassword);
  VARNOSK_Free(options);
}

}  // namespace
