// The filter's DNS resolver on its own: what it refuses, what it forwards and
// how, over UDP and TCP, IPv4 and IPv6, against stand-in upstreams the tests
// start on loopback; time-outs, malformed queries, floods and slow clients;
// a new image taking effect without a restart.
#include "engine/dns/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/dns/dns_fixture.h"

extern char** environ;

namespace lumarkin::filter {
namespace {

using namespace dns_test;
using Clock = std::chrono::steady_clock;

constexpr int kNoError = 0;
constexpr int kFormErr = 1;
constexpr int kServFail = 2;
constexpr int kNxDomain = 3;
constexpr int kNotImp = 4;
constexpr const char* kUpstreamAnswer = "192.0.2.7";

// The resolver's own answer for a name the filter refuses: no error, the
// block page's address for an A query, no records for any other type.
bool LeadsToBlockPage(const Answer& answer, int type = 1) {
  if (!answer.received || answer.Rcode() != kNoError) return false;
  if (type == 1) return answer.Addresses() == std::vector<std::string>{"203.0.113.251"};
  return answer.AnswerCount() == 0;
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A TCP connection to the resolver on 127.0.0.1.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<StandIn>("127.0.0.1", 0, kUpstreamAnswer);
    ASSERT_TRUE(upstream_->started());
    resolver_.SetImage(HostImage({"blocked.example"}));
  }

  void StartResolver(std::vector<std::string> upstreams = {},
                     std::chrono::milliseconds timeout = 2000ms) {
    ResolverSettings settings;
    settings.port = 0;
    settings.upstreams = upstreams.empty() ? std::vector{upstream_->Upstream()} : upstreams;
    settings.upstreamTimeout = timeout;
    ASSERT_TRUE(resolver_.Start(settings));
  }

  Answer Ask(const std::string& name, std::uint16_t type, Transport transport = Transport::kUdp,
             const std::string& address = "127.0.0.1", bool edns = false,
             std::chrono::milliseconds timeout = 3s) {
    return Exchange(address, resolver_.Port(), transport, MakeQuery(0x4242, name, type, edns),
                    timeout);
  }

  std::unique_ptr<StandIn> upstream_;
  Resolver resolver_;
};

TEST_F(ResolverTest, AnswersEachNameAsItsRuleSays) {
  StartResolver();
  enum Outcome { kBlockPage, kRefused, kNoData, kForwarded };
  struct Case {
    const char* name;
    std::uint16_t type;
    Outcome outcome;
  } cases[] = {
      // Host entries: the name and every name below it, any case.
      {"blocked.example", 1, kBlockPage},
      {"www.Blocked.EXAMPLE", 1, kBlockPage},
      {"a.b.blocked.example", 28, kBlockPage},
      {"blocked.example", 65, kBlockPage},
      {"notblocked.example", 1, kForwarded},
      {"blocked.example.org", 1, kForwarded},
      // Firefox's canary and the DNS-over-HTTPS services, and names below.
      {"use-application-dns.net", 1, kRefused},
      {"dns.google", 1, kRefused},
      {"cloudflare-dns.com", 28, kRefused},
      {"mozilla.cloudflare-dns.com", 1, kRefused},
      {"dns.quad9.net", 1, kRefused},
      {"doh.opendns.com", 1, kRefused},
      {"dns.adguard.com", 1, kRefused},
      {"doh.cleanbrowsing.org", 1, kRefused},
      {"abc123.dns.nextdns.io", 1, kRefused},
      {"google.com", 1, kForwarded},
      {"quad9.net", 1, kForwarded},
      // No HTTPS or SVCB records for anyone.
      {"www.example.org", 65, kNoData},
      {"_dns.resolver.arpa", 64, kNoData},
      {"www.example.org", 1, kForwarded},
      {"www.example.org", 28, kForwarded},
      {"", 2, kForwarded},  // the root
  };
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (const char* address : {"127.0.0.1", "::1"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TransportName(transport)) + " " + address + " " + c.name +
                     " type " + std::to_string(c.type));
        upstream_->Clear();
        Answer answer = Ask(c.name, c.type, transport, address);
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.Id(), 0x4242);
        switch (c.outcome) {
          case kBlockPage:
            EXPECT_TRUE(LeadsToBlockPage(answer, c.type));
            EXPECT_TRUE(upstream_->Queries().empty()) << "it went upstream";
            break;
          case kRefused:
          case kNoData:
            EXPECT_EQ(answer.Rcode(), c.outcome == kRefused ? kNxDomain : kNoError);
            EXPECT_EQ(answer.AnswerCount(), 0);
            EXPECT_TRUE(upstream_->Queries().empty()) << "it went upstream";
            break;
          case kForwarded: {
            auto seen = upstream_->Queries();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].name, c.name);
            EXPECT_EQ(seen[0].transport, transport);
            // The upstream's answer, byte for byte, but for the id.
            auto sent = upstream_->Sent();
            ASSERT_EQ(sent.size(), 1u);
            std::vector<std::uint8_t> expected = sent[0];
            expected[0] = 0x42;
            expected[1] = 0x42;
            EXPECT_EQ(answer.bytes, expected);
            break;
          }
        }
      }
    }
  }
}

