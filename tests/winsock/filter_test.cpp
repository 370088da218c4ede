// The filter end to end: the launcher running the real engine, the sockets
// module preloaded into real programs (curl, wget, python3, nginx as the
// server), servers on 127.0.0.1 started by the tests.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/engine/mail/mail_fixture.h"
#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

constexpr char kPage[] = "<p>Well, fuck you, said the Essex sextant.</p>\n";
constexpr char kMasked[] = "<p>Well, ********, said the Essex sextant.</p>\n";

// Level 1 censors and logs; level 2 only logs; level 3 only disconnects.
void Levels(OptionsRecord& options) {
  options.EnableLogging = 1;
  options.Levels[0] = {1, 1, 0, 0};
  options.Levels[1] = {0, 1, 0, 0};
  options.Levels[2] = {0, 0, 0, 1};
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override { rig.WriteFile("site/page.html", kPage); }

  // The filter with these entries (one list each), levels as above.
  void Start(const std::string& phrase, int phraseLevel, const std::string& host = {},
             int hostLevel = 1, const std::string& group = {}, int groupLevel = 1) {
    rig.SetOptions([&](OptionsRecord& options, const Lists& lists) {
      Levels(options);
      std::snprintf(options.SupervisorName, sizeof options.SupervisorName, "Anna Smith");
      std::snprintf(options.SupervisorAddress, sizeof options.SupervisorAddress,
                    "anna@example.org");
      if (!phrase.empty()) AddEntry(lists.phrases, phrase, phraseLevel);
      if (!host.empty()) AddEntry(lists.domains, host, hostLevel);
      if (!group.empty()) AddEntry(lists.groups, group, groupLevel);
    });
    rig.StartFilter();
  }

  int HttpServer(const std::string& address = "127.0.0.1") {
    return rig.StartScriptServer({"http", rig.Path("site"), address});
  }
  int HttpsServer() {
    std::string certificate = rig.Certificate();
    return rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  }
  std::string Url(int port, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port) + "/page.html";
  }
  Finished Curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-s", "-S", "--max-time", "20"});
    return rig.Run(arguments);
  }
  // nginx serving the site over TLS with HTTP/2 and gzip, as real sites are
  // set up; every request's Accept-Encoding and the answer's
  // Content-Encoding go to nginx/access.log ("request|accept|content").
  // Its port, or 0.
  int StartNginx() {
    std::string certificate = rig.Certificate();
    for (int attempt = 0; attempt < 5; ++attempt) {
      int candidate = 20000 + static_cast<int>(getpid() % 20000) + attempt * 7;
      rig.WriteFile(
          "nginx/nginx.conf",
          // As root, nginx's workers would become another user, who cannot
          // read the test's private folder.
          std::string(geteuid() == 0 ? "user root root;\n" : "") +
              "daemon off;\nworker_processes 1;\npid " + rig.Path("nginx/nginx.pid") +
              ";\nerror_log " + rig.Path("nginx/error.log") +
              ";\nevents { worker_connections 512; }\nhttp {\n"
              "  log_format wire '$request|$http_accept_encoding|$sent_http_content_encoding';\n"
              "  access_log " +
              rig.Path("nginx/access.log") +
              " wire;\n"
              "  client_body_temp_path " +
              rig.Path("nginx") +
              ";\n"
              "  gzip on; gzip_types text/html text/plain; gzip_min_length 0;\n"
              "  server {\n    listen 127.0.0.1:" +
              std::to_string(candidate) + " ssl http2;\n    ssl_certificate " + certificate +
              ";\n    ssl_certificate_key " + rig.CertificateKey() + ";\n    root " +
              rig.Path("site") + ";\n    keepalive_requests 10000;\n  }\n}\n");
      // nginx prints no port: a small wrapper prints the chosen one once it
      // answers.
      try {
        return rig.StartServer({"/bin/bash", "-c",
                                "/usr/sbin/nginx -e " + rig.Path("nginx/error.log") + " -p " +
                                    rig.Path("nginx") + " -c " + rig.Path("nginx/nginx.conf") +
                                    " & for i in $(seq 200); do "
                                    "if (exec 3<>/dev/tcp/127.0.0.1/" +
                                    std::to_string(candidate) + ") 2>/dev/null; then echo " +
                                    std::to_string(candidate) + "; wait; fi; sleep 0.05; done"});
      } catch (const std::exception&) {
      }
    }
    return 0;
  }

  // Requests the HTTP server received.
  std::string Requests() { return rig.ReadFile("requests.log"); }

  // A news client: greeting, then each command, printing every reply line.
  Finished News(int port, const std::string& commands) {
    std::string script =
        "import socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "f = s.makefile('rb')\n"
        "print(f.readline().decode().strip())\n"
        "for line in sys.stdin.read().split('\\n'):\n"
        "    if not line: continue\n"
        "    s.sendall((line + '\\r\\n').encode())\n"
        "    if line in ('POST', '.') or not line[0].isupper() or line.startswith('GROUP') or "
        "line.startswith('QUIT'):\n"
        "        pass\n"
        "    if line == 'POST' or line == '.' or line.split()[0] in ('GROUP', 'QUIT'):\n"
        "        print(f.readline().decode().strip())\n";
    return rig.Run({"/usr/bin/python3", "-c", script}, true, commands);
  }

  FilterRig rig;
};

