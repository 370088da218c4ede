// Mail to the supervisor, end to end: a Mailer sending to a real SMTP server
// on 127.0.0.1 (or to a stand-in sendmail program), with short timings.
#include "engine/mail/mail.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "engine/mail/address.h"
#include "engine/mail/advice.h"
#include "engine/mail/message.h"
#include "engine/mail/status.h"
#include "engine/mail/test_mail.h"
#include "options/varnosk.h"
#include "tests/engine/mail/mail_fixture.h"

namespace {

using namespace lumarkin::filter;
using namespace mail_test;
using Mode = SmtpSink::Mode;

// Serves as the envelope recipient and, as the batch test checks, also as the envelope sender.
constexpr char kAddress[] = "supervisor@example.com";

// Short timings so that retries and gaps fit in a test: 50 ms of batching, 200 ms between
// messages, retries from 100 ms up to 400 ms. The spool lives in the temporary Windows directory,
// so each test starts without one; no status path is set, so only tests that set one get a status
// file.
MailSettings FastSettings(const TemporaryWindows& windows, int port) {
  MailSettings settings;
  settings.enabled = true;
  settings.supervisorName = "Pat Supervisor";
  settings.supervisorAddress = kAddress;
  settings.mailHost = "127.0.0.1";
  settings.mailPort = port;
  settings.spoolPath = windows.File("MAIL.SPL");
  settings.machineName = "desk-1";
  settings.batchWindow = 50ms;
  settings.leastGap = 200ms;
  settings.firstRetryWait = 100ms;
  settings.longestRetryWait = 400ms;
  settings.connectTimeout = 2s;
  settings.sendTimeout = 20s;
  return settings;
}

// Counts overlapping matches too, since each next search starts one past the last hit: "aa" in
// "aaa" counts 2.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// True only when every LF follows a CR and every CR comes before an LF; "a\r\nb\n" fails at the
// last LF, and a lone CR at the end fails too. An empty string passes.
bool EveryLineEndsInCrLf(const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return false;
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return false;
  }
  return true;
}

class MailTest : public testing::Test {
 protected:
  // Waits (polling the mailer) until the sink holds `count` messages.
  bool WaitForMessages(const SmtpSink& sink, std::size_t count,
                       std::chrono::milliseconds timeout = 10s) {
    // PollUntil runs the mailer's Poll between checks, so the mailer keeps making progress while
    // the sink is watched.
    return mail.PollUntil([&] { return sink.Messages().size() >= count; }, timeout);
  }

  // Declared before mail, and members are destroyed in reverse order, so the mailer ends while
  // WINDIR still points at the temporary folder and that folder still exists.
  TemporaryWindows windows;
  LoggingMailer mail;
};

// Accepted addresses are a bare local part, an @ and a dotted domain. Anything with a display
// name, angle brackets, quotes, a list, CR LF, two @ signs, leading, trailing or doubled dots, a
// hyphen opening the domain, an address literal, non-ASCII bytes or a trailing space is refused.
TEST(PlainMailbox, OnlyLocalAtDomain) {
  const char* accepted[] = {"supervisor@example.com", "a@b", "first.last+tag@mail.example.org",
                            "o'neil@example.com", "x_y-z@sub-1.example.com"};
  const char* refused[] = {"",
                           "supervisor",
                           "@example.com",
                           "supervisor@",
                           "a b@example.com",
                           "supervisor@example.com ",
                           "<supervisor@example.com>",
                           "Pat <supervisor@example.com>",
                           "\"pat\"@example.com",
                           "supervisor@example.com,other@example.com",
                           "supervisor@example.com\r\nBcc: other@example.com",
                           "a@b@example.com",
                           ".pat@example.com",
                           "pat.@example.com",
                           "pa..t@example.com",
                           "supervisor@-example.com",
                           "supervisor@example..com",
                           "supervisor@[127.0.0.1]",
                           "|program@example.com",
                           "s\xc3\xbcper@example.com",
                           "supervisor@ex\xc3\xa4mple.com"};
  for (const char* address : accepted) EXPECT_TRUE(IsPlainMailbox(address)) << address;
  for (const char* address : refused) EXPECT_FALSE(IsPlainMailbox(address)) << address;
  // The explicit lengths keep the embedded and trailing NUL in the string; an address with a NUL
  // anywhere must be refused, not cut short at it.
  EXPECT_FALSE(IsPlainMailbox(std::string("sup\0er@example.com", 18)));
  EXPECT_FALSE(IsPlainMailbox(std::string("super@example.com\0", 18)));
  // The local part may be at most 64 characters: 64 passes, 65 fails.
  EXPECT_TRUE(IsPlainMailbox(std::string(64, 'a') + "@example.com"));
  EXPECT_FALSE(IsPlainMailbox(std::string(65, 'a') + "@example.com"));
}

TEST(MailHost, OnThisMachineOnlyByNameOrLoopbackAddress) {
  for (const char* host : {"localhost", "LocalHost.", "mail.localhost", "127.0.0.1", "127.9.8.7",
                           "::1", "[::1]", "::ffff:127.0.0.1", "[::FFFF:127.0.0.2]"}) {
    EXPECT_TRUE(mail::IsOnThisMachine(host)) << host;
  }
  for (const char* host : {"", "192.0.2.25", "mail.example.com", "localhost.example.com",
                           "notlocalhost", "::2", "::ffff:192.0.2.1", "128.0.0.1", "[127.0.0.1"}) {
    EXPECT_FALSE(mail::IsOnThisMachine(host)) << host;
  }
}

