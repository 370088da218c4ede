// The Status page: the filter as it runs (with the real launcher, engine and
// sockets module of the build, and without them), Test the Filter, the mail
// server's fields with Send Test Mail against an SMTP sink on loopback, the
// mail's last outcome, the session entries, and the line that says logging
// is off, here and on the Access Log page.
#include "engine/mail/status.h"

#include <openssl/x509_vfy.h>
#include <signal.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <memory>

#include "config/filter_check.h"
#include "config/filter_status.h"
#include "config/settings_logic.h"
#include "engine/mail/advice.h"
#include "fixture.h"
#include "platform/kernel.h"
#include "tests/engine/mail/mail_fixture.h"
#include "tests/winsock/filter_rig.h"

namespace lumarkin::config::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;

class StatusPageTest : public FormTest {
 protected:
  void ShowStatus() { ShowPage("PageStatus"); }
  void Press(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }
  // A line of the page, whole (the label shows it cut to its width).
  QString Line(const char* label) { return Find<QLabel>(label)->statusTip(); }
  QString Result() { return Find<QLabel>("LabelStatusResult")->text(); }
  // Copies built programs into the Windows directory, as the install does.
  void Install(std::initializer_list<const char*> names) {
    for (const char* name : names)
      fs::copy_file(kBin + "/" + name, WindowsFile(name).toStdString(),
                    fs::copy_options::overwrite_existing);
  }
};

// Without the test program and the sockets module, and then without the
// launcher, Test the Filter says what is missing; Start the Launcher starts
// it, and the page shows it running, waiting for a filtered program.
TEST_F(StatusPageTest, WithoutTheLauncherThePageSaysSoAndStartsIt) {
  ShowStatus();
  EXPECT_EQ(Line("LabelStatusLauncher"), "Not running: nothing is filtered.");
  EXPECT_EQ(Line("LabelStatusRules"), "None published yet.");
  EXPECT_TRUE(Find<QPushButton>("ButtonStartLauncher")->isEnabled());

  Press("ButtonTestFilter");
  QTRY_VERIFY_WITH_TIMEOUT(Result().contains("the sockets module winsock.dll"), 10000);
  EXPECT_TRUE(Result().contains(WindowsFile(""))) << Result().toStdString();
  Install({"winsock.dll", "winfetch"});
  Press("ButtonTestFilter");
  QTRY_VERIFY_WITH_TIMEOUT(Result().startsWith("The launcher is not running"), 10000);

  Install({"timbrelo.exe", "zanderyl.dll", "varnosk.dll"});
  Press("ButtonStartLauncher");
  QTRY_VERIFY_WITH_TIMEOUT(Line("LabelStatusLauncher").startsWith("Running since "), 20000);
  EXPECT_TRUE(
      Line("LabelStatusLauncher").endsWith("; the engine starts with the first filtered program."))
      << Line("LabelStatusLauncher").toStdString();
  EXPECT_FALSE(Find<QPushButton>("ButtonStartLauncher")->isEnabled());
  EXPECT_TRUE(Line("LabelStatusLauncher")
                  .contains(QString("(pid %1)").arg(ReadFilterStatus().launcherPid)));
}