TEST_F(Filter, APhraseInAPageIsMaskedAndLogged) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  Finished curl = Curl({Url(port)});
  ASSERT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, kMasked);
  // Where it was seen: the host the request named and its path.
  ASSERT_TRUE(rig.WaitForLog(
      "phrase \"[fuck][you]\" level 1, seen \"fuck you\" on 127.0.0.1/page.html, censor+log"))
      << rig.Log();
  // The user by login name and uid, as the kernel told the engine.
  passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_NE(rig.Log().find("curl (pid "), std::string::npos) << rig.Log();
  EXPECT_NE(rig.Log().find(", user " + std::string(user->pw_name) + ", uid " +
                           std::to_string(geteuid()) + "): phrase"),
            std::string::npos)
      << rig.Log();
  // The request asked for the body as it is.
  EXPECT_NE(Requests().find("Accept-Encoding: None"), std::string::npos) << Requests();
}

TEST_F(Filter, WithoutTheEngineEveryByteGoesThroughUntouched) {
  rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
    Levels(options);
    AddEntry(lists.phrases, "[fuck][you]");
  });
  int port = HttpServer();
  Finished plain = rig.Run({"curl", "-s", "--compressed", "-D", "-", Url(port)}, false);
  Finished preloaded = rig.Run({"curl", "-s", "--compressed", "-D", "-", Url(port)}, true);
  ASSERT_EQ(plain.exitCode, 0);
  ASSERT_EQ(preloaded.exitCode, 0);
  std::string Date = "Date: ";
  auto withoutDate = [&](std::string text) {
    std::size_t at = text.find(Date);
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  EXPECT_EQ(withoutDate(preloaded.out), withoutDate(plain.out));
  EXPECT_NE(preloaded.out.find(kPage), std::string::npos);
  EXPECT_EQ(rig.Log(), "");
}

