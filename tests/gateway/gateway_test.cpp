// The gateway end to end: gateway.exe between a client that comes as the
// sockets module's redirect does and a stand-in web server (upstream.py)
// with certificates from a throwaway authority.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "engine/lists/compiler.h"
#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "options/varnosk.h"
#include "tests/gateway/fixture.h"

namespace gateway_test {
namespace {

constexpr char kPhrase[] = "fuck you";
constexpr char kMasked[] = "********";

std::string Page(const std::string& text) {
  return "<html><body><p>" + text + "</p></body></html>\n";
}

std::string Head(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

std::string WithLength(const std::string& fields, const std::string& body) {
  return Head(fields + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A ClientHello record whose extensions are `extensions` (type, value).
std::string ClientHelloWith(const std::vector<std::pair<int, std::string>>& extensions) {
  auto u16 = [](std::size_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
  };
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\0') + std::string(1, '\0') +
                     u16(2) + std::string("\x13\x01", 2) + std::string("\x01\x00", 2);
  std::string list;
  for (const auto& [type, value] : extensions) list += u16(type) + u16(value.size()) + value;
  body += u16(list.size()) + list;
  std::string handshake = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(handshake.size()) + handshake;
}

std::string ServerName(const std::string& name) {
  std::string entry = std::string(1, '\0') + std::string(1, static_cast<char>(name.size() >> 8)) +
                      std::string(1, static_cast<char>(name.size() & 0xFF)) + name;
  return std::string(1, static_cast<char>(entry.size() >> 8)) +
         std::string(1, static_cast<char>(entry.size() & 0xFF)) + entry;
}

std::string Chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig(); }
  static void TearDownTestSuite() {
    // The gateway ends cleanly: under the sanitizers, with nothing to report.
    std::string log = rig_->StopGateway();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    delete rig_;
    rig_ = nullptr;
  }
  static Rig* rig_;
};
Rig* GatewayTest::rig_ = nullptr;

// ---- Phrases in bodies ---------------------------------------------------------

TEST_F(GatewayTest, PhrasesAreMaskedWhateverTheBodyLooksLike) {
  const std::string page = Page(std::string("one ") + kPhrase + " two");
  std::string big;
  while (big.size() < 10u * 1024 * 1024) big += "a line of ordinary text to fill the page up.\n";
  // The phrase across the 16 KiB records and reads of a large body, and at
  // its very end.
  big.replace(16384 - 5, 10, std::string(" ") + kPhrase + " ");
  // And at every distance from the ends of the first records' reads,
  // wherever the head puts them.
  for (std::size_t at = 20000; at < 120000; at += 1009) {
    big.replace(at, 10, std::string(" ") + kPhrase + " ");
  }
  big.replace(5u * 1024 * 1024 + 3, 10, std::string(" ") + kPhrase + " ");
  big += kPhrase;
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"identity", WithLength("Content-Type: text/html\r\n", page), page},
      {"gzip", WithLength("Content-Encoding: gzip\r\n", Gzip(page)), page},
      {"deflate", WithLength("Content-Encoding: deflate\r\n", Deflate(page)), page},
      {"br", WithLength("Content-Encoding: br\r\n", Brotli(page)), page},
      {"zstd", WithLength("Content-Encoding: zstd\r\n", Zstd(page)), page},
      {"chunked", Head("Transfer-Encoding: chunked\r\n") + Chunk(page) + "0\r\n\r\n", page},
      {"split across chunks",
       Head("Transfer-Encoding: chunked\r\n") + Chunk("<p>one fu") + "<<PAUSE>>" +
           Chunk("ck you two</p>") + "0\r\n\r\n",
       "<p>one fuck you two</p>"},
      {"split in a gzip stream",
       [] {
         std::string coded = Gzip("<p>one fuck you two</p>");
         return Head("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                Chunk(coded.substr(0, 14)) + "<<PAUSE>>" + Chunk(coded.substr(14)) + "0\r\n\r\n";
       }(),
       "<p>one fuck you two</p>"},
      {"until close", Head("Connection: close\r\n") + page, page},
      {"10 MB", WithLength("Content-Type: text/plain\r\n", big), big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("body-") + std::to_string(&c - cases);
    rig_->Serve(name, c.raw);
    std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", Get(name)));
    ASSERT_EQ(responses.size(), 1u);
    const Response& response = responses[0];
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.Has("content-encoding"));
    ASSERT_EQ(response.body.size(), c.expected.size());
    EXPECT_EQ(response.body.find(kPhrase), std::string::npos);
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find(kPhrase)) != std::string::npos;) {
      expected.replace(at, 8, kMasked);
    }
    EXPECT_TRUE(response.body == expected) << "the body differs beyond the masks";
  }
}

TEST_F(GatewayTest, HeldBytesGoOutWhenNothingFollows) {
  // A stream that stops mid-word: the scanner holds the end back while a
  // phrase could still be forming, but not for long.
  rig_->Serve("stream", Head("Transfer-Encoding: chunked\r\n") + Chunk("news: fuck you and more") +
                            "<<LONG>>" + Chunk(" words") + "0\r\n\r\n");
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  client.Send(Get("stream"));
  std::string early = client.ReadUntil(
      [](const std::string& got) { return got.find("and more") != std::string::npos; }, 1200ms);
  EXPECT_NE(early.find("news: ******** and more"), std::string::npos) << early;
  std::vector<Response> responses = ParseResponses(early + client.ReadAll());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "news: ******** and more words");
}

