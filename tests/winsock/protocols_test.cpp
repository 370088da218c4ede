// The readers of a connection's bytes: what they find in real ClientHellos,
// HTTP requests and NNTP commands, also when a buffer ends mid-way.
#include "winsock/protocols.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace lumarkin::winsock {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char into one byte, so inputs can be written as string literals; a string built with
// an explicit length keeps any embedded zero bytes, as the TLS cases below need.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The span's offset counts from the start of `data`, so the caller must pass the same buffer the
// reader was given: the current piece in Feed, not the whole stream.
std::string Text(const Bytes& data, Span span) {
  return std::string(reinterpret_cast<const char*>(data.data()) + span.offset, span.length);
}

// The first flight of a real TLS client (OpenSSL) naming `server`, or not
// naming one when `server` is empty.
Bytes ClientHello(const std::string& server) {
  // Memory BIOs stand in for the socket, so no network is used and the client's first flight
  // simply collects in `out`.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* connection = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to the connection, so SSL_free below releases them with it and
  // they are not freed on their own.
  SSL_set_bio(connection, in, out);
  // The server name extension is only added when a name is given, which yields the hello without
  // one that FindServerName must reject at the end of the next test.
  if (!server.empty()) SSL_set_tlsext_host_name(connection, server.c_str());
  SSL_connect(connection);  // wants to read the answer: the hello is out
  // BIO_ctrl_pending counts the bytes queued in `out`, so the vector is sized to exactly the
  // flight SSL_connect wrote.
  Bytes hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(connection);
  SSL_CTX_free(context);
  return hello;
}

// Method names must match exactly, case included: "get" is kOther. A prefix that could still grow
// into a known opening, such as "GE" or the first two bytes of the five-byte record header, is
// kUnknown. An empty buffer is also kUnknown, while a changed second byte makes the header kOther.
TEST(Opening, TellsTlsHttpAndOthersApart) {
  struct Case {
    std::string bytes;
    Opening opening;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", Opening::kHttp},
      {"POST /form HTTP/1.1\r\n", Opening::kHttp},
      {"CONNECT example.com:443 HTTP/1.1\r\n", Opening::kHttp},
      {"GE", Opening::kUnknown},
      {"", Opening::kUnknown},
      {"GROUP alt.test\r\n", Opening::kOther},
      {"EHLO there\r\n", Opening::kOther},
      {"get / HTTP/1.1\r\n", Opening::kOther},
      {std::string("\x16\x03\x01\x02\x00", 5), Opening::kTls},
      {std::string("\x16\x03", 2), Opening::kUnknown},
      {std::string("\x16\x02\x01", 3), Opening::kOther},
  };
  for (const Case& c : cases) {
    Bytes data = ToBytes(c.bytes);
    EXPECT_EQ(ClassifyOpening(data.data(), data.size()), c.opening) << c.bytes;
  }
}

TEST(ServerName, FoundInARealClientHelloAndItsCutFormsOnlyWhenWhole) {
  Bytes hello = ClientHello("www.example.com");
  // A hello of over a hundred bytes shows OpenSSL really produced a flight, so the cut loop below
  // has something to cut.
  ASSERT_GT(hello.size(), 100u);
  Span name;
  ASSERT_TRUE(FindServerName(hello.data(), hello.size(), &name));
  EXPECT_EQ(Text(hello, name), "www.example.com");
  EXPECT_EQ(ClassifyOpening(hello.data(), hello.size()), Opening::kTls);
  // Cut anywhere: the name is found exactly when all of it is there, and
  // never read beyond the bytes given.
  for (std::size_t size = 0; size < hello.size(); ++size) {
    // The cast to long is only for iterator arithmetic; every prefix from zero bytes up to one
    // short of the whole hello is tried.
    Bytes cut(hello.begin(), hello.begin() + static_cast<long>(size));
    Span found;
    if (FindServerName(cut.data(), cut.size(), &found)) {
      // A span reaching past `size` would point outside the cut buffer, so this checks that the
      // reader never reports bytes it was not given.
      EXPECT_LE(found.offset + found.length, size);
      EXPECT_EQ(Text(cut, found), "www.example.com");
    }
  }
  Bytes anonymous = ClientHello("");
  EXPECT_FALSE(FindServerName(anonymous.data(), anonymous.size(), &name));
}

