// The gateway as the engine runs it (engine/gateway/supervisor.h): the
// built gateway.exe started by the supervisor on the rig's image and web
// server, its reports coming back to the engine's report receiver over the
// channel it made, naming the program behind the connection, kept across a
// Start with the same plan, and started again on the same port when it is
// killed mid-transfer.
#include "engine/gateway/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/receiver.h"
#include "gateway/tls_authority.h"
#include "tests/gateway/fixture.h"

namespace gateway_test {
namespace {

namespace fs = std::filesystem;
using lumarkin::filter::GatewayPlan;
using lumarkin::filter::GatewaySupervisor;
using lumarkin::filter::ReportReceiver;
using lumarkin::filter::Violation;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<Rig>();
    // The supervised gateway inherits the engine's environment: it trusts
    // the rig's web server as the system's roots.
    setenv("SSL_CERT_FILE", rig_->UpstreamAuthority().c_str(), 1);
    plan_.program = GATEWAY_PROGRAM;
    plan_.runtimeFolder = rig_->Folder() + "/runtime";
    plan_.authorityFolder = rig_->Folder() + "/engine-ca";
    plan_.proxyUids = {geteuid()};
    ASSERT_NE(lumarkin::gateway::EnsureAuthority(plan_.authorityFolder).outcome,
              lumarkin::gateway::AuthorityOutcome::kFailed);
    // The engine's receiver, which reads the gateway's reports by its own
    // copy of the image.
    ASSERT_TRUE(receiver_.Open(plan_.runtimeFolder, [](uid_t uid) { return uid == geteuid(); }));
    receiver_.AddImage(rig_->Image());
    plan_.reportChannel = receiver_.GatewayChannel();
  }
  void TearDown() override {
    receiver_.Close();
    unsetenv("SSL_CERT_FILE");
  }

  std::string Fetch(int port, const std::string& request) {
    Client client;
    if (!client.Connect(port, rig_->TlsPort(), static_cast<std::uint32_t>(getpid()))) return "";
    if (!client.StartTls("good.lumarkin.test", plan_.authorityFolder + "/gateway-ca.pem"))
      return "";
    client.Send(request);
    return client.ReadAll();
  }

  void Drain(GatewaySupervisor& supervisor) {
    auto log = [this](const std::string& line) { lines_.push_back(line); };
    receiver_.Drain([this](const Violation& violation) { violations_.push_back(violation); }, log);
    supervisor.Drain(log);
  }

  std::unique_ptr<Rig> rig_;
  ReportReceiver receiver_;
  GatewayPlan plan_;
  std::vector<Violation> violations_;
  std::vector<std::string> lines_;
};