TEST(MailSettingsFromOptions, TakesTheRecordsMailFields) {
  TemporaryWindows windows;
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  VARNOSK_Load(record);
  // A freshly loaded record gives mail switched off, the name "Supervisor", no address and no
  // host, port 25, the given spool path and this machine's host name.
  MailSettings defaults = MailSettingsFromOptions(*record, windows.File("MAIL.SPL"));
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.supervisorName, "Supervisor");
  EXPECT_EQ(defaults.supervisorAddress, "");
  EXPECT_EQ(defaults.mailHost, "");
  EXPECT_EQ(defaults.mailPort, 25);
  EXPECT_EQ(defaults.spoolPath, windows.File("MAIL.SPL"));
  char host[256] = "";
  // The buffer starts all zero and gethostname may fill only size − 1 bytes, so the last byte
  // stays a terminator even if the name is cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(defaults.machineName, host);

  record->EnableNotification = 1;
  // The field is filled to its end with no NUL; the expected 128 'n's show that the copy stops at
  // the field's size instead of running past it.
  std::memset(record->SupervisorName, 'n', sizeof record->SupervisorName);  // no terminator
  std::strcpy(record->SupervisorAddress, kAddress);
  std::strcpy(record->MailHost, "mail.example.com");
  record->MailPort = 587;
  MailSettings set = MailSettingsFromOptions(*record, windows.File("MAIL.SPL"));
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.supervisorName, std::string(128, 'n'));
  EXPECT_EQ(set.supervisorAddress, kAddress);
  EXPECT_EQ(set.mailHost, "mail.example.com");
  EXPECT_EQ(set.mailPort, 587);
  // A port of 0 stands for an unset record and comes out as 25.
  record->MailPort = 0;  // a record never loaded
  EXPECT_EQ(MailSettingsFromOptions(*record, "").mailPort, 25);
  VARNOSK_Free(record);
}