// Entry kind x action: what the program sees, what the server got, what is
// logged.
TEST_F(Filter, EachKindOfEntryAndAction) {
  Start("[fuck][you]", 2, "blocked.test", 1, "alt.sex", 1);
  int port = HttpServer();

  // A phrase at a level that only logs: the page as it was, and a line.
  Finished logged = Curl({Url(port)});
  EXPECT_EQ(logged.out, kPage);
  EXPECT_TRUE(rig.WaitForLog(
      "phrase \"[fuck][you]\" level 2, seen \"fuck you\" on 127.0.0.1/page.html, log"))
      << rig.Log();

  // A listed host named by the request: nothing is sent, and the program
  // gets the block page, a 403 that names the host, the level and whom to
  // ask.
  std::string requestsBefore = Requests();
  Finished host = Curl({"--resolve", "blocked.test:" + std::to_string(port) + ":127.0.0.1", "-D",
                        "-", Url(port, "blocked.test")});
  EXPECT_EQ(host.exitCode, 0) << host.err;
  EXPECT_EQ(host.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << host.out;
  EXPECT_TRUE(ShowsBlockPage(host.out, "blocked.test")) << host.out;
  EXPECT_NE(host.out.find("on the filter&rsquo;s list of refused sites, at level 1."),
            std::string::npos)
      << host.out;
  EXPECT_NE(host.out.find("ask Anna Smith (anna@example.org), who looks after the filter"),
            std::string::npos)
      << host.out;
  EXPECT_EQ(Requests(), requestsBefore) << "the request reached the server";
  EXPECT_TRUE(rig.WaitForLog("host \"blocked.test\" level 1, seen \"blocked.test\", censor+log"))
      << rig.Log();

  // A news group: the server hears of a group it does not have.
  std::string commands = rig.Path("news.log");
  int news = rig.StartScriptServer({"nntp", commands});
  Finished client = News(news, "GROUP alt.sex\nGROUP alt.test\nQUIT\n");
  ASSERT_EQ(client.exitCode, 0) << client.err;
  EXPECT_EQ(client.out,
            "200 stub news server ready\n411 no such group\n211 3 1 3 alt.test\n205 bye\n");
  EXPECT_EQ(rig.ReadFile("news.log"), "GROUP xxx.xxx\nGROUP alt.test\nQUIT\n");
  EXPECT_TRUE(rig.WaitForLog("news group \"alt.sex\" level 1, seen \"alt.sex\", censor+log"))
      << rig.Log();
}

TEST_F(Filter, DisconnectGivesTheClientAReceiveError) {
  Start("[fuck][you]", 3);
  int port = HttpServer();
  Finished curl = Curl({Url(port)});
  EXPECT_EQ(curl.exitCode, 56) << curl.err;  // "Failure in receiving network data"
  EXPECT_EQ(curl.out.find("fuck"), std::string::npos);
  EXPECT_EQ(rig.Log(), "") << "level 3 does not log";
}

TEST_F(Filter, ListedHostsAreNotReachedByNameOrAddress) {
  rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
    Levels(options);
    AddEntry(lists.domains, "localhost");
    AddEntry(lists.domains, "127.0.0.2");
  });
  rig.StartFilter();
  int port = HttpServer();
  int second = HttpServer("127.0.0.2");
  // By name: curl, which knows localhost without a look-up, gets the block
  // page for the name it sends. A look-up through the C library finds the
  // addresses, and a connection to them that speaks a web protocol is
  // judged by the host it names: an HTTP request for the listed name gets
  // the page, one that names no host is refused; bytes of no web protocol
  // (another service at a shared address) pass; a datagram is refused.
  EXPECT_TRUE(ShowsBlockPage(Curl({Url(port, "localhost")}).out, "localhost"));
  Finished python = rig.Run({"/usr/bin/python3", "-c",
                             "import socket, sys, urllib.error, urllib.request\n"
                             "port = int(sys.argv[1])\n"
                             "print(len(socket.getaddrinfo('localhost', port)) > 0)\n"
                             "try:\n"
                             "    urllib.request.urlopen('http://localhost:%d/page.html' % port,"
                             " timeout=10)\n"
                             "    print('fetched')\n"
                             "except urllib.error.HTTPError as e:\n"
                             "    print(e.code, e.read().decode())\n"
                             "for data in (b'GET /page.html HTTP/1.0\\r\\n\\r\\n', b'hello\\r\\n'):\n"
                             "    s = socket.create_connection(('localhost', port), timeout=10)\n"
                             "    try:\n"
                             "        s.sendall(data); s.recv(100); print('answered')\n"
                             "    except OSError as e:\n"
                             "        print(type(e).__name__)\n"
                             "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "try:\n"
                             "    u.sendto(b'x', ('127.0.0.1', port)); print('sent')\n"
                             "except OSError as e:\n"
                             "    print(type(e).__name__)\n",
                             std::to_string(port)});
  std::istringstream lines(python.out);
  std::string resolved, status;
  lines >> resolved >> status;
  EXPECT_EQ(resolved, "True") << python.out << python.err;
  EXPECT_EQ(status, "403") << python.out << python.err;
  EXPECT_TRUE(ShowsBlockPage(python.out, "localhost")) << python.out;
  EXPECT_NE(python.out.find("</html>\n\nConnectionResetError\nanswered\nConnectionRefusedError\n"),
            std::string::npos)
      << python.out << python.err;
  // By address: the connect is refused.
  EXPECT_EQ(Curl({Url(second, "127.0.0.2")}).exitCode, 7);
  EXPECT_EQ(Requests(), "");
  // Other hosts as before.
  EXPECT_EQ(Curl({Url(port)}).out, kPage);
  EXPECT_TRUE(rig.WaitForLog("host \"localhost\" level 1, seen \"localhost\", censor+log"))
      << rig.Log();
  EXPECT_TRUE(rig.WaitForLog("host \"127.0.0.2\" level 1, seen \"127.0.0.2\", censor+log"))
      << rig.Log();
}