// The mail server and port are the record's, shown, changed and saved like
// every field; Send Test Mail sends by them, saved or not, to the
// supervisor's address.
TEST_F(StatusPageTest, SendTestMailReachesASinkOnLoopback) {
  QTemporaryDir sinkFolder;
  mail_test::SmtpSink sink(sinkFolder.path().toStdString(), mail_test::SmtpSink::Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorAddress"), "pat@example.org");
  ShowStatus();
  auto* host = Find<QLineEdit>("EditMailHost");
  auto* port = Find<QLineEdit>("EditMailPort");
  EXPECT_EQ(host->text(), "");
  EXPECT_EQ(port->text(), "25");
  TypeText(host, "127.0.0.1");
  port->clear();
  TypeText(port, QString::number(sink.port()));
  EXPECT_EQ(FieldText(Record()->MailHost, sizeof Record()->MailHost), "127.0.0.1");
  EXPECT_EQ(Record()->MailPort, sink.port());
  EXPECT_TRUE(form_->IsModified());

  Press("ButtonSendTestMail");
  EXPECT_FALSE(Find<QPushButton>("ButtonSendTestMail")->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(Result().startsWith("The test message went to pat@example.org by "
                                               "the mail server 127.0.0.1 port"),
                           30000);
  EXPECT_TRUE(Find<QPushButton>("ButtonSendTestMail")->isEnabled());
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"pat@example.org"});
  EXPECT_NE(messages[0].Header("Subject").find("Test message from the filter on "),
            std::string::npos);

  // A server that is gone is told, with the reason.
  sink.Stop();
  Press("ButtonSendTestMail");
  QTRY_VERIFY_WITH_TIMEOUT(Result().startsWith("The test message could not be sent: "), 30000);

  // Saved with the rest, and shown again by the next window.
  ShowPage(1);
  Press("ButtonSaveAllSettings");
  OpenForm();
  ShowStatus();
  EXPECT_EQ(Find<QLineEdit>("EditMailHost")->text(), "127.0.0.1");
  EXPECT_EQ(Find<QLineEdit>("EditMailPort")->text(), QString::number(sink.port()));
}

// A failure's advice is long: the box shows it whole, wrapped, and
// scrolls when it is taller than the box.
TEST_F(StatusPageTest, ALongFailureIsShownWholeInABoxThatScrolls) {
  QTemporaryDir sinkFolder;
  // STARTTLS with a self-signed certificate, which this machine does not trust.
  mail_test::SmtpSink sink(sinkFolder.path().toStdString(), mail_test::SmtpSink::Mode::kTls);
  ASSERT_TRUE(sink.started()) << sink.errors();
  ShowPage(2);
  TypeText(Find<QLineEdit>("EditSupervisorAddress"), "pat@example.org");
  ShowStatus();
  TypeText(Find<QLineEdit>("EditMailHost"), "127.0.0.1");
  auto* port = Find<QLineEdit>("EditMailPort");
  port->clear();
  TypeText(port, QString::number(sink.port()));
  Press("ButtonSendTestMail");
  QTRY_VERIFY_WITH_TIMEOUT(Result().startsWith("The test message could not be sent: "), 30000);

  filter::MailSettings settings;
  settings.mailHost = "127.0.0.1";
  const QString advice = QString::fromStdString(filter::mail::Advice(
      CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, settings));
  EXPECT_TRUE(Result().endsWith(" " + advice)) << Result().toStdString();
  auto* label = Find<QLabel>("LabelStatusResult");
  EXPECT_TRUE(label->wordWrap());
  auto* box = Find<QScrollArea>("ScrollStatusResult");
  EXPECT_TRUE(box->isAncestorOf(label));
  // Taller than the box: the rest is a scroll away, not cut off.
  QTRY_VERIFY(box->verticalScrollBar()->maximum() > 0);
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_TRUE(sink.Messages().empty());
}