// Three violations go in, one of them without kActionEmail; the sink must get a single message
// that lists only the two e-mailed ones.
TEST_F(MailTest, ABatchIsOneMessageToTheSupervisor) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(FastSettings(windows, sink.port()));

  Violation phrase = MailedViolation("curl", "fuck  you");
  phrase.where = "news.example";
  Violation host = MailedViolation("telnet", "badhost.example");
  host.kind = ViolationKind::kHost;
  host.level = 3;
  host.entry = "badhost.example";
  host.actions = kActionEmail | kActionDisconnect;
  Violation logOnly = MailedViolation("lynx", "erotica");
  logOnly.actions = kActionLog;
  mail.mailer.Submit(phrase);
  mail.mailer.Submit(logOnly);
  mail.mailer.Submit(host);
  ASSERT_TRUE(WaitForMessages(sink, 1));
  // Polling on after the first delivery, for longer than leastGap, shows that no second message
  // follows.
  mail.PollFor(300ms);
  mail.mailer.Stop();

  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const ReceivedMessage& message = messages[0];
  EXPECT_EQ(message.mailFrom, kAddress);
  EXPECT_EQ(message.recipients, std::vector<std::string>{kAddress});
  // From carries a fixed display name with the supervisor's address, and To carries the configured
  // supervisor name; the Subject counts only the mailed violations.
  EXPECT_EQ(message.Header("From"), "Lumarkin filter <supervisor@example.com>");
  EXPECT_EQ(message.Header("To"), "Pat Supervisor <supervisor@example.com>");
  EXPECT_EQ(message.Header("Subject"), "2 filter violations by root on desk-1");
  EXPECT_EQ(message.Header("MIME-Version"), "1.0");
  EXPECT_EQ(message.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(message.Header("Content-Transfer-Encoding"), "8bit");
  // The right side of the Message-ID is the machine name, the left side hex digits and dots.
  EXPECT_TRUE(std::regex_match(message.Header("Message-ID"), std::regex("<[0-9a-f.]+@desk-1>")))
      << message.Header("Message-ID");
  EXPECT_TRUE(std::regex_match(
      message.Header("Date"),
      std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "
                 "[+-]\\d{4}")))
      << message.Header("Date");
  // The data exactly as the sink received it must use CR LF on every line.
  EXPECT_TRUE(EveryLineEndsInCrLf(message.data));

  std::string body = message.Body();
  // Each fragment ends in CR LF, and the program, kind, entry, seen text, host and actions of both
  // listed violations are checked.
  for (const char* line :
       {"1. ", "   Program: curl (pid 4242, user root, uid 0)\r\n",
        "   Kind:    phrase, level 2\r\n", "   Entry:   [fuck][you]\r\n",
        "   Seen:    fuck  you\r\n   On:      news.example\r\n",
        "   Actions: censor+log+e-mail\r\n", "2. ",
        "   Program: telnet (pid 4242, user root, uid 0)\r\n", "   Kind:    host, level 3\r\n",
        "   Entry:   badhost.example\r\n", "   Actions: e-mail+disconnect\r\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }
  // The item number is followed by a local timestamp with its zone offset.
  EXPECT_TRUE(std::regex_search(body, std::regex("1\\. \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                 "[+-]\\d{4}\r\n")))
      << body;
  // The log-only violation never reaches the message.
  EXPECT_EQ(body.find("lynx"), std::string::npos);
  // A violation seen on no known host has no such line.
  EXPECT_EQ(Occurrences(body, "   On:"), 1u) << body;
  // A successful send logs nothing; the front() in the failure message runs only when the check
  // fails, that is, when the log has a line.
  EXPECT_TRUE(mail.log.empty()) << mail.log.front();
}

// The subject names whose violations they are and the engine's profile.
TEST(MailSubject, NamesTheAccountsAndTheProfile) {
  // A uid without an account name is shown as "uid N".
  constexpr std::uint32_t kNameless = 3999999;  // a uid with no login name
  // Each expected count adds the dropped number to the listed uids, e.g. 3 listed + 2 dropped = 5.
  // Names are given once each, in the order they first appear, and beyond three distinct accounts
  // the rest become "and N others".
  struct Case {
    std::vector<std::uint32_t> uids;
    std::uint64_t dropped;
    const char* profile;
    const char* subject;
  } cases[] = {
      {{0}, 0, "", "1 filter violation by root on desk-1"},
      {{0, 0, 0}, 0, "teens", "3 filter violations by root (profile teens) on desk-1"},
      {{65534, 0, 65534}, 2, "", "5 filter violations by nobody and root on desk-1"},
      {{kNameless, 0},
       0,
       "kids",
       "2 filter violations by uid 3999999 and root (profile kids) on desk-1"},
      {{0, 65534, kNameless, kNameless + 1, kNameless + 2},
       0,
       "",
       "5 filter violations by root, nobody, uid 3999999 and 2 others on desk-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    MailSettings settings;
    settings.supervisorAddress = "supervisor@example.com";
    settings.machineName = "desk-1";
    settings.profile = c.profile;
    // The batch is built by hand and goes straight to ComposeMessage, with no mailer or sink
    // involved.
    mail::Batch batch;
    batch.messageId = "1.ab@desk-1";
    batch.dropped = c.dropped;
    for (std::uint32_t uid : c.uids) {
      batch.violations.push_back(MailedViolation("curl", "seen"));
      batch.violations.back().uid = uid;
    }
    const std::string message = mail::ComposeMessage(settings, batch);
    EXPECT_NE(message.find(std::string("\r\nSubject: ") + c.subject + "\r\n"), std::string::npos)
        << message.substr(0, message.find("\r\n\r\n"));
  }
}

// 200 violations meet a queue of 20: the first message counts all 200 in its subject, lists 20,
// and says 200 − 20 = 180 were left out.
TEST_F(MailTest, ABurstBeyondTheQueueIsOneMessageThatCountsWhatWasLeftOut) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings settings = FastSettings(windows, sink.port());
  settings.queueLimit = 20;
  settings.leastGap = 400ms;
  mail.mailer.Start(settings);

  for (int i = 0; i < 200; ++i) mail.mailer.Submit(MailedViolation("flood", std::to_string(i)));
  ASSERT_TRUE(WaitForMessages(sink, 1));
  // Sent after the first message is out, these five form a fresh batch with nothing dropped, so
  // its body lacks the word "further".
  for (int i = 0; i < 5; ++i) mail.mailer.Submit(MailedViolation("later", std::to_string(i)));
  ASSERT_TRUE(WaitForMessages(sink, 2));
  mail.PollFor(500ms);
  mail.mailer.Stop();

  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Header("Subject"), "200 filter violations by root on desk-1");
  EXPECT_EQ(Occurrences(messages[0].Body(), "   Program: flood"), 20u);
  EXPECT_NE(messages[0].Body().find("met 200 violations, 20 of them listed below."),
            std::string::npos);
  EXPECT_NE(messages[0].Body().find("180 further violations came while too many were waiting"),
            std::string::npos);
  EXPECT_EQ(messages[1].Header("Subject"), "5 filter violations by root on desk-1");
  EXPECT_EQ(Occurrences(messages[1].Body(), "   Program: later"), 5u);
  EXPECT_EQ(messages[1].Body().find("further"), std::string::npos);
  // The second message comes at least leastGap, 0.4 s, after the first.
  EXPECT_GE(messages[1].receivedAt - messages[0].receivedAt, 0.4);
}

// 60 violations 20 ms apart take about 1.2 s; with a 0.4 s least gap, the test allows between 2
// and 5 messages.
TEST_F(MailTest, ASteadyStreamIsAtMostOneMessagePerGap) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings settings = FastSettings(windows, sink.port());
  settings.leastGap = 400ms;
  mail.mailer.Start(settings);

  constexpr int kViolations = 60;
  for (int i = 0; i < kViolations; ++i) {
    mail.mailer.Submit(MailedViolation("stream", std::to_string(i)));
    mail.PollFor(20ms);
  }
  std::size_t listed = 0;
  ASSERT_TRUE(mail.PollUntil(
      [&] {
        // listed is recounted from zero on each poll, so it holds the total over all messages
        // received so far.
        listed = 0;
        for (const auto& message : sink.Messages()) {
          listed += Occurrences(message.Body(), "   Program: stream");
        }
        return listed == kViolations;
      },
      10s))
      << listed;
  mail.mailer.Stop();

  auto messages = sink.Messages();
  // 1.2 s of violations, one message at most every 0.4 s.
  EXPECT_GE(messages.size(), 2u);
  EXPECT_LE(messages.size(), 5u);
  // Each pair of consecutive receive times must be at least the gap apart.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_GE(messages[i].receivedAt - messages[i - 1].receivedAt, 0.4) << i;
  }
}

// The status file tells the last outcome: the refusal while it lasts, then
// the delivery.
TEST_F(MailTest, ARefusingServerGetsTheMessageOnceItAccepts) {
  // kRefuse with 2: the first two deliveries get 554 at the end of the data, and the third is
  // stored.
  SmtpSink sink(windows.path(), Mode::kRefuse, 2);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings settings = FastSettings(windows, sink.port());
  settings.statusPath = windows.File(kMailStatusFileName);
  mail.mailer.Start(settings);

  // Seconds since 1970, taken before submitting; the failure status must be no older than this.
  const std::int64_t before = std::time(nullptr);
  mail.mailer.Submit(MailedViolation("curl", "refused at first"));
  std::optional<MailStatus> status;
  ASSERT_TRUE(mail.PollUntil(
      [&] { return (status = ReadMailStatus(settings.statusPath)).has_value(); }, 10s));
  EXPECT_FALSE(status->delivered);
  EXPECT_NE(status->reason.find("554"), std::string::npos) << status->reason;
  EXPECT_GE(status->time, before);
  ASSERT_TRUE(WaitForMessages(sink, 1));
  // Polling past the delivery gives the status file time to be rewritten with the success.
  mail.PollFor(600ms);
  mail.mailer.Stop();
  status = ReadMailStatus(settings.statusPath);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->delivered);
  EXPECT_EQ(status->reason, "");
  struct stat file {};
  ASSERT_EQ(stat(settings.statusPath.c_str(), &file), 0);
  // Unlike the 0600 spool, the status file may be read by others.
  EXPECT_EQ(file.st_mode & 0777, 0644u);

  EXPECT_EQ(sink.Refusals(), 2);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].Body().find("refused at first"), std::string::npos);
  // Two refusals give one failure line, not two, and the delivery adds one recovery line: two
  // lines in all.
  ASSERT_EQ(mail.log.size(), 2u);
  EXPECT_NE(mail.log[0].find("E-mail to the supervisor failed: "), std::string::npos);
  EXPECT_NE(mail.log[0].find("554"), std::string::npos) << mail.log[0];
  EXPECT_EQ(mail.log[1], "E-mail to the supervisor goes through again");
}