TEST_F(ResolverTest, OwnAnswersEchoTheQuestionAndEdns) {
  StartResolver();
  std::vector<std::uint8_t> query = MakeQuery(0x0102, "dns.google", 1, /*edns=*/true);
  Answer answer = Exchange("127.0.0.1", resolver_.Port(), Transport::kUdp, query);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.Rcode(), kNxDomain);
  // Header: response, RD kept, RA; one question as asked, one OPT record.
  EXPECT_EQ(answer.bytes[2], 0x81);
  EXPECT_EQ(answer.bytes[3], 0x80 | kNxDomain);
  EXPECT_EQ(answer.bytes[5], 1);
  EXPECT_EQ(answer.bytes[11], 1);
  std::size_t question = query.size() - 11 - 12;
  EXPECT_TRUE(std::equal(query.begin() + 12, query.begin() + 12 + static_cast<long>(question),
                         answer.bytes.begin() + 12));
  ASSERT_EQ(answer.bytes.size(), 12 + question + 11);
  EXPECT_EQ(answer.bytes[12 + question + 2], 41);  // OPT

  // A listed name: the question, the block page's address for its name
  // (a pointer to the question's), briefly kept, then the OPT record.
  query = MakeQuery(0x0103, "Blocked.Example", 1, /*edns=*/true);
  answer = Exchange("127.0.0.1", resolver_.Port(), Transport::kUdp, query);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.bytes[3], 0x80 | kNoError);
  EXPECT_EQ(answer.bytes[7], 1);
  EXPECT_EQ(answer.bytes[11], 1);
  question = query.size() - 11 - 12;
  const std::vector<std::uint8_t> record = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 203, 0, 113, 251};
  ASSERT_EQ(answer.bytes.size(), 12 + question + record.size() + 11);
  EXPECT_TRUE(std::equal(record.begin(), record.end(),
                         answer.bytes.begin() + 12 + static_cast<long>(question)));
  EXPECT_EQ(answer.bytes[12 + question + record.size() + 2], 41);  // OPT
}

TEST_F(ResolverTest, TruncatedUdpAnswerReachesTheClientAndTcpGetsTheWhole) {
  StartResolver();
  Answer overUdp = Ask("truncated.example.org", 1, Transport::kUdp);
  ASSERT_TRUE(overUdp.received);
  EXPECT_TRUE(overUdp.Truncated());
  EXPECT_EQ(overUdp.Id(), 0x4242);
  EXPECT_TRUE(overUdp.Addresses().empty());
  Answer overTcp = Ask("truncated.example.org", 1, Transport::kTcp);
  ASSERT_TRUE(overTcp.received);
  EXPECT_FALSE(overTcp.Truncated());
  EXPECT_EQ(overTcp.Addresses(), std::vector<std::string>{kUpstreamAnswer});
  auto seen = upstream_->Queries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].transport, Transport::kUdp);
  EXPECT_EQ(seen[1].transport, Transport::kTcp);
}