TEST_F(Filter, TlsClientsAreFilteredInsideTheirEncryption) {
  Start("[fuck][you]", 1, "blocked.test", 1);
  int port = HttpsServer();
  std::string certificate = rig.Certificate();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.html";

  Finished curl = Curl({"--cacert", certificate, url});  // OpenSSL
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, kMasked);

  Finished wget = rig.Run({"wget", "-q", "-O", "-", "--ca-certificate=" + certificate, url});
  EXPECT_EQ(wget.exitCode, 0) << wget.err;  // GnuTLS
  EXPECT_EQ(wget.out, kMasked);

  Finished python =
      rig.Run({"/usr/bin/python3", "-c",
               "import http.client, ssl, sys\n"
               "context = ssl.create_default_context(cafile=sys.argv[1])\n"
               "c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[2]), context=context)\n"
               "c.request('GET', '/page.html')\n"
               "print(c.getresponse().read().decode(), end='')\n",
               certificate, std::to_string(port)});
  EXPECT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, kMasked);

  // A listed server name, whose TLS the module reads in process: the
  // handshake is made, the request never goes out, and the program reads
  // the block page inside the TLS, in each of the three libraries.
  std::string requestsBefore = Requests();
  const std::string blockedUrl = "https://blocked.test:" + std::to_string(port) + "/page.html";
  Finished blocked = Curl({"--cacert", certificate, "-w", "%{http_code}", "--resolve",
                           "blocked.test:" + std::to_string(port) + ":127.0.0.1", blockedUrl});
  EXPECT_EQ(blocked.exitCode, 0) << blocked.err;
  EXPECT_TRUE(ShowsBlockPage(blocked.out, "blocked.test")) << blocked.out;
  EXPECT_EQ(blocked.out.substr(blocked.out.size() - 3), "403");
  // (wget looks the name up itself, which the module refuses: the host
  // comes in the request only.)
  Finished wgetBlocked =
      rig.Run({"wget", "-q", "-O", "-", "--content-on-error", "--header=Host: blocked.test",
               "--ca-certificate=" + certificate, url});
  EXPECT_TRUE(ShowsBlockPage(wgetBlocked.out, "blocked.test")) << wgetBlocked.err;
  Finished pythonBlocked =
      rig.Run({"/usr/bin/python3", "-c",
               "import http.client, socket, ssl, sys\n"
               "context = ssl.create_default_context(cafile=sys.argv[1])\n"
               "class Listed(http.client.HTTPSConnection):\n"
               "    def connect(self):\n"
               "        raw = socket.create_connection(('127.0.0.1', self.port))\n"
               "        self.sock = context.wrap_socket(raw, server_hostname='blocked.test')\n"
               "c = Listed('blocked.test', int(sys.argv[2]), context=context)\n"
               "c.request('GET', '/page.html')\n"
               "r = c.getresponse()\n"
               "print(r.status, r.read().decode(), end='')\n",
               certificate, std::to_string(port)});
  EXPECT_EQ(pythonBlocked.out.rfind("403 ", 0), 0u) << pythonBlocked.out << pythonBlocked.err;
  EXPECT_TRUE(ShowsBlockPage(pythonBlocked.out, "blocked.test")) << pythonBlocked.err;
  EXPECT_EQ(Requests(), requestsBefore);

  // Anything but an HTTP request for it over that TLS is refused as before:
  // the connection is shut.
  Finished other =
      rig.Run({"/usr/bin/python3", "-c",
               "import socket, ssl, sys\n"
               "context = ssl.create_default_context(cafile=sys.argv[1])\n"
               "raw = socket.create_connection(('127.0.0.1', int(sys.argv[2])))\n"
               "s = context.wrap_socket(raw, server_hostname='blocked.test')\n"
               "try:\n"
               "    s.sendall(b'HELLO there\\r\\n')\n"
               "    print('sent', s.recv(100))\n"
               "except OSError as e:\n"
               "    print('refused', type(e).__name__)\n",
               certificate, std::to_string(port)});
  EXPECT_EQ(other.out.rfind("refused", 0), 0u) << other.out << other.err;
}

// TLS over memory buffers (python's SSLObject, the way asyncio does it;
// Qt's network classes do the same): the TLS object never touches the
// socket, and its ClientHello, sent by the program, ties it to the socket.
// The page is read and masked, and the program is not named as one whose
// TLS the module cannot read.
TEST_F(Filter, TlsOverMemoryBuffersIsReadThroughItsClientHello) {
  Start("[fuck][you]", 1);
  int port = HttpsServer();
  std::string certificate = rig.Certificate();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.html";
  EXPECT_EQ(Curl({"--cacert", certificate, url}).out, kMasked);
  const std::string ownTls =
      "import socket, ssl, sys\n"
      "context = ssl.create_default_context(cafile=sys.argv[1])\n"
      "context.check_hostname = False\n"
      "incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
      "tls = context.wrap_bio(incoming, outgoing)\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[2])))\n"
      "def pump():\n"
      "    s.sendall(outgoing.read())\n"
      "    data = s.recv(65536)\n"
      "    if data: incoming.write(data)\n"
      "    else: incoming.write_eof()\n"
      "    return data\n"
      "while True:\n"
      "    try:\n"
      "        tls.do_handshake(); break\n"
      "    except ssl.SSLWantReadError:\n"
      "        pump()\n"
      "tls.write(b'GET /page.html HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
      "s.sendall(outgoing.read())\n"
      "body = b''\n"
      "while True:\n"
      "    try:\n"
      "        body += tls.read(65536)\n"
      "    except ssl.SSLWantReadError:\n"
      "        if not pump(): break\n"
      "    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):\n"
      "        break\n"
      "s.close()\n"
      "print(body.split(b'\\r\\n\\r\\n', 1)[1].decode(), end='')\n";
  for (int run = 0; run < 2; ++run) {
    Finished own = rig.Run({"/usr/bin/python3", "-c", ownTls, certificate, std::to_string(port)});
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_EQ(own.out, kMasked) << "TLS over memory buffers went unread";
  }
  // The programs the module reads are not named as unreadable.
  EXPECT_EQ(rig.Log().find("sends TLS of its own"), std::string::npos) << rig.Log();
}