TEST_F(MailTest, AServerThatWasDownGetsTheMessageOnceItIsUp) {
  // Nothing listens on this port yet, so the first attempts cannot connect.
  int port = FreePort();
  ASSERT_NE(port, 0);
  mail.mailer.Start(FastSettings(windows, port));
  mail.mailer.Submit(MailedViolation("curl", "while down"));
  ASSERT_TRUE(mail.PollUntil([&] { return !mail.log.empty(); }, 10s));
  EXPECT_NE(mail.log[0].find("E-mail to the supervisor failed: "), std::string::npos);
  // The failure line names the host and the port that were tried.
  EXPECT_NE(mail.log[0].find("127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << mail.log[0];
  mail.PollFor(500ms);  // several more attempts, no more lines
  EXPECT_EQ(mail.log.size(), 1u);

  // The sink takes the same port the mailer keeps retrying, so the spooled message goes there.
  SmtpSink sink(windows.path(), Mode::kAccept, 0, port);
  ASSERT_TRUE(sink.started()) << sink.errors();
  ASSERT_TRUE(WaitForMessages(sink, 1));
  mail.PollFor(300ms);
  mail.mailer.Stop();

  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].Body().find("while down"), std::string::npos);
  ASSERT_EQ(mail.log.size(), 2u);
  EXPECT_EQ(mail.log[1], "E-mail to the supervisor goes through again");
}

// The Status page's test message: sent at once, without the spool, to the
// server of the settings; a refusal or settings that cannot work come back
// as the reason.
TEST_F(MailTest, ATestMessageGoesAtOnceAndTellsHowItWent) {
  // kRefuse with 1: the first case is refused and the second delivered, so the order of the cases
  // matters.
  SmtpSink sink(windows.path(), Mode::kRefuse, 1);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings settings = FastSettings(windows, sink.port());
  settings.enabled = false;  // a test goes whether or not violations are mailed
  struct Case {
    const char* name;
    std::function<void(MailSettings&)> change;
    const char* failure;  // "" for delivered
  } cases[] = {
      {"refused", [](MailSettings&) {}, "the server said \"554 5.7.1 Not now\""},
      {"delivered", [](MailSettings&) {}, ""},
      {"no address", [](MailSettings& s) { s.supervisorAddress.clear(); },
       "no supervisor address is set"},
      {"no port", [](MailSettings& s) { s.mailPort = 0; },
       "the mail server port 0 is not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of the settings, changed only as the case says.
    MailSettings tried = settings;
    c.change(tried);
    std::mutex mutex;
    std::optional<std::string> failure;
    // The callback may come from another thread, so failure is guarded by the mutex both here and
    // in the poll.
    TestMail test(tried, [&](const std::string& why) {
      std::lock_guard lock(mutex);
      failure = why;
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return failure.has_value();
        },
        20s));
    // find("") always returns 0, so for the delivered case this check holds trivially; the next
    // one is what demands an empty answer.
    EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
    EXPECT_EQ(failure->empty(), std::string(c.failure).empty()) << *failure;
  }
  auto messages = sink.Messages();
  // Only the second case's message is stored: the refused one is not kept, and the two bad
  // settings deliver nothing.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Header("Subject"), "Test message from the filter on desk-1");
  EXPECT_EQ(messages[0].Header("To"), "Pat Supervisor <supervisor@example.com>");
  EXPECT_NE(messages[0].Body().find("This is a test message"), std::string::npos);
  EXPECT_TRUE(EveryLineEndsInCrLf(messages[0].data));
  // A test message never writes the spool.
  EXPECT_FALSE(std::filesystem::exists(settings.spoolPath));
}

// Closing the window while a test message waits for a stalled server cuts
// the send off at once, and nothing is told afterwards.
TEST_F(MailTest, ATestMessageToAStalledServerIsCutOffWhenDropped) {
  // The stalled sink takes the connection and stays silent, so the send waits for a greeting.
  SmtpSink stalled(windows.path(), Mode::kStall);
  ASSERT_TRUE(stalled.started()) << stalled.errors();
  std::atomic<bool> told{false};
  auto test = std::make_unique<TestMail>(FastSettings(windows, stalled.port()),
                                         [&](const std::string&) { told = true; });
  // Waiting for the connection makes sure the send is under way before the TestMail is dropped.
  ASSERT_TRUE(WaitUntil([&] { return stalled.Arrivals() == 1; }, 10s));
  auto start = std::chrono::steady_clock::now();
  // Destroying the TestMail must return within 3 s, far short of the 20 s sendTimeout, and the
  // callback must not run.
  test.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(told);
}

