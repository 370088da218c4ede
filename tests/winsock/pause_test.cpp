// A phrase that the server sends in two parts with a pause between them is
// still one phrase: the sockets module holds back the bytes a match could
// still complete from (winsock/held_reads.h) until what follows comes, or
// until the hold time is over. Real clients (curl, python3) against a test
// server that pauses where told (tests/winsock/servers.py, /pause).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

using Clock = std::chrono::steady_clock;

// The hold time of winsock/held_reads.h and the gateway.
constexpr auto kHoldTime = 2000ms;

class Pauses : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.WriteFile("site/index.html", "x");
    rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
      options.EnableLogging = 1;
      options.Levels[0] = {1, 1, 0, 0};
      AddEntry(lists.phrases, "zorbleplume");
      AddEntry(lists.phrases, "[crimson][nargle]");
    });
    rig.StartFilter();
  }

  std::string PauseUrl(int port, bool tls, const std::string& query) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           "/pause?" + query;
  }

  FilterRig rig;
};

// Cells: where the pause falls, how long it is, plain or inside TLS, and
// the client. A pause within the hold time leaves the phrase masked whole.
TEST_F(Pauses, APhraseSplitByAPauseIsMaskedWhole) {
  int plain = rig.StartScriptServer({"http", rig.Path("site")});
  std::string certificate = rig.Certificate();
  int tls = rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  struct Phrase {
    const char* first;
    const char* second;
    const char* masked;
  };
  const Phrase phrases[] = {
      {"one%20word%3A%20zorble", "plume%20here", "one word: *********** here"},
      {"two%20words%3A%20crimson%20", "nargle%20here", "two words: ************** here"},
  };
  for (int milliseconds : {0, 300, 1000}) {
    for (bool inTls : {false, true}) {
      for (const Phrase& phrase : phrases) {
        for (const char* client : {"curl", "python"}) {
          std::string url = PauseUrl(inTls ? tls : plain, inTls,
                                     std::string("a=") + phrase.first + "&b=" + phrase.second +
                                         "&ms=" + std::to_string(milliseconds));
          SCOPED_TRACE(std::string(client) + " " + url);
          Finished run =
              std::string(client) == "curl"
                  ? rig.Run({"curl", "-s", "-S", "--max-time", "20", "--cacert", certificate, url})
                  : rig.Run({"/usr/bin/python3", "-c",
                             "import ssl, sys, urllib.request\n"
                             "c = ssl.create_default_context(cafile=sys.argv[2])\n"
                             "r = urllib.request.urlopen(sys.argv[1], context=c, timeout=20)\n"
                             "sys.stdout.write(r.read().decode())\n",
                             url, certificate});
          EXPECT_EQ(run.exitCode, 0) << run.err;
          EXPECT_EQ(run.out, phrase.masked);
        }
      }
    }
  }
}

// A chunked body: the held bytes run into the chunk's framing.
TEST_F(Pauses, AChunkedBodySplitAtItsChunksIsMaskedWhole) {
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  Finished curl = rig.Run({"curl", "-s", "-S", "--max-time", "20",
                           PauseUrl(port, false, "a=say%20zorble&b=plume%20now&ms=300&chunked=1")});
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, "say *********** now");
}