TEST_F(ResolverTest, SilentUpstreamGivesServfailAtTheTimeout) {
  StandIn silent("127.0.0.1", 0, kUpstreamAnswer, StandIn::Mode::kSilent);
  ASSERT_TRUE(silent.started());
  StartResolver({silent.Upstream()}, 300ms);
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    SCOPED_TRACE(TransportName(transport));
    Clock::time_point start = Clock::now();
    Answer answer = Ask("www.example.org", 1, transport);
    auto elapsed = Since(start);
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.Rcode(), kServFail);
    EXPECT_EQ(answer.Id(), 0x4242);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2000ms);
  }
  EXPECT_EQ(silent.Queries().size(), 2u);
}

TEST_F(ResolverTest, NextUpstreamAnswersWhenTheFirstIsSilent) {
  StandIn silent("127.0.0.1", 0, kUpstreamAnswer, StandIn::Mode::kSilent);
  StandIn overIPv6("::1", 0, "192.0.2.66");
  ASSERT_TRUE(silent.started());
  ASSERT_TRUE(overIPv6.started());
  StartResolver({silent.Upstream(), overIPv6.Upstream()}, 1000ms);
  Answer first = Ask("www.example.org", 1);
  ASSERT_TRUE(first.received);
  EXPECT_EQ(first.Addresses(), std::vector<std::string>{"192.0.2.66"});
  // The one that answered is asked first from then on.
  Clock::time_point start = Clock::now();
  Answer second = Ask("mail.example.org", 1, Transport::kTcp);
  EXPECT_LT(Since(start), 400ms);
  EXPECT_EQ(second.Addresses(), std::vector<std::string>{"192.0.2.66"});
  EXPECT_EQ(silent.Queries().size(), 1u);
}

TEST_F(ResolverTest, WithoutAUsableUpstreamForwardedQueriesFailAtOnce) {
  StartResolver();
  int port = resolver_.Port();
  resolver_.Stop();
  // Itself as its upstream is left out, as is what is no address at all.
  ResolverSettings settings;
  settings.port = port;
  settings.upstreams = {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port),
                        "resolver.example", "1.2.3.4:99999"};
  settings.upstreamTimeout = 5000ms;
  ASSERT_TRUE(resolver_.Start(settings));
  Clock::time_point start = Clock::now();
  Answer answer = Ask("www.example.org", 1);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.Rcode(), kServFail);
  EXPECT_LT(Since(start), 1000ms);
  EXPECT_TRUE(LeadsToBlockPage(Ask("blocked.example", 1)));
}

TEST_F(ResolverTest, MalformedQueriesGetFormerrOrNothing) {
  StartResolver();
  auto header = [](std::uint8_t flags2, std::uint16_t questions) {
    return std::vector<std::uint8_t>{
        0x12, 0x34, flags2, 0x00, 0x00, static_cast<std::uint8_t>(questions),
        0x00, 0x00, 0x00,   0x00, 0x00, 0x00};
  };
  auto with = [](std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  std::vector<std::uint8_t> longLabel = header(0x01, 1);
  longLabel.push_back(64);
  longLabel.insert(longLabel.end(), 64, 'a');
  longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});
  std::vector<std::uint8_t> longName = header(0x01, 1);
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'b');
  }
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    int rcode;  // -1: no answer
  } cases[] = {
      {"empty", {}, -1},
      {"shorter than a header", {0x12, 0x34, 0x01, 0x00, 0x00}, -1},
      {"a response", with(header(0x81, 1), {0, 0, 1, 0, 1}), -1},
      {"no question", header(0x01, 0), kFormErr},
      {"two questions", with(header(0x01, 2), {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0, 0, 1, 0, 1}),
       kFormErr},
      {"name cut short", with(header(0x01, 1), {7, 'e', 'x', 'a'}), kFormErr},
      {"no type and class", with(header(0x01, 1), {1, 'a', 0, 0}), kFormErr},
      {"compression pointer", with(header(0x01, 1), {0xC0, 0x0C, 0, 1, 0, 1}), kFormErr},
      {"label type 0x40", with(header(0x01, 1), {0x41, 'a', 0, 0, 1, 0, 1}), kFormErr},
      {"label over 63", longLabel, kFormErr},
      {"name over 255", longName, kFormErr},
      {"opcode NOTIFY", with(header(0x21, 1), {1, 'a', 0, 0, 6, 0, 1}), kNotImp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = Exchange("127.0.0.1", resolver_.Port(), Transport::kUdp, c.message,
                             c.rcode < 0 ? 200ms : 3s);
    if (c.rcode < 0) {
      EXPECT_FALSE(answer.received);
      continue;
    }
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.Id(), 0x1234);
    EXPECT_EQ(answer.Rcode(), c.rcode);
    EXPECT_EQ(answer.bytes.size(), 12u);
  }
  EXPECT_TRUE(upstream_->Queries().empty());
  // Over TCP, an empty message is passed over and the next one answered.
  int fd = ConnectTcp(resolver_.Port());
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> framed = {0, 0};
  std::vector<std::uint8_t> query = MakeQuery(0x7777, "dns.google", 1);
  framed.push_back(0);
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  ASSERT_EQ(send(fd, framed.data(), framed.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(framed.size()));
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 3000), 1);
  std::uint8_t reply[64];
  ASSERT_GE(recv(fd, reply, sizeof reply, 0), 16);
  EXPECT_EQ(reply[2], 0x77);
  EXPECT_EQ(reply[5] & 0x0F, kNxDomain);
  close(fd);
  EXPECT_EQ(Ask("www.example.org", 1).Addresses(), std::vector<std::string>{kUpstreamAnswer});
}