// The last e-mail line: the record's switch and address first, then what the
// engine left in the runtime folder.
TEST_F(StatusPageTest, TheLastMailResultAsTheEngineLeftIt) {
  const std::string statusFile = platform::RuntimeDirectory() + "/" + filter::kMailStatusFileName;
  ShowStatus();
  EXPECT_EQ(Line("LabelStatusMail"), "Off (Options page: supervisor notification via e-mail).");
  Record()->EnableNotification = 1;
  Press("ButtonStatusRefresh");
  EXPECT_EQ(Line("LabelStatusMail"), "Not sent: no supervisor address is set.");
  CopyTextToField(Record()->SupervisorAddress, sizeof Record()->SupervisorAddress,
                  "pat@example.org");
  Press("ButtonStatusRefresh");
  EXPECT_EQ(Line("LabelStatusMail"), "None sent yet.");

  const qint64 when = 1'700'000'000;
  ASSERT_TRUE(filter::WriteMailStatus(statusFile, {when, false, "mail server down"}));
  Press("ButtonStatusRefresh");
  EXPECT_EQ(Line("LabelStatusMail"),
            "Failed " + ShownTime(when) + ": mail server down; tried again until it goes through.");
  ASSERT_TRUE(filter::WriteMailStatus(statusFile, {when + 60, true, ""}));
  // The page looks again by itself while it is shown.
  QTRY_COMPARE_WITH_TIMEOUT(Line("LabelStatusMail"), "Delivered " + ShownTime(when + 60) + ".",
                            5000);
}

// The session entries as scripts/session-entries.sh writes them: new
// sessions load the module; this one (started without it) not yet.
TEST_F(StatusPageTest, SessionEntriesTellWhetherSessionsLoadTheModule) {
  QTemporaryDir home;
  const QByteArray savedHome = qgetenv("HOME");
  const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.path().toLocal8Bit());
  qunsetenv("XDG_CONFIG_HOME");
  ShowStatus();
  EXPECT_EQ(Line("LabelStatusSessions"),
            "Do not load the sockets module: no session entries (scripts/run.sh writes them).");
  const QString module = WindowsFile("winsock.dll");
  Install({"winsock.dll"});
  ASSERT_EQ(std::system(("env -u XDG_CONFIG_HOME " LUMARKIN_SOURCE_DIR
                         "/scripts/session-entries.sh write " +
                         module.toStdString())
                            .c_str()),
            0);
  Press("ButtonStatusRefresh");
  EXPECT_EQ(Line("LabelStatusSessions"),
            "Load the sockets module (systemd, ~/.profile, ~/.xsessionrc).");
  // Unless these tests run in a filtered session themselves.
  if (ReadFilterStatus().sessionPreload.isEmpty()) {
    EXPECT_EQ(Line("LabelStatusSession"), "Does not load it yet: log out and log in again.");
  }
  qputenv("HOME", savedHome);
  if (!savedConfig.isEmpty()) qputenv("XDG_CONFIG_HOME", savedConfig);
}