// A program that waits (poll, epoll, select, or a blocking read) before it
// reads: a line that ends in a phrase's first word and then silence
// arrives whole, unmasked, within the hold time; a line whose end begins
// no phrase arrives at once. A pause longer than the hold time lets the
// first part go (unmasked: nothing is held for longer).
TEST_F(Pauses, AWaitingProgramGetsHeldBytesWithinTheHoldTime) {
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  // Reads until the text holds `want` or the connection ends; prints what
  // came and the seconds it took from the request.
  const char* waiter =
      "import select, socket, ssl, sys, time\n"
      "how, port, path, want = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]\n"
      "s = socket.create_connection(('127.0.0.1', port))\n"
      "if how.startswith('tls-'):\n"
      "    how = how[4:]\n"
      "    c = ssl.create_default_context(cafile=sys.argv[5])\n"
      "    s = c.wrap_socket(s, server_hostname='127.0.0.1')\n"
      "s.sendall(b'GET ' + path.encode() + b' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "if how != 'blocking': s.setblocking(False)\n"
      "got = b''\n"
      "start = time.monotonic()\n"
      "ep = select.epoll() if how == 'epoll' else None\n"
      "if ep: ep.register(s.fileno(), select.EPOLLIN)\n"
      "pl = select.poll() if how == 'poll' else None\n"
      "if pl: pl.register(s.fileno(), select.POLLIN)\n"
      "while want.encode() not in got and time.monotonic() - start < 15:\n"
      "    if how == 'poll': pl.poll(15000)\n"
      "    elif how == 'epoll': ep.poll(15)\n"
      "    elif how == 'select': select.select([s], [], [], 15)\n"
      "    try:\n"
      "        data = s.recv(4096)\n"
      "    except (BlockingIOError, ssl.SSLWantReadError):\n"
      "        continue\n"
      "    if not data: break\n"
      "    got += data\n"
      "body = got.split(b'\\r\\n\\r\\n', 1)[-1].decode()\n"
      "print('%.2f %s' % (time.monotonic() - start, body))\n";
  std::string certificate = rig.Certificate();
  int tlsPort =
      rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  auto wait = [&](const std::string& how, const std::string& query, const std::string& want) {
    bool tls = how.rfind("tls-", 0) == 0;
    Finished run =
        rig.Run({"/usr/bin/python3", "-c", waiter, how, std::to_string(tls ? tlsPort : port),
                 "/pause?" + query, want, certificate});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::size_t blank = run.out.find(' ');
    double seconds = blank == std::string::npos ? 99 : std::stod(run.out.substr(0, blank));
    std::string body = blank == std::string::npos ? "" : run.out.substr(blank + 1);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    std::printf("%s %s: %.2f s \"%s\"\n", how.c_str(), query.c_str(), seconds, body.c_str());
    return std::make_pair(seconds, body);
  };
  const double hold = std::chrono::duration<double>(kHoldTime).count();
  // tls-: the same inside TLS read in process (OpenSSL, through python's
  // ssl module).
  for (const char* how : {"poll", "epoll", "select", "blocking", "tls-poll", "tls-blocking"}) {
    SCOPED_TRACE(how);
    // The chat line ending in "crimson", then nothing for 20 s.
    auto [seconds, body] = wait(how, "a=chat%3A%20the%20crimson&silence=20", "crimson");
    EXPECT_EQ(body, "chat: the crimson");
    EXPECT_GE(seconds, hold - 0.1) << "not held";
    EXPECT_LT(seconds, hold + 1.0) << "held beyond the hold time";
    // A line whose last word begins no phrase is never held.
    auto [quick, plain] = wait(how, "a=chat%3A%20the%20end&silence=20", "end");
    EXPECT_EQ(plain, "chat: the end");
    EXPECT_LT(quick, 0.5);
  }
  // The same line as a chunk of a chunked body (server-sent events): the
  // held bytes take the chunk's framing with them.
  auto [chunked, framed] =
      wait("poll", "a=chat%3A%20the%20crimson&silence=20&chunked=1", "crimson");
  EXPECT_NE(framed.find("\r\nchat: the crimson\r\n"), std::string::npos) << framed;
  EXPECT_GE(chunked, hold - 0.1);
  EXPECT_LT(chunked, hold + 1.0);
  // Longer than the hold time: the first part goes alone at the deadline.
  auto [late, body] = wait("poll", "a=say%20zorble&b=plume&ms=5000", "zorbleplume");
  EXPECT_EQ(body, "say zorble*****");  // the rest masked as it comes
  EXPECT_GE(late, 4.9);
}

}  // namespace
}  // namespace filter_test