TEST_F(ResolverTest, PipelinedTcpQueriesBeyondAClientsShareAreAllAnswered) {
  StartResolver();
  int fd = ConnectTcp(resolver_.Port());
  ASSERT_GE(fd, 0);
  constexpr int kQueries = static_cast<int>(kMaxQueriesPerTcpClient) + 8;
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < kQueries; ++i) {
    // Every third refused, the rest forwarded.
    std::string name = i % 3 == 0 ? "dns.google" : "host" + std::to_string(i) + ".example.org";
    std::vector<std::uint8_t> query = MakeQuery(static_cast<std::uint16_t>(1000 + i), name, 1);
    stream.push_back(0);
    stream.push_back(static_cast<std::uint8_t>(query.size()));
    stream.insert(stream.end(), query.begin(), query.end());
  }
  ASSERT_EQ(send(fd, stream.data(), stream.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream.size()));
  std::set<int> ids;
  std::vector<std::uint8_t> input;
  Clock::time_point deadline = Clock::now() + 5s;
  while (static_cast<int>(ids.size()) < kQueries && Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) continue;
    std::uint8_t chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    ASSERT_GT(got, 0);
    input.insert(input.end(), chunk, chunk + got);
    while (input.size() >= 2 && input.size() >= 2u + (input[0] << 8 | input[1])) {
      std::size_t length = static_cast<std::size_t>(input[0] << 8 | input[1]);
      int id = input[2] << 8 | input[3];
      int rcode = input[5] & 0x0F;
      EXPECT_EQ(rcode, (id - 1000) % 3 == 0 ? kNxDomain : kNoError) << "id " << id;
      ids.insert(id);
      input.erase(input.begin(), input.begin() + 2 + static_cast<long>(length));
    }
  }
  close(fd);
  EXPECT_EQ(static_cast<int>(ids.size()), kQueries);
}

TEST_F(ResolverTest, AFloodDoesNotKeepOthersOut) {
  StartResolver();
  // One client sends thousands of queries without reading an answer, junk
  // among them; another's query is answered all the same.
  int flood = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(resolver_.Port()));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sent = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::uint8_t> message =
        i % 5 == 4
            ? std::vector<std::uint8_t>(40, 0xFF)
            : MakeQuery(static_cast<std::uint16_t>(i),
                        i % 5 == 0 ? "dns.google" : "flood" + std::to_string(i) + ".example", 1);
    if (sendto(flood, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target) > 0) {
      ++sent;
    }
  }
  EXPECT_GT(sent, 1000);
  // Datagrams beyond what the socket buffers hold are lost, the other
  // client's first try maybe too: it tries again, as stub resolvers do.
  Clock::time_point start = Clock::now();
  Answer refused;
  for (int i = 0; i < 10 && !refused.received; ++i) {
    refused = Ask("blocked.example", 1, Transport::kUdp, "127.0.0.1", false, 500ms);
  }
  std::cout << "answered " << Since(start).count() << " ms after the flood\n";
  Answer forwarded = Ask("www.example.org", 1, Transport::kTcp, "::1", false, 5s);
  close(flood);
  ASSERT_TRUE(refused.received);
  EXPECT_TRUE(LeadsToBlockPage(refused));
  ASSERT_TRUE(forwarded.received);
  EXPECT_EQ(forwarded.Addresses(), std::vector<std::string>{kUpstreamAnswer});
}