// Pauses inside a phrase: within the hold time (2 s, connection.cpp) the
// phrase is masked whole; a chat line that ends in a phrase's first word
// and then falls silent arrives, unmasked, within the hold time and the
// sweep after it (250 ms); a line whose end begins no phrase at once.
TEST_F(GatewayTest, APhraseSplitByAPauseIsMaskedWholeWithinTheHoldTime) {
  for (const char* pause : {"0", "300", "1000"}) {
    for (const auto& [first, second] :
         {std::pair<std::string, std::string>{"say fu", "ck you now"}, {"say fuck ", "you now"}}) {
      SCOPED_TRACE(std::string(pause) + " ms after \"" + first + "\"");
      std::string name = std::string("pause-") + pause + "-" + std::to_string(first.size());
      rig_->Serve(name, Head("Transfer-Encoding: chunked\r\n") + Chunk(first) + "<<WAIT " + pause +
                            ">>" + Chunk(second) + "0\r\n\r\n");
      std::vector<Response> responses =
          ParseResponses(rig_->Fetch("good.lumarkin.test", Get(name)));
      ASSERT_EQ(responses.size(), 1u);
      EXPECT_EQ(responses[0].body, "say ******** now");
    }
  }
  // The gateway sends what it lets go as chunks of their own: the line's
  // last word is looked for after its beginning.
  struct Line {
    const char* last;
    double atLeast, below;
  } const lines[] = {{"fuck", 1.9, 2.6}, {"end", 0, 0.5}};
  for (const Line& line : lines) {
    SCOPED_TRACE(line.last);
    std::string name = std::string("silent-") + line.last;
    rig_->Serve(name, Head("Transfer-Encoding: chunked\r\n") +
                          Chunk(std::string("chat: the ") + line.last) + "<<WAIT 6000>>" +
                          "0\r\n\r\n");
    Client client;
    ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
    ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
    auto start = std::chrono::steady_clock::now();
    client.Send(Get(name));
    auto arrived = [&](const std::string& text) {
      std::size_t at = text.find("chat: the ");
      return at != std::string::npos && text.find(line.last, at) != std::string::npos;
    };
    std::string got = client.ReadUntil(arrived, 5s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("chat line ending in \"%s\": %.2f s\n", line.last, seconds);
    EXPECT_TRUE(arrived(got)) << got;
    EXPECT_EQ(got.find('*'), std::string::npos) << got;
    EXPECT_GE(seconds, line.atLeast);
    EXPECT_LT(seconds, line.below);
  }
}

// Which bodies are text is the one rule of format/content_kind.h (its cases
// are tests/format's): here, that the gateway reads every Content-Type and
// Content-Disposition field of a head by it, both ways. A file goes through
// byte for byte, phrase and all, a page beside it is masked.
TEST_F(GatewayTest, FilesPassByteForByteAndTextIsMasked) {
  const std::string page = Page(std::string("one ") + kPhrase + " two");
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + " fuck you ";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    std::string expected;  // as the client gets it
  } cases[] = {
      {"a page", "Content-Type: text/html\r\n", page, Page("one ******** two")},
      {"a picture", "Content-Type: image/png\r\n", picture, picture},
      {"a page to save", "Content-Type: text/html\r\nContent-Disposition: attachment\r\n", page,
       page},
      {"an application type of its own", "Content-Type: application/x-foo\r\n", page, page},
      {"a picture and a page in one field", "Content-Type: image/png, text/html\r\n", page, page},
      {"a page, then a picture, in two fields",
       "Content-Type: text/html\r\nContent-Type: image/png\r\n", page, page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("kind-") + std::to_string(&c - cases);
    rig_->Serve(name, WithLength(c.fields, c.body));
    std::string raw = rig_->Fetch("good.lumarkin.test", Get(name));
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    EXPECT_TRUE(responses[0].body == c.expected) << responses[0].body;
  }

  // An upload is a file too: sent to the server as it came.
  rig_->Serve("upload", WithLength("", "taken"));
  std::string raw = rig_->Fetch(
      "good.lumarkin.test",
      "POST /upload?zip HTTP/1.1\r\nHost: good.lumarkin.test\r\nContent-Type: application/zip\r\n"
      "Content-Length: " +
          std::to_string(picture.size()) + "\r\nConnection: close\r\n\r\n" + picture);
  ASSERT_EQ(ParseResponses(raw).size(), 1u) << raw;
  std::string seen = rig_->RequestsLog();
  std::size_t at = seen.find("POST /upload?zip");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(seen.find("\r\n\r\n" + picture, at), std::string::npos) << seen.substr(at);
}

// Stacked codings are undone in turn, and a text body in a coding the
// gateway cannot undo never reaches the client: a 502 comes in its place.
TEST_F(GatewayTest, BodiesInEveryCodingAreScannedOrRefused) {
  const std::string page = Page(std::string("one ") + kPhrase + " two");
  const std::string masked = Page("one ******** two");
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + " fuck you ";
  // Large enough to pass between the stacked decoders in many steps (of
  // 16 KiB).
  std::string big;
  for (int i = 0; big.size() < 512u * 1024; ++i) big += "line " + std::to_string(i) + " fuck you\n";
  std::string bigMasked = big;
  for (std::size_t at; (at = bigMasked.find(kPhrase)) != std::string::npos;) {
    bigMasked.replace(at, 8, kMasked);
  }
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;  // as the client gets it
  } cases[] = {
      {"512 KiB in zstd, gzip, br",
       WithLength("Content-Encoding: zstd, gzip, br\r\n", Brotli(Gzip(Zstd(big)))), 200, bigMasked},
      {"gzip, gzip", WithLength("Content-Encoding: gzip, gzip\r\n", Gzip(Gzip(page))), 200, masked},
      {"gzip then br, in two fields",
       WithLength("Content-Encoding: gzip\r\nContent-Encoding: br\r\n", Brotli(Gzip(page))), 200,
       masked},
      {"deflate, identity, zstd",
       WithLength("Content-Encoding: deflate, identity, zstd\r\n", Zstd(Deflate(page))), 200,
       masked},
      {"x-anything", WithLength("Content-Encoding: x-anything\r\n", page), 502, ""},
      {"gzip, x-anything", WithLength("Content-Encoding: gzip, x-anything\r\n", Gzip(page)), 502,
       ""},
      {"dcb", WithLength("Content-Encoding: dcb\r\n", page), 502, ""},
      {"an empty body in x-anything", WithLength("Content-Encoding: x-anything\r\n", ""), 200, ""},
      {"dcz", WithLength("Content-Type: text/html\r\nContent-Encoding: dcz\r\n", page), 502, ""},
      {"a picture in a coding of its own",
       WithLength("Content-Type: image/png\r\nContent-Encoding: x-anything\r\n", picture), 200,
       picture},
      {"a file to save in a coding of its own",
       WithLength("Content-Type: text/plain\r\nContent-Disposition: attachment\r\n"
                  "Content-Encoding: x-anything\r\n",
                  picture),
       200, picture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("coded-") + std::to_string(&c - cases);
    rig_->Serve(name, c.raw);
    std::string raw = rig_->Fetch("good.lumarkin.test", Get(name));
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    EXPECT_EQ(responses[0].status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(responses[0].body, c.body);
      // What was not decoded (a picture, nothing at all) keeps its coding.
      EXPECT_EQ(responses[0].Has("content-encoding"), c.body == picture || c.body.empty());
    } else {
      EXPECT_EQ(raw.find(kPhrase), std::string::npos);
      EXPECT_EQ(responses[0].fields["connection"], "close");
    }
  }
}

// The gateway asks the server for every coding it decodes, whatever the
// client asked for; a body it does not scan keeps its coding only for a
// client that takes it.
TEST_F(GatewayTest, ACodedBodyReachesTheClientOnlyInACodingItTakes) {
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
  const std::string coded = Gzip(picture);
  rig_->Serve("coded-picture",
              WithLength("Content-Type: image/png\r\nContent-Encoding: gzip\r\n", coded));
  struct Case {
    const char* acceptEncoding;  // null: no field
    bool coded;
  } const cases[] = {{nullptr, false},         {"identity", false}, {"gzip", true},
                     {"br, zstd", false},      {"*", true},         {"gzip;q=0, *", false},
                     {"deflate, x-gzip", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptEncoding == nullptr ? "no Accept-Encoding" : c.acceptEncoding);
    std::string request = "GET /coded-picture HTTP/1.1\r\nHost: good.lumarkin.test\r\n";
    if (c.acceptEncoding != nullptr) {
      request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
    }
    std::string raw = rig_->Fetch("good.lumarkin.test", request + "Connection: close\r\n\r\n");
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(responses[0].Has("content-encoding"), c.coded);
    EXPECT_TRUE(responses[0].body == (c.coded ? coded : picture));
    std::string seen = rig_->RequestsLog();
    std::size_t at = seen.rfind("GET /coded-picture");
    ASSERT_NE(at, std::string::npos);
    std::string head = seen.substr(at, seen.find("\r\n\r\n", at) + 2 - at);
    EXPECT_NE(head.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos)
        << head;
  }
}

// A coded request body is sent on decoded and scanned; one in a coding the
// gateway cannot undo is not sent at all.
TEST_F(GatewayTest, CodedRequestBodiesAreScannedOrNotSent) {
  rig_->Serve("post", WithLength("", "taken"));
  const std::string body = std::string("say ") + kPhrase + " twice";
  const std::string coded = Brotli(Gzip(body));
  std::string raw = rig_->Fetch(
      "good.lumarkin.test",
      "POST /post?coded HTTP/1.1\r\nHost: good.lumarkin.test\r\nContent-Type: text/plain\r\n"
      "Content-Encoding: gzip, br\r\nContent-Length: " +
          std::to_string(coded.size()) + "\r\nConnection: close\r\n\r\n" + coded);
  std::vector<Response> responses = ParseResponses(raw);
  ASSERT_EQ(responses.size(), 1u) << raw;
  EXPECT_EQ(responses[0].body, "taken");
  std::string seen = rig_->RequestsLog();
  std::size_t at = seen.find("POST /post?coded");
  ASSERT_NE(at, std::string::npos);
  std::string sent = seen.substr(at, seen.find("twice", at) + 5 - at);
  EXPECT_NE(sent.find("\r\n\r\nsay ******** twice"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Content-Encoding"), std::string::npos) << sent;

  raw = rig_->Fetch("good.lumarkin.test",
                    "POST /post?unread HTTP/1.1\r\nHost: good.lumarkin.test\r\n"
                    "Content-Encoding: x-anything\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(ParseResponses(raw).empty()) << raw;
  EXPECT_EQ(rig_->RequestsLog().find("/post?unread"), std::string::npos);
}

TEST_F(GatewayTest, HeadsAreRewrittenBothWays) {
  rig_->Serve("alt-svc",
              WithLength("Alt-Svc: h3=\":443\"; ma=86400\r\nX-Note: fuck you\r\n", Page("plain")));
  std::string request =
      "GET /alt-svc HTTP/1.1\r\nHost: good.lumarkin.test\r\n"
      "Accept-Encoding: gzip, deflate, br, zstd\r\nX-Request-Id: 7\r\n"
      "Referer: https://good.lumarkin.test/dildo\r\nConnection: close\r\n\r\n";
  std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", request));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_FALSE(responses[0].Has("alt-svc"));
  EXPECT_EQ(responses[0].fields["x-note"], kMasked);
  std::string seen = rig_->RequestsLog();
  std::size_t at = seen.rfind("GET /alt-svc");
  ASSERT_NE(at, std::string::npos);
  std::string head = seen.substr(at, seen.find("\r\n\r\n", at) + 2 - at);
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("X-Request-Id: 7\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("/*****"), std::string::npos) << "a phrase in a request head is masked";
}

TEST_F(GatewayTest, TheClientSeesALeafForExactlyItsServerName) {
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  EXPECT_EQ(client.Peer().subjectAltNames, "DNS:good.lumarkin.test");
  EXPECT_EQ(client.Peer().keyType, "EC");
  EXPECT_EQ(client.Peer().keyBits, 256);
  EXPECT_EQ(client.Peer().issuer.rfind("Lumarkin filter CA for ", 0), 0u) << client.Peer().issuer;
  EXPECT_EQ(client.Alpn(), "http/1.1") << "h2 was offered too; only HTTP/1.1 is taken";

  struct stat key {};
  ASSERT_EQ(stat((rig_->Folder() + "/ca/gateway-ca.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(rig_->GatewayLog().find("PRIVATE KEY"), std::string::npos);
}

// The process that reads the clients' bytes never holds the authority's key:
// its signer child does, and Landlock keeps the gateway itself from opening
// the key file (SIGUSR1 makes it try and say what came of it).
TEST_F(GatewayTest, TheGatewayCannotOpenTheAuthoritysKeyWhichOnlyItsSignerHolds) {
  const pid_t gateway = rig_->GatewayPid();
  const std::string key = rig_->Folder() + "/ca/gateway-ca.key";
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(gateway) + "/fd")) {
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), error).string(), key);
  }
  std::ifstream children("/proc/" + std::to_string(gateway) + "/task/" + std::to_string(gateway) +
                         "/children");
  pid_t signer = 0;
  ASSERT_TRUE(children >> signer) << "the gateway has no signer";
  std::ifstream signerName("/proc/" + std::to_string(signer) + "/comm");
  std::ifstream gatewayName("/proc/" + std::to_string(gateway) + "/comm");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(signerName), {}),
            std::string(std::istreambuf_iterator<char>(gatewayName), {}));

  ASSERT_EQ(kill(gateway, SIGUSR1), 0);
  const std::string said = "this process cannot open the authority's key: ";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rig_->GatewayLog().find("the authority's key") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::string log = rig_->GatewayLog();
  if (log.find("gateway: Landlock is ") != std::string::npos) GTEST_SKIP() << log;
  EXPECT_NE(log.find(said + "Permission denied"), std::string::npos) << log;
  ASSERT_TRUE(rig_->GatewayRunning());
  rig_->Serve("after-probe", WithLength("", "still here"));
  std::vector<Response> responses =
      ParseResponses(rig_->Fetch("probe.lumarkin.test", Get("after-probe", "probe.lumarkin.test")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "still here");
}

// ---- Hosts ---------------------------------------------------------------------

// Whether a response is the block page (format/block_page.h) for `host`.
bool IsBlockPage(const Response& response, const std::string& host) {
  return response.status == 403 &&
         response.body.find("<title>Refused by the filter</title>") != std::string::npos &&
         response.body.find("refused <b>" + host + "</b>") != std::string::npos;
}

// A listed server name: no server is connected; the client gets the block
// page on a leaf for the name, and the hit is reported.
TEST_F(GatewayTest, AListedServerNameGetsTheBlockPageAndIsReported) {
  for (const std::string name : {"blocked.lumarkin.test", "www.blocked.lumarkin.test"}) {
    SCOPED_TRACE(name);
    bool handshake = false;
    std::vector<Response> got =
        ParseResponses(rig_->Fetch(name, Get("anything", name), &handshake));
    EXPECT_TRUE(handshake);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(IsBlockPage(got[0], name)) << got[0].body;
    EXPECT_NE(got[0].body.find("list of refused sites, at level 1."), std::string::npos)
        << got[0].body;
  }
  EXPECT_EQ(rig_->RequestsLog().find("anything"), std::string::npos) << rig_->RequestsLog();
  std::string log = rig_->GatewayLog();
  EXPECT_NE(log.find("entry=\"blocked.lumarkin.test\" seen=\"blocked.lumarkin.test\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pid=" + std::to_string(getpid())), std::string::npos) << log;
}

// The block page answers the client's request: nothing comes before it. A
// page with the close right behind it, before the request, meets a browser
// that has not yet written its request, and the browser shows an error of
// its own instead.
TEST_F(GatewayTest, TheBlockPageWaitsForTheRequest) {
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("blocked.lumarkin.test", rig_->GatewayAuthority()));
  // For 300 ms nothing may come but TLS's own messages (its tickets).
  const int flags = fcntl(client.Fd(), F_GETFL);
  fcntl(client.Fd(), F_SETFL, flags | O_NONBLOCK);
  std::string early;
  bool closed = false;
  for (auto end = std::chrono::steady_clock::now() + 300ms;
       std::chrono::steady_clock::now() < end && early.empty() && !closed;) {
    char buffer[4096];
    std::size_t got = 0;
    if (SSL_read_ex(client.Ssl(), buffer, sizeof buffer, &got) == 1) {
      early.assign(buffer, got);
    } else if (SSL_get_error(client.Ssl(), 0) == SSL_ERROR_WANT_READ) {
      usleep(10000);
    } else {
      closed = true;
    }
  }
  fcntl(client.Fd(), F_SETFL, flags);
  EXPECT_EQ(early, "") << "the page came before the request";
  EXPECT_FALSE(closed) << "the connection closed before the request";
  ASSERT_TRUE(client.Send(Get("anything", "blocked.lumarkin.test")));
  std::vector<Response> got = ParseResponses(client.ReadAll());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(IsBlockPage(got[0], "blocked.lumarkin.test")) << got[0].body;
}

TEST_F(GatewayTest, AListedHostOnAConnectionForAnotherNameGetsTheBlockPage) {
  rig_->Serve("first", WithLength("", Page("first")));
  std::string requests = Get("first", "good.lumarkin.test", "").substr(0, 0) +
                         "GET /first HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n" +
                         "GET /first HTTP/1.1\r\nHost: blocked.lumarkin.test:443\r\n\r\n" +
                         "GET /first HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n";
  std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", requests));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_TRUE(IsBlockPage(responses[1], "blocked.lumarkin.test")) << responses[1].body;
  std::string seen = rig_->RequestsLog();
  EXPECT_EQ(seen.find("Host: blocked.lumarkin.test"), std::string::npos);
}

// A request that names two hosts is not sent: the server might read one and
// the filter the other.
TEST_F(GatewayTest, ARequestWhoseHostsDisagreeIsRefused) {
  rig_->Serve("host", WithLength("", "served"));
  struct Case {
    const char* name;
    std::string head;  // after the request line's target
    int status;
  } cases[] = {
      {"two Host fields",
       "/host?1 HTTP/1.1\r\nHost: good.lumarkin.test\r\nHost: good.lumarkin.test", 400},
      {"another Host than the target",
       "https://other.lumarkin.test/host?2 HTTP/1.1\r\nHost: good.lumarkin.test", 400},
      {"the target's host with a port",
       "https://good.lumarkin.test:443/host?3 HTTP/1.1\r\nHost: Good.Lumarkin.Test", 200},
      {"one Host", "/host?4 HTTP/1.1\r\nHost: good.lumarkin.test", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw =
        rig_->Fetch("good.lumarkin.test", "GET " + c.head + "\r\nConnection: close\r\n\r\n");
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    EXPECT_EQ(responses[0].status, c.status);
    const std::string query = "/host?" + std::to_string(&c - cases + 1);
    EXPECT_EQ(rig_->RequestsLog().find(query) != std::string::npos, c.status == 200);
  }
}

// The DNS-over-HTTPS services the resolver refuses (and every name below
// them) are refused by server name, and as the Host of a request.
TEST_F(GatewayTest, DnsOverHttpsServicesAreRefusedByName) {
  for (const char* name : {"dns.google", "mozilla.cloudflare-dns.com", "DNS.Quad9.net"}) {
    SCOPED_TRACE(name);
    bool handshake = true;
    EXPECT_TRUE(rig_->Fetch(name, Get("dns-query"), &handshake).empty());
    EXPECT_FALSE(handshake);
  }
  rig_->Serve("dns-query", WithLength("", "an answer"));
  std::vector<Response> responses =
      ParseResponses(rig_->Fetch("good.lumarkin.test", Get("dns-query", "dns.google")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 403);
  EXPECT_EQ(rig_->RequestsLog().find("Host: dns.google"), std::string::npos);
}

// ---- Splicing ------------------------------------------------------------------

TEST_F(GatewayTest, OnlyAPassThroughNameAtOneOfItsAddressesPassesUntouched) {
  rig_->Serve("spliced", WithLength("", Page(kPhrase)));
  // Not TLS, to a port that is not the web's (only the PROXY listener
  // brings those): it passes as it is.
  {
    Client client;
    ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->PlainPort(), 1));
    client.Send(Get("spliced"));
    std::vector<Response> responses = ParseResponses(client.ReadAll());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_NE(responses[0].body.find(kPhrase), std::string::npos);
  }
  // The rig's name server says where each name is (upstream.py); the
  // destination is 127.0.0.1.
  struct Case {
    const char* serverName;
    bool spliced;
    const char* opened;  // what the client sees when opened: "page" or "502"
  } cases[] = {
      {"pinned.lumarkin.test", true, ""},                // listed, and there
      {"elsewhere.pinned.lumarkin.test", false, "502"},  // listed, elsewhere
      {"www.dropbox.com", false, "502"},                 // built in, no address
      {"", false, "page"},                               // no name: the address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    Client client;
    ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
    ASSERT_TRUE(client.StartTls(c.serverName,
                                c.spliced ? rig_->UpstreamAuthority() : rig_->GatewayAuthority()));
    const std::string name = *c.serverName != 0 ? c.serverName : "good.lumarkin.test";
    client.Send(Get("spliced", name));
    std::string raw = client.ReadAll();
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    if (c.spliced) {
      EXPECT_EQ(client.Peer().issuer, "Upstream Test CA");
      EXPECT_NE(responses[0].body.find(kPhrase), std::string::npos);
      continue;
    }
    EXPECT_EQ(client.Peer().issuer.rfind("Lumarkin filter CA for ", 0), 0u) << client.Peer().issuer;
    EXPECT_EQ(raw.find(kPhrase), std::string::npos);
    if (std::string(c.opened) == "502") {
      EXPECT_EQ(responses[0].status, 502) << "the server there is not that name";
    } else {
      EXPECT_EQ(client.Peer().subjectAltNames, "IP:127.0.0.1");
      EXPECT_EQ(responses[0].status, 200);
      EXPECT_NE(responses[0].body.find(kMasked), std::string::npos) << raw;
    }
  }
}

// ---- Servers that cannot be trusted or reached -------------------------------

// Whether `body` is one of the gateway's own pages: the block page's look
// (format/block_page.h) with its calm band, titled `title`.
bool IsGatewayPage(const std::string& body, const std::string& title) {
  return body.find("<title>" + title + "</title>") != std::string::npos &&
         body.find("<h1>" + title + "</h1>") != std::string::npos &&
         body.find("border-radius:6px") != std::string::npos &&
         body.find("<main class=\"calm\">") != std::string::npos;
}

TEST_F(GatewayTest, AServerThatFailsVerificationNeverReachesTheClient) {
  rig_->Serve("secret", WithLength("", "the page itself"));
  struct Case {
    const char* serverName;
    const char* why;
  } cases[] = {
      {"expired.lumarkin.test", "has expired"},
      {"wrongname.lumarkin.test", "is for another name"},
      {"unknown.lumarkin.test", "authority this computer does not trust"},
      {"selfsigned.lumarkin.test", "is self-signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    bool handshake = false;
    std::string raw = rig_->Fetch(c.serverName, Get("secret", c.serverName), &handshake);
    EXPECT_TRUE(handshake) << "the client's handshake completes, with the gateway's leaf";
    std::vector<Response> responses = ParseResponses(raw);
    ASSERT_EQ(responses.size(), 1u) << raw;
    EXPECT_EQ(responses[0].status, 502);
    const std::string& body = responses[0].body;
    EXPECT_TRUE(IsGatewayPage(body, "The server&rsquo;s certificate is not trusted")) << body;
    EXPECT_NE(body.find(std::string("<b>") + c.serverName + "</b>"), std::string::npos) << body;
    EXPECT_NE(body.find(c.why), std::string::npos) << body;
    EXPECT_NE(body.find("There is no way past this page"), std::string::npos) << body;
    EXPECT_EQ(raw.find("the page itself"), std::string::npos);
    EXPECT_EQ(body.find("<a "), std::string::npos) << "no link leads past it";
  }
}

// A server that is not there (the line is down, or nothing listens) gets a
// calm page that says so, in place of a connection that breaks off.
TEST_F(GatewayTest, AServerThatCannotBeReachedGetsAPageWithTheReason) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const int closedPort = ntohs(address.sin_port);
  close(probe);  // nothing listens there now

  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), closedPort, 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  EXPECT_EQ(client.Peer().issuer.rfind("Lumarkin filter CA for ", 0), 0u);
  client.Send(Get("page"));
  std::vector<Response> responses = ParseResponses(client.ReadAll());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 502);
  const std::string& body = responses[0].body;
  EXPECT_TRUE(IsGatewayPage(body, "Could not reach the server")) << body;
  EXPECT_NE(body.find("<b>good.lumarkin.test</b>"), std::string::npos) << body;
  EXPECT_NE(body.find("The server refused the connection"), std::string::npos) << body;
  EXPECT_NE(body.find("The filter did not refuse this site"), std::string::npos) << body;
  EXPECT_EQ(body.find("not trusted"), std::string::npos) << "no alarm about trust";
}

// A server gets one full handshake: the next connections to it resume that
// session, even though each ended when its client left, without a
// close_notify to the server (each is asked only after the last ended).
TEST_F(GatewayTest, TheNextConnectionsToAServerResumeItsSession) {
  rig_->Serve("page", WithLength("", "the page itself"));
  auto ended = [&] {
    const std::string log = rig_->SessionsLog();
    return std::count(log.begin(), log.end(), '\n');
  };
  for (int connection = 1; connection <= 3; ++connection) {
    EXPECT_NE(rig_->Fetch("good.lumarkin.test", Get("page")).find("the page itself"),
              std::string::npos);
    for (int wait = 0; wait < 500 && ended() < connection; ++wait) usleep(10000);
  }
  const std::string expected = "new\nreused\nreused\n";
  EXPECT_EQ(rig_->SessionsLog(), expected) << rig_->GatewayLog();
}

// ---- Connections that go on ----------------------------------------------------

TEST_F(GatewayTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  rig_->Serve("one", WithLength("", "first fuck you"));
  rig_->Serve("two", Head("Transfer-Encoding: chunked\r\n") + Chunk("second ") + Chunk("dildo") +
                         "0\r\n\r\n");
  rig_->Serve("none", "HTTP/1.1 204 No Content\r\n\r\n");
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  // One at a time on a kept-alive connection first, then four in one write.
  client.Send("GET /one HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n");
  std::string first = client.ReadUntil([](const std::string& got) {
    return got.size() >= 14 && got.find("\r\n\r\n") != std::string::npos &&
           got.substr(got.size() - 14) == "first ********";
  });
  ASSERT_EQ(ParseResponses(first).size(), 1u) << first;
  client.Send(
      "GET /two HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n"
      "HEAD /one HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n"
      "GET /none HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n"
      "POST /one HTTP/1.1\r\nHost: good.lumarkin.test\r\nContent-Length: 12\r\n"
      "Connection: close\r\n\r\nsay fuck you");
  std::vector<Response> responses = ParseResponses(client.ReadAll(), {false, true, false, false});
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].body, "second *****");
  EXPECT_EQ(responses[1].status, 200);
  EXPECT_EQ(responses[1].fields["content-length"], "14") << "HEAD keeps the length it would have";
  EXPECT_TRUE(responses[1].body.empty());
  EXPECT_EQ(responses[2].status, 204);
  EXPECT_EQ(responses[3].body, "first ********");
  EXPECT_NE(rig_->RequestsLog().find("Content-Length: 12\r\n"), std::string::npos);
}

TEST_F(GatewayTest, ManyPipelinedRequestsWaitTheirTurn) {
  // More than the gateway keeps in flight at once, in one write.
  rig_->Serve("many", WithLength("", "dildo"));
  std::string requests;
  for (int i = 0; i < 100; ++i)
    requests += "GET /many HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n";
  requests += Get("many");
  std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", requests));
  ASSERT_EQ(responses.size(), 101u);
  for (const Response& response : responses) EXPECT_EQ(response.body, "*****");
}

// A WebSocket frame as a client sends it: masked with `key`; the last of
// its message unless `fin` is false.
std::string ClientFrame(int opcode, const std::string& payload, const char key[4],
                        bool fin = true) {
  std::string frame = {static_cast<char>((fin ? 0x80 : 0) | opcode),
                       static_cast<char>(0x80 | payload.size())};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

TEST_F(GatewayTest, WebSocketFramesAreScannedBothWays) {
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: good.lumarkin.test\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = client.ReadUntil(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_EQ(rig_->RequestsLog().find("permessage-deflate"), std::string::npos);
  // A text frame and a binary frame, each with the phrase, the binary one
  // split across two writes.
  const char key[4] = {1, 2, 3, 4};
  const std::string text = "say fuck you now";
  const std::string bytes = std::string("\x00\x01", 2) + " fuck you " + "\xff";
  const std::string maskedText = "say ******** now";
  const std::string maskedBytes = std::string("\x00\x01", 2) + " ******** " + "\xff";
  client.Send(ClientFrame(1, text, key));
  std::string binary = ClientFrame(2, bytes, key);
  client.Send(binary.substr(0, 9));
  usleep(50000);
  client.Send(binary.substr(9));
  const std::string replies =
      "\x81" + std::string(1, static_cast<char>(6 + text.size())) + "echo: " + maskedText + "\x82" +
      std::string(1, static_cast<char>(6 + bytes.size())) + "echo: " + maskedBytes;
  std::string got =
      client.ReadUntil([&](const std::string& so) { return so.size() >= replies.size(); });
  EXPECT_EQ(got, replies);
  std::ifstream file(rig_->Folder() + "/web/websocket.log", std::ios::binary);
  std::string seen((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(seen, maskedText + "\n" + maskedBytes + "\n")
      << "the server gets the client's frames masked";
}

TEST_F(GatewayTest, WebSocketFramesOfAnExtensionEndTheConnection) {
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: good.lumarkin.test\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head = client.ReadUntil(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // RSV1: compressed by permessage-deflate, which nobody agreed to.
  const char key[4] = {9, 8, 7, 6};
  std::string frame = ClientFrame(1, "say fuck you now", key);
  frame[0] = static_cast<char>(frame[0] | 0x40);
  client.Send(frame);
  EXPECT_EQ(client.ReadAll(3s), "");
  std::ifstream file(rig_->Folder() + "/web/websocket.log", std::ios::binary);
  std::string seen((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(seen.find("fuck"), std::string::npos) << "the frame went no further";
}

// What a client makes of the server's frames: each control frame as it
// comes ("ping: ..."), each message once its last frame is in ("message:
// ..."); a frame cut short at the end waits for the next read.
std::vector<std::string> ServerEvents(const std::string& bytes) {
  std::vector<std::string> events;
  std::string message;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    std::size_t length = byte(1) & 0x7F;
    std::size_t head = 2;
    if (length == 126) {
      if (bytes.size() - at < 4) break;
      length = static_cast<std::size_t>(byte(2)) << 8 | byte(3);
      head = 4;
    }
    if (bytes.size() - at < head + length) break;
    const int opcode = byte(0) & 0x0F;
    const bool fin = (byte(0) & 0x80) != 0;
    std::string payload = bytes.substr(at + head, length);
    at += head + length;
    if (opcode >= 8) {
      events.push_back((opcode == 9 ? "ping: " : opcode == 10 ? "pong: " : "close: ") + payload);
      continue;
    }
    message += payload;
    if (fin) {
      events.push_back("message: " + message);
      message.clear();
    }
  }
  return events;
}

// A phrase cut across a message's fragments with a ping between them, each
// way: masked whole in the message, and in the ping on its own.
TEST_F(GatewayTest, WebSocketMessagesAreScannedWholeAcrossPings) {
  Client client;
  ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
  ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: good.lumarkin.test\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string head = client.ReadUntil(
      [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  auto readEvents = [&](std::size_t count) {
    return ServerEvents(
        client.ReadUntil([&](const std::string& so) { return ServerEvents(so).size() >= count; }));
  };

  auto serverLog = [&] {
    std::ifstream file(rig_->Folder() + "/web/websocket.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  };
  const std::size_t logged = serverLog().size();  // by the tests before

  const char key[4] = {5, 6, 7, 8};
  client.Send(ClientFrame(1, "say fu", key, false));
  client.Send(ClientFrame(9, "fuck you", key));
  client.Send(ClientFrame(0, "ck you now", key));
  EXPECT_EQ(readEvents(2),
            (std::vector<std::string>{"pong: ********", "message: echo: say ******** now"}));
  EXPECT_EQ(serverLog().substr(logged), "ping: ********\nsay ******** now\n")
      << "what the server got";

  // The server's message "they said fu|ck| you", a ping and a pong between.
  client.Send(ClientFrame(1, "pieces", key));
  EXPECT_EQ(readEvents(3), (std::vector<std::string>{"ping: ********", "pong: you",
                                                     "message: they said ********"}));
}

// ---- Faults --------------------------------------------------------------------

TEST_F(GatewayTest, HalfOpenConnectionsDoNotStopOthers) {
  rig_->Serve("ok", WithLength("", "fine"));
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    Client* client = new Client();
    // Half a PROXY header, then nothing.
    client->Connect(rig_->GatewayPort(), 0, 0);
    send(client->Fd(), "\r\n\r\n\0\r\nQ", 8, MSG_NOSIGNAL);
    idle.push_back(dup(client->Fd()));
    delete client;
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", Get("ok")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "fine");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : idle) close(fd);
}

TEST_F(GatewayTest, MalformedInputEndsOnlyItsOwnConnection) {
  rig_->Serve("bad-head",
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
  rig_->Serve("bad-chunk", Head("Transfer-Encoding: chunked\r\n") + "zz\r\nfuck you\r\n0\r\n\r\n");
  rig_->Serve("bad-gzip", WithLength("Content-Encoding: gzip\r\n", "not gzip at all, fuck you"));
  const std::string tls = std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03", 11);
  struct Case {
    const char* name;
    std::string afterHeader;  // raw bytes, before any TLS
    std::string request;      // or a request inside TLS
  } cases[] = {
      {"ClientHello cut", tls + std::string(10, 'A'), ""},
      {"ClientHello lying about its length", tls + std::string(60, '\xff'), ""},
      {"two server_name extensions",
       ClientHelloWith(
           {{0, ServerName("good.lumarkin.test")}, {0, ServerName("blocked.lumarkin.test")}}),
       ""},
      {"a server name that is no host name",
       ClientHelloWith({{0, ServerName(std::string("good\0.lumarkin.test", 18))}}), ""},
      {"a request head over 64 KiB", "",
       "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"a folded field", "", "GET / HTTP/1.1\r\nHost: good.lumarkin.test\r\n X: y\r\n\r\n"},
      {"two lengths", "", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"an unknown transfer coding", "", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a response with two lengths", "", Get("bad-head")},
      {"a bad chunk size", "", Get("bad-chunk")},
      {"a body that does not decode", "", Get("bad-gzip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.Connect(rig_->GatewayPort(), rig_->TlsPort(), 1));
    if (!c.afterHeader.empty()) {
      client.Send(c.afterHeader);
      EXPECT_EQ(client.ReadAll(2s), "") << "closed without a word";
    } else if (!c.request.empty()) {
      ASSERT_TRUE(client.StartTls("good.lumarkin.test", rig_->GatewayAuthority()));
      client.Send(c.request);
      std::string got = client.ReadAll(5s);
      EXPECT_EQ(got.find(kPhrase), std::string::npos);
      EXPECT_EQ(got.find("hello!"), std::string::npos);
    }
    client.ReadAll(2s);
  }
  ASSERT_TRUE(rig_->GatewayRunning());
  rig_->Serve("after", WithLength("", "still here"));
  std::vector<Response> responses = ParseResponses(rig_->Fetch("good.lumarkin.test", Get("after")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "still here");
}

// ---- Rigs of their own ---------------------------------------------------------

TEST(GatewayRig, ANewImageTakesEffectForTheNextConnection) {
  Rig rig;
  rig.Serve("page", WithLength("", "dildo and marmalade"));
  EXPECT_EQ(ParseResponses(rig.Fetch("good.lumarkin.test", Get("page")))[0].body,
            "***** and marmalade");
  ImageEntries entries = Rig::DefaultEntries();
  entries.phrases = {"[marmalade]"};
  rig.Publish(entries);
  EXPECT_EQ(ParseResponses(rig.Fetch("good.lumarkin.test", Get("page")))[0].body,
            "dildo and *********");
}

// A host set with one list, "Family" at level 1, that lists
// listed.lumarkin.test.
std::vector<std::uint8_t> FamilyListSet() {
  lumarkin::filter::lists::CompileList list;
  list.name = "Family";
  list.level = 1;
  list.read = [](lumarkin::filter::lists::NameSink& sink) {
    sink.Name("listed.lumarkin.test", false);
    return true;
  };
  lumarkin::filter::lists::CompileResult compiled =
      lumarkin::filter::lists::CompileHostSet({list}, {});
  EXPECT_TRUE(compiled.ok) << compiled.problem;
  return compiled.bytes;
}

// An entry counts only at its level's hours, by the image's clock: the
// gateway's clock moved to Wednesday 16 December 2026, 12:30 UTC (hour 60 of
// the week). Outside them a phrase passes, a listed server name, a listed
// Host and a name of a subscribed list at that level are served, nothing is
// reported; inside them all four count.
TEST(GatewayRig, AnEntryCountsOnlyAtItsLevelsHours) {
  using lumarkin::filter::HourMask;
  constexpr std::int64_t kWednesdayNoon = 1797424200;  // 2026-12-16 12:30:00 UTC
  constexpr int kHour = 2 * 24 + 12;
  HourMask onlyThisHour = HourMask::None();
  onlyThisHour.Set(kHour, true);
  HourMask allButThisHour = HourMask::Every();
  allButThisHour.Set(kHour, false);
  struct Case {
    const char* name;
    HourMask hours;
    bool counts;
  };
  const Case cases[] = {
      {"no hour", HourMask::None(), false},
      {"only this hour", onlyThisHour, true},
      {"every hour but this", allButThisHour, false},
  };
  const std::string text = std::string("before ") + kPhrase + " after";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageEntries entries = Rig::DefaultEntries();
    entries.levelHours = c.hours;
    entries.clockOffset = kWednesdayNoon - static_cast<std::int64_t>(std::time(nullptr));
    Rig rig(entries);
    rig.Serve("page", WithLength("", Page(text)));
    lumarkin::filter::Publisher sets;
    ASSERT_TRUE(sets.Open(rig.Folder() + "/runtime"));
    std::vector<std::uint8_t> set = FamilyListSet();
    ASSERT_TRUE(sets.PublishHostSet(set));
    std::vector<Response> page = ParseResponses(rig.Fetch("good.lumarkin.test", Get("page")));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].body.find(kPhrase) == std::string::npos, c.counts) << page[0].body;
    // The listed name in the ClientHello, and as the Host of a request on a
    // connection for another name.
    std::vector<Response> listed =
        ParseResponses(rig.Fetch("blocked.lumarkin.test", Get("page", "blocked.lumarkin.test")));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, c.counts ? 403 : 200);
    std::vector<Response> hosted =
        ParseResponses(rig.Fetch("good.lumarkin.test", Get("page", "blocked.lumarkin.test")));
    ASSERT_EQ(hosted.size(), 1u);
    EXPECT_EQ(hosted[0].status, c.counts ? 403 : 200);
    std::vector<Response> inList = ParseResponses(
        rig.Fetch("www.listed.lumarkin.test", Get("page", "www.listed.lumarkin.test")));
    // (The test's server has no certificate for that name: when the list
    // does not count, the gateway's 502 says so.)
    ASSERT_EQ(inList.size(), 1u);
    EXPECT_EQ(IsBlockPage(inList[0], "www.listed.lumarkin.test"), c.counts);
    EXPECT_EQ(rig.GatewayLog().find("entry=") != std::string::npos, c.counts) << rig.GatewayLog();
    EXPECT_EQ(rig.GatewayLog().find("Family: listed.lumarkin.test") != std::string::npos, c.counts);
  }
}

// A subscribed list's name (the host set the engine publishes beside the
// image): refused by the server name and by the Host: of a request on
// another name's connection, and reported naming the list.
TEST(GatewayRig, ANameOfASubscribedListIsRefused) {
  Rig rig;
  rig.Serve("first", WithLength("", Page("first")));
  lumarkin::filter::Publisher sets;
  ASSERT_TRUE(sets.Open(rig.Folder() + "/runtime"));
  std::vector<std::uint8_t> set = FamilyListSet();
  ASSERT_TRUE(sets.PublishHostSet(set));

  std::vector<Response> named = ParseResponses(
      rig.Fetch("www.listed.lumarkin.test", Get("first", "www.listed.lumarkin.test")));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(IsBlockPage(named[0], "www.listed.lumarkin.test")) << named[0].body;
  EXPECT_NE(named[0].body.find("on the host list &ldquo;Family&rdquo;, at level 1."),
            std::string::npos)
      << named[0].body;
  std::string requests =
      "GET /first HTTP/1.1\r\nHost: good.lumarkin.test\r\n\r\n"
      "GET /first HTTP/1.1\r\nHost: listed.lumarkin.test\r\n\r\n";
  std::vector<Response> responses = ParseResponses(rig.Fetch("good.lumarkin.test", requests));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_TRUE(IsBlockPage(responses[1], "listed.lumarkin.test")) << responses[1].body;
  EXPECT_EQ(rig.RequestsLog().find("Host: listed.lumarkin.test"), std::string::npos);
  std::string log = rig.GatewayLog();
  EXPECT_NE(log.find("entry=\"Family: listed.lumarkin.test\" seen=\"www.listed.lumarkin.test\""),
            std::string::npos)
      << log;

  // A damaged set is refused: nothing of it counts (a gateway keeps the set
  // it had, so that one is withdrawn first).
  // (The test's server has no certificate for that name: a connection
  // not refused gets the gateway's 502 saying so.)
  auto refused = [&] {
    std::vector<Response> got = ParseResponses(rig.Fetch("www.listed.lumarkin.test", Get("first")));
    return got.size() != 1 || got[0].status != 502;
  };
  sets.WithdrawHostSet();
  ASSERT_FALSE(refused());
  std::vector<std::uint8_t> damaged = set;
  damaged[damaged.size() / 2] ^= 0x40;
  ASSERT_TRUE(sets.PublishHostSet(damaged));
  EXPECT_FALSE(refused());
}

TEST(GatewayRig, AnEntryThatDisconnectsEndsTheConnection) {
  ImageEntries entries = Rig::DefaultEntries();
  entries.censor = false;
  entries.disconnect = true;
  Rig rig(entries);
  rig.Serve("page", WithLength("", Page(std::string("before ") + kPhrase + " after")));
  std::string raw = rig.Fetch("good.lumarkin.test", Get("page"));
  EXPECT_EQ(raw.find(kPhrase), std::string::npos);
  EXPECT_EQ(raw.find("after"), std::string::npos);
}

TEST(GatewayRig, HalfOpenConnectionsAreBoundedInNumberAndTime) {
  Rig rig(Rig::DefaultEntries(), {"--max-early", "50", "--handshake-timeout-ms", "1500"});
  rig.Serve("ok", WithLength("", "fine"));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 120; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_TRUE(idle.back()->Connect(rig.GatewayPort(), rig.TlsPort(), 1));
  }
  // Closed, or reset: one closed before the gateway read its header.
  auto closed = [](Client& client) {
    char byte;
    const ssize_t got = recv(client.Fd(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  // Beyond the limit the oldest give way at once (each closed by the
  // worker holding it); the newest stay.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!(closed(*idle[0]) && closed(*idle[60])) && std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  EXPECT_TRUE(closed(*idle[0]));
  EXPECT_TRUE(closed(*idle[60]));
  EXPECT_FALSE(closed(*idle[119]));
  std::vector<Response> responses = ParseResponses(rig.Fetch("good.lumarkin.test", Get("ok")));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "fine");
  // And the rest when their time is up.
  deadline = std::chrono::steady_clock::now() + 3s;
  while (!closed(*idle[119]) && std::chrono::steady_clock::now() < deadline) usleep(20000);
  EXPECT_TRUE(closed(*idle[119]));
}

// CPU time (ns) of each thread of `pid`, by thread id.
std::map<std::string, std::uint64_t> ThreadCpu(pid_t pid) {
  std::map<std::string, std::uint64_t> times;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) times[task.path().filename()] = ns;
  }
  return times;
}

TEST(GatewayRig, BusyConnectionsSpreadOverTheWorkersAndEachIsServedWhole) {
  Rig rig(Rig::DefaultEntries(), {"--workers", "2"});
  std::string text;
  // Small enough for the sanitizers' build to pass them in time.
  while (text.size() < 512u * 1024) text += "a line of words, " + std::string(kPhrase) + "!\n";
  std::string binary(1024u * 1024, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 251);
  rig.Serve("text", WithLength("Content-Type: text/plain\r\n", text));
  rig.Serve("binary", WithLength("Content-Type: application/octet-stream\r\n", binary));
  // The workers' threads start once the gateway has said it is ready.
  std::map<std::string, std::uint64_t> before = ThreadCpu(rig.GatewayPid());
  for (int i = 0; i < 500 && before.size() < 2; ++i) {
    usleep(10000);
    before = ThreadCpu(rig.GatewayPid());
  }
  ASSERT_EQ(before.size(), 2u) << "one thread for each worker";

  // Texts at once (the work to spread), then downloads at once.
  constexpr int kClients = 12;
  std::vector<std::string> got(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { got[i] = rig.Fetch("good.lumarkin.test", Get("text")); });
  }
  for (std::thread& client : clients) client.join();
  const std::map<std::string, std::uint64_t> after = ThreadCpu(rig.GatewayPid());
  std::vector<std::string> downloads(4);
  clients.clear();
  for (std::string& download : downloads) {
    clients.emplace_back([&] { download = rig.Fetch("good.lumarkin.test", Get("binary")); });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& download : downloads) {
    std::vector<Response> responses = ParseResponses(download);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].body == binary) << "a download passes byte for byte";
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::vector<Response> responses = ParseResponses(got[i]);
    ASSERT_EQ(responses.size(), 1u);
    ASSERT_EQ(responses[0].body.size(), text.size());
    EXPECT_EQ(responses[0].body.find(kPhrase), std::string::npos);
    EXPECT_NE(responses[0].body.find(kMasked), std::string::npos);
  }
  // Both threads did a share of the texts' work: an idle one only wakes
  // for its sweeps.
  std::vector<std::uint64_t> spent;
  for (const auto& [thread, ns] : after) spent.push_back(ns - before.at(thread));
  ASSERT_EQ(spent.size(), 2u);
  const std::uint64_t total = spent[0] + spent[1];
  for (std::uint64_t one : spent) EXPECT_GT(one, total / 5) << one << " ns of " << total;
}

TEST(GatewayRig, OnlyAllowedUsersMayConnect) {
  Rig rig(Rig::DefaultEntries(), {"--allow-uid", std::to_string(getuid() + 4242)});
  rig.Serve("page", WithLength("", "hello"));
  bool handshake = true;
  std::string raw = rig.Fetch("good.lumarkin.test", Get("page"), &handshake);
  EXPECT_FALSE(handshake);
  EXPECT_TRUE(raw.empty());
}

}  // namespace
}  // namespace gateway_test

namespace gateway_test {
namespace {

// The supervised accounts' mode, in a network namespace of the test's own:
// nftables sends one uid's HTTPS and HTTP to the redirect listener (no
// PROXY header; the destination from SO_ORIGINAL_DST), curl as that uid gets
// the page masked, over HTTPS trusting only the gateway's authority, and a
// refused host's page refused over HTTP; bytes that are neither TLS nor
// HTTP get nowhere; another uid is not redirected and sees the server as it
// is.
TEST(GatewayRedirect, ARedirectedUsersWebIsOpenedAndOthersAreNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
  char pattern[] = "/tmp/lumarkin-gateway-redirect-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string folder = pattern;
  chmod(folder.c_str(), 0755);
  std::filesystem::create_directories(folder + "/web/www");
  std::filesystem::create_directories(folder + "/runtime");
  chmod((folder + "/runtime").c_str(), 0700);
  MakeWebCertificates(folder + "/web");
  std::ofstream(folder + "/web/www/page") << "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n"
                                          << "Connection: close\r\n\r\nsay fuck you there";
  {
    lumarkin::filter::Publisher publisher;
    ASSERT_TRUE(publisher.Open(folder + "/runtime"));
    OptionsRecord record{};
    ScanList phrases{};
    ScanList domains{};
    ScanList groups{};
    record.EnableSystem = record.EnablePhraseScanning = record.EnableDomainScanning = 1;
    record.Levels[0].Censor = 1;
    phrases.Elements[0].Level = 1;
    std::strcpy(phrases.Elements[0].Text, "[fuck][you]");
    phrases.Count = 1;
    domains.Elements[0].Level = 1;
    std::strcpy(domains.Elements[0].Text, "blocked.lumarkin.test");
    domains.Count = 1;
    std::vector<std::uint8_t> image =
        lumarkin::filter::BuildImage(record, &phrases, &domains, &groups, 1).bytes;
    ASSERT_TRUE(publisher.Publish(image));
  }
  Process run({"unshare", "-n", "bash", REDIRECT_SCRIPT, folder, GATEWAY_PROGRAM, UPSTREAM_SCRIPT},
              {}, folder + "/run.log");
  for (int i = 0; i < 300 && run.Running(); ++i) usleep(100000);
  auto text = [&](const std::string& name) {
    std::ifstream file(folder + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  EXPECT_EQ(text("out/page-4242"), "say ******** there")
      << text("run.log") << text("gateway.log") << text("web.log");
  EXPECT_EQ(text("out/page-4243"), "say fuck you there") << text("run.log");
  EXPECT_EQ(text("out/plain-4242"), "say ******** there") << text("run.log") << text("gateway.log");
  EXPECT_EQ(text("out/plain-4243"), "say fuck you there") << text("run.log");
  EXPECT_EQ(text("out/blocked-4242"), "403") << text("run.log");
  // Over HTTPS, on a leaf for the name: the block page.
  EXPECT_NE(text("out/blocked-tls-4242").find("refused <b>blocked.lumarkin.test</b>"),
            std::string::npos)
      << text("run.log") << text("gateway.log");
  EXPECT_EQ(text("run.log").find("failed"), std::string::npos) << text("run.log");
  EXPECT_EQ(text("out/junk-80"), "") << text("run.log");
  EXPECT_EQ(text("out/junk-443"), "") << text("run.log");
  EXPECT_EQ(text("web/requests.log").find("hello"), std::string::npos) << text("web/requests.log");
  EXPECT_EQ(text("web/requests.log").find("blocked.lumarkin.test"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace gateway_test
