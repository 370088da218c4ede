// The sockets module's decisions on a connection's data, in this process:
// the module's own code without its hooks (winsock_core) driven on the
// test's buffers, with a filter image built by the engine's own writer,
// over a real socket pair. Each case is one connection and the calls a
// program makes on it, in order: what each call returns, what the peer
// gets (a send) or what the program finds in its buffer (a receive), and so
// the state the connection carries from one piece to the next.
#include "winsock/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "format/image_view.h"
#include "winsock/connections.h"
#include "winsock/wall_clock.h"

namespace lumarkin::winsock {
namespace {

// Level 1 censors, level 3 disconnects.
constexpr char kCensoredPhrase[] = "[fuck][you]";
constexpr char kDisconnectingPhrase[] = "[sextant]";
constexpr char kListedHost[] = "bad.example";
constexpr char kListedGroup[] = "alt.sex";

// The image the engine would publish for these entries, held at an 8-byte
// aligned address as a mapping would be.
class Image {
 public:
  explicit Image(const filter::ScheduleTable& schedule = {}) {
    OptionsRecord options{};
    options.EnableSystem = 1;
    options.EnablePhraseScanning = 1;
    options.EnableDomainScanning = 1;
    options.EnableNewsGroupsScanning = 1;
    options.Levels[0] = {1, 0, 0, 0};
    options.Levels[2] = {0, 0, 0, 1};
    ScanList phrases{}, domains{}, groups{};
    Add(phrases, kCensoredPhrase, 1);
    Add(phrases, kDisconnectingPhrase, 3);
    Add(domains, kListedHost, 1);
    Add(groups, kListedGroup, 1);
    filter::ImageBuild build =
        filter::BuildImage(options, &phrases, &domains, &groups, 7, schedule);
    storage_.resize(build.bytes.size() / 8 + 1);
    std::memcpy(storage_.data(), build.bytes.data(), build.bytes.size());
    attached_ = build.problems.empty() && view_.Attach(storage_.data(), build.bytes.size());
  }
  bool Attached() const { return attached_; }
  const filter::ImageView& View() const { return view_; }

