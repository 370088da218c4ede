// Mail to a server on another machine goes only over TLS, mail to one on
// this machine may go in clear. In a network namespace of the test's own,
// where a server on an address that is not loopback (on a link of the
// namespace) stands for another machine's; SMTP sinks as real processes.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/mail/mail.h"
#include "tests/engine/mail/mail_fixture.h"

namespace {

using namespace lumarkin::filter;
using namespace mail_test;
using Mode = SmtpSink::Mode;

// The address given to the link lmk0 inside the namespace. It is not a loopback address, so a
// server bound to it stands for a server on another machine, and the mailer must reach it only
// over TLS.
constexpr char kElsewhere[] = "192.0.2.25";

// Set once for the suite by SetUpTestSuite. An empty string means the namespace is ready; any
// other text is the reason every test is skipped with.
std::string* skipReason = nullptr;

// Moves the test process into a network namespace of its own, then brings loopback up and adds a
// link carrying kElsewhere. The ip commands run through std::system are children of this process,
// so they act inside the new namespace. Returns an empty string on success, or the reason for the
// first step that failed.
std::string MakeNamespace() {
  // Making a network namespace needs privileges, so it is only tried when the effective uid is
  // root.
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace here: ") + std::strerror(errno);
  }
  if (std::system("ip link set lo up") != 0) return "cannot bring loopback up";
  // A dummy link is tried first, with its error output silenced. If that fails, a veth pair is
  // made instead, and only its lmk0 end is used.
  if (std::system("ip link add lmk0 type dummy 2>/dev/null") != 0 &&
      std::system("ip link add lmk0 type veth peer name lmk1") != 0) {
    return "cannot make a link";
  }
  // With a /32 prefix, only this one address is put on lmk0.
  std::string address = std::string("ip address add ") + kElsewhere + "/32 dev lmk0";
  if (std::system(address.c_str()) != 0 || std::system("ip link set lmk0 up") != 0) {
    return "cannot give the link an address";
  }
  return "";
}

// Points the mailer at host and port and keeps its spool in the temporary Windows folder. The
// batch window and least gap are in milliseconds, so a message can leave well within the tests' 10
// s polls.
MailSettings SettingsFor(const TemporaryWindows& windows, const std::string& host, int port) {
  MailSettings settings;
  settings.enabled = true;
  settings.supervisorAddress = "supervisor@example.com";
  settings.mailHost = host;
  settings.mailPort = port;
  settings.spoolPath = windows.File("MAIL.SPL");
  settings.machineName = "desk-1";
  settings.batchWindow = 50ms;
  settings.leastGap = 200ms;
  settings.firstRetryWait = 10s;
  settings.connectTimeout = 2s;
  settings.sendTimeout = 10s;
  return settings;
}

class MailOverTheNetwork : public testing::Test {
 protected:
  // Runs once before any test of the suite, so all the tests share the one namespace and the one
  // outcome.
  static void SetUpTestSuite() { skipReason = new std::string(MakeNamespace()); }
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so on a machine without root or namespaces these
    // tests are skipped rather than failed.
    if (!skipReason->empty()) GTEST_SKIP() << *skipReason;
  }

  TemporaryWindows windows;
  LoggingMailer mail;
};

TEST_F(MailOverTheNetwork, AServerElsewhereWithoutTlsGetsNothingAndTheLogSaysWhy) {
  // The sink listens on kElsewhere. Its port is read back with port() afterwards, both for the
  // settings and for the expected log text.
  SmtpSink sink(windows.path(), Mode::kAccept, 0, 0, kElsewhere);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(SettingsFor(windows, kElsewhere, sink.port()));
  mail.mailer.Submit(MailedViolation("curl", "not in clear"));
  // Waits up to 10 s for the mailer's first log line, which here must be the refusal.
  ASSERT_TRUE(mail.PollUntil([&] { return !mail.log.empty(); }, 10s));
  mail.mailer.Stop();
  // The expected text names both the server address and the port the sink was given.
  EXPECT_NE(mail.log[0].find("E-mail to the supervisor failed: mail server 192.0.2.25 port " +
                             std::to_string(sink.port()) + " offers no STARTTLS"),
            std::string::npos)
      << mail.log[0];
  // An empty sink shows that the mailer did not fall back to plain SMTP after finding no STARTTLS.
  EXPECT_TRUE(sink.Messages().empty()) << "the message went over the network in clear";
}

TEST_F(MailOverTheNetwork, AServerElsewhereOfferingTlsIsSpokenToOnlyOverIt) {
  // Its certificate is nobody's: the message is held, not sent in clear.
  SmtpSink sink(windows.path(), Mode::kTls, 0, 0, kElsewhere);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(SettingsFor(windows, kElsewhere, sink.port()));
  mail.mailer.Submit(MailedViolation("curl", "over TLS only"));
  ASSERT_TRUE(mail.PollUntil([&] { return !mail.log.empty(); }, 10s));
  mail.mailer.Stop();
  // The sink's certificate cannot be verified by the mailer, so the refusal must mention the
  // certificate.
  EXPECT_NE(mail.log[0].find("certificate"), std::string::npos) << mail.log[0];
  EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(MailOverTheNetwork, AServerOnThisMachineWithoutTlsGetsTheMessage) {
  SmtpSink sink(windows.path(), Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  mail.mailer.Start(SettingsFor(windows, "127.0.0.1", sink.port()));
  mail.mailer.Submit(MailedViolation("curl", "to this machine"));
  // Unlike the other two tests, this one polls the sink for a delivered message. If none arrives,
  // the number of log lines is printed.
  ASSERT_TRUE(mail.PollUntil([&] { return !sink.Messages().empty(); }, 10s)) << mail.log.size();
  mail.mailer.Stop();
  EXPECT_NE(sink.Messages()[0].data.find("to this machine"), std::string::npos);
}

}  // namespace
