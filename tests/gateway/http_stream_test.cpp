// The gateway's HTTP/1.1 streams on their own: what goes in, in pieces of
// every size, and what comes out, for the framings and heads that the end
// to end tests do not reach one by one.
#include "gateway/http_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "format/image_view.h"

namespace lumarkin::gateway {
namespace {

struct Outcome {
  std::string out;
  HttpStream::Verdict verdict;
};

// Feeds `input` in pieces of `piece` bytes, as a reader that keeps up.
Outcome Pass(HttpStream& stream, const std::string& input, std::size_t piece, bool end = true) {
  // pending holds what has been given to the stream but not yet taken by Feed. The loop goes on
  // while input is left, bytes wait in pending, or the stream says it is Busy, so work the stream
  // still has to do is drained even after the last piece.
  ByteBuffer pending;
  ByteBuffer out;
  std::string written;
  std::size_t at = 0;
  while (at < input.size() || !pending.Empty() || stream.Busy()) {
    if (at < input.size()) {
      std::size_t take = std::min(piece, input.size() - at);
      pending.Append(input.data() + at, take);
      at += take;
    }
    // Feed gets all of pending, not just the newest piece, so bytes it left untaken last round
    // come again joined with the next piece; it returns how many it took, and only those are
    // consumed. out is cleared after each round, so each written byte is counted once.
    std::size_t took = stream.Feed(pending.Data(), pending.Size(), out);
    pending.Consume(took);
    written.append(out.View());
    out.Clear();
    // Ends the loop when the stream takes nothing, all input has been appended, and it is not
    // Busy. Otherwise bytes it can never take, such as a body cut short, would keep the loop going
    // with no progress.
    if (took == 0 && at == input.size() && !stream.Busy()) break;
  }
  // With end false the stream is left open for more input, as the upgrade and WebSocket tests
  // need. out is empty after the loop, so only what Finish writes is added here.
  if (end) stream.Finish(out);
  written.append(out.View());
  return {written, stream.GetVerdict()};
}

// A chunked body after the head at the start of `text`, in one chunk: how
// the payload is cut into chunks follows how it arrived, and may.
std::string OneChunk(const std::string& text) {
  // Starts just after the blank line that ends the head. Each round reads a hex size line, takes
  // that many payload bytes, then steps past the payload and its CRLF. For "3\r\nabc\r\n0\r\n\r\n"
  // it takes "abc", moves 1+2+3+2 = 8 bytes on to "0", and stops. stoul stops at the first non-hex
  // character, so a chunk extension would be ignored. Trailers after the zero chunk are dropped.
  std::size_t at = text.find("\r\n\r\n") + 4;
  std::string payload;
  while (true) {
    std::size_t line = text.find("\r\n", at);
    std::size_t size = std::stoul(text.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    payload += text.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  char size[16];
  // The size is written in lowercase hex without leading zeros: 12 bytes give "c\r\n", as the
  // decoded "hello, world" case expects.
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return text.substr(0, text.find("\r\n\r\n") + 4) + size + payload + "\r\n0\r\n\r\n";
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  // A windowBits of 31, that is 15 plus 16, asks zlib for a gzip wrapper rather than a zlib one.
  // The output buffer is the input size plus 64, for one Z_FINISH call, and it is cut to total_out
  // afterwards.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each case gives raw request bytes and the head the gateway should write for them. The expected
// strings show line ends turned into CRLF, leading blank lines dropped, and Accept-Encoding set to
// the four codings or, with a Range, to identity. When chunked is present, Content-Length is
// dropped, and chunk extensions and trailers are dropped too.
TEST(HttpStream, RequestHeadsAreWrittenAnew) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"bare line ends, blank lines first",
       "\r\n\nGET /a HTTP/1.1\nHost: x\nAccept-Encoding: br\n\n",
       "GET /a HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n"},
      {"a range is asked for uncoded",
       "GET /v HTTP/1.1\r\nRange: bytes=10-\r\nAccept-Encoding: gzip\r\n\r\n",
       "GET /v HTTP/1.1\r\nRange: bytes=10-\r\nAccept-Encoding: identity\r\n\r\n"},
      {"chunked wins over a length, which is dropped",
       "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n",
       "POST / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"},
      {"a length body, then the next request",
       "PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.0\r\n\r\n",
       "PUT / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nContent-Length: 2\r\n\r\nok"
       "GET / HTTP/1.0\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split every token and line end across Feed calls. Pieces of 3 split them at
    // other places. Pieces of 1000 hand each input over whole.
    for (std::size_t piece : {1, 3, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Exchange exchange;
      HttpStream stream(HttpStream::Role::kRequests, exchange, nullptr, nullptr);
      Outcome outcome = Pass(stream, c.in, piece);
      EXPECT_EQ(outcome.verdict, HttpStream::Verdict::kGoOn);
      // How the stream cuts a chunked body follows how the bytes arrived, so with pieces of 1
      // "abc" may come out as several chunks. Rejoining them lets every piece size be held to the
      // same expected string.
      if (c.out.find("chunked") != std::string::npos) outcome.out = OneChunk(outcome.out);
      EXPECT_EQ(outcome.out, c.out);
    }
  }
}

// Responses are matched in order to the requests noted in the Exchange, and the request decides
// the framing. HEAD and 304 get no body. Interim 1xx answers leave the request for the final one,
// as one request serves three responses. A body with no length runs to the close. A coded body is
// decoded, with its coding and length removed and chunked framing added, when the client's accepts
// lack that coding, and it is sent until the close when the request is HTTP/1.0. A coding the
// gateway does not know passes unchanged.
TEST(HttpStream, ResponsesAreFramedByTheirRequests) {
  const std::string gzipped = Gzip("hello, world");
  struct Case {
    const char* name;
    std::vector<Exchange::Request> requests;
    std::string in;
    std::string out;
    HttpStream::Verdict verdict;
  } cases[] = {
      {"HEAD and 304 keep their length and have no body",
       {{.head = true}, {}},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 304 Not Modified\r\n"
       "Content-Length: 7\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 304 Not Modified\r\n"
       "Content-Length: 7\r\n\r\n",
       HttpStream::Verdict::kGoOn},
      {"interim responses before the final one",
       {{}},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       HttpStream::Verdict::kGoOn},
      {"a body until the close stays one",
       {{}},
       "HTTP/1.0 200 OK\r\n\r\nto the end",
       "HTTP/1.1 200 OK\r\n\r\nto the end",
       HttpStream::Verdict::kCloseAfterOutput},
      {"a response with no request",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "",
       HttpStream::Verdict::kAbort},
      {"a body cut short",
       {{}},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       HttpStream::Verdict::kAbort},
      {"a coded body that is not scanned stays coded for a client that takes its coding",
       {{.accepts = CodingBit(ContentCoding::kGzip)}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
       HttpStream::Verdict::kGoOn},
      {"... and is decoded for one that does not",
       {{.accepts = CodingBit(ContentCoding::kBrotli)}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\nVary: Accept-Encoding\r\n\r\n" + gzipped,
       "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
       "c\r\nhello, world\r\n0\r\n\r\n",
       HttpStream::Verdict::kGoOn},
      {"... to the close, for HTTP/1.0",
       {{.minorVersion = 0}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello, world",
       HttpStream::Verdict::kCloseAfterOutput},
      {"a HEAD's coded length and coding go with the coding",
       {{.head = true, .accepts = CodingBit(ContentCoding::kZstd)},
        {.head = true, .accepts = CodingBit(ContentCoding::kGzip)}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n",
       HttpStream::Verdict::kGoOn},
      {"a coding the gateway does not know passes as the server sent it",
       {{}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: x-other\r\nContent-Length: 2\r\n\r\nxy",
       "HTTP/1.1 200 OK\r\nContent-Encoding: x-other\r\nContent-Length: 2\r\n\r\nxy",
       HttpStream::Verdict::kGoOn},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1, 7, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Exchange exchange;
      // The requests are put into the Exchange by hand, in place of a requests stream, and a fresh
      // Exchange is used for each run.
      for (const Exchange::Request& request : c.requests) exchange.requests.push_back(request);
      HttpStream stream(HttpStream::Role::kResponses, exchange, nullptr, nullptr);
      Outcome outcome = Pass(stream, c.in, piece);
      // For the cut-short body the verdict is kAbort, yet the bytes that did come are still
      // expected in the output.
      EXPECT_EQ(outcome.verdict, c.verdict);
      if (c.out.find("chunked") != std::string::npos) outcome.out = OneChunk(outcome.out);
      EXPECT_EQ(outcome.out, c.out);
    }
  }
}

// What a client takes, by its Accept-Encoding fields.
TEST(HttpStream, AcceptEncodingSaysWhatTheClientTakes) {
  const CodingSet gzip = CodingBit(ContentCoding::kGzip);
  const CodingSet deflate = CodingBit(ContentCoding::kDeflate);
  const CodingSet br = CodingBit(ContentCoding::kBrotli);
  const CodingSet zstd = CodingBit(ContentCoding::kZstd);
  struct Case {
    std::vector<std::string> fields;
    CodingSet accepts;
  } cases[] = {
      {{}, 0},
      {{""}, 0},
      {{"identity"}, 0},
      {{"gzip, deflate, br, zstd"}, gzip | deflate | br | zstd},
      {{"x-gzip"}, gzip},
      {{"GZIP;q=0.5", "br"}, gzip | br},
      {{"gzip;q=0, br;Q=0.000, zstd; q=0.001"}, zstd},
      {{"*"}, gzip | deflate | br | zstd},
      {{"*;q=0"}, 0},
      {{"br;q=0", "*"}, gzip | deflate | zstd},
      {{"dcb, dcz, compress"}, 0},
      {{" , ;q=1, gzip;q=1.0;level=9"}, gzip},
      {{"identity;q=1, *;q=0"}, 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    AcceptedCodings accepted;
    for (const std::string& field : c.fields) {
      accepted.Add(field);
      trace += "[" + field + "]";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(accepted.Set(), c.accepts);
    // And as the requests stream notes it for the response.
    Exchange exchange;
    HttpStream stream(HttpStream::Role::kRequests, exchange, nullptr, nullptr);
    std::string request = "GET / HTTP/1.1\r\n";
    for (const std::string& field : c.fields) request += "Accept-Encoding: " + field + "\r\n";
    // end is false, so Finish is not called and the request stays in the Exchange to be checked.
    Pass(stream, request + "\r\n", 1000, false);
    ASSERT_EQ(exchange.requests.size(), 1u);
    EXPECT_EQ(exchange.requests.front().accepts, c.accepts);
  }
}

// The test expects Busy to be false while an upgrade request waits for its answer. It becomes true
// once a refusal has come, after which the next request is rewritten as usual.
TEST(HttpStream, AnUpgradeWaitsForItsAnswer) {
  Exchange exchange;
  HttpStream requests(HttpStream::Role::kRequests, exchange, nullptr, nullptr);
  HttpStream responses(HttpStream::Role::kResponses, exchange, nullptr, nullptr);
  // Refused: the requests stream goes on reading HTTP.
  Pass(requests, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 1000, false);
  EXPECT_FALSE(requests.Busy());
  Pass(responses, "HTTP/1.1 400 No\r\nContent-Length: 0\r\n\r\n", 1000, false);
  EXPECT_TRUE(requests.Busy());
  Outcome next = Pass(requests, "GET / HTTP/1.1\r\n\r\n", 1000, false);
  EXPECT_EQ(next.out, "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
  // Accepted: bytes pass both ways as they are.
  Pass(requests, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 1000, false);
  // This 200 answers the plain GET sent before the upgrade request, since responses follow
  // requests in order. The 101 after it answers the upgrade.
  Pass(responses, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1000, false);
  // The frame bytes that follow the 101 head in the same input must pass as they are, since no
  // image was given to scan them.
  Pass(responses, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi", 1000,
       false);
  EXPECT_TRUE(responses.InTunnel());
  // Once the 101 has passed on the responses side, the requests stream is in the tunnel too, and a
  // masked client frame passes through byte for byte.
  Outcome raw = Pass(requests, "\x81\x82\x01\x02\x03\x04ij", 1000, false);
  EXPECT_TRUE(requests.InTunnel());
  EXPECT_EQ(raw.out, "\x81\x82\x01\x02\x03\x04ij");
}

// ---- WebSocket frames ------------------------------------------------------------

// An image whose one phrase, at a level that censors, spans two words that
// may stand with or without blanks between them ("zorble plume",
// "zorbleplume").
class PhraseImage {
 public:
  PhraseImage() {
    OptionsRecord options{};
    options.EnableSystem = 1;
    options.EnablePhraseScanning = 1;
    // The phrase text below is copied with strncpy, at most one byte less than the field. The
    // ScanList is value-initialized, so the last byte stays zero.
    options.Levels[0].Censor = 1;
    ScanList phrases{};
    phrases.Elements[0].Level = 1;
    std::strncpy(phrases.Elements[0].Text, "[zorble][plume]", sizeof phrases.Elements[0].Text - 1);
    phrases.Count = 1;
    filter::ImageBuild build = filter::BuildImage(options, &phrases, nullptr, nullptr, 1);
    // A vector of uint64_t gives the image 8-byte aligned storage. bytes/8 + 1 words always hold
    // the bytes: 20 bytes get 3 words, or 24 bytes. 16 bytes also get 3 words, one of them spare.
    storage_.resize(build.bytes.size() / 8 + 1);
    std::memcpy(storage_.data(), build.bytes.data(), build.bytes.size());
    // The image counts as attached only if the build reported no problems and the view accepts the
    // bytes. view_ reads from storage_, so storage_ must outlive any use of the view.
    attached_ = build.problems.empty() && view_.Attach(storage_.data(), build.bytes.size());
  }
  bool Attached() const { return attached_; }
  const filter::ImageView* View() const { return &view_; }

 private:
  std::vector<std::uint64_t> storage_;
  filter::ImageView view_;
  bool attached_ = false;
};

// These are the WebSocket opcodes used here: continuation 0, text 1, binary 2, close 8, ping 9,
// pong 10.
constexpr int kText = 1, kBinary = 2, kContinue = 0, kClose = 8, kPing = 9, kPong = 10;

struct Frame {
  bool fin;
  int opcode;
  std::string payload;
};

// A frame on the wire, masked with `key` when there is one (as a client
// sends it).
std::string Wire(const Frame& frame, const char* key) {
  // The first byte is FIN (0x80) ORed with the opcode. A test can put a reserved bit into the
  // opcode, as kText | 0x40 does.
  std::string wire(1, static_cast<char>((frame.fin ? 0x80 : 0) | frame.opcode));
  const char maskBit = key != nullptr ? '\x80' : '\0';
  const std::size_t size = frame.payload.size();
  // The length uses the shortest form. Under 126 it sits in the second byte. Up to 65535 it is 126
  // followed by 16 bits big-endian, so 200 gives 126, 0x00, 0xC8. Anything larger is 127 followed
  // by 64 bits, as with the 70007-byte fragment below.
  if (size < 126) {
    wire += static_cast<char>(maskBit | static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    wire += static_cast<char>(maskBit | 126);
    wire += static_cast<char>(size >> 8);
    wire += static_cast<char>(size);
  } else {
    wire += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>(size >> shift);
  }
  if (key != nullptr) wire.append(key, 4);
  for (std::size_t i = 0; i < size; ++i) {
    // With no key each byte is XORed with 0 and stays as it is.
    wire += static_cast<char>(frame.payload[i] ^ (key != nullptr ? key[i % 4] : 0));
  }
  return wire;
}

// What a receiving end makes of `bytes`: each control frame as it comes,
// each message once its last frame is in ("text: ...", "ping: ..."). Every
// frame must be well-formed (lengths in their shortest form, control frames
// whole and short, continuations only inside a message, and masked exactly
// when `masked`), or `problem` says why; a frame cut short at the end is
// left out and counted in `cut`.
struct Received {
  std::vector<std::string> events;
  std::string problem;
  std::size_t frames = 0;
  bool cut = false;
};

Received Receive(const std::string& bytes, bool masked) {
  // Names are indexed by opcode. The empty entries for 3 to 7 are never printed, because those
  // opcodes set a problem first.
  static const char* const kNames[] = {"cont", "text", "binary", "",     "",    "",
                                       "",     "",     "close",  "ping", "pong"};
  Received got;
  std::string message;
  int messageOpcode = -1;
  std::size_t at = 0;
  while (at < bytes.size() && got.problem.empty()) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    // A frame whose head or payload is not all present stops the loop before `at` moves past it,
    // so the leftover bytes mark the output as cut.
    if (bytes.size() - at < 2) break;
    const bool fin = (byte(0) & 0x80) != 0;
    const int opcode = byte(0) & 0x0F;
    std::size_t length = byte(1) & 0x7F;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t lengthBytes = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + lengthBytes) break;
      length = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | byte(2 + i);
      // A 16-bit length below 126, or a 64-bit length below 65536, could have used a shorter form,
      // so it is marked as a problem.
      if (length < (lengthBytes == 2 ? 126u : 0x10000u)) got.problem = "a length not in short form";
      head += lengthBytes;
    }
    // A masking problem does not stop this frame from being read. The loop ends after it, because
    // a problem has been set.
    if (((byte(1) & 0x80) != 0) != masked) got.problem = "a frame masked the wrong way";
    // The key sits right after the length bytes, which is why it is read before head grows by 4.
    const char* key = masked ? bytes.data() + at + head : nullptr;
    if (masked) head += 4;
    if (bytes.size() - at < head + length) break;
    std::string payload = bytes.substr(at + head, length);
    for (std::size_t i = 0; key != nullptr && i < length; ++i) payload[i] ^= key[i % 4];
    at += head + length;
    ++got.frames;
    // The reserved bits 0x70 must be clear, and opcodes 3 to 7 and those above 10 are of no kind.
    // A control frame is reported at once, even inside a message, and leaves the message being
    // gathered untouched.
    if ((byte(0) & 0x70) != 0 || (opcode > 2 && opcode < 8) || opcode > 10) {
      got.problem = "a frame of no kind";
    } else if (opcode >= 8) {
      if (!fin || length > 125) got.problem = "a control frame in pieces or too long";
      got.events.push_back(std::string(kNames[opcode]) + ": " + payload);
    } else if ((opcode == 0) != (messageOpcode >= 0)) {
      got.problem = "a frame out of its message's order";
    } else {
      if (opcode != 0) messageOpcode = opcode;
      message += payload;
      if (fin) {
        // The event is named by the first frame's opcode: a binary frame followed by continuations
        // gives "binary: ...".
        got.events.push_back(std::string(kNames[messageOpcode]) + ": " + message);
        message.clear();
        messageOpcode = -1;
      }
    }
  }
  // cut is also true for a trailing lone byte, too short to hold any frame head.
  got.cut = at < bytes.size();
  return got;
}

// Both directions of a WebSocket connection through the gateway, once 101
// has come.
struct Tunnel {
  // Both streams share one Exchange and are given the image, so frames in either direction are
  // scanned. The upgrade request goes through one stream and the 101 through the other, which puts
  // both in the tunnel before any frame is fed.
  explicit Tunnel(const filter::ImageView* image)
      : requests(HttpStream::Role::kRequests, exchange, image, nullptr),
        responses(HttpStream::Role::kResponses, exchange, image, nullptr) {
    Pass(requests, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 1000, false);
    Pass(responses, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 1000, false);
  }
  // The stream of the client's frames (masked) or of the server's.
  HttpStream& From(bool client) { return client ? requests : responses; }

  Exchange exchange;
  HttpStream requests;
  HttpStream responses;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Stops each test at once if the phrase image could not be built or attached.
  void SetUp() override { ASSERT_TRUE(image_.Attached()); }
  PhraseImage image_;
};

// A fixed masking key. Client frames are masked with it and server frames are not, as Wires
// chooses.
const char kKey[4] = {'\x37', '\xfa', '\x21', '\x3d'};

std::string Wires(const std::vector<Frame>& frames, bool client) {
  std::string wire;
  for (const Frame& frame : frames) wire += Wire(frame, client ? kKey : nullptr);
  return wire;
}

// Each case feeds frames from one side and lists the events a receiver should see. "zorbleplume"
// gives 11 stars and "zorble plume" gives 12. In the long case the 6 letters, 200 blanks and 5
// letters give 211 stars. A ping is scanned as a text of its own, so "plume" in it is not joined
// to the message's "a zorble". A close frame's first two bytes, its code, are not scanned.
TEST_F(WebSocketTest, MessagesAreScannedWholeAcrossFragmentsAndControlFramesApart) {
  const std::string longRun(70000, 'x');
  struct Case {
    const char* name;
    std::vector<Frame> in;
    std::vector<std::string> out;
  } cases[] = {
      {"a phrase split across fragments",
       {{false, kText, "a zorb"}, {true, kContinue, "leplume now"}},
       {"text: a *********** now"}},
      {"a ping between the fragments",
       {{false, kText, "a zorble"}, {true, kPing, "hello"}, {true, kContinue, "plume"}},
       {"ping: hello", "text: a ***********"}},
      {"a pong between the fragments, the phrase in three of them",
       {{false, kBinary, "\x01zorble"},
        {true, kPong, ""},
        {false, kContinue, " "},
        {true, kContinue, "plume\x02"}},
       {"pong: ", "binary: \x01************\x02"}},
      {"empty fragments pass nothing on their own",
       {{false, kText, ""},
        {false, kContinue, "zorble"},
        {false, kContinue, ""},
        {true, kContinue, "plume"}},
       {"text: ***********"}},
      {"a phrase in a ping is masked in the ping",
       {{true, kPing, "a zorble plume"}, {true, kText, "zorble plume"}},
       {"ping: a ************", "text: ************"}},
      {"a ping is a text of its own: the message's words do not go on in it",
       {{false, kText, "a zorble"}, {true, kPing, "plume"}, {true, kContinue, " here"}},
       {"ping: plume", "text: a zorble here"}},
      {"a close frame's reason is scanned, its code is not",
       {{true, kClose, "\x03\xe8zorble plume"}},
       {"close: \x03\xe8************"}},
      {"long fragments, their lengths in 16 and 64 bits",
       {{false, kText, longRun + " zorble"},
        {false, kContinue, std::string(200, ' ')},
        {true, kContinue, "plume"}},
       {"text: " + longRun + " " + std::string(6 + 200 + 5, '*')}},
      {"a long message in one frame",
       {{true, kText, longRun + " zorble plume"}},
       {"text: " + longRun + " ************"}},
  };
  for (const Case& c : cases) {
    for (bool client : {false, true}) {
      for (std::size_t piece : {1, 5, 100000}) {
        // Cases whose first payload is over 1000 bytes run only with pieces of 5 and 100000.
        if (piece == 1 && c.in[0].payload.size() > 1000) continue;
        SCOPED_TRACE(std::string(c.name) + (client ? ", from the client" : ", from the server") +
                     ", pieces of " + std::to_string(piece));
        Tunnel tunnel(image_.View());
        HttpStream& stream = tunnel.From(client);
        Outcome outcome = Pass(stream, Wires(c.in, client), piece, false);
        EXPECT_EQ(outcome.verdict, HttpStream::Verdict::kGoOn);
        // The output is read as masked exactly when it came from the client, so the stream must
        // keep each side's masking. The frames must also be well-formed, complete, and leave
        // nothing held.
        Received got = Receive(outcome.out, client);
        EXPECT_EQ(got.problem, "");
        EXPECT_FALSE(got.cut);
        EXPECT_EQ(got.events, c.out);
        EXPECT_FALSE(stream.Holding());
      }
    }
  }
}

// The message's last frame holds nothing: what ends in the beginning of a
// phrase goes on as soon as it is in, with no end of the stream and no
// flush after it.
TEST_F(WebSocketTest, AMessageGoesOnWholeWithItsLastFrame) {
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "from the client" : "from the server");
    Tunnel tunnel(image_.View());
    HttpStream& stream = tunnel.From(client);
    // "zorble" could begin the phrase, yet it ends a final frame, so the test expects it to go out
    // at once, unmasked, with no Finish or flush.
    Outcome one = Pass(stream, Wires({{true, kText, "say zorble"}}, client), 1000, false);
    EXPECT_EQ(Receive(one.out, client).events, std::vector<std::string>{"text: say zorble"});
    Outcome fragmented = Pass(
        stream,
        Wires({{false, kText, "say"}, {true, kPing, "zorb"}, {true, kContinue, " zorble"}}, client),
        1000, false);
    EXPECT_EQ(Receive(fragmented.out, client).events,
              (std::vector<std::string>{"ping: zorb", "text: say zorble"}));
    EXPECT_FALSE(stream.Holding());
  }
}

// Held bytes that nothing follows go out when the connection's hold time
// is up, in a fragment of their own or in the last frame arriving, the
// frames still well-formed; the rest of a phrase that comes later is masked
// in what is still held.
TEST_F(WebSocketTest, HeldBytesGoOutInAFragmentOfTheirOwn) {
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "from the client" : "from the server");
    Tunnel tunnel(image_.View());
    HttpStream& stream = tunnel.From(client);
    // A non-final fragment of just "zorble" is held entirely, since the phrase may go on in the
    // next fragment.
    Outcome first = Pass(stream, Wires({{false, kText, "zorble"}}, client), 1000, false);
    EXPECT_EQ(first.out, "") << "the fragment was all held";
    EXPECT_TRUE(stream.Holding());
    ByteBuffer between;
    // FlushHeld writes the held bytes into `between`, and the test expects them to form a
    // well-formed fragment of their own.
    stream.FlushHeld(between);
    EXPECT_FALSE(stream.Holding());
    // The last frame, cut short after the beginning of a phrase.
    const std::string last = Wires({{true, kContinue, " plume and zorble plume"}}, client);
    // The payload is at the end of the frame whether masked or not, so dropping the last 6 bytes
    // cuts off " plume". This leaves "... and zorble" held inside the final frame.
    Outcome second = Pass(stream, last.substr(0, last.size() - 6), 1000, false);
    EXPECT_TRUE(stream.Holding());
    ByteBuffer inside;
    stream.FlushHeld(inside);
    // The expected "zorble******" twice shows the flushed "zorble" going out unmasked, while each
    // later " plume" is masked: 6 stars, the blank included.
    Outcome third = Pass(stream, last.substr(last.size() - 6), 1000, false);
    // Everything written, the flushes included, joined in order must still parse as well-formed
    // frames and one text message.
    Received got = Receive(first.out + std::string(between.View()) + second.out +
                               std::string(inside.View()) + third.out,
                           client);
    EXPECT_EQ(got.problem, "");
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(got.events, std::vector<std::string>{"text: zorble****** and zorble******"});
  }
}

TEST_F(WebSocketTest, FramesOutOfTheirOrderEndTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"a continuation of no message", Wire({true, kContinue, "zorble"}, nullptr)},
      {"a message begun inside another",
       Wire({false, kText, "a"}, nullptr) + Wire({true, kText, "b"}, nullptr)},
      {"a ping in pieces", Wire({false, kPing, "a"}, nullptr)},
      {"a ping over 125 bytes", Wire({true, kPing, std::string(126, 'a')}, nullptr)},
      {"an opcode of no kind", Wire({true, 3, "a"}, nullptr)},
      {"a length over 63 bits", std::string("\x81\x7f\x80\0\0\0\0\0\0\x01", 10)},
      {"an extension's bit", Wire({true, kText | 0x40, "a"}, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange;
    HttpStream responses(HttpStream::Role::kResponses, exchange, image_.View(), nullptr);
    // The upgrade request is noted by hand, so the 101 alone opens the tunnel on this responses
    // stream.
    exchange.requests.push_back({.upgrade = true, .websocket = true});
    Outcome outcome =
        Pass(responses, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + c.wire,
             3, false);
    EXPECT_EQ(outcome.verdict, HttpStream::Verdict::kAbort);
  }
}

}  // namespace
}  // namespace lumarkin::gateway