TEST_F(Filter, PlainHttpFromWgetAndPython) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  Finished wget = rig.Run({"wget", "-q", "-O", "-", Url(port)});
  EXPECT_EQ(wget.exitCode, 0) << wget.err;
  EXPECT_EQ(wget.out, kMasked);
  Finished python = rig.Run({"/usr/bin/python3", "-c",
                             "import http.client, sys\n"
                             "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
                             "c.request('GET', '/page.html')\n"
                             "print(c.getresponse().read().decode(), end='')\n",
                             std::to_string(port)});
  EXPECT_EQ(python.out, kMasked);
}

// A site set up as real ones are: TLS, HTTP/2 and gzip on. The client asks
// for both, and still gets a page it can read, masked.
TEST_F(Filter, NginxWithHttp2AndGzip) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Start("[fuck][you]", 1);
  std::string certificate = rig.Certificate();
  int port = StartNginx();
  ASSERT_NE(port, 0) << rig.ReadFile("nginx/error.log");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.html";
  // Unfiltered, the site speaks HTTP/2 and gzip as it was set up to.
  Finished plain = rig.Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_version}", "--http2",
                            "--compressed", "--cacert", certificate, url},
                           false);
  EXPECT_EQ(plain.out, "2");
  Finished curl = Curl({"--http2", "--compressed", "--cacert", certificate, url});
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, kMasked);
}