 private:
  static void Add(ScanList& list, const char* text, std::uint16_t level) {
    ScanElement& element = list.Elements[list.Count++];
    element.Level = level;
    std::strncpy(element.Text, text, sizeof element.Text - 1);
  }
  std::vector<std::uint64_t> storage_;
  filter::ImageView view_;
  bool attached_ = false;
};

enum class Call {
  kSend,       // send (write) of one buffer
  kSendParts,  // writev: `data` cut into parts at each '|'
  kReceive,    // recv of bytes that came in
  kPeek,       // recv with MSG_PEEK
};

struct Step {
  Call call;
  std::string data;  // what the program passes, or the bytes that came in
  ssize_t result;    // what the call gives (-1: refused, with ECONNRESET)
  std::string seen;  // what the peer gets, or the program's buffer after
  bool shut = false;  // the socket shut with the data unsent (a block page
                      // answers the program instead)
};

// The layer the calls are made on, and how its socket takes data.
enum class On {
  kBlocking,     // a blocking socket's own bytes
  kNonBlocking,  // a non-blocking socket's own bytes
  kPlainText,    // the plain text inside TLS (on a blocking socket)
};

struct Case {
  const char* name;
  On on;
  std::size_t take;  // the most the kernel takes a call (0: all)
  std::vector<Step> steps;
};

// A POP3 server's greeting: the layer carries a line protocol, read for
// phrases (winsock/protocols.h).
const std::string kGreeting = "+OK ready\r\n";
const std::string kRequest = "GET / HTTP/1.1\r\nHost: ";
const std::string kTlsRecord = std::string("\x16\x03\x01\x00\x05hello", 10);
const std::string kThreeRequests =
    "GET /a.zip HTTP/1.1\r\nHost: good.example\r\n\r\n"
    "HEAD / HTTP/1.1\r\nHost: good.example\r\n\r\n"
    "GET / HTTP/1.1\r\nHost: good.example\r\n\r\n";
const std::string kTwoRequests =
    "GET /a HTTP/1.1\r\nHost: good.example\r\n\r\nGET /b HTTP/1.1\r\nHost: good.example\r\n\r\n";

// A WebSocket frame: its first byte (FIN and opcode), the payload, and the
// client's mask (none when empty).
std::string Frame(unsigned char first, const std::string& payload, const std::string& key = "") {
  std::string frame(1, static_cast<char>(first));
  frame += static_cast<char>(payload.size() | (key.empty() ? 0 : 0x80));
  frame += key;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return frame;
}

const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: good.example\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\n\r\n";
const std::string kSwitched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
const std::string kKey = "\x01\x02\x03\x04";

// clang-format off
const Case kCases[] = {
    {"1 a phrase is masked in a copy, the program's buffer untouched", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you all\n", 16, "so ******** all\n"}}},
    {"2 a match split across two sends is masked in the part at hand", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck ", 8, "so fuck "},
      {Call::kSend, "you all\n", 8, "*** all\n"}}},
    {"3 a match ending a piece is masked before the next byte confirms it", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you", 11, "so ********"},
      {Call::kSend, " all\n", 5, " all\n"}}},
    {"4 ... and stays masked when the next byte makes it a longer word", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you", 11, "so ********"},
      {Call::kSend, "th\n", 3, "th\n"}}},
    {"5 a partial send of a changed copy: the state follows what moved", On::kNonBlocking, 8,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you all\n", 8, "so *****"},
      {Call::kSend, "you all\n", 8, "*** all\n"}}},
    {"6 a blocking socket gets a changed copy whole, as the program's own send would",
     On::kBlocking, 5,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you all\n", 16, "so ******** all\n"}}},
    {"7 data with nothing to change moves as the kernel takes it", On::kBlocking, 5,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "hello there\n", 5, "hello"},
      {Call::kSend, " there\n", 5, " ther"},
      {Call::kSend, "e\n", 2, "e\n"}}},
    {"8 TLS's plain text: a changed copy goes in one call, the rest comes again",
     On::kPlainText, 8,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "so fuck you all\n", 8, "so *****"},
      {Call::kSend, "you all\n", 8, "*** all\n"}}},
    {"9 a Disconnect phrase refuses the data and shuts the connection", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSend, "the sextant\n", -1, ""}}},
    {"10 a request naming a listed host is taken, nothing is sent and the block page answers it",
     On::kBlocking, 0, {{Call::kSend, kRequest + "bad.example\r\n\r\n", 37, "", true}}},
    {"11 a request's Accept-Encoding asks for bodies as they are", On::kBlocking, 0,
     {{Call::kSend, kRequest + "good.example\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n", 74,
       kRequest + "good.example\r\nAccept-Encoding: identity         \r\n\r\n"}}},
    {"12 received data is masked in place, across pieces", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kReceive, "so fuck you all\n", 16, "so ******** all\n"},
      {Call::kReceive, "and fuck ", 9, "and fuck "},
      {Call::kReceive, "you\n", 4, "***\n"}}},
    {"13 a peek masks what it shows but does not move the stream on", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kReceive, "so fuck ", 8, "so fuck "},
      {Call::kPeek, "you all\n", 8, "*** all\n"},
      {Call::kReceive, "you all\n", 8, "*** all\n"}}},
    {"14 received data with a Disconnect phrase fails as a reset", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kReceive, "the sextant\n", -1, "the sextant\n"}}},
    {"15 once the server greeted as NNTP, a listed group is renamed", On::kBlocking, 0,
     {{Call::kReceive, "200 news ready\r\n", 16, "200 news ready\r\n"},
      {Call::kSend, "GROUP alt.sex\r\n", 15, "GROUP xxx.xxx\r\n"}}},
    {"16 after a ClientHello the socket's bytes are cipher text, never scanned",
     On::kBlocking, 0,
     {{Call::kSend, kTlsRecord, 10, kTlsRecord},
      {Call::kSend, "so fuck you all\n", 16, "so fuck you all\n"},
      {Call::kReceive, "so fuck you all\n", 16, "so fuck you all\n"}}},
    {"17 parts with a match across them are gathered into one changed copy", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSendParts, "so fuck |you all\n", 16, "so ******** all\n"}}},
    {"18 parts with nothing to change go as they are", On::kBlocking, 0,
     {{Call::kReceive, kGreeting, 11, kGreeting},
      {Call::kSendParts, "hello |there\n", 12, "hello there\n"}}},
    {"19 an Accept-Encoding too short for identity keeps its name, its value blanked",
     On::kBlocking, 0,
     {{Call::kSend, kRequest + "good.example\r\nAccept-Encoding: gzip\r\n\r\n", 61,
       kRequest + "good.example\r\nAccept-Encoding:     \r\n\r\n"}}},
    {"20 an Accept-Encoding that allows no encoding already is left as it is", On::kBlocking, 0,
     {{Call::kSend, kRequest + "good.example\r\nAccept-Encoding: \r\n\r\n", 57,
       kRequest + "good.example\r\nAccept-Encoding: \r\n\r\n"}}},
    {"21 a file's body moves untouched, even with a Disconnect phrase; a HEAD's answer has none",
     On::kBlocking, 0,
     {{Call::kSend, kThreeRequests, 120, kThreeRequests},
      {Call::kReceive,
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 25\r\n\r\n"
       "the sextant, so fuck ", 91,
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 25\r\n\r\n"
       "the sextant, so fuck "},
      {Call::kReceive,
       "you\nHTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfuck you\n", 114,
       "you\nHTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n********\n"}}},
    {"22 inside TLS: a chunked file untouched across pieces, the text after it masked",
     On::kPlainText, 0,
     {{Call::kSend, kTwoRequests, 78, kTwoRequests},
      {Call::kReceive,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
       "Transfer-Encoding: chunked\r\n\r\n8\r\nso fuck \r\n", 100,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
       "Transfer-Encoding: chunked\r\n\r\n8\r\nso fuck \r\n"},
      {Call::kReceive,
       "4\r\nyou\n\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\nc\r\nso fuck you\n\r\n0\r\n\r\n", 109,
       "4\r\nyou\n\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\nc\r\nso ********\n\r\n0\r\n\r\n"}}},
    {"23 a stream that opens as no protocol the module reads is never read", On::kBlocking, 0,
     {{Call::kSend, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8\r\nfuck you\r\n", 34,
       "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8\r\nfuck you\r\n"},
      {Call::kReceive, "$8\r\nfuck you\r\n", 14, "$8\r\nfuck you\r\n"},
      {Call::kReceive, "the sextant\n", 12, "the sextant\n"}}},
    {"24 nor is one whose server speaks first in no known way", On::kBlocking, 0,
     {{Call::kReceive, "SSH-2.0-peer\r\n", 14, "SSH-2.0-peer\r\n"},
      {Call::kSend, "SSH-2.0-me fuck you\r\n", 21, "SSH-2.0-me fuck you\r\n"},
      {Call::kReceive, "so fuck you\n", 12, "so fuck you\n"}}},
    {"25 a client's EHLO opens SMTP, read line by line", On::kBlocking, 0,
     {{Call::kReceive, "220 mail\r\n", 10, "220 mail\r\n"},
      {Call::kSend, "EHLO me\r\n", 9, "EHLO me\r\n"},
      {Call::kReceive, "250 fuck you\r\n", 14, "250 ********\r\n"}}},
    {"26 WebSocket: text messages read, a ping between fragments and binary ones passed",
     On::kBlocking, 0,
     {{Call::kSend, kUpgrade, 83, kUpgrade},
      {Call::kReceive, kSwitched + Frame(0x81, "so fuck you\n"), 70,
       kSwitched + Frame(0x81, "so ********\n")},
      {Call::kReceive, Frame(0x82, "fuck you") + Frame(0x01, "so fu") + Frame(0x89, "fuck you") +
       Frame(0x80, "ck you\n"), 36,
       Frame(0x82, "fuck you") + Frame(0x01, "so **") + Frame(0x89, "fuck you") +
       Frame(0x80, "******\n")},
      {Call::kSend, Frame(0x81, "so fuck you\n", kKey), 18,
       Frame(0x81, "so ********\n", kKey)},
      // Two messages are two texts: a phrase across them is none.
      {Call::kReceive, Frame(0x81, "so fuck") + Frame(0x81, "you\n"), 15,
       Frame(0x81, "so fuck") + Frame(0x81, "you\n")}}},
    {"27 a request whose first bytes are too few to tell is read whole", On::kBlocking, 0,
     {{Call::kSend, "G", 1, "G"},
      {Call::kSend, "ET / HTTP/1.1\r\nHost: bad.example\r\n\r\n", 36, "", true}}},
};
// clang-format on

