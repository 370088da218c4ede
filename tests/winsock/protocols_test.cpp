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

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Text(const Bytes& data, Span span) {
  return std::string(reinterpret_cast<const char*>(data.data()) + span.offset, span.length);
}

// The first flight of a real TLS client (OpenSSL) naming `server`, or not
// naming one when `server` is empty.
Bytes ClientHello(const std::string& server) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* connection = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(connection, in, out);
  if (!server.empty()) SSL_set_tlsext_host_name(connection, server.c_str());
  SSL_connect(connection);  // wants to read the answer: the hello is out
  Bytes hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(connection);
  SSL_CTX_free(context);
  return hello;
}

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
  ASSERT_GT(hello.size(), 100u);
  Span name;
  ASSERT_TRUE(FindServerName(hello.data(), hello.size(), &name));
  EXPECT_EQ(Text(hello, name), "www.example.com");
  EXPECT_EQ(ClassifyOpening(hello.data(), hello.size()), Opening::kTls);
  // Cut anywhere: the name is found exactly when all of it is there, and
  // never read beyond the bytes given.
  for (std::size_t size = 0; size < hello.size(); ++size) {
    Bytes cut(hello.begin(), hello.begin() + static_cast<long>(size));
    Span found;
    if (FindServerName(cut.data(), cut.size(), &found)) {
      EXPECT_LE(found.offset + found.length, size);
      EXPECT_EQ(Text(cut, found), "www.example.com");
    }
  }
  Bytes anonymous = ClientHello("");
  EXPECT_FALSE(FindServerName(anonymous.data(), anonymous.size(), &name));
}

struct Heard : HttpListener, NntpListener {
  std::vector<std::string> hosts;
  std::vector<std::pair<std::string, std::string>> encodings;
  std::vector<std::string> groups;
  const Bytes* data = nullptr;
  void Host(Span name) override { hosts.push_back(Text(*data, name)); }
  void AcceptEncoding(Span name, Span value) override {
    encodings.emplace_back(Text(*data, name), Text(*data, value));
  }
  void Group(Span name) override { groups.push_back(Text(*data, name)); }
};

// Feeds a stream in pieces cut at the given offsets.
template <class Read, class State>
Heard Feed(const std::string& stream, const std::vector<std::size_t>& cuts, State& state,
           Read read) {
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

Heard FeedHttp(const std::string& stream, const std::vector<std::size_t>& cuts = {}) {
  HttpState state;
  return Feed(stream, cuts, state,
              [](HttpState& s, const std::uint8_t* d, std::size_t n, Heard& h) {
                ReadHttpRequests(s, d, n, h);
              });
}

TEST(HttpRequests, HostsAndEncodingsOfEveryRequestHead) {
  std::string stream =
      "GET /a HTTP/1.1\r\nHost: Example.COM:8080\r\nAccept-Encoding: gzip, br\r\n\r\n"
      "POST http://other.test/form HTTP/1.1\r\nHost: [::1]:80\r\nContent-Length: 27\r\n\r\n"
      "Host: body.test\r\nnot a head"
      "GET / HTTP/1.1\r\nhost:third.test\r\n\r\n";
  Heard heard = FeedHttp(stream);
  EXPECT_EQ(heard.hosts,
            (std::vector<std::string>{"Example.COM", "other.test", "[::1]", "third.test"}));
  ASSERT_EQ(heard.encodings.size(), 1u);
  EXPECT_EQ(heard.encodings[0].first, "Accept-Encoding");
  EXPECT_EQ(heard.encodings[0].second, "gzip, br");
  // The same stream cut at every offset: nothing is found twice or made up;
  // a line cut in two may be missed.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Heard pieces = FeedHttp(stream, {cut});
    for (const std::string& host : pieces.hosts) {
      EXPECT_NE(std::find(heard.hosts.begin(), heard.hosts.end(), host), heard.hosts.end())
          << "cut at " << cut << " found " << host;
    }
    EXPECT_LE(pieces.hosts.size(), heard.hosts.size()) << "cut at " << cut;
  }
}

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
  std::size_t blank = stream.find("\r\n\r\n") + 2;
  for (std::size_t cut : {blank, blank + 1}) {
    EXPECT_EQ(FeedHttp(stream, {cut}).hosts, std::vector<std::string>{"next.test"}) << cut;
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
  EXPECT_EQ(FeedNntp(stream).groups,
            (std::vector<std::string>{"alt.test", "rec.arts", "alt.one", "alt.two", "alt.three",
                                      "after.post"}));
  // A command cut in two is skipped, never misread.
  std::size_t inside = stream.find("alt.test") + 2;
  EXPECT_EQ(FeedNntp(stream, {inside}).groups.front(), "rec.arts");
}

TEST(NntpCommands, GreetingTellsNntp) {
  for (const char* greeting : {"200 news ready\r\n", "201 no posting\r\n"}) {
    Bytes data = ToBytes(greeting);
    EXPECT_TRUE(IsNntpGreeting(data.data(), data.size())) << greeting;
  }
  for (const char* other : {"220 smtp ready\r\n", "+OK pop\r\n", "20", "2001 no\r\n"}) {
    Bytes data = ToBytes(other);
    EXPECT_FALSE(IsNntpGreeting(data.data(), data.size())) << other;
  }
}

Bytes AlpnList(const std::vector<std::string>& names) {
  Bytes list;
  for (const std::string& name : names) {
    list.push_back(static_cast<std::uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  return list;
}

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
  Bytes malformed = {5, 'h', '2'};
  Bytes out(8);
  EXPECT_EQ(FilterAlpnList(malformed.data(), malformed.size(), out.data(), out.size()), -1);
}

}  // namespace
}  // namespace lumarkin::winsock
