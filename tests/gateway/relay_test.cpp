// The gateway is no open relay, and one account cannot take it over: where
// it connects for a supervised account (destination.h), the image's hours
// with no Internet, and the limits per account (connections at once,
// decoders' memory). The gateway here counts the test's own uid as a
// supervised account (--redirect-allow-uid), so that the PROXY header of a
// client of the test's own names the destinations; the gateway's trace
// (LUMARKIN_GATEWAY_TRACE) says why it closed each connection.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gateway/destination.h"
#include "gateway/proxy_header.h"
#include "tests/gateway/fixture.h"

namespace gateway_test {
namespace {

using lumarkin::gateway::AddressList;

sockaddr_storage Address(const std::string& text, int port) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) ADD_FAILURE() << text;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) ADD_FAILURE() << text;
  }
  return address;
}

TEST(DestinationList, ReadsAddressesAndPrefixesOfBothFamilies) {
  AddressList list;
  std::size_t skipped = 0;
  list.AddText(
      "# resolvers\n1.1.1.1\n203.0.113.0/24 # a prefix\n  2001:db8::53 \r\n2001:db8:1::/48\n"
      "not an address\n10.0.0.0/33\n::/129\n192.0.2.1/x\n",
      &skipped);
  EXPECT_EQ(list.Size(), 4u);
  EXPECT_EQ(skipped, 4u);
  struct Case {
    const char* address;
    bool listed;
  } cases[] = {
      {"1.1.1.1", true},       {"::ffff:1.1.1.1", true},     {"1.1.1.2", false},
      {"203.0.113.200", true}, {"203.0.114.1", false},       {"2001:db8::53", true},
      {"2001:db8::54", false}, {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Contains(Address(c.address, 443)), c.listed) << c.address;
  }
}

// Sends a PROXY header naming `destination` and a few bytes; the reason the
// gateway's trace gives for closing the connection, "" when it has not
// closed it within `wait`.
std::string WhyClosed(Rig& rig, const sockaddr_storage& destination,
                      std::chrono::milliseconds wait = 3s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(static_cast<std::uint16_t>(rig.GatewayPort()));
  gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway) != 0) {
    close(fd);
    return "cannot connect to the gateway";
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  sockaddr_storage source{};
  source.ss_family = destination.ss_family;
  std::uint8_t header[64];
  std::size_t size = lumarkin::gateway::WriteProxyHeader(
      reinterpret_cast<sockaddr*>(&source), reinterpret_cast<const sockaddr*>(&destination),
      static_cast<std::uint32_t>(getpid()), header, sizeof header);
  std::string bytes(reinterpret_cast<char*>(header), size);
  bytes += "GET / HTTP/1.0\r\n\r\n";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd closed{fd, POLLIN, 0};
  poll(&closed, 1, static_cast<int>(wait.count()));
  close(fd);
  const std::string mark = "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " closed: ";
  for (int i = 0; i < 100; ++i) {
    std::string log = rig.GatewayLog();
    std::size_t at = log.find(mark);
    if (at != std::string::npos) {
      at += mark.size();
      return log.substr(at, log.find('\n', at) - at);
    }
    usleep(10000);
  }
  return "";
}

constexpr char kPort[] = "a destination port other than 443 and 80";
constexpr char kThisMachine[] = "a destination on this machine";
constexpr char kIpv6[] = "an IPv6 destination";
constexpr char kResolver[] = "a DNS-over-HTTPS address";
constexpr char kItself[] = "a connection to the gateway itself";
constexpr char kNoInternet[] = "an hour with no Internet";

std::vector<std::string> SupervisedArguments(const std::string& folder) {
  std::ofstream(folder + "/doh.txt") << "# the test's\n198.51.100.53\n2001:db8::53\n";
  return {"--redirect-listen",       "127.0.0.1:0",     "--redirect-allow-uid",
          std::to_string(geteuid()), "--doh-addresses", folder + "/doh.txt"};
}