// A connected pair: the program's end, watched as a TCP connection, and the
// peer's.
class Pair {
 public:
  explicit Pair(bool nonBlocking) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    program_ = fds[0];
    peer_ = fds[1];
    if (nonBlocking) fcntl(program_, F_SETFL, fcntl(program_, F_GETFL) | O_NONBLOCK);
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    connection_ = Track(program_, kTcp);
  }
  ~Pair() {
    Forget(program_);
    if (program_ >= 0) close(program_);
    if (peer_ >= 0) close(peer_);
  }
  int Program() const { return program_; }
  Connection* Watched() const { return connection_; }
  // What has come to the peer so far; `closed` tells whether the program's
  // end was shut down.
  std::string Received(bool* closed = nullptr) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(peer_, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (closed != nullptr) *closed = got == 0;
      return bytes;
    }
  }

 private:
  int program_ = -1;
  int peer_ = -1;
  Connection* connection_ = nullptr;
};

std::vector<iovec> Parts(std::string& data) {
  std::vector<iovec> parts;
  std::size_t start = 0;
  for (std::size_t bar = data.find('|'); bar != std::string::npos; bar = data.find('|', start)) {
    parts.push_back({data.data() + start, bar - start});
    start = bar + 1;
  }
  parts.push_back({data.data() + start, data.size() - start});
  return parts;
}