TEST_F(ResolverTest, SlowTcpClientsDoNotKeepOthersOut) {
  StartResolver();
  // More idle connections than the resolver keeps, each stuck in the middle
  // of a message.
  std::vector<int> stalled;
  for (std::size_t i = 0; i < kMaxTcpClients + 8; ++i) {
    int fd = ConnectTcp(resolver_.Port());
    ASSERT_GE(fd, 0);
    std::uint8_t partial[] = {0x00, 0x40, 0x12, 0x34, 0x01};
    send(fd, partial, i % 2 == 0 ? 1 : sizeof partial, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  Answer overTcp = Ask("www.example.org", 1, Transport::kTcp, "127.0.0.1", false, 5s);
  Answer overUdp = Ask("blocked.example", 1, Transport::kUdp, "::1", false, 5s);
  for (int fd : stalled) close(fd);
  ASSERT_TRUE(overTcp.received);
  EXPECT_EQ(overTcp.Addresses(), std::vector<std::string>{kUpstreamAnswer});
  ASSERT_TRUE(overUdp.received);
  EXPECT_TRUE(LeadsToBlockPage(overUdp));
}

TEST_F(ResolverTest, SetImageChangesTheAnswersWithoutARestart) {
  lumarkin::filter::ScheduleTable level1NoHours;
  level1NoHours.levels[0] = lumarkin::filter::HourMask::None();
  StartResolver();
  int port = resolver_.Port();
  struct Case {
    const char* what;
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    bool blockedRefused;
    bool otherRefused;
  } cases[] = {
      {"blocked.example listed", HostImage({"blocked.example"}), true, false},
      {"other.example listed", HostImage({"other.example"}), false, true},
      {"both listed", HostImage({"other.example", "blocked.example"}), true, true},
      {"the entry only logs", HostImage({"blocked.example"}, {0, 1, 0, 0}), false, false},
      {"the entry disconnects", HostImage({"blocked.example"}, {0, 0, 0, 1}), true, false},
      {"the filter is off", HostImage({"blocked.example"}, {1, 0, 0, 0}, false), false, false},
      {"the entry's level has no hours",
       HostImage({"blocked.example"}, {1, 0, 0, 0}, true, level1NoHours), false, false},
      {"a damaged image",
       std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(200, 7)), false,
       false},
      {"no image", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_.SetImage(c.image);
    EXPECT_EQ(LeadsToBlockPage(Ask("www.blocked.example", 1)), c.blockedRefused);
    EXPECT_EQ(LeadsToBlockPage(Ask("other.example", 1, Transport::kTcp)), c.otherRefused);
    // The DNS-over-HTTPS services stay refused whatever the image.
    EXPECT_EQ(Ask("dns.google", 1).Rcode(), kNxDomain);
    EXPECT_EQ(resolver_.Port(), port);
  }
}

// In the hours with no Internet nothing reaches the upstream, whatever the
// name, the type or the transport (a tunnel over DNS sends its data as
// names, often in TXT queries): every query is answered at once with the
// block page's address (an A record for A, no records for the rest), where
// the gateway shows the page that says the Internet is off; the
// DNS-over-HTTPS services stay no such name. Outside them the same queries
// go upstream. The image's zone is UTC, so the present hour of the week is
// the clock's; the hours painted are this one and the next, so that a query
// sent as the hour turns still falls in them.
TEST_F(ResolverTest, InTheHoursWithNoInternetNothingGoesUpstream) {
  constexpr std::uint16_t kTxt = 16;
  const int present = LocalHourOfWeek(static_cast<std::int64_t>(std::time(nullptr)));
  ScheduleTable offlineNow;
  ScheduleTable offlineLater;
  offlineNow.noInternet = HourMask::None();
  offlineLater.noInternet = HourMask::Every();
  for (int hour : {present, (present + 1) % kHoursPerWeek}) {
    offlineNow.noInternet.Set(hour, true);
    offlineLater.noInternet.Set(hour, false);
  }
  StartResolver();
  // What a tunnel sends: 60 bytes of payload in a label of each name.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(std::string(60, static_cast<char>('a' + i % 26)) + "." + std::to_string(i) +
                    ".tunnel.example");
  }
  struct Case {
    const char* what;
    const ScheduleTable& schedule;
    bool offline;
  } cases[] = {{"no Internet now", offlineNow, true},
               {"no Internet at other hours", offlineLater, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_.SetImage(HostImage({"blocked.example"}, {1, 0, 0, 0}, true, c.schedule));
    upstream_->Clear();
    Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < names.size(); ++i) {
      Transport transport = i % 4 == 3 ? Transport::kTcp : Transport::kUdp;
      std::uint16_t type = i % 2 == 0 ? kTxt : 1;
      Answer answer = Ask(names[i], type, transport, i % 3 == 0 ? "::1" : "127.0.0.1");
      ASSERT_TRUE(answer.received) << names[i];
      if (c.offline) {
        EXPECT_TRUE(LeadsToBlockPage(answer, type)) << names[i];
      } else {
        EXPECT_EQ(answer.Rcode(), kNoError) << names[i];
      }
    }
    EXPECT_EQ(Ask("dns.google", 1).Rcode(), kNxDomain);
    EXPECT_EQ(Ask("use-application-dns.net", 1).Rcode(), kNxDomain);
    EXPECT_TRUE(LeadsToBlockPage(Ask("blocked.example", 1)));
    EXPECT_TRUE(LeadsToBlockPage(Ask("blocked.example", 28), 28));
    if (c.offline) {
      EXPECT_TRUE(upstream_->Queries().empty())
          << upstream_->Queries().size() << " queries reached the upstream, the first for "
          << upstream_->Queries().front().name;
      // Answered at once, not after the upstream's time-out.
      EXPECT_LT(Since(start), 2000ms);
    } else {
      EXPECT_EQ(upstream_->Queries().size(), names.size());
    }
  }
}