TEST_F(MailTest, AStalledServerHoldsUpNeitherPollNorStopAndLosesNothing) {
  // Held in a unique_ptr so it can be ended mid-test, freeing its port before the next mailer
  // starts.
  auto stalled = std::make_unique<SmtpSink>(windows.path(), Mode::kStall);
  ASSERT_TRUE(stalled->started()) << stalled->errors();
  MailSettings settings = FastSettings(windows, stalled->port());
  mail.mailer.Start(settings);
  mail.mailer.Submit(MailedViolation("curl", "sent into a stall"));
  ASSERT_TRUE(mail.PollUntil([&] { return stalled->Arrivals() == 1; }, 10s));

  // The worker waits for the server's greeting; the engine's thread does not.
  auto start = std::chrono::steady_clock::now();
  // Three more submissions and 100 polls must all return within a second while the worker is
  // blocked.
  for (int i = 0; i < 3; ++i) mail.mailer.Submit(MailedViolation("curl", "queued behind it"));
  for (int i = 0; i < 100; ++i) mail.mailer.Poll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  mail.mailer.Stop();
  auto stopped = std::chrono::steady_clock::now() - start;
  EXPECT_GE(stopped, 900ms);  // it gave the send its second
  EXPECT_LT(stopped, 3s);
  // No log line is written for the send that was cut off.
  EXPECT_TRUE(mail.log.empty());
  struct stat spool {};
  // The spool left behind is readable only by its owner.
  ASSERT_EQ(stat(settings.spoolPath.c_str(), &spool), 0);
  EXPECT_EQ(spool.st_mode & 0777, 0600u);
  stalled.reset();

  // The next run of the launcher sends both the message that was cut off and
  // the queue behind it, each once.
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  LoggingMailer next;
  // A new mailer reading the same spool sends the cut-off message on its own, then the three
  // queued ones as one batch.
  next.mailer.Start(FastSettings(windows, sink.port()));
  ASSERT_TRUE(next.PollUntil([&] { return sink.Messages().size() >= 2; }, 10s));
  next.PollFor(500ms);
  next.mailer.Stop();
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Header("Subject"), "1 filter violation by root on desk-1");
  EXPECT_NE(messages[0].Body().find("sent into a stall"), std::string::npos);
  EXPECT_EQ(messages[1].Header("Subject"), "3 filter violations by root on desk-1");
  EXPECT_EQ(Occurrences(messages[1].Body(), "queued behind it"), 3u);
}

// The supervisor name, machine name, program, seen text and entry all carry CR LF with header or
// SMTP lines; none of them may add a recipient, a header or a command.
TEST_F(MailTest, NamesAndTextsFromOutsideAddNoHeaderOrRecipient) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  struct Case {
    std::string name;
    std::string shown;  // the To field as a mail reader shows it
  } cases[] = {
      {"Boss\r\nBcc: evil@example.net", "\"Boss??Bcc: evil@example.net\" <supervisor@example.com>"},
      {"\"Pat\" <pat@example.net>, other@example.net",
       "\"\\\"Pat\\\" <pat@example.net>, other@example.net\" <supervisor@example.com>"},
      {"Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m",
       "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m <supervisor@example.com>"},
      {"=?UTF-8?B?QmNjOiBldmls?=", "=?UTF-8?B?QmNjOiBldmls?= <supervisor@example.com>"},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    unlink(windows.File("MAIL.SPL").c_str());  // no gap to wait for
    MailSettings settings = FastSettings(windows, sink.port());
    settings.supervisorName = c.name;
    // Each round restarts the same mailer with new settings.
    settings.machineName = "desk-1\r\nCc: machine@example.net";
    mail.mailer.Start(settings);
    Violation violation =
        MailedViolation("prog\r\nBcc: program@example.net", "text\r\nBcc: seen@example.net");
    // A lone dot line and an RCPT line inside the entry would end the data and add a recipient if
    // they were sent as they are.
    violation.entry = "[entry]\r\n.\r\nRCPT TO:<entry@example.net>";
    mail.mailer.Submit(violation);
    // expected grows by one each round, and the wait is for the sink's running total.
    ASSERT_TRUE(WaitForMessages(sink, ++expected)) << c.shown;
    mail.mailer.Stop();

    const ReceivedMessage message = sink.Messages().back();
    EXPECT_EQ(message.recipients, std::vector<std::string>{kAddress}) << c.shown;
    // Only From and To carry addresses, and both are the supervisor's.
    EXPECT_EQ(message.headerAddresses, (std::vector<std::string>{kAddress, kAddress})) << c.shown;
    std::vector<std::string> fields;
    for (const auto& [field, value] : message.parsed) fields.push_back(field);
    // The header fields must be exactly these nine, in this order, so nothing injected became a
    // field of its own.
    EXPECT_EQ(fields, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID",
                                                "MIME-Version", "Content-Type",
                                                "Content-Transfer-Encoding", "Auto-Submitted"}))
        << c.shown;
    // Each CR LF shows up as two question marks in the expected text; a name with quotes and a
    // comma comes out as one quoted, escaped display name, and the other two names appear as
    // written.
    EXPECT_EQ(message.Parsed("To"), c.shown);
    EXPECT_EQ(message.Parsed("Subject"),
              "1 filter violation by root on desk-1??Cc: machine@example.net");
    std::string body = message.Body();
    EXPECT_NE(body.find("   Program: prog??Bcc: program@example.net (pid"), std::string::npos);
    EXPECT_NE(body.find("   Seen:    text??Bcc: seen@example.net\r\n"), std::string::npos);
    EXPECT_NE(body.find("   Entry:   [entry]??.??RCPT TO:<entry@example.net>\r\n"),
              std::string::npos);
    EXPECT_TRUE(EveryLineEndsInCrLf(message.data));
  }
  // One message for each case, and no log line at all.
  EXPECT_EQ(sink.Messages().size(), std::size(cases));
  EXPECT_TRUE(mail.log.empty());
}