TEST(Transfer, DataDecisionsOnAConnection) {
  Image image;
  ASSERT_TRUE(image.Attached());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.on == On::kNonBlocking);
    ASSERT_NE(pair.Watched(), nullptr);
    Connection& connection = *pair.Watched();
    bool raw = c.on != On::kPlainText;
    Layer& layer = raw ? connection.raw : connection.plain;
    int fd = pair.Program();
    auto emit = [&](const void* data, std::size_t length) -> ssize_t {
      return write(fd, data, c.take != 0 ? std::min(length, c.take) : length);
    };
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.data);
      std::string buffer = step.data;
      // The module keeps the program's errno; a refusal sets its own.
      errno = EINTR;
      ssize_t result = -2;
      switch (step.call) {
        case Call::kSend:
          result = SendOnLayer(&image.View(), fd, connection, layer, raw, buffer.data(),
                               buffer.size(), !raw, emit);
          break;
        case Call::kSendParts: {
          std::vector<iovec> parts = Parts(buffer);
          result = SendPartsOnLayer(
              &image.View(), fd, connection, layer, raw, parts.data(),
              static_cast<int>(parts.size()), false,
              [&] { return writev(fd, parts.data(), static_cast<int>(parts.size())); }, emit);
          break;
        }
        case Call::kReceive:
        case Call::kPeek:
          result = ReceiveOnLayer(&image.View(), fd, connection, layer, raw,
                                  reinterpret_cast<std::uint8_t*>(buffer.data()),
                                  static_cast<ssize_t>(buffer.size()), step.call == Call::kPeek);
          break;
      }
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(errno, step.result < 0 ? ECONNRESET : EINTR);
      bool closed = false;
      std::string received = pair.Received(&closed);
      EXPECT_EQ(closed, step.result < 0 || step.shut) << "shut down only when refused";
      if (step.call == Call::kSend || step.call == Call::kSendParts) {
        EXPECT_EQ(received, step.seen);
        EXPECT_EQ(buffer, step.data) << "the program's buffer is never changed";
      } else {
        EXPECT_EQ(received, "");
        EXPECT_EQ(buffer, step.seen);
      }
    }
  }
}