TEST_F(ResolverTest, StartFailsWhenThePortIsTakenAndLeavesNothingBehind) {
  // A port free on all four sockets: one the resolver picked.
  StartResolver();
  int port = resolver_.Port();
  resolver_.Stop();
  int taken = BindLoopback(AF_INET, SOCK_STREAM, port);
  ASSERT_GE(taken, 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ResolverSettings settings;
  settings.port = port;
  settings.upstreams = {upstream_->Upstream()};
  EXPECT_FALSE(resolver_.Start(settings));
  EXPECT_FALSE(resolver_.Running());
  close(taken);
  // Nothing of the failed start holds the port, and a start then works.
  for (int family : {AF_INET, AF_INET6}) {
    int probe = BindLoopback(family, SOCK_DGRAM, port);
    EXPECT_GE(probe, 0) << family;
    if (probe >= 0) close(probe);
  }
  ASSERT_TRUE(resolver_.Start(settings));
  EXPECT_EQ(resolver_.Port(), port);
  EXPECT_TRUE(LeadsToBlockPage(Ask("blocked.example", 1)));
}

TEST_F(ResolverTest, StopEndsAtOnceAndFreesThePort) {
  StandIn silent("127.0.0.1", 0, kUpstreamAnswer, StandIn::Mode::kSilent);
  ASSERT_TRUE(silent.started());
  StartResolver({silent.Upstream()}, 5000ms);
  int port = resolver_.Port();
  // A query waiting on the upstream and a TCP client in the middle of one.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> query = MakeQuery(1, "www.example.org", 1);
  sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  int tcp = ConnectTcp(port);
  std::uint8_t half[] = {0x00};
  send(tcp, half, 1, MSG_NOSIGNAL);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && silent.Queries().empty(); ++i) usleep(5000);
    return !silent.Queries().empty();
  }());
  Clock::time_point start = Clock::now();
  resolver_.Stop();
  EXPECT_LT(Since(start), 1000ms);
  EXPECT_FALSE(resolver_.Running());
  close(udp);
  close(tcp);
  for (int family : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int probe = BindLoopback(family, type, port);
      EXPECT_GE(probe, 0) << family << " " << type;
      if (probe >= 0) close(probe);
    }
  }
}