TEST_F(SupervisorTest, ReportsNameTheProgramBehindTheConnection) {
  GatewaySupervisor supervisor;
  std::string problem;
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  rig_->Serve("page",
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\n\r\n"
              "<p>fuck you there</p>");
  std::vector<Response> responses = ParseResponses(Fetch(supervisor.ProxyPort(), Get("page")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "<p>******** there</p>");
  ASSERT_TRUE(WaitFor([&] {
    Drain(supervisor);
    return !violations_.empty();
  }));
  const Violation& violation = violations_[0];
  EXPECT_EQ(violation.pid, getpid()) << "the report names the gateway, not the program";
  EXPECT_EQ(violation.uid, geteuid());
  EXPECT_EQ(violation.program, std::string(program_invocation_short_name).substr(0, 15));
  EXPECT_EQ(violation.kind, lumarkin::filter::ViolationKind::kPhrase);
  EXPECT_NE(violation.seen.find("fuck"), std::string::npos);
  // Where: the connection's server name, into the log line as well.
  EXPECT_EQ(violation.where, "good.lumarkin.test");
  EXPECT_NE(lumarkin::filter::LogLine(violation).find(" on good.lumarkin.test, "),
            std::string::npos)
      << lumarkin::filter::LogLine(violation);
}

// In the supervised accounts' mode the gateway asks the service's resolver
// where a pass-through name is (here the rig's name server stands in for
// it): the name passes untouched only to the address that one gives.
TEST_F(SupervisorTest, PassThroughNamesAreLookedUpAtTheServicesResolver) {
  plan_.passthroughFile = rig_->Folder() + "/passthrough.txt";
  plan_.resolverPort = rig_->NamePort();
  GatewaySupervisor supervisor;
  std::string problem;
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  rig_->Serve("pinned", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nsay fuck you");
  Client client;
  ASSERT_TRUE(client.Connect(supervisor.ProxyPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("pinned.lumarkin.test", rig_->UpstreamAuthority()));
  EXPECT_EQ(client.Peer().issuer, "Upstream Test CA");
  client.Send(Get("pinned", "pinned.lumarkin.test"));
  std::vector<Response> responses = ParseResponses(client.ReadAll());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "say fuck you");
}

// One account's reports beyond its rate (a burst of 200) are dropped by the
// gateway, and the engine's log says how many and whose.
TEST_F(SupervisorTest, AnAccountsReportsBeyondItsRateAreCountedInTheLog) {
  ImageEntries entries = Rig::DefaultEntries();
  entries.phrases.clear();
  std::string page = "<p>";
  for (int i = 0; i < 60; ++i) {
    std::string word =
        std::string("zorb") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
    entries.phrases.push_back("[" + word + "]");
    page += word + " ";
  }
  page += "</p>";
  rig_->Publish(entries);
  receiver_.AddImage(rig_->Image());
  rig_->Serve("page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page);
  GatewaySupervisor supervisor;
  std::string problem;
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  // Each connection reports each of the 60 entries once: 360 at once.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(Fetch(supervisor.ProxyPort(), Get("page")).empty());
  const std::string whose = "uid " + std::to_string(geteuid()) + ": ";
  // The drops are said once a second, so a burst may be told in two lines:
  // every line about this account counts.
  std::string line;
  std::uint64_t dropped = 0;
  auto countDropped = [&] {
    line.clear();
    dropped = 0;
    for (const std::string& said : lines_) {
      if (said.rfind(whose, 0) != 0) continue;
      line = said;
      for (std::size_t at = said.find(": ", whose.size()); at != std::string::npos;
           at = said.find(", ", at + 1)) {
        dropped += std::strtoull(said.c_str() + at + 2, nullptr, 10);
      }
    }
  };
  ASSERT_TRUE(WaitFor([&] {
    Drain(supervisor);
    countDropped();
    return !line.empty() && violations_.size() + dropped >= 360u;
  })) << "the dropped reports were not all told: " << line;
  EXPECT_NE(line.find("came beyond the rate an account may send"), std::string::npos) << line;
  // At most the burst and what the rate refilled meanwhile came through
  // (fewer when the channel was full: those are counted too).
  EXPECT_LT(violations_.size(), 300u) << line;
  EXPECT_EQ(violations_.size() + dropped, 360u) << line;
}

TEST_F(SupervisorTest, ARestartKeepsThePortAndIsSaidOnce) {
  GatewaySupervisor supervisor;
  std::string problem;
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  const pid_t first = supervisor.Pid();
  const std::uint16_t port = supervisor.ProxyPort();
  ASSERT_GT(first, 0);
  ASSERT_NE(port, 0);
  // A reload: Start again with the same plan keeps the process.
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  EXPECT_EQ(supervisor.Pid(), first);

  // Killed while a large body is on its way: the client gets less than the
  // whole body, never a body that looks complete.
  std::string big(8u * 1024 * 1024, 'a');
  rig_->Serve("big", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(big.size()) + "\r\n\r\n" + big);
  Client client;
  ASSERT_TRUE(client.Connect(port, rig_->TlsPort(), static_cast<std::uint32_t>(getpid())));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", plan_.authorityFolder + "/gateway-ca.pem"));
  client.Send(Get("big"));
  std::string start = client.ReadUntil([](const std::string& got) { return got.size() > 65536; });
  ASSERT_GT(start.size(), 65536u);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  std::string rest = client.ReadAll();
  EXPECT_LT(start.size() + rest.size(), big.size())
      << "the whole body came through a killed gateway";

  ASSERT_TRUE(WaitFor([&] { return supervisor.Pid() != 0 && supervisor.Pid() != first; }))
      << "the gateway was not started again";
  EXPECT_EQ(supervisor.ProxyPort(), port);
  rig_->Serve("after", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  std::vector<Response> responses = ParseResponses(Fetch(port, Get("after")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "hello");
  Drain(supervisor);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("killed by SIGKILL"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("started again"), std::string::npos) << lines_[0];

  // The final stop: the process is gone and nothing listens on the port.
  const pid_t second = supervisor.Pid();
  supervisor.Stop();
  EXPECT_NE(kill(second, 0), 0);
  Client late;
  EXPECT_FALSE(late.Connect(port, rig_->TlsPort(), 1));
}

// A TCP socket bound to 127.0.0.1 at `port` (0: one the kernel chooses),
// or -1 when the port is taken.
int BindLoopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int FreePort() {
  int fd = BindLoopback(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A new plan (another passthrough file, other uids) starts another process
// on the same listeners: someone who keeps trying to bind the gateway's
// ports never gets one, and the new process serves the old port.
TEST_F(SupervisorTest, ANewPlanKeepsTheListeners) {
  plan_.redirectPort = FreePort();
  ASSERT_NE(plan_.redirectPort, 0);
  GatewaySupervisor supervisor;
  std::string problem;
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  const pid_t first = supervisor.Pid();
  const int proxyPort = supervisor.ProxyPort();

  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::thread squatter([&] {
    while (!stop) {
      for (int port : {proxyPort, plan_.redirectPort}) {
        int fd = BindLoopback(port);
        if (fd >= 0) {
          ++taken;
          close(fd);
        }
      }
    }
  });
  for (int change = 0; change < 5; ++change) {
    plan_.proxyUids.insert(static_cast<uid_t>(60000 + change));
    ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  }
  stop = true;
  squatter.join();
  EXPECT_EQ(taken, 0) << "another socket took a port of the gateway during a restart";
  EXPECT_NE(supervisor.Pid(), first);
  EXPECT_EQ(supervisor.ProxyPort(), proxyPort);
  rig_->Serve("after", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  std::vector<Response> responses = ParseResponses(Fetch(proxyPort, Get("after")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "hello");

  // Another redirect port: the old one is let go.
  const int oldRedirect = plan_.redirectPort;
  plan_.redirectPort = FreePort();
  ASSERT_TRUE(supervisor.Start(plan_, problem)) << problem;
  Client late;
  EXPECT_FALSE(late.Connect(oldRedirect, rig_->TlsPort(), 1));
  supervisor.Stop();
}

// An engine that goes away without stopping its gateway (it crashed): the
// gateway sees the engine's end of the channel close and ends too.
TEST_F(SupervisorTest, TheGatewayEndsWithItsEngine) {
  // The channel is the forked engine's alone: the test's receiver would
  // hold its end open.
  receiver_.Close();
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t engine = fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    close(pipeEnds[0]);
    auto* receiver = new ReportReceiver;
    if (!receiver->Open(plan_.runtimeFolder, [](uid_t) { return true; })) _exit(1);
    plan_.reportChannel = receiver->GatewayChannel();
    auto* supervisor = new GatewaySupervisor;
    std::string problem;
    pid_t gateway = supervisor->Start(plan_, problem) ? supervisor->Pid() : 0;
    if (write(pipeEnds[1], &gateway, sizeof gateway) != sizeof gateway) _exit(1);
    _exit(0);
  }
  close(pipeEnds[1]);
  pid_t gateway = 0;
  ASSERT_EQ(read(pipeEnds[0], &gateway, sizeof gateway), static_cast<ssize_t>(sizeof gateway));
  close(pipeEnds[0]);
  waitpid(engine, nullptr, 0);
  ASSERT_GT(gateway, 0);
  // Its parent is gone; it is reaped by whoever adopts it, so "gone" is the
  // process no longer running (a zombie counts as gone).
  EXPECT_TRUE(WaitFor([&] {
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(gateway) + "/stat");
    std::getline(stat, state);
    std::size_t paren = state.rfind(')');
    return state.empty() || (paren != std::string::npos && state.substr(paren + 2, 1) == "Z");
  })) << "the gateway outlived its engine";
}

}  // namespace
}  // namespace gateway_test