// One listener serves both the HTTP and NNTP readers. Host and Path receive a pointer and length
// and copy the bytes at once, while AcceptEncoding and Group receive Spans that are resolved
// against `data`.
struct Heard : HttpListener, NntpListener {
  std::vector<std::string> hosts;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> encodings;
  std::vector<std::string> groups;
  // Must point at the buffer just handed to the reader before any Span callback can arrive; Feed
  // sets it before each read.
  const Bytes* data = nullptr;
  void Host(const std::uint8_t* name, std::size_t length) override {
    hosts.emplace_back(reinterpret_cast<const char*>(name), length);
  }
  void Path(const std::uint8_t* path, std::size_t length) override {
    paths.emplace_back(reinterpret_cast<const char*>(path), length);
  }
  void AcceptEncoding(Span name, Span value) override {
    encodings.emplace_back(Text(*data, name), Text(*data, value));
  }
  void Group(Span name) override { groups.push_back(Text(*data, name)); }
};

// Feeds a stream in pieces cut at the given offsets.
template <class Read, class State>
Heard Feed(const std::string& stream, const std::vector<std::size_t>& cuts, State& state,
           Read read) {
  // Cuts are absolute offsets into the stream and must be ascending and within it. The stream's
  // end is appended so the last piece is fed too; for a 10-byte stream, cuts {4} give pieces [0,4)
  // and [4,10). The same `state` carries across calls, so whatever the reader needs across a cut
  // must live in it.
  Heard heard;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    Bytes piece = ToBytes(stream.substr(start, end - start));
    heard.data = &piece;
    read(state, piece.data(), piece.size(), heard);
    start = end;
  }
  return heard;
}

// A fresh HttpState per call, so every stream starts at a request line.
Heard FeedHttp(const std::string& stream, const std::vector<std::size_t>& cuts = {}) {
  HttpState state;
  return Feed(stream, cuts, state,
              [](HttpState& s, const std::uint8_t* d, std::size_t n, Heard& h) {
                ReadHttpRequests(s, d, n, h);
              });
}

// Ports are dropped but brackets and letter case are kept. Both the host of an absolute-form
// target and the Host header are reported. The 27-byte body named by Content-Length ("Host:
// body.test\r\nnot a head") is skipped, and a lowercase "host:" with no space still counts.
TEST(HttpRequests, HostsAndEncodingsOfEveryRequestHead) {
  std::string stream =
      "GET /a HTTP/1.1\r\nHost: Example.COM:8080\r\nAccept-Encoding: gzip, br\r\n\r\n"
      "POST http://other.test/form HTTP/1.1\r\nHost: [::1]:80\r\nContent-Length: 27\r\n\r\n"
      "Host: body.test\r\nnot a head"
      "GET / HTTP/1.1\r\nhost:third.test\r\n\r\n";
  Heard heard = FeedHttp(stream);
  EXPECT_EQ(heard.hosts,
            (std::vector<std::string>{"Example.COM", "other.test", "[::1]", "third.test"}));
  EXPECT_EQ(heard.paths, (std::vector<std::string>{"/a", "/form", "/"}));
  ASSERT_EQ(heard.encodings.size(), 1u);
  // The name span is the header name as written in the stream, not a normalized form.
  EXPECT_EQ(heard.encodings[0].first, "Accept-Encoding");
  EXPECT_EQ(heard.encodings[0].second, "gzip, br");
  // The same stream cut at every offset, and a byte at a time (as a
  // program that writes its request in pieces sends it): the same hosts.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    // One cut gives two pieces; each offset from the first byte to the last is tried, so a cut
    // inside every token is covered.
    Heard cutHeard = FeedHttp(stream, {cut});
    EXPECT_EQ(cutHeard.hosts, heard.hosts) << "cut at " << cut;
    EXPECT_EQ(cutHeard.paths, heard.paths) << "cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  // Every offset as a cut makes each piece a single byte.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(FeedHttp(stream, everyByte).hosts, heard.hosts);
  EXPECT_EQ(FeedHttp(stream, everyByte).paths, heard.paths);
}