TEST_F(ResolverTest, AnAnswerThatLeadsToARefusedNameOrAddressIsNoSuchName) {
  resolver_.SetImage(HostImage({"blocked.example", "198.51.100.9", "2001:db8::9"}));
  StartResolver();
  struct Case {
    const char* name;
    std::uint16_t type;
    std::vector<Record> records;
    bool refused;
  } cases[] = {
      {"alias.test", 1, {{5, "@", "www.blocked.example"}, {1, "^", "192.0.2.7"}}, true},
      {"chain.test",
       1,
       {{5, "@", "hop.test"}, {5, "^", "cdn.blocked.example"}, {1, "^", "192.0.2.7"}},
       true},
      {"www.dname.test",
       1,
       {{39, "dname.test", "blocked.example"},
        {5, "@", "www.blocked.example"},
        {1, "^", "192.0.2.7"}},
       true},
      {"canary.test", 1, {{5, "@", "use-application-dns.net"}}, true},
      {"owner.test", 1, {{1, "www.blocked.example", "192.0.2.7"}}, true},
      {"address.test", 1, {{1, "@", "198.51.100.9"}}, true},
      {"address6.test", 28, {{28, "@", "2001:db8::9"}}, true},
      {"mapped.test", 28, {{28, "@", "::ffff:198.51.100.9"}}, true},
      {"fine.test", 1, {{5, "@", "www.allowed.example"}, {1, "^", "192.0.2.7"}}, false},
      {"fine6.test", 28, {{28, "@", "2001:db8::10"}}, false},
  };
  for (const Case& c : cases) upstream_->AnswerWith(c.name, c.records);
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(TransportName(transport)) + " " + c.name);
      upstream_->Clear();
      Answer answer = Ask(c.name, c.type, transport);
      ASSERT_TRUE(answer.received);
      EXPECT_EQ(answer.Id(), 0x4242);
      ASSERT_EQ(upstream_->Sent().size(), 1u) << "it did not go upstream";
      if (c.refused) {
        EXPECT_EQ(answer.Rcode(), kNxDomain);
        EXPECT_EQ(answer.AnswerCount(), 0);
      } else {
        std::vector<std::uint8_t> expected = upstream_->Sent()[0];
        expected[0] = expected[1] = 0x42;
        EXPECT_EQ(answer.bytes, expected);
      }
    }
  }
}

// A client that sends numbered queries to the resolver's UDP port as fast
// as it is told to, and counts the answers by their rcode.
class PacedClient {
 public:
  // `receiveBuffer` 0: the system's.
  PacedClient(int port, int receiveBuffer) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Beyond the system's cap where the tests run as root: answers come in
    // bursts, and a busy machine may keep this thread from reading them.
    if (receiveBuffer > 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<std::uint16_t>(port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~PacedClient() { close(fd_); }
  PacedClient(const PacedClient&) = delete;
  PacedClient& operator=(const PacedClient&) = delete;

  void Send(std::uint16_t id) {
    std::vector<std::uint8_t> query = MakeQuery(id, "q" + std::to_string(id) + ".example", 1);
    if (sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&target_),
               sizeof target_) > 0) {
      waiting.insert(id);
    }
  }
  // Takes in answers until `until`, or until none is awaited.
  void Receive(Clock::time_point until) {
    std::uint8_t reply[512];
    do {
      pollfd ready{fd_, POLLIN, 0};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) continue;
      while (recv(fd_, reply, sizeof reply, 0) >= 12) {
        std::uint16_t id = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
        if (waiting.erase(id) != 0) ++rcodes[reply[3] & 0x0F];
      }
    } while (Clock::now() < until && !waiting.empty());
  }
  std::string Counts() const {
    auto count = [this](int rcode) {
      auto found = rcodes.find(rcode);
      return found == rcodes.end() ? 0 : found->second;
    };
    return std::to_string(count(kNoError)) + " answered, " + std::to_string(count(5)) +
           " refused, " + std::to_string(count(kServFail)) + " SERVFAIL, " +
           std::to_string(waiting.size()) + " unanswered";
  }

  std::map<int, int> rcodes;  // rcode: how many
  std::set<std::uint16_t> waiting;

 private:
  int fd_ = -1;
  sockaddr_in target_{};
};