// The gateway ends cleanly: under the sanitizers, with nothing to report
// (its decoders' memory comes through an allocator of its own).
void ExpectCleanEnd(Rig& rig) {
  std::string log = rig.StopGateway();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

std::string MakeFolder() {
  char pattern[] = "/tmp/lumarkin-relay-XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "";
}

TEST(GatewayRelay, ASupervisedAccountIsTakenOnlyWhereTheRulesWouldLetItGo) {
  const std::string folder = MakeFolder();
  Rig rig(Rig::DefaultEntries(), SupervisedArguments(folder), {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  struct Case {
    std::string address;
    int port;
    std::string refusal;  // "" : taken (the gateway tries to connect)
  } cases[] = {
      {"127.0.0.1", rig.TlsPort(), kPort},  // the web server itself: reached today
      {"192.0.2.1", 22, kPort},
      {"192.0.2.1", 853, kPort},
      {"192.0.2.1", 53531, kPort},
      {"127.0.0.1", 443, kThisMachine},
      {"127.1.2.3", 80, kThisMachine},
      {"0.0.0.0", 443, kThisMachine},
      {"::ffff:127.0.0.1", 443, kThisMachine},
      {"::ffff:0.0.0.0", 443, kThisMachine},
      {"::1", 443, kThisMachine},
      {"::", 80, kThisMachine},
      {"2001:db8::1", 443, kIpv6},
      {"198.51.100.53", 443, kResolver},
      {"::ffff:198.51.100.53", 80, kResolver},
      {"0.0.0.0", rig.GatewayPort(), kItself},
      {"::ffff:127.0.0.1", rig.GatewayPort(), kItself},
      {"192.0.2.1", 443, ""},
      {"::ffff:192.0.2.1", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " port " + std::to_string(c.port));
    std::string why = WhyClosed(rig, Address(c.address, c.port), c.refusal.empty() ? 500ms : 3s);
    if (c.refusal.empty()) {
      for (const char* refusal : {kPort, kThisMachine, kIpv6, kResolver, kItself, kNoInternet}) {
        EXPECT_NE(why, refusal);
      }
    } else {
      EXPECT_EQ(why, c.refusal) << rig.GatewayLog();
    }
  }
  EXPECT_EQ(rig.RequestsLog(), "") << "the web server was reached";
  std::filesystem::remove_all(folder);
}

TEST(GatewayRelay, TheAccountOfTheGatewayItselfMayNotReachItsListenersEither) {
  Rig rig(Rig::DefaultEntries(), {}, {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  for (const char* address : {"0.0.0.0", "::ffff:0.0.0.0", "::", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(WhyClosed(rig, Address(address, rig.GatewayPort())), kItself);
  }
  // Its own web server on loopback stays reachable: nothing stands between
  // that account and the network.
  rig.Serve("page", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(rig.Fetch("good.lumarkin.test", Get("page")).find("\r\n\r\nok"), std::string::npos);
}

TEST(GatewayRelay, InHoursWithNoInternetNothingIsTakenButForThisMachine) {
  ImageEntries entries = Rig::DefaultEntries();
  entries.noInternet = lumarkin::filter::HourMask::Every();
  Rig rig(entries, {}, {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  EXPECT_EQ(WhyClosed(rig, Address("192.0.2.1", 443)), kNoInternet);
  EXPECT_EQ(WhyClosed(rig, Address("2001:db8::1", 8443)), kNoInternet);
  rig.Serve("page", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(rig.Fetch("good.lumarkin.test", Get("page")).find("\r\n\r\nok"), std::string::npos);
  // Hours that do not include this one take nothing away.
  entries.noInternet = lumarkin::filter::HourMask::None();
  rig.Publish(entries);
  usleep(300000);
  EXPECT_NE(WhyClosed(rig, Address("192.0.2.1", 443), 500ms), kNoInternet);
}

// In such an hour a request of the web, over TLS or in clear, is answered
// with the page that says so, until when, and whom to ask; no server is
// connected.
TEST(GatewayRelay, InHoursWithNoInternetTheWebGetsAPageThatSaysSo) {
  ImageEntries entries = Rig::DefaultEntries();
  entries.supervisor = "Anna Smith";
  entries.supervisorAddress = "anna@example.org";
  // Every hour but the one after next (the image's zone is UTC).
  const int now = lumarkin::filter::LocalHourOfWeek(std::time(nullptr));
  const int back = (now + 2) % lumarkin::filter::kHoursPerWeek;
  entries.noInternet = lumarkin::filter::HourMask::Every();
  entries.noInternet.Set(back, false);
  Rig rig(entries, {}, {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  char until[64];
  std::snprintf(until, sizeof until, "the Internet is off until %02d:00", back % 24);
  for (int port : {443, 80}) {
    SCOPED_TRACE(port);
    Client client;
    ASSERT_TRUE(client.Connect(rig.GatewayPort(), port, 1, "192.0.2.1"));
    if (port == 443) {
      ASSERT_TRUE(client.StartTls("news.example", rig.GatewayAuthority()));
    }
    ASSERT_TRUE(client.Send(Get("page", "news.example")));
    std::vector<Response> got = ParseResponses(client.ReadAll());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 403);
    EXPECT_NE(got[0].body.find("<h1>No Internet at this hour</h1>"), std::string::npos);
    EXPECT_NE(got[0].body.find("refused <b>news.example</b>"), std::string::npos) << got[0].body;
    EXPECT_NE(got[0].body.find(until), std::string::npos) << got[0].body;
    EXPECT_NE(got[0].body.find("ask Anna Smith (anna@example.org)"), std::string::npos)
        << got[0].body;
  }
  // Anything else is shut, as before.
  EXPECT_EQ(WhyClosed(rig, Address("192.0.2.1", 443)), kNoInternet);
  EXPECT_EQ(rig.RequestsLog(), "");
}

// The address the supervised accounts' resolver gives for a listed name:
// the gateway connects nowhere for it, and a request of the web gets the
// page for the name it asks for (a name no longer listed too, while a
// client keeps the answer); anything else is shut.
TEST(GatewayRelay, AtTheBlockPagesAddressTheWebGetsThePageAndNothingIsConnected) {
  Rig rig(Rig::DefaultEntries(), {}, {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  struct Case {
    int port;
    const char* host;
    const char* says;
  } cases[] = {
      {443, "www.blocked.lumarkin.test", "list of refused sites, at level 1."},
      {80, "blocked.lumarkin.test", "list of refused sites, at level 1."},
      {443, "good.lumarkin.test", "<h1>This site is refused</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.host);
    Client client;
    ASSERT_TRUE(client.Connect(rig.GatewayPort(), c.port, 1, "203.0.113.251"));
    if (c.port == 443) {
      ASSERT_TRUE(client.StartTls(c.host, rig.GatewayAuthority()));
    }
    ASSERT_TRUE(client.Send(Get("page", c.host)));
    std::vector<Response> got = ParseResponses(client.ReadAll());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 403);
    EXPECT_NE(got[0].body.find("refused <b>" + std::string(c.host) + "</b>"), std::string::npos)
        << got[0].body;
    EXPECT_NE(got[0].body.find(c.says), std::string::npos) << got[0].body;
  }
  EXPECT_EQ(WhyClosed(rig, Address("203.0.113.251", 443)), "the block page's address");
  EXPECT_EQ(rig.RequestsLog(), "");
}

TEST(GatewayLimits, AnAccountHasAtMostItsConnectionsAtOnce) {
  // Two workers: the account's connections are counted across them.
  Rig rig(Rig::DefaultEntries(), {"--max-per-account", "3", "--workers", "2"},
          {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  rig.Serve("page", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect(rig.GatewayPort(), rig.TlsPort(), 1));
    ASSERT_TRUE(held.back()->StartTls("good.lumarkin.test", rig.GatewayAuthority()));
  }
  usleep(100000);  // the three past their handshakes, no longer starting
  Client fourth;
  ASSERT_TRUE(fourth.Connect(rig.GatewayPort(), rig.TlsPort(), 1));
  EXPECT_FALSE(fourth.StartTls("good.lumarkin.test", rig.GatewayAuthority()));
  EXPECT_NE(rig.GatewayLog().find("too many connections of one account"), std::string::npos);
  // One of them ends: its place is free again.
  held.pop_back();
  usleep(200000);
  EXPECT_NE(rig.Fetch("good.lumarkin.test", Get("page")).find("\r\n\r\nok"), std::string::npos);
  ExpectCleanEnd(rig);
}

// Sends a ClientHello on `client`'s connection and waits for the gateway's
// answer, then says no more: a connection still in its handshake, which the
// gateway has surely taken. (The ClientHello is made in memory, so that no
// Finished can follow the answer.)
bool HandshakeBegun(Client& client) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_tlsext_host_name(ssl, "good.lumarkin.test");
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // wants to read now
  char* hello = nullptr;
  const long size = BIO_get_mem_data(out, &hello);
  const bool sent = size > 0 && client.Send(std::string(hello, static_cast<std::size_t>(size)));
  SSL_free(ssl);
  SSL_CTX_free(context);
  pollfd answer{client.Fd(), POLLIN, 0};
  return sent && poll(&answer, 1, 5000) == 1;
}

// The connection was closed by the gateway within `wait` (what it sent
// before is read and dropped).
bool ClosedByGateway(Client& client, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{client.Fd(), POLLIN, 0};
    if (poll(&readable, 1, 50) != 1) continue;
    ssize_t got = recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

TEST(GatewayLimits, AConnectionOverTheLimitTakesThePlaceOfOneStartingOnAnotherWorker) {
  // Two workers; the gateway hands each new connection to the one holding
  // fewer (the first on a tie), so that in turn, one at a time, connections
  // in use land on the first and half-open ones on the second. The
  // newcomer then lands on the first, which holds no half-open one.
  Rig rig(Rig::DefaultEntries(), {"--max-per-account", "6", "--workers", "2"},
          {{"LUMARKIN_GATEWAY_TRACE", "1"}});
  rig.Serve("page", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Kept alive, so that it stays open and past its handshakes.
  auto answered = [](Client& client) {
    return client.Send("GET /page HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n") &&
           client.ReadUntil([](const std::string& got) {
             return got.find("\r\n\r\nok") != std::string::npos;
           }).find("\r\n\r\nok") != std::string::npos;
  };
  std::vector<std::unique_ptr<Client>> used;
  std::vector<std::unique_ptr<Client>> halfOpen;
  for (int i = 0; i < 3; ++i) {
    used.push_back(std::make_unique<Client>());
    ASSERT_TRUE(used.back()->Connect(rig.GatewayPort(), rig.TlsPort(), 1));
    ASSERT_TRUE(used.back()->StartTls("good.lumarkin.test", rig.GatewayAuthority()));
    ASSERT_TRUE(answered(*used.back())) << "past its handshakes";
    halfOpen.push_back(std::make_unique<Client>());
    ASSERT_TRUE(halfOpen.back()->Connect(rig.GatewayPort(), rig.TlsPort(), 1));
    ASSERT_TRUE(HandshakeBegun(*halfOpen.back()));
  }
  EXPECT_NE(rig.Fetch("good.lumarkin.test", Get("page")).find("\r\n\r\nok"), std::string::npos)
      << "the seventh is let in";
  // In place of the oldest half-open connection, and of no other.
  EXPECT_TRUE(ClosedByGateway(*halfOpen[0], 3s));
  sockaddr_in oldest{};
  socklen_t length = sizeof oldest;
  getsockname(halfOpen[0]->Fd(), reinterpret_cast<sockaddr*>(&oldest), &length);
  EXPECT_NE(rig.GatewayLog().find("127.0.0.1:" + std::to_string(ntohs(oldest.sin_port)) +
                                  " closed: too many connections of one account"),
            std::string::npos)
      << rig.GatewayLog();
  for (int i = 1; i < 3; ++i) EXPECT_FALSE(ClosedByGateway(*halfOpen[i], 100ms)) << i;
  for (auto& client : used) EXPECT_TRUE(answered(*client));
  ExpectCleanEnd(rig);
}

// A Brotli stream with window 2^lgwin, flushed after each part.
std::vector<std::string> BrotliParts(const std::vector<std::string>& parts, int lgwin) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(lgwin));
  std::vector<std::string> coded;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string out;
    std::size_t inLeft = parts[i].size();
    const auto* next = reinterpret_cast<const std::uint8_t*>(parts[i].data());
    const BrotliEncoderOperation operation =
        i + 1 == parts.size() ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    do {
      std::uint8_t buffer[65536];
      std::size_t outLeft = sizeof buffer;
      std::uint8_t* at = buffer;
      BrotliEncoderCompressStream(state, operation, &inLeft, &next, &outLeft, &at, nullptr);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - outLeft);
    } while (inLeft > 0 || BrotliEncoderHasMoreOutput(state) ||
             (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state)));
    coded.push_back(out);
  }
  BrotliEncoderDestroyInstance(state);
  return coded;
}

// A zstd stream of unknown size (so its window is what windowLog says).
std::string ZstdWindow(const std::string& text, int windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  std::string out(ZSTD_compressBound(text.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{text.data(), text.size(), 0};
  while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

std::string Coded(const char* coding, const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + coding +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n";
}

TEST(GatewayLimits, DecodersOfAnAccountShareABoundedMemory) {
  // 6 MB an account: a 16 MiB Brotli window or an 8 MiB zstd one is beyond
  // it once its body needs it; small windows are not.
  Rig rig(Rig::DefaultEntries(), {"--decoder-memory-per-account", "6000000"});
  std::string text;
  while (text.size() < 10u * 1024 * 1024) text += "words fuck you and more words of a page ";
  const std::string tail = "<p>the end</p>";
  struct Case {
    const char* name;
    std::string raw;
    bool passes;
  } cases[] = {
      {"br, 256 KiB window", Coded("br", BrotliParts({text + tail}, 18)[0]), true},
      {"br, 16 MiB window", Coded("br", BrotliParts({text + tail}, 24)[0]), false},
      {"zstd, 128 KiB window", Coded("zstd", ZstdWindow(text + tail, 17)), true},
      {"zstd, 8 MiB window", Coded("zstd", ZstdWindow(text + tail, 23)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("coded-") + std::to_string(&c - cases);
    rig.Serve(name, c.raw);
    std::string got = rig.Fetch("good.lumarkin.test", Get(name));
    EXPECT_EQ(got.find("fuck you"), std::string::npos) << "passed unscanned";
    EXPECT_EQ(got.find(tail) != std::string::npos, c.passes) << got.size() << " bytes";
  }

  // Two bodies at once, 4 MiB windows each: the second finds the account's
  // memory taken while the first waits in the middle of its body.
  const std::string half(3u * 1024 * 1024, 'a');
  std::vector<std::string> parts = BrotliParts({half, "more <p>the end</p>"}, 22);
  std::string paused = "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: " +
                       std::to_string(parts[0].size() + parts[1].size()) + "\r\n\r\n" + parts[0] +
                       "<<LONG>>" + parts[1];
  rig.Serve("paused", paused);
  Client first;
  ASSERT_TRUE(first.Connect(rig.GatewayPort(), rig.TlsPort(), 1));
  ASSERT_TRUE(first.StartTls("good.lumarkin.test", rig.GatewayAuthority()));
  first.Send(Get("paused"));
  std::string firstGot =
      first.ReadUntil([&](const std::string& got) { return got.size() > half.size(); });
  ASSERT_GT(firstGot.size(), half.size());
  std::string second = rig.Fetch("good.lumarkin.test", Get("paused"));
  EXPECT_EQ(second.find(tail), std::string::npos) << "the second got its body";
  firstGot += first.ReadAll();
  EXPECT_NE(firstGot.find(tail), std::string::npos) << "the first lost its body";
  // Its memory given back, the next one is decoded whole.
  EXPECT_NE(rig.Fetch("good.lumarkin.test", Get("paused")).find(tail), std::string::npos);
  ExpectCleanEnd(rig);
}

}  // namespace
}  // namespace gateway_test