// The bytes a match could still complete from ("fuck" of "[fuck][you]")
// are held back only when the message they are in goes on after the read;
// a message that is complete is handed over whole at once.
TEST(Transfer, BytesAreHeldOnlyInsideAMessage) {
  Image image;
  ASSERT_TRUE(image.Attached());
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const std::string get = "GET / HTTP/1.1\r\nHost: good.example\r\n\r\n";
  struct HoldCase {
    const char* name;
    std::vector<std::pair<Call, std::string>> before;  // sends and receives first
    std::string received;
    std::string held;  // the bytes held back ("" for none)
  } cases[] = {
      {"a Content-Length body that is complete", {{Call::kSend, get}},
       ok + "Content-Length: 7\r\n\r\nso fuck", ""},
      {"... and one that goes on", {{Call::kSend, get}},
       ok + "Content-Length: 9\r\n\r\nso fuck", "fuck"},
      {"the last chunk of a chunked body", {{Call::kSend, get}},
       ok + "Transfer-Encoding: chunked\r\n\r\n7\r\nso fuck\r\n0\r\n\r\n", ""},
      {"a chunk before the last", {{Call::kSend, get}},
       ok + "Transfer-Encoding: chunked\r\n\r\n7\r\nso fuck\r\n", "fuck\r\n"},
      {"a body that ends with the connection", {{Call::kSend, get}},
       ok + "\r\nso fuck", "fuck"},
      {"an event of an event stream that has ended", {{Call::kSend, get}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: so fuck\n\n", ""},
      {"... and one that goes on", {{Call::kSend, get}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: so fuck", "fuck"},
      {"a line of a line protocol that has ended", {{Call::kReceive, kGreeting}},
       "so fuck\r\n", ""},
      {"... and one that goes on", {{Call::kReceive, kGreeting}}, "ok\r\nso fuck", "fuck"},
      {"a WebSocket message whose last frame came", {{Call::kSend, kUpgrade}},
       kSwitched + Frame(0x81, "so fuck"), ""},
      {"... and one with more frames to come", {{Call::kSend, kUpgrade}},
       kSwitched + Frame(0x01, "so fuck"), "fuck"},
      {"a protocol the module does not read", {{Call::kSend, "*1\r\n$4\r\nPING\r\n"}},
       "+so fuck", ""},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(false);
    ASSERT_NE(pair.Watched(), nullptr);
    Connection& connection = *pair.Watched();
    int fd = pair.Program();
    auto emit = [&](const void* data, std::size_t length) { return write(fd, data, length); };
    for (auto [call, data] : c.before) {
      if (call == Call::kSend) {
        SendOnLayer(&image.View(), fd, connection, connection.raw, true, data.data(), data.size(),
                    false, emit);
      } else {
        ReceiveOnLayer(&image.View(), fd, connection, connection.raw, true,
                       reinterpret_cast<std::uint8_t*>(data.data()),
                       static_cast<ssize_t>(data.size()), false);
      }
    }
    std::string buffer = c.received;
    std::size_t holdFrom = 0;
    EXPECT_EQ(ReceiveOnLayer(&image.View(), fd, connection, connection.raw, true,
                             reinterpret_cast<std::uint8_t*>(buffer.data()),
                             static_cast<ssize_t>(buffer.size()), false, &holdFrom, 256),
              static_cast<ssize_t>(buffer.size()));
    EXPECT_EQ(buffer.substr(holdFrom), c.held);
    EXPECT_EQ(buffer, c.received) << "nothing changed";
  }
}

// Without an image (no engine, or one that filters nothing) every byte goes
// as it is, and a received buffer is left alone.
TEST(Transfer, WithoutAnImageEverythingPassesUntouched) {
  Pair pair(false);
  ASSERT_NE(pair.Watched(), nullptr);
  Connection& connection = *pair.Watched();
  int fd = pair.Program();
  std::string text = "so fuck you all\n";
  auto emit = [&](const void* data, std::size_t length) { return write(fd, data, length); };
  EXPECT_EQ(SendOnLayer(nullptr, fd, connection, connection.raw, true, text.data(), text.size(),
                        false, emit),
            16);
  EXPECT_EQ(pair.Received(), text);
  std::string buffer = text;
  EXPECT_EQ(ReceiveOnLayer(nullptr, fd, connection, connection.raw, true,
                           reinterpret_cast<std::uint8_t*>(buffer.data()), 16, false),
            16);
  EXPECT_EQ(buffer, text);
}

// The schedules by the module's own clock: a level outside its hours
// changes nothing; in hours with no Internet a connection to the Internet
// is shut at its next read or write, one to the machine itself is not.
TEST(Transfer, SchedulesByTheModulesClock) {
  filter::HourMask thisHourOnly = filter::HourMask::None();
  filter::ScheduleTable free;
  filter::ScheduleTable restricted;
  // UTC: the hour the module's clock is in now.
  int hour = filter::LocalHourOfWeek(WallClockSeconds());
  free.levels[0] = filter::HourMask::Every();
  free.levels[0].Set(hour, false);
  thisHourOnly.Set(hour, true);
  restricted.noInternet = thisHourOnly;
  Image outside(free), noInternet(restricted);
  ASSERT_TRUE(outside.Attached());
  ASSERT_TRUE(noInternet.Attached());
  std::string text = "so fuck you all\n";
  // Whichever hour a slow machine's clock moves on to meanwhile, the two
  // images then trade places; the test asks again when it did.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int before = filter::LocalHourOfWeek(WallClockSeconds());
    bool expectations = true;
    for (bool internet : {false, true}) {
      SCOPED_TRACE(internet ? "to the Internet" : "to the machine itself");
      Pair pair(false);
      ASSERT_NE(pair.Watched(), nullptr);
      Connection& connection = *pair.Watched();
      connection.internet.store(internet ? 1 : 0);
      int fd = pair.Program();
      auto emit = [&](const void* data, std::size_t length) { return write(fd, data, length); };
      // A POP3 server's greeting first: a protocol whose lines are read.
      std::string greeting = kGreeting;
      ReceiveOnLayer(&outside.View(), fd, connection, connection.raw, true,
                     reinterpret_cast<std::uint8_t*>(greeting.data()),
                     static_cast<ssize_t>(greeting.size()), false);
      std::string buffer = text;
      ssize_t phrase = SendOnLayer(&outside.View(), fd, connection, connection.raw, true,
                                   buffer.data(), buffer.size(), false, emit);
      std::string received = pair.Received();
      errno = EINTR;
      ssize_t sent = SendOnLayer(&noInternet.View(), fd, connection, connection.raw, true,
                                 buffer.data(), buffer.size(), false, emit);
      int sendError = errno;
      bool closed = false;
      std::string after = pair.Received(&closed);
      if (filter::LocalHourOfWeek(WallClockSeconds()) != before) {
        expectations = false;
        break;
      }
      EXPECT_EQ(phrase, 16);
      EXPECT_EQ(received, text) << "a level outside its hours";
      if (internet) {
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(sendError, ECONNRESET);
        EXPECT_TRUE(closed);
        EXPECT_EQ(after, "");
        std::string incoming = text;
        EXPECT_EQ(ReceiveOnLayer(&noInternet.View(), fd, connection, connection.raw, true,
                                 reinterpret_cast<std::uint8_t*>(incoming.data()), 16, false),
                  -1);
      } else {
        EXPECT_EQ(sent, 16);
        EXPECT_EQ(after, "so ******** all\n") << "its level in force at every hour";
      }
    }
    if (expectations) return;
  }
  FAIL() << "the hour changed twice while the test ran";
}

}  // namespace
}  // namespace lumarkin::winsock