TEST_F(ResolverTest, UnderOverloadQueriesWaitingKeepTheirChanceAndNewOnesAreRefused) {
  // An upstream that answers after half a second, and 600 queries a second
  // for three seconds, each once: every one is answered, none fails.
  upstream_->SetDelay(500ms);
  StartResolver({}, 2000ms);
  PacedClient client(resolver_.Port(), 4 << 20);
  constexpr int kPerTick = 6;  // every 10 ms
  Clock::time_point start = Clock::now();
  std::uint16_t next = 1;
  for (int tick = 0; tick < 300; ++tick) {
    for (int i = 0; i < kPerTick; ++i) client.Send(next++);
    client.Receive(start + std::chrono::milliseconds(10 * (tick + 1)));
  }
  client.Receive(Clock::now() + 5s);
  std::cout << "600 q/s for 3 s, upstream 500 ms: " << client.Counts() << "\n";
  EXPECT_EQ(client.rcodes[kNoError], 1800);
  EXPECT_EQ(client.rcodes[kServFail], 0);
  EXPECT_TRUE(client.waiting.empty());
  EXPECT_EQ(resolver_.RefusedForOverload(), 0u);
}

TEST_F(ResolverTest, BeyondWhatItsTableHoldsNewQueriesAreRefusedAndThoseWaitingAnswered) {
  // An upstream that answers after 1.5 s, and 4,000 queries a second for
  // 1.5 s: more wait at once than the table holds. The time-out leaves the
  // stand-in room to be late on a busy machine: what is asserted is the
  // table's limit, not the upstream's punctuality.
  upstream_->SetDelay(1500ms);
  StartResolver({}, 6000ms);
  PacedClient client(resolver_.Port(), 4 << 20);
  Clock::time_point start = Clock::now();
  std::uint16_t next = 1;
  for (int tick = 0; tick < 150; ++tick) {
    for (int i = 0; i < 40; ++i) client.Send(next++);
    client.Receive(start + std::chrono::milliseconds(10 * (tick + 1)));
  }
  client.Receive(Clock::now() + 10s);
  std::cout << "4,000 q/s for 1.5 s, upstream 1.5 s: " << client.Counts() << "\n";
  EXPECT_EQ(client.rcodes[kServFail], 0);
  EXPECT_TRUE(client.waiting.empty());
  EXPECT_GE(client.rcodes[kNoError], static_cast<int>(kMaxInFlight));
  EXPECT_GT(client.rcodes[5], 0);
  EXPECT_EQ(resolver_.RefusedForOverload(), static_cast<std::uint64_t>(client.rcodes[5]));
}

// The socket activation's part runs in a program of its own
// (handed_sockets_peer.cpp), started afresh as systemd starts the service,
// with nothing of this test's threads in it.
TEST_F(ResolverTest, SocketsHandedOverAreAnsweredOnAndOthersLeftAlone) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = HANDED_SOCKETS_PEER;
  std::string upstream = upstream_->Upstream();
  std::string answer = kUpstreamAnswer;
  char* argv[] = {program.data(), upstream.data(), answer.data(), nullptr};
  pid_t child = -1;
  int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  if (spawned != 0) close(report[0]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  std::string said;
  bool ended = false;
  const std::time_t deadline = std::time(nullptr) + 30;
  while (std::time(nullptr) < deadline) {
    pollfd ready{report[0], POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[256];
    ssize_t got = read(report[0], buffer, sizeof buffer);
    if (got <= 0) {
      ended = true;
      break;
    }
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(ended) << "the peer said nothing for 30 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "");
}

TEST(ResolverConfiguration, UpstreamsFromResolvConf) {
  struct Case {
    const char* text;
    std::vector<std::string> upstreams;
  } cases[] = {
      {"", {}},
      {"nameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"# a comment\n; another\nsearch example.org\nnameserver 10.0.0.1\nnameserver ::1\n"
       "options edns0\n",
       {"10.0.0.1", "::1"}},
      {"nameserver\t192.0.2.1   # the router\nnameserver fe80::1%eth0\n",
       {"192.0.2.1", "fe80::1%eth0"}},
      {"  nameserver 192.0.2.2\r\nnameservers 192.0.2.3\nnameserver\n#nameserver 192.0.2.4\n",
       {"192.0.2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UpstreamsFromResolvConf(c.text), c.upstreams);
  }
}

}  // namespace
}  // namespace lumarkin::filter