// Logging off, for each reason, on this page and on the Access Log page,
// and "nothing is recorded" when no e-mail tells the supervisor either (the
// defaults: an empty log then means nothing); the line goes once violations
// reach the log. Each row is set by clicking the boxes on their pages.
TEST_F(StatusPageTest, ALineSaysWhenViolationsDoNotReachTheLog) {
  auto* statusLine = Find<QLabel>("LabelStatusLoggingOff");
  auto* logLine = Find<QLabel>("LabelAccessLogOff");
  auto set = [&](const char* box, bool on) {
    auto* check = Find<QCheckBox>(box);
    if (check->isChecked() != on) ClickIndicator(check);
  };
  struct Case {
    bool system, logging, levelLogs, notification, levelMails;
    const char* line;
  } cases[] = {
      {true, false, false, false, false,
       "Nothing is recorded: logging is off (Options page) and no e-mail is sent."},
      {true, false, true, true, false,
       "Nothing is recorded: logging is off (Options page) and no e-mail is sent."},
      {true, false, true, false, true,
       "Nothing is recorded: logging is off (Options page) and no e-mail is sent."},
      {true, false, true, true, true,
       "Violation logging is off (Options page): violations are not written to the log."},
      {true, true, false, false, true,
       "Nothing is recorded: no level logs (Violation Levels page) and no e-mail is sent."},
      {true, true, false, true, true,
       "No violation level logs (Violation Levels page): violations are not written to the "
       "log."},
      {true, true, true, false, false, ""},
      {false, true, true, true, true,
       "The filter is switched off (Options page): nothing is filtered or logged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ShowPage(1);
    set("CheckBoxEnableSystem", c.system);
    set("CheckBoxEnableLogging", c.logging);
    set("CheckBoxEnableNotification", c.notification);
    ShowPage(3);
    for (const char* box : {"CheckBoxL1Log", "CheckBoxL3Log"}) set(box, false);
    set("CheckBoxL2Log", c.levelLogs);
    for (const char* box : {"CheckBoxL1email", "CheckBoxL2email"}) set(box, false);
    set("CheckBoxL3email", c.levelMails);
    ShowStatus();
    EXPECT_EQ(statusLine->isVisible(), *c.line != '\0');
    EXPECT_EQ(statusLine->text().toStdString(), c.line);
    ShowPage(7);
    EXPECT_EQ(logLine->isVisible(), *c.line != '\0');
    EXPECT_EQ(logLine->text().toStdString(), c.line);
  }
}

TEST(SampleOfPhrase, TakesTheFirstAlternativeOfEachGroupThatIsNotOptional) {
  EXPECT_EQ(SampleOfPhrase("[fuck][you]"), "fuck you");
  EXPECT_EQ(SampleOfPhrase("[,hard][ass,cunt][,hole]"), "ass");
  EXPECT_EQ(SampleOfPhrase("[,hard][,core]"), "hard");
  EXPECT_EQ(SampleOfPhrase("badword"), "badword");
  EXPECT_EQ(SampleOfPhrase("[ , ]"), "");
}

// The whole filter of the build (launcher, engine, sockets module, run by
// the winsock tests' rig) in a Windows directory of its own.
class LiveStatusTest : public StatusPageTest {
 protected:
  void SetUp() override {
    StatusPageTest::SetUp();
    rig_ = std::make_unique<filter_test::FilterRig>();
    for (const char* name : {"winsock.dll", "winfetch"})
      fs::copy_file(kBin + "/" + name, rig_->Windows() + "/" + name);
  }
  void TearDown() override {
    EndLauncher();  // also one that the window started
    delete form_.data();
    rig_.reset();  // ends its own programs, puts WINDIR back
    FormTest::TearDown();
  }
  // The options, then the filter started, then the window opened on them.
  void Start(const std::function<void(OptionsRecord&, const filter_test::Lists&)>& change) {
    rig_->SetOptions(change);
    StorePassword(kTestPassword);
    rig_->StartFilter();
    OpenForm();
    ShowStatus();
  }
  // Saves new options and waits for the engine to take them up.
  void Change(const std::function<void(OptionsRecord&, const filter_test::Lists&)>& change) {
    rig_->SetOptions(change);
    rig_->Reload();
  }
  QString TestTheFilter() {
    Find<QLabel>("LabelStatusResult")->clear();
    Press("ButtonTestFilter");
    EXPECT_TRUE(
        WaitUntil([&] { return Find<QPushButton>("ButtonTestFilter")->isEnabled(); }, 60000));
    return Result();
  }

  std::unique_ptr<filter_test::FilterRig> rig_;
};

// The supervisor's first phrase as stored is the one tested, though a later
// one would cost less (it only censors, where the first also logs); so is
// the first domain entry whose level refuses, as typed by hand; the page's
// lines show the running filter, and the rig's program that uses the module.
TEST_F(LiveStatusTest, TestTheFilterShowsThePhraseMaskedOrWhatIsWrong) {
  Start([](OptionsRecord& options, const filter_test::Lists& lists) {
    options.EnableSystem = 1;
    options.EnablePhraseScanning = 1;
    options.EnableDomainScanning = 1;
    options.EnableLogging = 1;
    options.Levels[0] = {1, 0, 0, 0};
    options.Levels[1] = {1, 1, 0, 0};
    options.Levels[2] = {0, 1, 0, 0};
    filter_test::AddEntry(lists.phrases, "[zorble,blarg][plume]", 2);
    filter_test::AddEntry(lists.phrases, "[quixel][,snark]", 1);
    filter_test::AddEntry(lists.domains, "only-logged.example", 3);
    filter_test::AddEntry(lists.domains, "https://Games.Example.net/play", 1);
  });
  EXPECT_TRUE(Line("LabelStatusLauncher").endsWith(", with the filter engine."))
      << Line("LabelStatusLauncher").toStdString();
  EXPECT_TRUE(Line("LabelStatusRules").contains(": 2 phrases, 2 hosts, 0 news groups."))
      << Line("LabelStatusRules").toStdString();
  // The user's own filter, with its lists, SafeSearch and this hour's rules
  // as the engine left them.
  EXPECT_EQ(Find<QGroupBox>("GroupBoxStatusFilter")->title(),
            "The filter now: your own (this account's sessions)");
  EXPECT_TRUE(Line("LabelStatusRules")
                  .endsWith(" No subscribed lists; SafeSearch off. This hour: Internet open; "
                            "violation levels 1, 2, 3 count."))
      << Line("LabelStatusRules").toStdString();
  EXPECT_FALSE(Line("LabelStatusPrograms").startsWith("None"))
      << Line("LabelStatusPrograms").toStdString();

  EXPECT_EQ(TestTheFilter(),
            "The filter works: the test page's \"zorble plume\" (phrase "
            "\"[zorble,blarg][plume]\") came through as \"************\". The test is in the "
            "Access Log as a violation of winfetch. By the same rules, a look-up of "
            "\"games.example.net\" is refused (domain entry 2).");

  struct Case {
    const char* name;
    std::function<void(OptionsRecord&, const filter_test::Lists&)> change;
    const char* told;
  } cases[] = {
      {"only a phrase that logs",
       [](OptionsRecord& options, const filter_test::Lists& lists) {
         options.Levels[0] = {0, 1, 0, 0};
         options.EnableLogging = 1;
         filter_test::AddEntry(lists.phrases, "[quixel]", 1);
       },
       "No phrase in force censors or disconnects"},
      {"a phrase that disconnects",
       [](OptionsRecord& options, const filter_test::Lists& lists) {
         options.Levels[2] = {0, 0, 0, 1};
         filter_test::AddEntry(lists.phrases, "[quixel]", 3);
       },
       "The filter works: it shut the connection"},
      {"the filter switched off",
       [](OptionsRecord& options, const filter_test::Lists& lists) {
         options.EnableSystem = 0;
         filter_test::AddEntry(lists.phrases, "[quixel]", 1);
       },
       "The filter is switched off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Change(c.change);
    const QString told = TestTheFilter();
    EXPECT_TRUE(told.startsWith(c.told)) << told.toStdString();
  }
}

// With the launcher running but its engine not started (no program has used
// the module yet), the test's own fetch starts it, and the test waits for
// the rules.
TEST_F(LiveStatusTest, TestTheFilterWakesAWaitingEngine) {
  rig_->SetOptions([](OptionsRecord& options, const filter_test::Lists& lists) {
    options.EnableSystem = 1;
    options.EnablePhraseScanning = 1;
    options.Levels[0] = {1, 0, 0, 0};
    filter_test::AddEntry(lists.phrases, "[quixel]", 1);
  });
  StorePassword(kTestPassword);
  OpenForm();  // starts the launcher of the Windows directory, as every start does
  ShowStatus();
  QTRY_VERIFY_WITH_TIMEOUT(Line("LabelStatusLauncher").startsWith("Running since "), 20000);
  EXPECT_EQ(Line("LabelStatusRules"), "None published yet.");
  EXPECT_EQ(TestTheFilter(),
            "The filter works: the test page's \"quixel\" (phrase \"[quixel]\") came through as "
            "\"******\".");
  EXPECT_TRUE(Line("LabelStatusLauncher").endsWith(", with the filter engine."));
}

}  // namespace
}  // namespace lumarkin::config::test