// Qt's network classes (QNetworkAccessManager, as every PyQt program uses
// them) load libssl at run time and take its calls by name; Qt 6 does so
// from its OpenSSL plugin. Against a site with HTTP/2 and gzip on, each
// fetch, with HTTP/2 allowed and not, reads a masked page over HTTP/1.1
// and asks for no encoding; unfiltered, the same fetch speaks HTTP/2 and
// asks for gzip.
TEST_F(Filter, QtNetworkClassesAreFilteredInsideTheirEncryption) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Start("[fuck][you]", 1);
  std::string certificate = rig.Certificate();
  int port = StartNginx();
  ASSERT_NE(port, 0) << rig.ReadFile("nginx/error.log");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.html";
  // Prints "<HTTP version>|<body>".
  const std::string fetch =
      "import sys, importlib\n"
      "core = importlib.import_module(sys.argv[1] + '.QtCore')\n"
      "net = importlib.import_module(sys.argv[1] + '.QtNetwork')\n"
      "app = core.QCoreApplication([])\n"
      "config = net.QSslConfiguration.defaultConfiguration()\n"
      "config.setCaCertificates(net.QSslCertificate.fromPath(sys.argv[2]))\n"
      "request = net.QNetworkRequest(core.QUrl(sys.argv[3]))\n"
      "request.setSslConfiguration(config)\n"
      "Attribute = net.QNetworkRequest.Attribute\n"
      "request.setAttribute(Attribute.Http2AllowedAttribute, sys.argv[4] == 'h2')\n"
      "manager = net.QNetworkAccessManager()\n"
      "reply = manager.get(request)\n"
      "def done():\n"
      "    if reply.error() != net.QNetworkReply.NetworkError.NoError:\n"
      "        sys.stderr.write(reply.errorString() + '\\n')\n"
      "    h2 = reply.attribute(Attribute.Http2WasUsedAttribute)\n"
      "    body = bytes(reply.readAll()).decode(errors='replace')\n"
      "    sys.stdout.write(('2' if h2 else '1') + '|' + body)\n"
      "    app.quit()\n"
      "reply.finished.connect(done)\n"
      "core.QTimer.singleShot(20000, app.quit)\n"
      "app.exec()\n";
  int tried = 0;
  for (const char* qt : {"PyQt5", "PyQt6"}) {
    if (rig.Run({"/usr/bin/python3", "-c", std::string("import ") + qt + ".QtNetwork"}, false)
            .exitCode != 0) {
      continue;
    }
    ++tried;
    for (const char* http2 : {"h2", "http/1.1"}) {
      SCOPED_TRACE(std::string(qt) + " " + http2);
      std::string before = rig.ReadFile("nginx/access.log");
      if (std::string(http2) == "h2") {
        Finished plain = rig.Run({"/usr/bin/python3", "-c", fetch, qt, certificate, url, http2},
                                 false, {}, 30s, {{"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(plain.out, std::string("2|") + kPage) << plain.err;
        before = rig.ReadFile("nginx/access.log");
        EXPECT_NE(before.find("gzip"), std::string::npos) << before;
      }
      Finished filtered = rig.Run({"/usr/bin/python3", "-c", fetch, qt, certificate, url, http2},
                                  true, {}, 30s, {{"QT_QPA_PLATFORM", "offscreen"}});
      EXPECT_EQ(filtered.exitCode, 0) << filtered.err;
      EXPECT_EQ(filtered.out, std::string("1|") + kMasked) << filtered.err;
      std::string after = rig.ReadFile("nginx/access.log");
      ASSERT_GT(after.size(), before.size());
      std::string request = after.substr(before.size());
      EXPECT_EQ(request.find("gzip"), std::string::npos) << request;
      EXPECT_NE(request.find("HTTP/1.1"), std::string::npos) << request;
    }
  }
  if (tried == 0) GTEST_SKIP() << "neither PyQt5 nor PyQt6 is installed";
}

// Many TLS connections at once, each with its own TLS object: 400 transfers,
// 100 at a time over connections kept alive, so that between two uses of a
// connection the others run. Every request still asks for bodies as they
// are, and every page comes back masked.
TEST_F(Filter, ManyParallelTlsTransfersAllReadTheirPages) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Start("[fuck][you]", 1);
  std::string certificate = rig.Certificate();
  int port = StartNginx();
  ASSERT_NE(port, 0) << rig.ReadFile("nginx/error.log");
  constexpr int kTransfers = 400;
  std::vector<std::string> arguments = {
      "-Z", "--parallel-max", "100", "--compressed", "--cacert", certificate, "--create-dirs"};
  for (int i = 0; i < kTransfers; ++i) {
    arguments.insert(arguments.end(), {"-o", rig.Path("pages/" + std::to_string(i)),
                                       "https://127.0.0.1:" + std::to_string(port) +
                                           "/page.html?n=" + std::to_string(i)});
  }
  Finished curl = Curl(arguments);
  ASSERT_EQ(curl.exitCode, 0) << curl.err;
  int masked = 0;
  for (int i = 0; i < kTransfers; ++i) {
    std::string page = rig.ReadFile("pages/" + std::to_string(i));
    EXPECT_EQ(page.find("fuck"), std::string::npos) << "transfer " << i;
    masked += page == kMasked ? 1 : 0;
  }
  EXPECT_EQ(masked, kTransfers);
  std::istringstream log(rig.ReadFile("nginx/access.log"));
  int requests = 0;
  for (std::string line; std::getline(log, line);) {
    ++requests;
    EXPECT_EQ(line.find("gzip"), std::string::npos) << line;
  }
  EXPECT_EQ(requests, kTransfers);
}

// A client that asks for a short encoding ("gzip", as Python's XML-RPC
// client does) keeps its Accept-Encoding header, with a value that allows
// no encoding; the server sees no header it does not know.
TEST_F(Filter, AShortAcceptEncodingKeepsItsName) {
  Start("[fuck][you]", 1);
  std::string headers = rig.Path("headers.txt");
  int port = rig.StartServer(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler\n"
       "class Handler(SimpleXMLRPCRequestHandler):\n"
       "    def log_message(self, *args):\n"
       "        with open(sys.argv[1], 'a') as f: print(list(self.headers.items()), file=f)\n"
       "server = SimpleXMLRPCServer(('127.0.0.1', 0), Handler)\n"
       "server.register_function(pow)\n"
       "print(server.server_address[1], flush=True)\n"
       "server.serve_forever()\n",
       headers});
  Finished client =
      rig.Run({"/usr/bin/python3", "-c",
               "import sys, xmlrpc.client\n"
               "proxy = xmlrpc.client.ServerProxy('http://127.0.0.1:' + sys.argv[1])\n"
               "print(proxy.pow(6, 8))\n",
               std::to_string(port)});
  ASSERT_EQ(client.exitCode, 0) << client.err;
  EXPECT_EQ(client.out, "1679616\n");
  ASSERT_TRUE(WaitUntil([&] { return !rig.ReadFile("headers.txt").empty(); }, 10s));
  std::string seen = rig.ReadFile("headers.txt");
  EXPECT_NE(seen.find("('Accept-Encoding', '')"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Lumarkin"), std::string::npos) << seen;
}

// Python's subprocess starts children with vfork: a child runs in its
// parent's memory until it executes its program, and closes what it does
// not pass on. The parent keeps its connections filtered and holds one
// users lock however many children it starts.
TEST_F(Filter, SpawnedChildrenLeaveTheParentAsItWas) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  Finished python = rig.Run({"/usr/bin/python3", "-c",
                             "import resource, socket, subprocess, sys\n"
                             "resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))\n"
                             "def page_read_after_a_spawn():\n"
                             "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                             "    s.sendall(b'GET /page.html HTTP/1.0\\r\\n\\r\\n')\n"
                             "    subprocess.run(['/bin/true'], check=True)\n"
                             "    data = b''\n"
                             "    while chunk := s.recv(4096): data += chunk\n"
                             "    s.close()\n"
                             "    return data.split(b'\\r\\n\\r\\n', 1)[1].decode()\n"
                             "print(page_read_after_a_spawn(), end='')\n"
                             "for _ in range(1100):\n"
                             "    subprocess.run(['/bin/true'], check=True)\n"
                             "    socket.socket().close()\n"
                             "print(page_read_after_a_spawn(), end='')\n",
                             std::to_string(port)},
                            true, {}, 180s);
  EXPECT_EQ(python.out, std::string(kMasked) + kMasked);
  EXPECT_EQ(python.exitCode, 0) << python.err;
}

// A program that closes a range of descriptors (os.closerange is
// close_range) closes the module's users lock with them: its next network
// activity takes the lock again, and a connection made on a number freed so
// is watched afresh.
TEST_F(Filter, ClosingARangeOfDescriptors) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  Finished python =
      rig.Run({"/usr/bin/python3", "-c",
               "import os, socket, sys\n"
               "def lock_held():\n"
               "    return any('users' in os.readlink('/proc/self/fd/' + fd).lower()\n"
               "               for fd in os.listdir('/proc/self/fd') if "
               "os.path.exists('/proc/self/fd/' + fd))\n"
               "def page():\n"
               "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
               "    s.sendall(b'GET /page.html HTTP/1.0\\r\\n\\r\\n')\n"
               "    data = b''\n"
               "    while chunk := s.recv(4096): data += chunk\n"
               "    return s, data.split(b'\\r\\n\\r\\n', 1)[1].decode()\n"
               "s, first = page()\n"
               "print(lock_held(), first, end='')\n"
               "s.detach()\n"
               "os.closerange(3, 1 << 30)\n"
               "print(lock_held())\n"
               "s, second = page()\n"
               "print(lock_held(), second, end='')\n",
               std::to_string(port)});
  ASSERT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, std::string("True ") + kMasked + "False\nTrue " + kMasked);
}