// Each unusable setting gets one log line per Start, however many violations come, and no spool
// file is made.
TEST_F(MailTest, WithoutAPlainAddressNothingIsSentAndOneLineSaysWhy) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  struct Case {
    std::string address;
    std::string mailHost;
    int port;
    std::string why;
  } cases[] = {
      {"", "127.0.0.1", sink.port(), "no supervisor address is set"},
      {"Pat <supervisor@example.com>", "127.0.0.1", sink.port(), "is not a plain e-mail address"},
      {"supervisor@example.com, other@example.com", "127.0.0.1", sink.port(),
       "is not a plain e-mail address"},
      {"supervisor@example.com\r\nBcc: x@example.net", "127.0.0.1", sink.port(),
       "\"supervisor@example.com??Bcc: x@example.net\" is not a plain e-mail address"},
      {kAddress, "user@127.0.0.1/path", sink.port(), "is not a host name or address"},
      {kAddress, "127.0.0.1", 70000, "port 70000 is not a port number"},
  };
  for (const Case& c : cases) {
    mail.log.clear();
    MailSettings settings = FastSettings(windows, c.port);
    settings.supervisorAddress = c.address;
    settings.mailHost = c.mailHost;
    mail.mailer.Start(settings);
    // Three submissions, still one line: the reason is told once.
    for (int i = 0; i < 3; ++i) mail.mailer.Submit(MailedViolation("curl", "nowhere to go"));
    mail.PollFor(200ms);
    mail.mailer.Stop();
    ASSERT_EQ(mail.log.size(), 1u) << c.address;
    EXPECT_NE(mail.log[0].find(c.why), std::string::npos) << mail.log[0];
    EXPECT_NE(mail.log[0].find("violations are not e-mailed"), std::string::npos);
  }
  EXPECT_TRUE(sink.Messages().empty());
  // No spool file is created when mail cannot go anywhere.
  EXPECT_NE(access(windows.File("MAIL.SPL").c_str(), F_OK), 0);

  // Notification off: not a word, no mail.
  mail.log.clear();
  MailSettings off = FastSettings(windows, sink.port());
  // With notification off, the mailer stays silent and sends nothing.
  off.enabled = false;
  mail.mailer.Start(off);
  mail.mailer.Submit(MailedViolation("curl", "not asked for"));
  mail.PollFor(200ms);
  mail.mailer.Stop();
  EXPECT_TRUE(mail.log.empty());
  EXPECT_TRUE(sink.Messages().empty());
}

// FastSettings names no trusted certificates, so the sink's self-signed one fails verification and
// nothing is sent after STARTTLS.
TEST_F(MailTest, AServerOfferingStartTlsWithAnUnknownCertificateGetsNothingInClear) {
  SmtpSink sink(windows.path(), Mode::kTls);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(FastSettings(windows, sink.port()));
  mail.mailer.Submit(MailedViolation("curl", "for TLS only"));
  ASSERT_TRUE(mail.PollUntil([&] { return !mail.log.empty(); }, 10s));
  mail.mailer.Stop();
  EXPECT_NE(mail.log[0].find("E-mail to the supervisor failed: "), std::string::npos);
  // The advice names the certificate, not STARTTLS, which the sink offers.
  EXPECT_NE(mail.log[0].find("The mail server's certificate is not trusted: it is self-signed "
                             "or from an authority this machine does not know."),
            std::string::npos)
      << mail.log[0];
  EXPECT_EQ(mail.log[0].find("STARTTLS"), std::string::npos) << mail.log[0];
  EXPECT_TRUE(sink.Messages().empty());
}

// The advice for each failure names what failed, whole.
TEST(MailAdvice, NamesWhatFailed) {
  // Each case pairs a transfer error and a certificate verification result with text the advice
  // must contain.
  struct Case {
    CURLcode code;
    long verifyResult;
    bool implicitTls;
    const char* says;
  } cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false,
       "certificate is not trusted: it is self-signed or from an authority"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true,
       "certificate is not trusted: it is self-signed or from an authority"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false,
       "certificate is not trusted"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_OK, false,
       "certificate is for another name than mail.example.net"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_HOSTNAME_MISMATCH, false,
       "certificate is for another name"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNSPECIFIED, false,
       "certificate is for another name"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, false, "has expired"},
      {CURLE_USE_SSL_FAILED, X509_V_OK, false, "does not offer STARTTLS on this port"},
      {CURLE_SSL_CONNECT_ERROR, X509_V_OK, true, "check that the port takes TLS from the start"},
      {CURLE_SSL_CONNECT_ERROR, X509_V_OK, false, "TLS did not come about after STARTTLS"},
      {CURLE_SSL_CACERT_BADFILE, X509_V_OK, false, "(/etc/mail-ca.pem) could not be read"},
      {CURLE_LOGIN_DENIED, X509_V_OK, false, "refused the user name or password"},
      {CURLE_COULDNT_CONNECT, X509_V_OK, false, "refused the connection or cannot be reached"},
      {CURLE_OPERATION_TIMEDOUT, X509_V_OK, false, "did not answer in time"},
      {CURLE_COULDNT_RESOLVE_HOST, X509_V_OK, false, "name was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    MailSettings settings;
    settings.mailHost = "mail.example.net";
    settings.implicitTls = c.implicitTls;
    settings.trustedCertificates = "/etc/mail-ca.pem";
    // Advice puts the settings' host name and trusted-certificates path into its text, as the
    // name-mismatch and bad-file cases show; implicitTls chooses between the two advices for a
    // failed TLS handshake.
    const std::string advice = mail::Advice(c.code, c.verifyResult, settings);
    EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
    // Only the failures of STARTTLS or TLS itself point at the port's TLS.
    const bool aboutTls = c.code == CURLE_USE_SSL_FAILED || c.code == CURLE_SSL_CONNECT_ERROR;
    // 587 appears only in advice about STARTTLS or the TLS handshake.
    EXPECT_EQ(advice.find("587") != std::string::npos, aboutTls) << advice;
  }
  // An error with no advice gives an empty string.
  EXPECT_EQ(mail::Advice(CURLE_WRITE_ERROR, X509_V_OK, MailSettings{}), "");
}

