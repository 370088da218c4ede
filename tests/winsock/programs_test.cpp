// Everyday programs with the sockets module preloaded, against servers the
// tests start on 127.0.0.1: a database, a remote shell and its copies, a
// key-value store, TLS read by asyncio, HTTP, WebSocket, server-sent events
// and a chat server, and listed hosts reached by wget and by a program that
// writes its request in pieces. What each must get: its data byte for byte
// where the filter has no business (other protocols than the text ones it
// reads), whole phrases masked where it has, and every complete message at
// once. "At once" is asserted as "before the hold would have ended": the
// module may hold a message's last bytes (winsock/held_reads.h) only while
// its framing says it goes on, and a reply that came back only after the
// hold time was held where it must not be.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

namespace fs = std::filesystem;

// The hold time of winsock/held_reads.h is 2 s: a reply that a client
// waited this long for (from its request) was held.
constexpr double kBeforeTheHoldEnded = 1.5;

const std::string kPython = "/usr/bin/python3";
const std::string kPostgresBin = "/usr/lib/postgresql/15/bin/";

// A server's command line for the port it is to listen on.
using CommandForPort = std::function<std::vector<std::string>(const std::string&)>;

// A port on 127.0.0.1 that nothing listens on now, for servers that must be
// told theirs.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The first of `paths` that is not there to run (a program, or a folder
// that must be searchable), or "" when all are.
std::string Missing(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (access(path, X_OK) != 0) return path;
  }
  return {};
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A reply as a client script saw it: the seconds from its request to its
// end, and its text with Python's unicode_escape ("\r\n" as \\r\\n, NUL as
// \\x00), one to a line of the script's output.
struct Timed {
  double seconds = 99;
  std::string text;
};

std::vector<Timed> ParseTimed(const std::string& out) {
  std::vector<Timed> replies;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    replies.push_back({std::atof(line.substr(0, blank).c_str()), line.substr(blank + 1)});
  }
  return replies;
}

// Sends each request (a query of GET /keep, tests/winsock/servers.py) on one
// kept connection with http.client and reads the whole response.
const char* const kHttpClient = R"py(
import http.client, sys, time
connection = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
for query in sys.argv[2:]:
    start = time.monotonic()
    connection.request('GET', '/keep?' + query)
    body = connection.getresponse().read().decode()
    print('%.3f %s' % (time.monotonic() - start, body.encode('unicode_escape').decode()))
)py";

// The same inside TLS with asyncio's streams: ssl.SSLObject over memory
// buffers, the TLS library never touching the socket. A reply that does not
// come within 6 s is told as "<none>", and the connection given up.
const char* const kAsyncioTlsClient = R"py(
import asyncio, ssl, sys, time
async def main(port, cafile, queries):
    context = ssl.create_default_context(cafile=cafile)
    reader, writer = await asyncio.open_connection(
        '127.0.0.1', port, ssl=context, server_hostname='lumarkin.test')
    for query in queries:
        start = time.monotonic()
        writer.write(b'GET /keep?' + query.encode() + b' HTTP/1.1\r\nHost: lumarkin.test\r\n\r\n')
        try:
            head = await asyncio.wait_for(reader.readuntil(b'\r\n\r\n'), 6)
            length = int(head.lower().split(b'content-length:')[1].split(b'\r\n')[0])
            body = (await asyncio.wait_for(reader.readexactly(length), 6)).decode()
        except asyncio.TimeoutError:
            print('%.3f <none>' % (time.monotonic() - start))
            return
        print('%.3f %s' % (time.monotonic() - start, body.encode('unicode_escape').decode()))
    writer.close()
asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3:]))
)py";

// Connects, sends its second argument (unicode_escape'd), and reads until
// what came holds the third or 6 s have passed; leaves the connection open
// while it reads, as a chat or an event stream does.
const char* const kStreamClient = R"py(
import codecs, socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
want = codecs.decode(sys.argv[3], 'unicode_escape').encode('latin-1')
s.settimeout(0.2)
start = time.monotonic()
s.sendall(codecs.decode(sys.argv[2], 'unicode_escape').encode('latin-1'))
got = b''
while want not in got and time.monotonic() - start < 6:
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    if not data: break
    got += data