// The users lock's descriptor sits out of the way of the numbers a program
// opens and closes itself: CPython's own closerange tests, run after the
// program's first network activity (with a file open then, so that the
// lock would have landed between numbers freed later), run and pass rather
// than skip.
TEST_F(Filter, TheUsersLockIsOutOfTheWayOfClosingRanges) {
  if (rig.Run({"/usr/bin/python3", "-c", "import test.test_os"}, false).exitCode != 0) {
    GTEST_SKIP() << "CPython's test suite is not installed";
  }
  Start("[fuck][you]", 1);
  int port = HttpServer();
  Finished python =
      rig.Run({"/usr/bin/python3", "-c",
               "import os, socket, sys, unittest\n"
               "f = open(os.path.join(sys.argv[2], 'open-before'), 'w')\n"
               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
               "s.sendall(b'GET /page.html HTTP/1.0\\r\\n\\r\\n')\n"
               "while s.recv(4096): pass\n"
               "s.close(); f.close()\n"
               "lock = [fd for fd in os.listdir('/proc/self/fd') if "
               "os.path.exists('/proc/self/fd/' + fd) and "
               "'users' in os.readlink('/proc/self/fd/' + fd).lower()]\n"
               "print('lock', len(lock), int(lock[0]) >= 64 if lock else None)\n"
               "from test import test_os\n"
               "os.chdir(sys.argv[2])\n"
               "tests = unittest.TestSuite([test_os.FileTests('test_closerange'),\n"
               "                            test_os.TestInvalidFD('test_closerange')])\n"
               "result = unittest.TextTestRunner(stream=sys.stdout).run(tests)\n"
               "print('run', result.testsRun, 'skipped', len(result.skipped), 'failed',\n"
               "      len(result.failures) + len(result.errors))\n",
               std::to_string(port), rig.Root()});
  ASSERT_EQ(python.exitCode, 0) << python.err;
  EXPECT_NE(python.out.find("lock 1 True\n"), std::string::npos) << python.out;
  EXPECT_NE(python.out.find("run 2 skipped 0 failed 0\n"), std::string::npos) << python.out;
}

TEST_F(Filter, ASavedChangeAppliesToTheNextConnection) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  EXPECT_EQ(Curl({Url(port)}).out, kMasked);
  rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
    Levels(options);
    AddEntry(lists.phrases, "[sextant]");
  });
  rig.Reload();
  EXPECT_EQ(Curl({Url(port)}).out, "<p>Well, fuck you, said the Essex *******.</p>\n");
}