// Sets an environment variable for the scope; puts the old value back after.
class ScopedVariable {
 public:
  // name is kept as a pointer, so it must outlive the object; string literals do.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    // Puts back the earlier value, or removes the variable when there was none.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With no mail host, mail goes to sendmailPath, and the port is unused.
TEST_F(MailTest, WithoutAMailHostSendmailGetsTheMessage) {
  std::string sendmail = WriteStandInSendmail(windows.path());
  MailSettings settings = FastSettings(windows, 0);
  settings.mailHost = "";
  settings.sendmailPath = sendmail;
  {
    // The engine's process carries the sockets module; sendmail must not.
    ScopedVariable preload("LD_PRELOAD", "/nonexistent/winsock.dll");
    // LD_PRELOAD is set only while Start runs; both sendmail runs are expected to see it unset.
    mail.mailer.Start(settings);
  }
  WriteWholeFile(windows.File("fail"), "");
  mail.mailer.Submit(MailedViolation("curl", "by sendmail"));
  // The second run's input file appearing marks the retry.
  std::string second = windows.File("sendmail-2.in");
  ASSERT_TRUE(mail.PollUntil([&] { return access(second.c_str(), F_OK) == 0; }, 10s));
  mail.PollFor(300ms);
  mail.mailer.Stop();

  // There is no third run: a success ends the retries.
  EXPECT_NE(access(windows.File("sendmail-3.args").c_str(), F_OK), 0);
  for (int run : {1, 2}) {
    std::string prefix = windows.File("sendmail-" + std::to_string(run));
    // The arguments are -i, -- and the recipient, one to a line.
    EXPECT_EQ(ReadWholeFile(prefix + ".args"), "-i\n--\nsupervisor@example.com\n");
    EXPECT_EQ(ReadWholeFile(prefix + ".preload"), "unset");
  }
  // The retry is the same message.
  std::string message = ReadWholeFile(second);
  // The retry hands sendmail the very bytes of the first attempt.
  EXPECT_EQ(ReadWholeFile(windows.File("sendmail-1.in")), message);
  // The copy for sendmail uses bare LF line ends, with no CR anywhere.
  EXPECT_EQ(message.find('\r'), std::string::npos);
  EXPECT_NE(message.find("\nTo: Pat Supervisor <supervisor@example.com>\n"), std::string::npos);
  EXPECT_NE(message.find("\nSubject: 1 filter violation by root on desk-1\n"), std::string::npos);
  EXPECT_NE(message.find("\n\nThe Internet content filter on desk-1 met 1 violation."),
            std::string::npos);
  EXPECT_NE(message.find("\n   Seen:    by sendmail\n"), std::string::npos);
  ASSERT_EQ(mail.log.size(), 2u);
  // The failure line gives the exit status.
  EXPECT_NE(mail.log[0].find("ended with exit status 75"), std::string::npos) << mail.log[0];
  EXPECT_EQ(mail.log[1], "E-mail to the supervisor goes through again");
}

// A missing program is logged once over several attempts, and the message stays queued.
TEST_F(MailTest, AMissingSendmailIsOneLineAndTheMailWaits) {
  MailSettings settings = FastSettings(windows, 0);
  settings.mailHost = "";
  settings.sendmailPath = windows.File("no-sendmail-here");
  mail.mailer.Start(settings);
  mail.mailer.Submit(MailedViolation("curl", "waits for sendmail"));
  mail.PollFor(800ms);  // several attempts
  ASSERT_EQ(mail.log.size(), 1u);
  EXPECT_NE(mail.log[0].find("no-sendmail-here is missing"), std::string::npos) << mail.log[0];

  // Installed later, it gets the message after the next Start.
  mail.mailer.Stop();
  // Starting again after Stop carries the spooled message to the program that now exists.
  std::string sendmail = WriteStandInSendmail(windows.path());
  settings.sendmailPath = sendmail;
  mail.mailer.Start(settings);
  std::string first = windows.File("sendmail-1.in");
  ASSERT_TRUE(mail.PollUntil([&] { return access(first.c_str(), F_OK) == 0; }, 10s));
  mail.PollFor(200ms);
  mail.mailer.Stop();
  EXPECT_NE(ReadWholeFile(first).find("waits for sendmail"), std::string::npos);
  // The last line says that mail goes through again.
  EXPECT_EQ(mail.log.back(), "E-mail to the supervisor goes through again");
}

// A 10 s batch window keeps violations queued, so each Stop has to write them to the spool.
TEST_F(MailTest, AReloadKeepsQueuedMailAndSendsItOnce) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings slow = FastSettings(windows, sink.port());
  slow.batchWindow = 10s;
  {
    LoggingMailer first;
    first.mailer.Start(slow);
    Violation seenOn = MailedViolation("curl", "queued one");
    // A host containing a space must come back exactly as written after passing through the spool.
    seenOn.where = "news.example/a b";
    first.mailer.Submit(seenOn);
    first.mailer.Submit(MailedViolation("curl", "queued two"));
    first.mailer.Stop();
  }
  struct stat spool {};
  ASSERT_EQ(stat(slow.spoolPath.c_str(), &spool), 0);
  // The spool is readable only by its owner.
  EXPECT_EQ(spool.st_mode & 0777, 0600u);
  EXPECT_TRUE(sink.Messages().empty());

  // Twenty reloads in a row, each adding one.
  for (int i = 0; i < 20; ++i) {
    // Twenty rounds of Start, Submit and Stop each add one violation: 2 + 20 = 22 in the final
    // message.
    mail.mailer.Start(slow);
    mail.mailer.Submit(MailedViolation("curl", "reload " + std::to_string(i)));
    mail.mailer.Stop();
  }
  // The fast settings send everything as one message; the next Start, with nothing new, sends
  // nothing, so the total stays at 1.
  mail.mailer.Start(FastSettings(windows, sink.port()));
  ASSERT_TRUE(WaitForMessages(sink, 1));
  mail.mailer.Stop();
  mail.mailer.Start(FastSettings(windows, sink.port()));
  mail.PollFor(500ms);
  mail.mailer.Stop();

  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Header("Subject"), "22 filter violations by root on desk-1");
  EXPECT_EQ(Occurrences(messages[0].Body(), "queued one"), 1u);
  EXPECT_EQ(Occurrences(messages[0].Body(), "   On:      news.example/a b\r\n"), 1u);
  // The last reload's violation is there, once.
  EXPECT_EQ(Occurrences(messages[0].Body(), "reload 19\r\n"), 1u);
  EXPECT_TRUE(mail.log.empty());
}