print('%.3f %s' % (time.monotonic() - start, got.decode('latin-1').encode('unicode_escape').decode()))
)py";

// WebSocket messages with the websockets library, each a kind ("text" or
// "binary") and its unicode_escape'd content; prints each echo with its
// kind.
const char* const kWebSocketClient = R"py(
import asyncio, codecs, sys, time, websockets
async def main(uri, cases):
    async with websockets.connect(uri, compression=None) as socket:
        for kind, content in cases:
            message = codecs.decode(content, 'unicode_escape')
            if kind == 'binary': message = message.encode('latin-1')
            start = time.monotonic()
            await socket.send(message)
            try:
                echo = await asyncio.wait_for(socket.recv(), 6)
            except asyncio.TimeoutError:
                print('%.3f <none>' % (time.monotonic() - start))
                return
            kind = 'binary' if isinstance(echo, bytes) else 'text'
            text = echo.decode('latin-1') if kind == 'binary' else echo
            print('%.3f %s:%s' % (time.monotonic() - start, kind,
                                  text.encode('unicode_escape').decode()))
arguments = sys.argv[2:]
asyncio.run(main(sys.argv[1], list(zip(arguments[0::2], arguments[1::2]))))
)py";

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.WriteFile("site/index.html", "the page of the server\n");
    // The stock phrases stay: the words they begin with ("the", "his",
    // "my", ...) are what a protocol's short replies and a cipher's bytes
    // end in, as on a real installation.
    rig.SetOptions(
        [](OptionsRecord& options, const Lists& lists) {
          options.EnableLogging = 1;
          options.Levels[0] = {1, 1, 0, 0};
          AddEntry(lists.phrases, "zorbleplume");
          AddEntry(lists.phrases, "[crimson][nargle]");
          AddEntry(lists.domains, "blocked.test");
        },
        true);
    rig.StartFilter();
  }

  // Runs a Python script with the module and returns its timed replies.
  std::vector<Timed> RunTimed(const char* script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Finished run = rig.Run(argv, true, {}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Timed> replies = ParseTimed(run.out);
    for (const Timed& reply : replies) {
      std::printf("%.3f s %s\n", reply.seconds, reply.text.c_str());
    }
    return replies;
  }

  // Starts a server that is told its port, as one the rig ends. Its own
  // output goes where its errors go (the rig reads only the port's line).
  int StartOnFreePort(const CommandForPort& argv) {
    int port = FreePort();
    std::vector<std::string> command = {"sh", "-c", "echo \"$0\"; exec \"$@\" >&2",
                                        std::to_string(port)};
    for (const std::string& argument : argv(std::to_string(port))) command.push_back(argument);
    EXPECT_EQ(rig.StartServer(command), port);
    return port;
  }

  // Whether this test may bind its own hosts file over /etc/hosts in a
  // private mount namespace (root, unshare).
  bool PrivateHostsFile() {
    if (geteuid() != 0 || rig.Run({"unshare", "--mount", "true"}, false).exitCode != 0) {
      return false;
    }
    rig.WriteFile("hosts", "127.0.0.1 localhost blocked.test other.example\n");
    return true;
  }
  // A command run in a namespace where that hosts file is /etc/hosts.
  std::vector<std::string> WithHostsFile(const std::vector<std::string>& argv) {
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh"};
    command.push_back("-c");
    command.push_back("mount --bind \"$0\" /etc/hosts && exec \"$@\"");
    command.push_back(rig.Path("hosts"));
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  FilterRig rig;
};

// A cluster of the test's own, run as the postgres account in a folder of
// its own (the rig's root is root's alone); stopped cleanly at the end, so
// that it leaves no shared memory behind.
class PostgresCluster {
 public:
  explicit PostgresCluster(FilterRig& rig) : rig_(rig) {
    char pattern[] = "/tmp/lumarkin-pg-XXXXXX";
    folder_ = mkdtemp(pattern) != nullptr ? pattern : "";
    Finished owner = rig_.Run({"chown", "postgres:postgres", folder_}, false);
    initialised_ = !folder_.empty() && owner.exitCode == 0 &&
                   AsPostgres({kPostgresBin + "initdb", "-D", Data(), "-A", "trust", "-U",
                               "postgres", "--no-sync", "-E", "UTF8"});
  }
  ~PostgresCluster() {
    if (started_) AsPostgres({kPostgresBin + "pg_ctl", "stop", "-D", Data(), "-m", "fast"});
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  bool Initialised() const { return initialised_; }

  // The server's command line, for the port it is to listen on.
  std::vector<std::string> Server(const std::string& port) {
    started_ = true;
    return {
        "runuser", "-u",   "postgres", "--",        "env", "-C", folder_, kPostgresBin + "postgres",
        "-D",      Data(), "-h",       "127.0.0.1", "-p",  port, "-k",    folder_};
  }
  // Waits until the server on `port` takes connections.
  bool Ready(int port) {
    return WaitUntil(
        [&] {
          return rig_.Run({kPostgresBin + "pg_isready", "-q", "-h", "127.0.0.1", "-p",
                           std::to_string(port)},
                          false)
                     .exitCode == 0;
        },
        30s);
  }

 private:
  std::string Data() const { return folder_ + "/data"; }
  bool AsPostgres(const std::vector<std::string>& argv) {
    std::vector<std::string> command = {"runuser", "-u", "postgres", "--", "env", "-C", folder_};
    command.insert(command.end(), argv.begin(), argv.end());
    Finished run = rig_.Run(command, false, {}, 60s);
    if (run.exitCode != 0) std::printf("%s: %s\n", argv[0].c_str(), run.err.c_str());
    return run.exitCode == 0;
  }

  FilterRig& rig_;
  std::string folder_;
  bool initialised_ = false;
  bool started_ = false;
};

// PostgreSQL's replies end in a one-letter status ('T' inside a
// transaction, the start of "the"); they are no text the filter reads, so
// no statement waits. psql's own \timing tells each statement's time.
TEST_F(Programs, PostgresStatementsAreAnsweredAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "the cluster runs as the postgres account (needs root)";
  std::string missing = Missing({"/usr/lib/postgresql/15/bin/initdb"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  PostgresCluster cluster(rig);
  ASSERT_TRUE(cluster.Initialised());
  int port = StartOnFreePort([&](const std::string& portText) { return cluster.Server(portText); });
  ASSERT_TRUE(cluster.Ready(port)) << rig.ReadFile("servers.err");
  std::vector<std::string> connection = {"-h", "127.0.0.1", "-p", std::to_string(port),
                                         "-U", "postgres"};

  std::vector<std::string> psql = {kPostgresBin + "psql", "-X", "-A",      "-t", "-v",
                                   "ON_ERROR_STOP=1",     "-d", "postgres"};
  psql.insert(psql.end(), connection.begin(), connection.end());
  Finished statements =
      rig.Run(psql, true, "\\timing on\nbegin;\nselect 2;\nselect 3;\ncommit;\n", 60s);
  EXPECT_EQ(statements.exitCode, 0) << statements.err;
  std::istringstream lines(statements.out);
  std::string line, results;
  std::vector<double> times;
  while (std::getline(lines, line)) {
    if (line.rfind("Time: ", 0) == 0) {
      times.push_back(std::atof(line.c_str() + 6) / 1000);
    } else if (line != "Timing is on.") {
      results += line + ";";
    }
  }
  EXPECT_EQ(results, "BEGIN;2;3;COMMIT;") << statements.out;
  ASSERT_EQ(times.size(), 4u) << statements.out;
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::printf("psql statement %zu: %.3f s\n", i + 1, times[i]);
    EXPECT_LT(times[i], kBeforeTheHoldEnded) << "statement " << i + 1;
  }

  std::vector<std::string> initialise = {kPostgresBin + "pgbench", "-i", "-q"};
  initialise.insert(initialise.end(), connection.begin(), connection.end());
  initialise.push_back("postgres");
  Finished initialised = rig.Run(initialise, true, {}, 60s);
  ASSERT_EQ(initialised.exitCode, 0) << initialised.err;
  std::vector<std::string> bench = {kPostgresBin + "pgbench", "-c", "1", "-t", "20"};
  bench.insert(bench.end(), connection.begin(), connection.end());
  bench.push_back("postgres");
  Finished benched = rig.Run(bench, true, {}, 60s);
  ASSERT_EQ(benched.exitCode, 0) << benched.err << benched.out;
  EXPECT_NE(benched.out.find("number of transactions actually processed: 20/20"), std::string::npos)
      << benched.out;
  EXPECT_NE(benched.out.find("number of failed transactions: 0 "), std::string::npos)
      << benched.out;
  std::size_t at = benched.out.find("latency average = ");
  ASSERT_NE(at, std::string::npos) << benched.out;
  double latency = std::atof(benched.out.c_str() + at + 18) / 1000;
  std::printf("pgbench latency average: %.3f s\n", latency);
  EXPECT_LT(latency, 0.5);
}

// SSH's bytes are ciphertext: read by nobody, held by nobody. A line typed
// into a remote cat comes back at once, each one, and rsync over SSH copies
// a file byte for byte.
TEST_F(Programs, SecureShellEchoesAtOnceAndRsyncCopiesWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "sshd and the login as root need root";
  std::string missing = Missing({"/usr/sbin/sshd", "/usr/bin/rsync"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  std::string folder = rig.Path("ssh");
  fs::create_directories(folder);
  for (const char* key : {"host_key", "client_key"}) {
    Finished made =
        rig.Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", folder + "/" + key}, false);
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  rig.WriteFile("ssh/authorized_keys", rig.ReadFile("ssh/client_key.pub"));
  // sshd's privilege separation folder, which a machine without the
  // service's unit has not made.
  if (!fs::exists("/run/sshd")) {
    fs::create_directories("/run/sshd");
    chmod("/run/sshd", 0755);
  }
  int port = StartOnFreePort([&](const std::string& portText) {
    rig.WriteFile("ssh/sshd_config",
                  "Port " + portText + "\nListenAddress 127.0.0.1\nHostKey " + folder +
                      "/host_key\nAuthorizedKeysFile " + folder +
                      "/authorized_keys\nPermitRootLogin prohibit-password\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                      "StrictModes no\nPidFile none\n");
    return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", folder + "/sshd_config"};
  });
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, 15s)) << rig.ReadFile("servers.err");
  std::string ssh = "ssh -F /dev/null -i " + folder + "/client_key -p " + std::to_string(port) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " -o BatchMode=yes -o LogLevel=ERROR";

  // One line at a time, each waited for: 150 lines of the GPL, after one
  // that waits out the login.
  std::vector<Timed> echoes = RunTimed(R"py(
import os, shlex, subprocess, sys, time
lines = [line.strip() for line in open('/usr/share/common-licenses/GPL-3') if line.strip()]
shell = subprocess.Popen(shlex.split(sys.argv[1]) + ['root@127.0.0.1', 'cat'],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def echo(line):
    start = time.monotonic()
    shell.stdin.write(line.encode() + b'\n')
    got = b''
    while not got.endswith(b'\n'):
        data = os.read(shell.stdout.fileno(), 4096)
        if not data: break
        got += data
    return time.monotonic() - start, got[:-1].decode()
echo('ready')
times, wrong = [], []
for line in lines[:150]:
    seconds, got = echo(line)
    times.append(seconds)
    if got != line: wrong.append((line, got))
shell.stdin.close()
shell.wait()
print('%.3f %d lines, %d wrong %s, %d late' % (max(times), len(times), len(wrong), wrong[:3],
                                             sum(1 for t in times if t >= 1.5)))
)py",
                                       {ssh});
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].text, "150 lines, 0 wrong [], 0 late");
  EXPECT_LT(echoes[0].seconds, kBeforeTheHoldEnded) << "the slowest echo";

  std::string data(4 << 20, '\0');
  std::mt19937 random(36);
  for (char& byte : data) byte = static_cast<char>(random());
  rig.WriteFile("ssh/source.bin", data);
  Finished copied = rig.Run(
      {"rsync", "-e", ssh, "root@127.0.0.1:" + folder + "/source.bin", rig.Path("copy.bin")}, true,
      {}, 120s);
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_TRUE(rig.ReadFile("copy.bin") == data) << "the copy differs";
}

// Redis speaks its own protocol: values come back as they were stored, a
// listed phrase in them or not.
TEST_F(Programs, RedisValuesComeBackUnchanged) {
  std::string missing = Missing({"/usr/bin/redis-server", "/usr/bin/redis-cli"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  std::string folder = rig.Path("redis");
  fs::create_directories(folder);
  int port = StartOnFreePort([&](const std::string& portText) {
    return std::vector<std::string>{
        "redis-server", "--port", portText, "--bind", "127.0.0.1",        "--save", "",
        "--appendonly", "no",     "--dir",  folder,   "--protected-mode", "no"};
  });
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, 15s)) << rig.ReadFile("servers.err");
  std::vector<std::string> cli = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  auto command = [&](std::vector<std::string> arguments, const std::string& input = {}) {
    arguments.insert(arguments.begin(), cli.begin(), cli.end());
    Finished run = rig.Run(arguments, true, input);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  };
  const std::string text = "crimson nargle";
  const std::string binary("x\0crimson nargle\0y", 18);
  EXPECT_EQ(command({"set", "text", text}), "OK\n");
  EXPECT_EQ(command({"-x", "set", "binary"}, binary), "OK\n");
  EXPECT_EQ(command({"get", "text"}), text + "\n");
  EXPECT_EQ(command({"--raw", "get", "binary"}), binary + "\n");
}

// Complete HTTP responses (their length told, or their last chunk sent) on
// a connection that stays open come whole at once, their body ending in a
// phrase's first word or not; a phrase split by a pause inside one body is
// still masked whole. The same for TLS read by asyncio (memory buffers),
// where a whole phrase in one reply is masked too.
TEST_F(Programs, CompleteHttpResponsesArriveAtOnce) {
  int plain = rig.StartScriptServer({"http", rig.Path("site")});
  std::string certificate = rig.Certificate();
  int tls = rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  struct Case {
    const char* query;
    const char* body;
  };
  const Case complete[] = {
      {"a=chat%3A%20the%20crimson", "chat: the crimson"},
      {"a=chat%3A%20the%20crimson&chunked=1", "chat: the crimson"},
      {"a=say%20crimson%20&b=nargle%20now&ms=300", "say ************** now"},
  };
  const Case overTls[] = {
      {"a=chat%3A%20the%20crimson", "chat: the crimson"},
      {"a=say%20crimson%20nargle%20now", "say ************** now"},
  };
  struct Client {
    const char* name;
    const char* script;
    std::vector<std::string> arguments;
    std::vector<Case> cases;
  };
  const Client clients[] = {
      {"http.client",
       kHttpClient,
       {std::to_string(plain)},
       {std::begin(complete), std::end(complete)}},
      {"asyncio TLS",
       kAsyncioTlsClient,
       {std::to_string(tls), certificate},
       {std::begin(overTls), std::end(overTls)}},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    std::vector<std::string> arguments = client.arguments;
    for (const Case& c : client.cases) arguments.push_back(c.query);
    std::vector<Timed> replies = RunTimed(client.script, arguments);
    ASSERT_EQ(replies.size(), client.cases.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(client.cases[i].query);
      EXPECT_EQ(replies[i].text, client.cases[i].body);
      EXPECT_LT(replies[i].seconds, kBeforeTheHoldEnded);
    }
  }
}

// Messages that end before the connection does: a WebSocket message, an
// event of server-sent events, a chat line. Each comes at its end, not a
// hold time later; a phrase inside one text message is masked (even one
// whose frame came in two parts), a binary message passes unread.
TEST_F(Programs, StreamedMessagesArriveAtTheirEnd) {
  std::string missing = Missing({"/usr/lib/python3/dist-packages/websockets"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  int websocket = rig.StartScriptServer({"websocket"});
  struct Message {
    const char* kind;
    const char* sent;    // unicode_escape'd, as the script takes it
    const char* echoed;  // kind:text, as the script prints it
  };
  const Message messages[] = {
      {"text", "chat: the crimson", "text:chat: the crimson"},
      {"text", "say crimson nargle now", "text:say ************** now"},
      {"binary", "x\\x00crimson nargle\\x00y", "binary:x\\x00crimson nargle\\x00y"},
      // The server's answer: one frame written in two parts 300 ms apart.
      {"text", "pause", "text:say ************** now"},
  };
  std::vector<std::string> arguments = {"ws://127.0.0.1:" + std::to_string(websocket) + "/"};
  for (const Message& message : messages) {
    arguments.push_back(message.kind);
    arguments.push_back(message.sent);
  }
  std::vector<Timed> echoes = RunTimed(kWebSocketClient, arguments);
  ASSERT_EQ(echoes.size(), std::size(messages));
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    SCOPED_TRACE(messages[i].sent);
    EXPECT_EQ(echoes[i].text, messages[i].echoed);
    EXPECT_LT(echoes[i].seconds, kBeforeTheHoldEnded);
  }

  int http = rig.StartScriptServer({"http", rig.Path("site")});
  int chat = rig.StartScriptServer({"irc"});
  struct Stream {
    const char* name;
    int port;
    const char* request;  // unicode_escape'd, as the script takes it
    const char* message;  // the message that must arrive, the same
  };
  const Stream streams[] = {
      {"events, chunked", http, "GET /events?data=the%20crimson HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n",
       "\\r\\ndata: the crimson\\n\\n\\r\\n"},
      {"events to the close", http,
       "GET /events?data=the%20crimson&chunked=0 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n",
       "\\r\\n\\r\\ndata: the crimson\\n\\n"},
      {"chat line", chat, "NICK x\\r\\nUSER x 0 * :x\\r\\n", ":srv PRIVMSG x :the crimson\\r\\n"},
  };
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    std::vector<Timed> got =
        RunTimed(kStreamClient, {std::to_string(stream.port), stream.request, stream.message});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].text.find(stream.message), std::string::npos) << got[0].text;
    EXPECT_LT(got[0].seconds, kBeforeTheHoldEnded);
  }
}

// CPython's own tests of asyncio's TLS, streams and event loops, and of its
// ssl module, which drive real sockets, waits and TLS over sockets and over
// memory buffers: the same results with the module as without.
TEST_F(Programs, CPythonAsyncioSuitesGiveTheSameResults) {
  std::string missing = Missing({"/usr/lib/python3.11/test/test_asyncio"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  // Runs the suites, each file in a worker that is ended after 120 s (one
  // that hangs then fails alone), and prints the exit code, how many tests
  // ran and which failed, by name, from the JUnit report. Their own output
  // goes to the log named.
  const char* suites = R"py(
import os, subprocess, sys, xml.etree.ElementTree as tree
report, log = sys.argv[1], sys.argv[2]
with open(log, 'w') as output:
    code = subprocess.run([sys.executable, '-m', 'test', '-j1', '--timeout', '120',
                           '--junit-xml', report,
                           'test_asyncio.test_sslproto', 'test_asyncio.test_ssl',
                           'test_asyncio.test_streams', 'test_asyncio.test_events',
                           'test_asyncio.test_selector_events', 'test_ssl'],
                          stdout=output, stderr=output).returncode
cases = list(tree.parse(report).iter('testcase')) if os.path.exists(report) else []
failed = sorted(c.get('classname', '') + '.' + c.get('name', '') for c in cases
                if c.find('failure') is not None or c.find('error') is not None)
print(len(cases), 'ran, exit', code, 'failed:', ' '.join(failed) or 'none')
)py";
  std::string results[2];
  std::string logs[2];
  for (bool filtered : {false, true}) {
    std::string name = filtered ? "with" : "without";
    auto start = std::chrono::steady_clock::now();
    Finished run =
        rig.Run({kPython, "-c", suites, rig.Path(name + ".xml"), rig.Path(name + ".log")}, filtered,
                {}, 400s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s the module: %.1f s, %s", name.c_str(), seconds, run.out.c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    results[filtered] = run.out;
    std::string log = rig.ReadFile(name + ".log");
    logs[filtered] = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
  EXPECT_EQ(results[1], results[0]) << "the end of the run with the module:\n" << logs[1];
  EXPECT_GT(std::atoi(results[0].c_str()), 100) << results[0];
}

// A listed host over HTTPS, its name in the TLS server name, reached by
// wget (GnuTLS) and wget2: the block page, not a TLS error.
TEST_F(Programs, WgetOverTlsToAListedHostGetsTheBlockPage) {
  if (!PrivateHostsFile()) GTEST_SKIP() << "no private mount namespace here (needs root)";
  std::string missing = Missing({"/usr/bin/wget", "/usr/bin/wget2"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup.sh)";
  std::string certificate = rig.Certificate();
  int port = rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  std::string url = "https://blocked.test:" + std::to_string(port) + "/";
  const std::vector<std::string> clients[] = {
      {"wget", "-nv", "-O", "-", "--content-on-error", "--ca-certificate=" + certificate, url},
      {"wget2", "-nv", "-O", "-", "--content-on-error", "--no-hsts", "--no-ocsp",
       "--ca-certificate=" + certificate, url},
  };
  for (const std::vector<std::string>& client : clients) {
    SCOPED_TRACE(client[0]);
    Finished run = rig.Run(WithHostsFile(client), true, {}, 30s);
    EXPECT_TRUE(ShowsBlockPage(run.out, "blocked.test"))
        << "exit " << run.exitCode << ": " << run.out << run.err;
  }
}

// A program that has looked up a listed name goes on to the same address
// for other things: a server that speaks first answers it, a request for
// another host written in pieces reaches the server, and the same for the
// listed host gets the block page.
TEST_F(Programs, AListedNamesAddressServesOtherHosts) {
  if (!PrivateHostsFile()) GTEST_SKIP() << "no private mount namespace here (needs root)";
  int banner = rig.StartScriptServer({"banner"});
  int http = rig.StartScriptServer({"http", rig.Path("site")});
  Finished run = rig.Run(WithHostsFile({kPython, "-c", R"py(
import socket, sys, time
banner, http = int(sys.argv[1]), int(sys.argv[2])
def report(name, text):
    print(name, text.encode('unicode_escape').decode())
report('looked up', socket.getaddrinfo('blocked.test', 80, socket.AF_INET)[0][4][0])
# Sends each piece 50 ms apart (None: reads what the server says first),
# then reads until `until` or the end; an error is told by its name.
def talk(port, pieces, until=None):
    s = socket.create_connection(('127.0.0.1', port))
    s.settimeout(5)
    got = b''
    try:
        for piece in pieces:
            if piece is None:
                got += s.recv(4096)
                continue
            s.sendall(piece)
            time.sleep(0.05)
        while until is None or not got.endswith(until):
            data = s.recv(65536)
            if not data: break
            got += data
    except OSError as error:
        got += b'<%s>' % error.__class__.__name__.encode()
    return got.decode('latin-1')
report('banner', talk(banner, [None, b'hello\n'], until=b'hello\n'))
for host in (b'other.example', b'blocked.test'):
    report(host.decode(), talk(http, [b'GET ', b'/ HTTP/1.1\r\n', b'Host: ', host, b'\r\n',
                                      b'Connection: close\r\n\r\n']))
)py",
                                        std::to_string(banner), std::to_string(http)}),
                         true, {}, 60s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::printf("%s", run.out.c_str());
  std::istringstream lines(run.out);
  std::map<std::string, std::string> said;
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* name : {"looked up", "banner", "other.example", "blocked.test"}) {
      if (line.rfind(std::string(name) + " ", 0) == 0)
        said[name] = line.substr(std::strlen(name) + 1);
    }
  }
  EXPECT_EQ(said["looked up"], "127.0.0.1");
  EXPECT_EQ(said["banner"], "SSH-2.0-test\\r\\nhello\\n");
  EXPECT_EQ(said["other.example"].rfind("HTTP/1.1 200 OK\\r\\n", 0), 0u) << said["other.example"];
  EXPECT_NE(said["other.example"].find("\\r\\n\\r\\nthe page of the server\\n"), std::string::npos)
      << said["other.example"];
  EXPECT_TRUE(ShowsBlockPage(said["blocked.test"], "blocked.test")) << said["blocked.test"];
}

}  // namespace
}  // namespace filter_test
