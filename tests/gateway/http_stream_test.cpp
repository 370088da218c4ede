// The gateway's HTTP/1.1 streams on their own: what goes in, in pieces of
// every size, and what comes out, for the framings and heads that the end
// to end tests do not reach one by one.
#include "gateway/http_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace lumarkin::gateway {
namespace {

struct Outcome {
  std::string out;
  HttpStream::Verdict verdict;
};

// Feeds `input` in pieces of `piece` bytes, as a reader that keeps up.
Outcome Pass(HttpStream& stream, const std::string& input, std::size_t piece, bool end = true) {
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
    std::size_t took = stream.Feed(pending.Data(), pending.Size(), out);
    pending.Consume(took);
    written.append(out.View());
    out.Clear();
    if (took == 0 && at == input.size() && !stream.Busy()) break;
  }
  if (end) stream.Finish(out);
  written.append(out.View());
  return {written, stream.GetVerdict()};
}

// A chunked body after the head at the start of `text`, in one chunk: how
// the payload is cut into chunks follows how it arrived, and may.
std::string OneChunk(const std::string& text) {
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
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  return text.substr(0, text.find("\r\n\r\n") + 4) + size + payload + "\r\n0\r\n\r\n";
}

std::string Gzip(const std::string& text) {
  z_stream z{};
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
    for (std::size_t piece : {1, 3, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Exchange exchange;
      HttpStream stream(HttpStream::Role::kRequests, exchange, nullptr, nullptr);
      Outcome outcome = Pass(stream, c.in, piece);
      EXPECT_EQ(outcome.verdict, HttpStream::Verdict::kGoOn);
      if (c.out.find("chunked") != std::string::npos) outcome.out = OneChunk(outcome.out);
      EXPECT_EQ(outcome.out, c.out);
    }
  }
}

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
      for (const Exchange::Request& request : c.requests) exchange.requests.push_back(request);
      HttpStream stream(HttpStream::Role::kResponses, exchange, nullptr, nullptr);
      Outcome outcome = Pass(stream, c.in, piece);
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
    Pass(stream, request + "\r\n", 1000, false);
    ASSERT_EQ(exchange.requests.size(), 1u);
    EXPECT_EQ(exchange.requests.front().accepts, c.accepts);
  }
}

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
  Pass(responses, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1000, false);
  Pass(responses, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi", 1000,
       false);
  EXPECT_TRUE(responses.InTunnel());
  Outcome raw = Pass(requests, "\x81\x82\x01\x02\x03\x04ij", 1000, false);
  EXPECT_TRUE(requests.InTunnel());
  EXPECT_EQ(raw.out, "\x81\x82\x01\x02\x03\x04ij");
}

}  // namespace
}  // namespace lumarkin::gateway