TEST_F(MailTest, StopLetsASendInProgressFinishAndItIsNotSentAgain) {
  // kSlow with 0.4: the sink waits 0.4 s after the data before storing the message and answering.
  SmtpSink sink(windows.path(), Mode::kSlow, 0.4);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(FastSettings(windows, sink.port()));
  mail.mailer.Submit(MailedViolation("curl", "in flight"));
  // Arrivals counts ends of data, so the send is in flight when Stop is called.
  ASSERT_TRUE(mail.PollUntil([&] { return sink.Arrivals() == 1; }, 10s));
  mail.mailer.Stop();  // the server says 250 within the second Stop waits
  EXPECT_EQ(sink.Messages().size(), 1u);

  // A restart must not send again what the slow server accepted during Stop.
  mail.mailer.Start(FastSettings(windows, sink.port()));
  mail.PollFor(500ms);
  mail.mailer.Stop();
  EXPECT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Arrivals(), 1);
  EXPECT_TRUE(mail.log.empty());
}

// Each kind of damaged spool is logged once on Start and then ignored; the new violation still
// goes out on its own.
TEST_F(MailTest, ADamagedSpoolCountsAsEmpty) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  MailSettings settings = FastSettings(windows, sink.port());
  MailSettings holding = settings;
  holding.batchWindow = 10s;
  mail.mailer.Start(holding);
  mail.mailer.Submit(MailedViolation("curl", "in a good spool"));
  mail.mailer.Stop();
  // A genuine spool, written by a Stop under a long batch window.
  std::string good = ReadWholeFile(settings.spoolPath);
  ASSERT_FALSE(good.empty());

  std::string flipped = good;
  // Changes one byte inside the stored text, whose spaces the spool writes as %20.
  flipped[flipped.find("in%20a%20good")] = 'X';
  // Empty, foreign text, cut in half, missing its last byte, one byte changed, and 5000 0xff
  // bytes.
  const std::string damaged[] = {
      "",
      "not a spool at all\n",
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 1),
      flipped,
      std::string(5000, '\xff'),
  };
  std::size_t expected = 0;
  for (const std::string& content : damaged) {
    WriteWholeFile(settings.spoolPath, content);
    mail.log.clear();
    mail.mailer.Start(settings);
    // Start reports the damage before anything is submitted, even for an empty file.
    EXPECT_EQ(mail.LogLinesWith("the mail spool was damaged"), 1u);
    mail.mailer.Submit(MailedViolation("curl", "after the damage"));
    ASSERT_TRUE(WaitForMessages(sink, ++expected));
    mail.mailer.Stop();
    const std::string body = sink.Messages().back().Body();
    EXPECT_EQ(body.find("in a good spool"), std::string::npos);
    EXPECT_NE(body.find("after the damage"), std::string::npos);
    // Removed so that the next round starts from its own damaged content.
    unlink(settings.spoolPath.c_str());
  }
}

TEST_F(MailTest, AMailerDestroyedWhileASendHangsEndsItsWorker) {
  SmtpSink stalled(windows.path(), Mode::kStall);
  ASSERT_TRUE(stalled.started()) << stalled.errors();
  MailSettings settings = FastSettings(windows, stalled.port());
  // stopWait of 200 ms bounds how long destruction waits for the hanging send.
  settings.stopWait = 200ms;
  for (int round = 1; round <= 3; ++round) {
    auto mailer = std::make_unique<LoggingMailer>();
    mailer->mailer.Start(settings);
    mailer->mailer.Submit(MailedViolation("curl", "hanging"));
    // The stalled sink counts connections, so round n waits for its nth one.
    ASSERT_TRUE(mailer->PollUntil([&] { return stalled.Arrivals() == round; }, 10s));
    // Destroying the LoggingMailer, and its Mailer with it, while the send hangs must not block
    // the test.
    mailer.reset();
  }
  // The message cut off is still waiting in the spool, once, and the two
  // queued behind it after the first two rounds.
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(FastSettings(windows, sink.port()));
  ASSERT_TRUE(WaitForMessages(sink, 2));
  mail.PollFor(300ms);
  mail.mailer.Stop();
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Header("Subject"), "1 filter violation by root on desk-1");
  EXPECT_EQ(messages[1].Header("Subject"), "2 filter violations by root on desk-1");
}

TEST_F(MailTest, TheLibraryHoldingAMailerUnloadsRightAfterStop) {
  SmtpSink stalled(windows.path(), Mode::kStall);
  ASSERT_TRUE(stalled.started()) << stalled.errors();
  // Counts this process's threads through /proc/self/task.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  auto threadsBefore = threads();
  void* module = dlopen(ENGINE_MAIL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto start = reinterpret_cast<void (*)(int, const char*)>(dlsym(module, "MailModuleStart"));
  auto submit = reinterpret_cast<void (*)()>(dlsym(module, "MailModuleSubmit"));
  auto stop = reinterpret_cast<void (*)()>(dlsym(module, "MailModuleStop"));
  ASSERT_TRUE(start != nullptr && submit != nullptr && stop != nullptr);
  std::string spool = windows.File("MAIL.SPL");
  start(stalled.port(), spool.c_str());
  submit();
  // The send is stuck on the stalled sink, so the library's worker thread is alive.
  ASSERT_TRUE(WaitUntil([&] { return stalled.Arrivals() == 1; }, 10s));
  EXPECT_GT(threads(), threadsBefore);
  // Stop must end the worker: the thread count is back to its earlier value before dlclose.
  stop();
  EXPECT_EQ(threads(), threadsBefore);
  ASSERT_EQ(dlclose(module), 0);
  // RTLD_NOLOAD returns null only when the library is no longer loaded.
  EXPECT_EQ(dlopen(ENGINE_MAIL_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
  // A thread of the library living on would wake from its wait within the
  // second, into unmapped code.
  std::this_thread::sleep_for(1200ms);
  // The spool written by Stop still holds the violation that was submitted.
  EXPECT_NE(ReadWholeFile(spool).find("=unloaded"), std::string::npos);
}

}  // namespace