// The path a request line names, for a report of where a phrase was seen:
// never its query or fragment (what the user typed), none for targets
// that are no path.
TEST(HttpRequests, ThePathOfEachTargetWithoutItsQuery) {
  struct Case {
    std::string line;
    std::vector<std::string> paths;
  } cases[] = {
      {"GET /search?q=secret#top HTTP/1.1", {"/search"}},
      {"GET /?q=secret HTTP/1.1", {"/"}},
      {"GET http://a.test HTTP/1.1", {"/"}},
      {"GET http://a.test:8080?q=secret HTTP/1.1", {"/"}},
      {"GET http://[::1]:80/x/y HTTP/1.1", {"/x/y"}},
      {"CONNECT a.test:443 HTTP/1.1", {}},
      {"OPTIONS * HTTP/1.1", {}},
      {"GET", {}},
  };
  for (const Case& c : cases) {
    // A Host header and a blank line complete the head after each request line. The query and
    // fragment are dropped, an absolute target without a path gives "/", and an authority, "*" or
    // a bare method gives no path.
    EXPECT_EQ(FeedHttp(c.line + "\r\nHost: a.test\r\n\r\n").paths, c.paths) << c.line;
  }
}

// After a CONNECT head or an Upgrade head nothing further is read, so the tunnel's or websocket's
// inner request gives no host. The CONNECT target and its Host header are both reported with ports
// dropped. A chunked body ends the reading too, so its Host line is not taken. A target with user
// info yields no host of its own, only the Host header.
TEST(HttpRequests, TunnelsUpgradesAndChunkedBodiesEndTheReading) {
  struct Case {
    std::string stream;
    std::vector<std::string> hosts;
  } cases[] = {
      {"CONNECT tunnel.test:443 HTTP/1.1\r\nHost: tunnel.test:443\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: inside.test\r\n\r\n",
       {"tunnel.test", "tunnel.test"}},
      {"GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: frame.test\r\n\r\n",
       {"ws.test"}},
      {"POST / HTTP/1.1\r\nHost: up.test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nHost: no.test\r\n\r\n",
       {"up.test"}},
      {"GET http://user@secret.test/ HTTP/1.1\r\nHost: real.test\r\n\r\n", {"real.test"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedHttp(c.stream).hosts, c.hosts) << c.stream;
}

TEST(HttpRequests, BlankLineCutAcrossBuffersStillEndsTheHead) {
  std::string stream =
      "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nHost"
      "GET / HTTP/1.1\r\nHost: next.test\r\n\r\n";
  // The offset just past the first CRLF of the blank line. A cut there splits the two CRLFs apart,
  // and one byte later splits the final CRLF itself. In both cases the 4-byte body "Host" must
  // still be skipped, leaving only next.test.
  std::size_t blank = stream.find("\r\n\r\n") + 2;
  for (std::size_t cut : {blank, blank + 1}) {
    EXPECT_EQ(FeedHttp(stream, {cut}).hosts, std::vector<std::string>{"next.test"}) << cut;
  }
}

// Which bytes of a response stream the reader leaves untouched, one mark
// per byte: 'K' a body not to change, 'f' the framing of a text's chunks,
// '.' read for phrases. The stream is given in cuts (offsets into it).
class UntouchedMap : public HttpResponseListener {
 public:
  // Every byte starts as '.', so a byte the reader never reports stays '.'.
  explicit UntouchedMap(std::size_t size) : marks(size, '.') {}
  void Untouched(Span span, bool content) override {
    // Span offsets count from the start of the current piece, so each span must lie inside it.
    EXPECT_LE(span.offset + span.length, pieceSize);
    EXPECT_GT(span.length, 0u);
    // `last` is the absolute end of the previous span, so this requires spans to come in stream
    // order without overlap, also across pieces.
    EXPECT_GE(pieceStart + span.offset, last) << "spans out of order";
    for (std::size_t i = 0; i < span.length && pieceStart + span.offset + i < marks.size(); ++i) {
      // `content` true marks a body left as it is; false marks chunk framing around text.
      marks[pieceStart + span.offset + i] = content ? 'K' : 'f';
    }
    last = pieceStart + span.offset + span.length;
  }
  std::string marks;
  std::size_t pieceStart = 0;
  std::size_t pieceSize = 0;
  std::size_t last = 0;
};

// Reads the request stream first so the response reader can pair each response with its request,
// for example to learn that a HEAD's answer has no body or that a CONNECT opened a tunnel.
HttpState Requests(const std::string& stream) {
  HttpState state;
  Heard ignored;
  Bytes data = ToBytes(stream);
  ignored.data = &data;
  ReadHttpRequests(state, data.data(), data.size(), ignored);
  return state;
}

// `cuts` is taken by value so appending the stream's end leaves the caller's vector alone. The
// response state is fresh per call, while `requests` is shared by every piece.
std::string MarkResponses(const std::string& stream, const HttpState& requests,
                          std::vector<std::size_t> cuts) {
  HttpResponseState state;
  UntouchedMap map(stream.size());
  cuts.push_back(stream.size());
  std::size_t start = 0;
  for (std::size_t end : cuts) {
    Bytes piece = ToBytes(stream.substr(start, end - start));
    // Set before each read so Untouched can turn piece-relative offsets into positions in `marks`.
    map.pieceStart = start;
    map.pieceSize = piece.size();
    ReadHttpResponses(state, requests, piece.data(), piece.size(), map);
    start = end;
  }
  return map.marks;
}

TEST(HttpResponses, BodiesOfFilesAndTheFramingOfChunksAreUntouched) {
  // Six bare GETs are the default requests, one for each response a case holds.
  constexpr char kGets[] = "GET / HTTP/1.1\r\n\r\n";
  std::string gets;
  for (int i = 0; i < 6; ++i) gets += kGets;
  struct Stretch {
    std::string bytes;
    char mark;
  };
  // A case's stream is its stretches joined, and its expected marks are each stretch's mark
  // repeated over its length. The first case splits the 9-byte zip body into "PK fuck\n" and "!"
  // to show the length covers both. Its lengths with padding spaces still count, and a body with
  // no type is read as text.
  struct Case {
    const char* what;
    std::vector<Stretch> stretches;
    // Left empty, the six GETs are used. The HEAD case gives its own list, so the first answer's
    // Content-Length of 100 is read as having no body, and the 100 and 103 interim answers use up
    // no request.
    std::string requests = {};
  } cases[] = {
      {"a file by its length, then a page on the same connection",
       {{"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 9\r\n\r\n", '.'},
        {"PK fuck\n", 'K'},
        {"!", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nfuck\n", '.'},
        {"HTTP/1.0 200 OK\r\ncontent-type:application/pdf\r\ncontent-length:  4 \r\n\r\n", '.'},
        {"%PDF", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", '.'}}},
      {"an attachment, whatever its type; several types, one of them a file",
       {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
         "Content-Disposition: attachment; filename=\"words.txt\"\r\n\r\n",
         '.'},
        {"fuck", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: image/png\r\n"
         "Content-Length: 2\r\n\r\n",
         '.'},
        {"\x89P", 'K'}}},
      {"a chunked file, then a chunked page with a trailer",
       {{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         '.'},
        {"5\r\nab\r\nc\r\na;ext=1\r\n0123456789\r\n0\r\n\r\n", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n", '.'},
        {"4\r\n", 'f'},
        {"fuck", '.'},
        {"\r\n3\r\n", 'f'},
        {"you", '.'},
        {"\r\n0\r\nExpires: never\r\n\r\n", 'f'},
        {"HTTP/1.1 204 No Content\r\n\r\n", '.'}}},
      {"no bodies: a HEAD's answer, interim answers, 204 and 304, whatever their lengths",
       {{"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100\r\n\r\n", '.'},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 2\r\n\r\n", '.'},
        {"PK", 'K'},
        {"HTTP/1.1 304 Not Modified\r\nContent-Type: image/png\r\nContent-Length: 50\r\n\r\n", '.'},
        {"HTTP/1.1 204 No Content\r\nContent-Type: image/png\r\nContent-Length: 50\r\n\r\n", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfuck", '.'}},
       "HEAD /file.zip HTTP/1.1\r\nHost: a\r\n\r\n" + gets},
      {"a body still in a coding, and one to the connection's end",
       {{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
         "Content-Length: 3\r\n\r\n",
         '.'},
        {"\x1f\x8b\x08", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\n",
         '.'},
        {"ok", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/x-iso9660-image\r\n"
         "X-A-Field-Name-Longer-Than-Kept: text/html\r\n folded: line\r\n\r\n",
         '.'},
        {"CD001 HTTP/1.1 200 OK\r\n\r\n", 'K'}}},
      {"a file whose framing is lost stays untouched to the end",
       {{"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nTransfer-Encoding: chunked\r\n\r\n",
         '.'},
        {"2\r\nPK\r\nzz\r\nHTTP/1.1 200 OK\r\n\r\n", 'K'}}},
      {"lost framing or disagreeing lengths of a page: the rest is read as text",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1\r\n\r\nP", '.'}}},
      {"a file of disagreeing lengths stays untouched to the end",
       {{"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 2\r\n"
         "Content-Length: 3\r\n\r\n",
         '.'},
        {"\x89PNG HTTP/1.1 200 OK\r\n\r\n", 'K'}}},
      {"a long type cut in the middle is a file; long parameters do not count",
       {{"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.openxmlformats-officedocument."
         "wordprocessingml.document\r\nContent-Length: 2\r\n\r\n",
         '.'},
        {"PK", 'K'},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8; profile=\"a long "
         "parameter that does not fit\"\r\nContent-Length: 2\r\n\r\nhi",
         '.'}}},
      {"after a switch of protocols nothing more is read",
       {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1\r\n\r\nP", '.'}}},
      {"a tunnel's inside is not read",
       {{"HTTP/1.1 200 Connection established\r\n\r\n", '.'},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1\r\n\r\nP", '.'}},
       "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n"},
      {"no HTTP/1.x at all",
       {{"SSH-2.0-OpenSSH_9.2\r\nHTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\nP", '.'}}},
      {"HTTP/2 in the clear is no HTTP/1.x",
       {{"HTTP/2 200\r\ncontent-type: image/png\r\n\r\nP", '.'}}},
  };
  // In the chunked file the sizes ("5", then "a;ext=1" with an extension) are part of the
  // untouched body. In the chunked page only the framing and trailer are 'f'. A gzip coding keeps
  // even text/html untouched, while identity does not. When a file's framing breaks ("zz" as a
  // chunk size) or its lengths disagree, the rest stays untouched, including bytes that look like
  // a new response. A page with disagreeing lengths is read as text to the end. After a 101, a
  // tunnel, an SSH banner or an HTTP/2 status line no span is reported at all.
  for (const Case& c : cases) {
    std::string stream, expected;
    for (const Stretch& stretch : c.stretches) {
      stream += stretch.bytes;
      expected += std::string(stretch.bytes.size(), stretch.mark);
    }
    HttpState requests = Requests(c.requests.empty() ? gets : c.requests);
    EXPECT_EQ(MarkResponses(stream, requests, {}), expected) << c.what;
    // Cut anywhere, and byte by byte: the same bytes are untouched.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      ASSERT_EQ(MarkResponses(stream, requests, {cut}), expected) << c.what << ", cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(MarkResponses(stream, requests, everyByte), expected) << c.what << ", byte by byte";
  }
}

Heard FeedNntp(const std::string& stream, const std::vector<std::size_t>& cuts = {}) {
  NntpState state;
  return Feed(stream, cuts, state,
              [](NntpState& s, const std::uint8_t* d, std::size_t n, Heard& h) {
                ReadNntpCommands(s, d, n, h);
              });
}

TEST(NntpCommands, GroupsOfCommandsAndOfPostedArticles) {
  std::string stream =
      "GROUP alt.test\r\nlistgroup  rec.arts 1-10\r\nARTICLE <GROUP x.y>\r\nPOST\r\n"
      "From: a@b.test\r\nNewsgroups: alt.one, alt.two,alt.three\r\nSubject: GROUP no.group\r\n"
      "\r\nNewsgroups: body.group\r\nGROUP body.group\r\n.\r\nGROUP after.post\r\n";
  // GROUP and LISTGROUP match in any case and give their first argument. ARTICLE's argument is not
  // a group. After POST, the article's Newsgroups header is split at commas with or without
  // spaces, and Subject is ignored. Past the blank line the body is not read until the "." line,
  // after which commands count again.
  EXPECT_EQ(FeedNntp(stream).groups,
            (std::vector<std::string>{"alt.test", "rec.arts", "alt.one", "alt.two", "alt.three",
                                      "after.post"}));
  // A command cut in two is skipped, never misread.
  std::size_t inside = stream.find("alt.test") + 2;
  // The cut falls two bytes into "alt.test", so the first command arrives split. It is dropped
  // rather than reported as a partial name, and the next group read is rec.arts.
  EXPECT_EQ(FeedNntp(stream, {inside}).groups.front(), "rec.arts");
}

TEST(NntpCommands, GreetingTellsNntp) {
  // Both greeting codes are followed by a space. "20" is too short to decide, and "2001" has a
  // fourth digit, so each is rejected along with other protocols' greetings.
  for (const char* greeting : {"200 news ready\r\n", "201 no posting\r\n"}) {
    Bytes data = ToBytes(greeting);
    EXPECT_TRUE(IsNntpGreeting(data.data(), data.size())) << greeting;
  }
  for (const char* other : {"220 smtp ready\r\n", "+OK pop\r\n", "20", "2001 no\r\n"}) {
    Bytes data = ToBytes(other);
    EXPECT_FALSE(IsNntpGreeting(data.data(), data.size())) << other;
  }
}

// Builds the wire form of a protocol list, a length byte and then the name; a name must fit its
// single length byte.
Bytes AlpnList(const std::vector<std::string>& names) {
  Bytes list;
  for (const std::string& name : names) {
    list.push_back(static_cast<std::uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  return list;
}

// Only h2, h3, h3-29, h2c and spdy/3.1 are dropped. Names merely starting like them, such as
// "h2x", and unrelated ones are kept in order, and an all-dropped list gives zero bytes. `out` can
// be as long as the input, since filtering only removes names.
TEST(Alpn, ProtocolsBeyondHttp11AreLeftOut) {
  struct Case {
    std::vector<std::string> offered;
    std::vector<std::string> kept;
  } cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1"}},
      {{"h3", "h3-29", "h2c", "spdy/3.1", "http/1.1", "http/1.0"}, {"http/1.1", "http/1.0"}},
      {{"http/1.1"}, {"http/1.1"}},
      {{"h2"}, {}},
      {{"imap", "h2x"}, {"imap", "h2x"}},
  };
  for (const Case& c : cases) {
    Bytes offered = AlpnList(c.offered);
    Bytes out(offered.size());
    long kept = FilterAlpnList(offered.data(), offered.size(), out.data(), out.size());
    ASSERT_GE(kept, 0);
    out.resize(static_cast<std::size_t>(kept));
    EXPECT_EQ(out, AlpnList(c.kept));
  }
  // The length byte claims five bytes where only two follow, and the filter answers -1 instead of
  // a length.
  Bytes malformed = {5, 'h', '2'};
  Bytes out(8);
  EXPECT_EQ(FilterAlpnList(malformed.data(), malformed.size(), out.data(), out.size()), -1);
}

}  // namespace
}  // namespace lumarkin::winsock