TEST_F(Filter, APhraseSplitAcrossTwoWritesIsFound) {
  Start("[fuck][you]", 1);
  std::string received = rig.Path("received.txt");
  // A server that keeps what it receives; the client opens a chat
  // protocol the module reads, then writes the phrase in two pieces.
  int port = rig.StartServer({"/usr/bin/python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                              "print(s.getsockname()[1], flush=True)\n"
                              "c, _ = s.accept(); data = b''\n"
                              "while not data.endswith(b'all\\n'):\n"
                              "    data += c.recv(100)\n"
                              "open(sys.argv[1], 'wb').write(data)\n",
                              received});
  Finished client = rig.Run({"/usr/bin/python3", "-c",
                             "import socket, sys, time\n"
                             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                             "s.sendall(b'NICK me\\r\\n')\n"
                             "s.sendall(b'so fuck '); time.sleep(0.1); s.sendall(b'you all\\n')\n",
                             std::to_string(port)});
  ASSERT_EQ(client.exitCode, 0) << client.err;
  ASSERT_TRUE(WaitUntil([&] { return !rig.ReadFile("received.txt").empty(); }, 10s));
  // Found and logged; masked in the part still at hand.
  EXPECT_EQ(rig.ReadFile("received.txt"), "NICK me\r\nso fuck *** all\n");
  EXPECT_TRUE(rig.WaitForLog("phrase \"[fuck][you]\" level 1")) << rig.Log();
}

TEST_F(Filter, ProgramsThatForkExecUseThreadsAndSignalsRunCorrectly) {
  Start("[fuck][you]", 1);
  Finished peer = rig.Run({ROBUST_PEER}, true, {}, 60s,
                          {{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  EXPECT_EQ(peer.exitCode, 0) << peer.err;
  EXPECT_EQ(peer.out, "ok\n");
}

// A level that says Email: the violation reaches the supervisor's mail. The
// launcher runs with the sockets module preloaded, as in a filtered session;
// its own mail is not filtered, so the mail tells the phrase as it was seen.
TEST_F(Filter, AViolationReachesTheSupervisorByMail) {
  mail_test::SmtpSink sink(rig.Root(), mail_test::SmtpSink::Mode::kAccept);
  ASSERT_TRUE(sink.started()) << sink.errors();
  rig.SetOptions([&](OptionsRecord& options, const Lists& lists) {
    Levels(options);
    options.EnableNotification = 1;
    options.Levels[0].Email = 1;
    std::strcpy(options.SupervisorAddress, "supervisor@example.test");
    std::strcpy(options.MailHost, "127.0.0.1");
    options.MailPort = sink.port();
    AddEntry(lists.phrases, "[fuck][you]");
  });
  rig.StartFilter(true);
  int port = HttpServer();
  EXPECT_EQ(Curl({Url(port)}).out, kMasked);
  ASSERT_TRUE(WaitUntil([&] { return !sink.Messages().empty(); }, 20s)) << rig.Log();
  std::vector<mail_test::ReceivedMessage> messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"supervisor@example.test"});
  EXPECT_NE(messages[0].Body().find("fuck you"), std::string::npos) << messages[0].Body();
  EXPECT_NE(messages[0].Body().find("[fuck][you]"), std::string::npos) << messages[0].Body();
}

TEST_F(Filter, KillingTheLauncherLeavesProgramsWorking) {
  Start("[fuck][you]", 1);
  int port = HttpServer();
  EXPECT_EQ(Curl({Url(port)}).out, kMasked);
  rig.KillLauncher();
  // The image in force stays in force; reports can no longer be delivered,
  // which costs the program nothing.
  for (int i = 0; i < 3; ++i) {
    Finished curl = Curl({Url(port)});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_EQ(curl.out, kMasked);
  }
}

}  // namespace
}  // namespace filter_test

namespace filter_test {
namespace {

// A program that tries a listed host again and again (as a browser does with
// a refused page) leaves one log line with the count, with its time.
TEST_F(Filter, RepeatedAttemptsAtAListedHostAreOneLogLine) {
  Start("", 1, "blocked.test", 1);
  int port = HttpServer();
  std::vector<std::string> arguments = {"--resolve",
                                        "blocked.test:" + std::to_string(port) + ":127.0.0.1"};
  for (int attempt = 0; attempt < 10; ++attempt) arguments.push_back(Url(port, "blocked.test"));
  Finished curl = Curl(arguments);
  EXPECT_TRUE(ShowsBlockPage(curl.out, "blocked.test")) << curl.out << curl.err;
  // The module reports a listed host once a few seconds per program, and
  // the engine folds what still repeats: ten tries are one line.
  std::string log;
  std::size_t lines = 0;
  const std::regex line(R"(blocked\.test", censor\+log(?: \((\d+) times\))?)");
  auto count = [&] {
    log = rig.Log();
    lines = static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
    return lines >= 1;
  };
  ASSERT_TRUE(WaitUntil(count, 10s)) << log;
  // Past the engine's folding window, nothing more came of the other tries.
  std::this_thread::sleep_for(2s);
  count();
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\n\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} curl \(pid )")))
      << log;
}

}  // namespace
}  // namespace filter_test
