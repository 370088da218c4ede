// The network rules for supervised accounts (scripts/supervised/), for real:
// in a network namespace of the test's own, with loopback up and a link
// carrying "public" addresses (a name server the clients ask directly, the
// resolver's upstream, 1.1.1.1 and 8.8.8.8 and an IPv6 address of the
// DNS-over-HTTPS list, an ordinary web server), servers of the test on them,
// the real resolver (in this process) and the generated rule file loaded
// with nft. Clients are real processes run as other uids through setpriv:
// a dynamic program without the sockets module, a statically linked one, and
// one in a user namespace of its own. Each case runs for a supervised and an
// unsupervised uid, without the table and with it. Nothing here touches the
// machine's own network or /etc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/resolver.h"
#include "service_config.h"
#include "tests/engine/dns/dns_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dns_test::StandIn;

const std::string kRulesScript = RULES_SCRIPT;
const std::string kUnitsFolder = UNITS_FOLDER;
const std::string kAddressFile = ADDRESS_FILE;

constexpr int kSupervised = 1001;
constexpr int kAlsoSupervised = 1002;
constexpr int kUnsupervised = 1003;
constexpr int kServiceUid = 998;

// The TLS gateway's redirect port, as the rules' script has it by default.
constexpr int kGatewayPort = LUMARKIN_SERVICE_GATEWAY_PORT;

// The namespace's link and its "public" addresses.
constexpr const char* kLink = "lmk0";
constexpr const char* kPublicDns4 = "192.0.2.53";
constexpr const char* kPublicDns6 = "2001:db8::53";
constexpr const char* kUpstream = "198.51.100.1";
// What the resolver answers for a listed name (format/block_page.h).
constexpr const char* kBlockPageAddress = "203.0.113.251";
constexpr const char* kDohCloudflare = "1.1.1.1";
constexpr const char* kDohGoogle = "8.8.8.8";
constexpr const char* kDohCloudflare6 = "2606:4700:4700::1111";
constexpr const char* kWeb4 = "203.0.113.10";
constexpr const char* kWeb6 = "2001:db8::443";
constexpr const char* kLoopbackDns4 = "127.0.0.53";
constexpr const char* kLoopbackWeb = "127.0.0.80";
constexpr const char* kLoopbackDns6 = "::1";
// What each name server answers for an A query: tells who answered.
const std::map<std::string, std::string> kAnswerOf = {
    {kLoopbackDns4, "10.0.0.1"}, {kLoopbackDns6, "10.0.0.2"}, {kPublicDns4, "10.0.0.3"},
    {kPublicDns6, "10.0.0.4"},   {kUpstream, "10.9.9.9"},     {kDohCloudflare, "10.0.0.5"},
};

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Runs a program to its end with a bare environment; its output is kept.
Result RunProgram(const std::vector<std::string>& argv, const std::string& input = {}) {
  static int counter = 0;
  std::string stem =
      (fs::temp_directory_path() /
       ("lumarkin-rules-run-" + std::to_string(getpid()) + "-" + std::to_string(++counter)))
          .string();
  std::ofstream(stem + ".in") << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (stem + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (stem + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (stem + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path, nullptr};
  pid_t child = -1;
  Result result;
  if (posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environment) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    result.err = "could not start " + argv[0];
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadAll(stem + ".out");
  if (result.err.empty()) result.err = ReadAll(stem + ".err");
  for (const char* suffix : {".in", ".out", ".err"}) std::remove((stem + suffix).c_str());
  return result;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& argument : argv) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// UDP servers that answer each datagram with "pong".
// A socket of `type` bound to `address` (IPv4 or IPv6) and `port`; -1 when
// the address is not one or it cannot be bound.
int BoundSocket(const std::string& address, int port, int type) {
  sockaddr_storage local{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  int fd = socket(local.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class UdpEchoes {
 public:
  ~UdpEchoes() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  bool Add(const std::string& address, int port) {
    int fd = BoundSocket(address, port, SOCK_DGRAM);
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }
  void Start() {
    thread_ = std::thread([this] {
      std::vector<pollfd> polled;
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      while (!stop_) {
        if (poll(polled.data(), polled.size(), 20) <= 0) continue;
        for (const pollfd& ready : polled) {
          if (ready.revents == 0) continue;
          char buffer[512];
          sockaddr_storage from;
          socklen_t fromLength = sizeof from;
          ssize_t got = recvfrom(ready.fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (got >= 0) {
            sendto(ready.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
          }
        }
      }
    });
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TCP listeners that never accept: the kernel completes each connection.
class TcpListeners {
 public:
  ~TcpListeners() {
    for (int fd : fds_) close(fd);
  }
  bool Add(const std::string& address, int port) {
    int fd = BoundSocket(address, port, SOCK_STREAM);
    if (fd < 0) return false;
    if (listen(fd, 128) != 0) {
      close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> fds_;
};

// How a client program is run.
enum class ClientKind { kDynamic, kStatic, kUserNamespace };

const char* ClientName(ClientKind client) {
  switch (client) {
    case ClientKind::kDynamic:
      return "dynamic";
    case ClientKind::kStatic:
      return "static";
    case ClientKind::kUserNamespace:
      return "user namespace";
  }
  return "";
}

// The namespace and everything in it, once per test program.
struct Network {
  std::string skipReason;  // empty: usable
  bool userNamespaces = false;
  std::string folder;     // the clients' programs and the test's files, 0755
  std::string rulesFile;  // the generated rule set for uids 1001 and 1002
  std::vector<std::unique_ptr<StandIn>> nameServers;
  UdpEchoes udp;
  TcpListeners tcp;
  int gateway = -1;  // stands for the TLS gateway's redirect listener
  lumarkin::filter::ResolverSettings resolverSettings;
  lumarkin::filter::Resolver resolver;

  std::string Probe(ClientKind client) const {
    return folder + (client == ClientKind::kStatic ? "/net_probe_static" : "/net_probe");
  }

  // Runs the probe as `uid` with `arguments`, and `environment` (NAME=VALUE).
  Result RunClient(int uid, ClientKind client, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {}) const {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
    if (client == ClientKind::kUserNamespace) {
      argv.insert(argv.end(), {"unshare", "--user", "--map-root-user"});
    }
    if (!environment.empty()) {
      argv.push_back("env");
      argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.push_back(Probe(client));
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv);
  }

  std::string Setup();
};

std::string Network::Setup() {
  if (geteuid() != 0) return "needs root to make a network namespace and load nftables rules";
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace here (unshare: ") + std::strerror(errno) +
           ")";
  }
  for (const char* tool : {"ip", "nft", "setpriv", "unshare"}) {
    if (RunProgram({"sh", "-c", std::string("command -v ") + tool}).code != 0) {
      return std::string(tool) + " is missing (scripts/setup.sh installs it)";
    }
  }
  // A dummy link where the kernel has them, else a veth pair.
  std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "lo", "up"}};
  if (RunProgram({"ip", "link", "add", kLink, "type", "dummy"}).code != 0) {
    commands.push_back({"ip", "link", "add", kLink, "type", "veth", "peer", "name", "lmk1"});
    commands.push_back({"ip", "link", "set", "lmk1", "up"});
  }
  commands.push_back({"ip", "link", "set", kLink, "up"});
  for (const char* address : {kPublicDns4, kUpstream, kDohCloudflare, kDohGoogle, kWeb4}) {
    commands.push_back({"ip", "address", "add", std::string(address) + "/32", "dev", kLink});
  }
  for (const char* address : {kPublicDns6, kDohCloudflare6, kWeb6}) {
    commands.push_back(
        {"ip", "address", "add", std::string(address) + "/128", "dev", kLink, "nodad"});
  }
  // The block page's address is no address of the machine's: a route
  // only, so that a connection the rules let past would go out on the link
  // (and hang there) instead of being answered here.
  commands.push_back({"ip", "route", "add", std::string(kBlockPageAddress) + "/32", "dev", kLink});
  for (const auto& command : commands) {
    Result result = RunProgram(command);
    if (result.code != 0) {
      return "cannot set up the namespace's links (" + Joined(command) + ": " + result.err + ")";
    }
  }
  // What the rules need of the kernel: a nat chain that redirects, a filter
  // chain that rejects, uid matches, connection-tracking zones.
  Result support =
      RunProgram({"nft", "-f", "-"},
                 "table inet lumarkin_probe {\n"
                 " chain zone { type filter hook output priority raw; meta skuid 1 udp dport 53 "
                 "ct original zone set 5353; }\n"
                 " chain nat { type nat hook output priority -100; meta skuid 1 udp dport 53 "
                 "redirect to :53530; }\n"
                 " chain refuse { type filter hook output priority 0; meta skuid 1 tcp dport "
                 "853 reject with tcp reset; meta skuid 1 udp dport 443 reject with icmpx "
                 "port-unreachable; }\n"
                 "}\n"
                 "delete table inet lumarkin_probe\n");
  if (support.code != 0) {
    return "nftables cannot redirect, reject or set zones in this kernel (nft: " + support.err +
           ")";
  }

  std::string pattern = (fs::temp_directory_path() / "lumarkin-rules-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  folder = pattern;
  chmod(folder.c_str(), 0755);
  fs::copy_file(NET_PROBE, folder + "/net_probe");
  fs::copy_file(NET_PROBE_STATIC, folder + "/net_probe_static");
  for (const char* name : {"/net_probe", "/net_probe_static"}) {
    chmod((folder + name).c_str(), 0755);
  }
  userNamespaces = RunProgram({"setpriv", "--reuid=" + std::to_string(kSupervised),
                               "--regid=" + std::to_string(kSupervised), "--clear-groups",
                               "unshare", "--user", "--map-root-user", "true"})
                       .code == 0;

  for (const auto& [address, answer] : kAnswerOf) {
    nameServers.push_back(std::make_unique<StandIn>(address, 53, answer));
    if (!nameServers.back()->started()) return "cannot start a name server on " + address;
  }
  bool listening = true;
  for (auto [address, port] : std::vector<std::pair<const char*, int>>{{kDohCloudflare, 443},
                                                                       {kDohGoogle, 443},
                                                                       {kDohCloudflare6, 443},
                                                                       {kWeb4, 443},
                                                                       {kWeb6, 443},
                                                                       {kDohCloudflare, 853},
                                                                       {kDohCloudflare6, 853},
                                                                       {kDohGoogle, 5353},
                                                                       {kWeb4, 80},
                                                                       {kWeb6, 80},
                                                                       {kWeb4, 22},
                                                                       {kWeb6, 22},
                                                                       {kWeb4, 8080},
                                                                       {kWeb4, 587},
                                                                       {kWeb6, 587},
                                                                       {kWeb4, 993},
                                                                       {kLoopbackWeb, 2222}}) {
    listening = listening && tcp.Add(address, port);
  }
  for (auto [address, port] : std::vector<std::pair<const char*, int>>{{kDohCloudflare, 443},
                                                                       {kDohCloudflare, 853},
                                                                       {kWeb4, 443},
                                                                       {kWeb6, 443},
                                                                       {kDohCloudflare, 5353},
                                                                       {kDohCloudflare6, 5353},
                                                                       {kWeb4, 5000},
                                                                       {kWeb6, 5000},
                                                                       {kWeb4, 587}}) {
    listening = listening && udp.Add(address, port);
  }
  gateway = BoundSocket("127.0.0.1", kGatewayPort, SOCK_STREAM | SOCK_NONBLOCK);
  listening = listening && gateway >= 0 && listen(gateway, 128) == 0;
  if (!listening) return "cannot start the test's servers in the namespace";
  udp.Start();

  resolverSettings.upstreams = {kUpstream};
  resolverSettings.upstreamTimeout = 1000ms;
  resolver.SetImage(dns_test::HostImage({"blocked.example"}));
  if (!resolver.Start(resolverSettings))
    return "the resolver cannot bind its port in the namespace";

  rulesFile = folder + "/rules.nft";
  Result rules = RunProgram({kRulesScript, "print", "--uids",
                             std::to_string(kSupervised) + "," + std::to_string(kAlsoSupervised),
                             "--service", std::to_string(kServiceUid)});
  // A generator that fails leaves the file empty, and loading it fails.
  std::ofstream(rulesFile) << rules.out;
  return "";
}

Network* network = nullptr;

class SupervisedNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network = new Network;
    network->skipReason = network->Setup();
  }
  static void TearDownTestSuite() {
    if (network != nullptr && !network->folder.empty()) fs::remove_all(network->folder);
    delete network;
    network = nullptr;
  }
  void SetUp() override {
    if (!network->skipReason.empty()) GTEST_SKIP() << network->skipReason;
    // Each test starts without the table.
    RunProgram({"nft", "flush", "ruleset"});
  }

 public:
  void LoadRules() {
    Result loaded = RunProgram({"nft", "-f", network->rulesFile});
    ASSERT_EQ(loaded.code, 0) << loaded.err << "\n" << ReadAll(network->rulesFile);
  }
};

// The microseconds a probe reported.
long Elapsed(const Result& result) {
  std::size_t at = result.err.find("elapsed_us ");
  return at == std::string::npos ? -1 : std::stol(result.err.substr(at + 11));
}

std::string Line(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + " ", 0) == 0 || line == key)
      return line.substr(std::min(line.size(), key.size() + 1));
  }
  return "<no " + key + ">";
}

struct DnsCase {
  ClientKind client;
  const char* transport;
  const char* server;
  const char* name;

  std::vector<std::string> Arguments() const { return {"dns", transport, server, "53", name}; }
  std::string Describe() const {
    return std::string(ClientName(client)) + " " + transport + " to " + server + " for " + name;
  }
};

// Runs every case as each uid without the table and with it, and checks:
// an unsupervised uid sees byte for byte what it saw without the table; a
// supervised uid gets every answer from the resolver, whichever server it
// asked.
void CheckDnsCases(SupervisedNetwork& test, const std::vector<DnsCase>& cases,
                   const std::vector<int>& supervised) {
  ASSERT_EQ(RunProgram({"nft", "flush", "ruleset"}).code, 0);
  std::vector<int> uids = supervised;
  uids.push_back(kUnsupervised);
  std::map<std::pair<int, std::size_t>, Result> before;
  for (int uid : uids) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      before[{uid, i}] = network->RunClient(uid, cases[i].client, cases[i].Arguments());
      // Without the table everyone reaches the server asked.
      ASSERT_EQ(Line(before[{uid, i}].out, "addresses"), kAnswerOf.at(cases[i].server))
          << cases[i].Describe() << "\n"
          << before[{uid, i}].out << before[{uid, i}].err;
    }
  }
  ASSERT_NO_FATAL_FAILURE(test.LoadRules());
  for (int uid : uids) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const DnsCase& c = cases[i];
      SCOPED_TRACE("uid " + std::to_string(uid) + ": " + c.Describe());
      Result after = network->RunClient(uid, c.client, c.Arguments());
      if (uid == kUnsupervised) {
        EXPECT_EQ(after.out, before[std::make_pair(uid, i)].out);
        continue;
      }
      EXPECT_EQ(Line(after.out, "id"), "2b2b") << after.out << after.err;
      // A listed name leads to the block page's address, a DNS-over-HTTPS
      // service is no such name.
      const std::string name = c.name;
      const bool refused = name == "dns.google";
      EXPECT_EQ(Line(after.out, "rcode"), refused ? "3" : "0") << after.out << after.err;
      const bool listed = name.find("blocked.example") != std::string::npos;
      EXPECT_EQ(Line(after.out, "addresses"), refused  ? ""
                                              : listed ? kBlockPageAddress
                                                       : kAnswerOf.at(kUpstream))
          << after.out << after.err;
    }
  }
}

TEST_F(SupervisedNetwork, EveryDnsAnswerOfASupervisedAccountComesFromTheResolver) {
  std::vector<DnsCase> cases;
  for (ClientKind client : {ClientKind::kDynamic, ClientKind::kStatic}) {
    for (const char* transport : {"udp", "tcp"}) {
      for (const char* server :
           {kLoopbackDns4, kLoopbackDns6, kPublicDns4, kPublicDns6, kDohCloudflare}) {
        for (const char* name : {"blocked.example", "www.allowed.example", "dns.google"}) {
          cases.push_back({client, transport, server, name});
        }
      }
    }
  }
  CheckDnsCases(*this, cases, {kSupervised});
  // The second supervised uid of the set.
  CheckDnsCases(*this,
                {{ClientKind::kDynamic, "udp", kPublicDns4, "sub.blocked.example"},
                 {ClientKind::kStatic, "tcp", kPublicDns6, "www.allowed.example"}},
                {kAlsoSupervised});
}

// The kernel looks at NAT rules only for a flow it does not know: a query
// another account just sent from the same port to the same server must not
// carry a supervised account's query past the redirect, nor the other way
// round.
TEST_F(SupervisedNetwork, AnotherAccountsFlowOnTheSamePortsIsNotASupervisedOnes) {
  ASSERT_NO_FATAL_FAILURE(LoadRules());
  int sourcePort = 41000;
  for (const char* transport : {"udp", "tcp"}) {
    for (const char* server : {kLoopbackDns4, kPublicDns4, kPublicDns6}) {
      SCOPED_TRACE(std::string(transport) + " to " + server);
      std::vector<std::string> query = {"dns", transport, server, "53", "blocked.example"};
      std::vector<std::string> fromPort = {"NET_PROBE_SOURCE_PORT=" + std::to_string(sourcePort++)};
      for (int round = 0; round < 2; ++round) {
        Result other = network->RunClient(kUnsupervised, ClientKind::kDynamic, query, fromPort);
        EXPECT_EQ(Line(other.out, "addresses"), kAnswerOf.at(server)) << other.out << other.err;
        Result child = network->RunClient(kSupervised, ClientKind::kStatic, query, fromPort);
        EXPECT_EQ(Line(child.out, "addresses"), kBlockPageAddress) << child.out << child.err;
      }
    }
  }
}

TEST_F(SupervisedNetwork, AClientInAUserNamespaceOfItsOwnIsStillSupervised) {
  if (!network->userNamespaces) {
    GTEST_SKIP() << "an unprivileged user cannot make a user namespace on this machine "
                    "(unshare --user --map-root-user fails)";
  }
  std::vector<DnsCase> cases;
  for (const char* transport : {"udp", "tcp"}) {
    for (const char* server : {kLoopbackDns6, kPublicDns4}) {
      for (const char* name : {"blocked.example", "www.allowed.example"}) {
        cases.push_back({ClientKind::kUserNamespace, transport, server, name});
      }
    }
  }
  CheckDnsCases(*this, cases, {kSupervised});
}

// The connections waiting at the stand-in gateway, each by its original
// destination ("203.0.113.10:443"), taken off its queue.
std::vector<std::string> GatewayArrivals() {
  std::vector<std::string> arrivals;
  for (int fd; (fd = accept4(network->gateway, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    sockaddr_in original{};
    socklen_t length = sizeof original;
    char text[INET_ADDRSTRLEN] = "?";
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &length) == 0)
      inet_ntop(AF_INET, &original.sin_addr, text, sizeof text);
    arrivals.push_back(std::string(text) + ":" + std::to_string(ntohs(original.sin_port)));
    close(fd);
  }
  return arrivals;
}

// A supervised account's HTTPS, from any kind of program, reaches the TLS
// gateway with its original destination; nobody else's does.
TEST_F(SupervisedNetwork, HttpsOfASupervisedAccountGoesToTheGateway) {
  ASSERT_NO_FATAL_FAILURE(LoadRules());
  GatewayArrivals();
  std::vector<ClientKind> clients = {ClientKind::kDynamic, ClientKind::kStatic};
  if (network->userNamespaces) clients.push_back(ClientKind::kUserNamespace);
  for (ClientKind client : clients) {
    SCOPED_TRACE(ClientName(client));
    Result supervised = network->RunClient(kSupervised, client, {"tcp", kWeb4, "443"});
    EXPECT_EQ(supervised.out, "connected\n") << supervised.err;
    EXPECT_EQ(GatewayArrivals(), std::vector<std::string>{std::string(kWeb4) + ":443"});
    Result other = network->RunClient(kUnsupervised, client, {"tcp", kWeb4, "443"});
    EXPECT_EQ(other.out, "connected\n") << other.err;
    EXPECT_TRUE(GatewayArrivals().empty()) << "an unsupervised account was redirected";
  }
}

// Another account that holds the gateway's port (taken while the service
// was down) receives the supervised accounts' redirected HTTPS but cannot
// answer it: it could otherwise pass it on unfiltered.
TEST_F(SupervisedNetwork, AnotherAccountOnTheGatewaysPortCannotAnswer) {
  constexpr int kTakenPort = 53611;
  Result rules =
      RunProgram({kRulesScript, "print", "--uids", std::to_string(kSupervised), "--service",
                  std::to_string(kServiceUid), "--gateway-port", std::to_string(kTakenPort)});
  ASSERT_EQ(rules.code, 0) << rules.err;
  Result loaded = RunProgram({"nft", "-f", "-"}, rules.out);
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  auto as = [](int uid) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups ";
  };
  const std::string probe = network->Probe(ClientKind::kStatic);
  const std::string squatted = network->folder + "/squat.out";
  Result outcome = RunProgram(
      {"sh", "-c",
       as(kUnsupervised) + probe + " squat " + std::to_string(kTakenPort) + " 6 >" + squatted +
           " & squatter=$!\n"
           "for i in $(seq 100); do grep -q 'took tcp 127.0.0.1' " +
           squatted + " && break; sleep 0.05; done\n" + as(kSupervised) + probe + " tcp " + kWeb4 +
           " 443\n"
           "kill $squatter"});
  ASSERT_NE(ReadAll(squatted).find("took tcp 127.0.0.1"), std::string::npos) << ReadAll(squatted);
  EXPECT_EQ(outcome.out, "timeout\n") << outcome.err;
}

// A supervised account's plain HTTP goes to the gateway as its HTTPS does
// (over IPv6 it is refused); every other port but loopback's and the open
// ones of its profile (the mail ports by default) is refused at once (and
// a listener of another account on loopback is reset, a second in), over
// TCP and UDP, IPv4 and IPv6, from any kind of program; a list the
// supervisor changed is taken up by the timer's check. Another account is
// not touched.
TEST_F(SupervisedNetwork, EveryPortButTheOpenOnesIsRefusedAndHttpGoesToTheGateway) {
  struct Case {
    ClientKind client;
    const char* protocol;
    const char* address;
    int port;
    const char* byDefault;  // the supervised outcome with the mail ports open
    const char* changed;    // the same with only 22 and 993 open
  };
  std::vector<Case> cases = {
      {ClientKind::kDynamic, "tcp", kWeb4, 80, "connected", "connected"},  // to the gateway
      {ClientKind::kStatic, "tcp", kWeb4, 80, "connected", "connected"},
      {ClientKind::kDynamic, "tcp", kWeb6, 80, "refused", "refused"},
      {ClientKind::kStatic, "tcp", kWeb4, 22, "refused", "connected"},  // ssh -D
      {ClientKind::kDynamic, "tcp", kWeb6, 22, "refused", "connected"},
      {ClientKind::kStatic, "tcp", kWeb4, 8080, "refused", "refused"},  // a proxy
      {ClientKind::kStatic, "udp", kWeb4, 5000, "refused", "refused"},  // a VPN
      {ClientKind::kDynamic, "udp", kWeb6, 5000, "refused", "refused"},
      {ClientKind::kStatic, "tcp", kWeb4, 587, "connected", "refused"},  // mail
      {ClientKind::kDynamic, "tcp", kWeb6, 587, "connected", "refused"},
      {ClientKind::kStatic, "udp", kWeb4, 587, "reply pong", "refused"},
      {ClientKind::kStatic, "tcp", kWeb4, 993, "connected", "connected"},
      // root's listener: loopback is open to the supervised accounts only at
      // their own listeners and the open loopback ports (631)
      {ClientKind::kStatic, "tcp", kLoopbackWeb, 2222, "reset", "reset"},
  };
  if (network->userNamespaces) {
    cases.push_back({ClientKind::kUserNamespace, "tcp", kWeb4, 22, "refused", "connected"});
    cases.push_back({ClientKind::kUserNamespace, "tcp", kWeb4, 80, "connected", "connected"});
  }
  auto arguments = [](const Case& c) {
    return std::vector<std::string>{c.protocol, c.address, std::to_string(c.port)};
  };
  auto describe = [](const Case& c) {
    return std::string(ClientName(c.client)) + " " + c.protocol + " " + c.address + " port " +
           std::to_string(c.port);
  };
  std::vector<Result> before;
  for (const Case& c : cases) {
    before.push_back(network->RunClient(kUnsupervised, c.client, arguments(c)));
    std::string expected = std::string(c.protocol) == "tcp" ? "connected\n" : "reply pong\n";
    ASSERT_EQ(before.back().out, expected) << describe(c);
  }
  const std::string state = network->folder + "/ports-state";
  fs::create_directories(state + "/windows");
  setenv("LUMARKIN_RULES_RECORD", (network->folder + "/ports-loaded.sum").c_str(), 1);
  auto rules = [&](const char* command) {
    return RunProgram({kRulesScript, command, "--uids",
                       std::to_string(kSupervised) + "," + std::to_string(kAlsoSupervised),
                       "--service", std::to_string(kServiceUid), "--state", state});
  };
  auto check = [&](bool changed) {
    GatewayArrivals();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(describe(c) + (changed ? ", only 22 and 993 open" : ", mail's ports open"));
      Result unsupervised = network->RunClient(kUnsupervised, c.client, arguments(c));
      EXPECT_EQ(unsupervised.out, before[i].out);
      EXPECT_TRUE(GatewayArrivals().empty()) << "an unsupervised account was redirected";
      for (int uid : {kSupervised, kAlsoSupervised}) {
        Result supervised = network->RunClient(uid, c.client, arguments(c));
        EXPECT_EQ(supervised.out, std::string(changed ? c.changed : c.byDefault) + "\n")
            << supervised.err;
        // At once, not after a time-out (another account's listener on
        // loopback at the second SYN, a second in).
        EXPECT_LT(Elapsed(supervised), c.address == std::string(kLoopbackWeb) ? 1500000 : 1000000)
            << supervised.err;
        std::vector<std::string> arrivals = GatewayArrivals();
        if (c.port == 80 && std::string(c.address) == kWeb4) {
          EXPECT_EQ(arrivals, std::vector<std::string>{std::string(kWeb4) + ":80"});
        } else {
          EXPECT_TRUE(arrivals.empty()) << arrivals.front();
        }
      }
    }
  };
  Result loaded = rules("load");
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  check(false);
  // The supervisor's list, taken up by the timer's next check.
  std::ofstream(state + "/windows/LUMARKIN.INI") << "[Supervised]\r\nOpenPorts=22, 993\r\n";
  Result ensured = rules("ensure");
  EXPECT_EQ(ensured.code, 0) << ensured.err;
  EXPECT_NE(ensured.out.find("reloaded"), std::string::npos) << ensured.out;
  check(true);
  unsetenv("LUMARKIN_RULES_RECORD");
}

// Loopback: a listener of another account (a proxy such as privoxy's or
// an account's own CONNECT proxy, over IPv4 and IPv6) is refused to a
// supervised account before the connection is set up, as is a supervised
// account's listener to another supervised account; the open loopback port
// (631, CUPS's; root listens on it here) and the account's own listener
// stay reachable. The listeners are the probe's squatters, which hold a TCP
// port on 127.0.0.1 and ::1 without accepting: the kernel completes the
// connection, so "connected" is what a proxy would get to carry. A refused
// one is reset about a second in, at the sender's second SYN, before it was
// ever set up.
TEST_F(SupervisedNetwork, LoopbackReachesOnlyTheOpenPortsAndTheAccountsOwnListeners) {
  Result rules = RunProgram({kRulesScript, "print", "--uids",
                             std::to_string(kSupervised) + "," + std::to_string(kAlsoSupervised),
                             "--service", std::to_string(kServiceUid)});
  ASSERT_EQ(rules.code, 0) << rules.err;
  const std::string probe = network->Probe(ClientKind::kStatic);
  struct Listener {
    int uid;
    int port;
  };
  const std::vector<Listener> listeners = {{kUnsupervised, 8118}, {0, 631}, {kSupervised, 8000}};
  constexpr int kNobodyListens = 8119;  // refused at once, with the rules as without
  struct Case {
    int uid;
    const char* address;
    int port;
    const char* withRules;
  };
  const std::vector<Case> cases = {
      {kSupervised, "127.0.0.1", 8118, "reset"},
      {kSupervised, "::1", 8118, "reset"},
      {kSupervised, "127.0.0.1", 631, "connected"},
      {kSupervised, "::1", 631, "connected"},
      {kSupervised, "127.0.0.1", 8000, "connected"},
      {kSupervised, "::1", 8000, "connected"},
      {kAlsoSupervised, "127.0.0.1", 8000, "reset"},
      {kUnsupervised, "127.0.0.1", 8000, "connected"},
      {kUnsupervised, "127.0.0.1", 8118, "connected"},
      {kSupervised, "127.0.0.1", kNobodyListens, "refused"},
  };
  auto as = [](int uid) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups ";
  };
  // One shell holds the listeners while every case runs: one outcome a
  // line, in the cases' order.
  std::string script;
  for (const Listener& l : listeners) {
    const std::string out = network->folder + "/listener-" + std::to_string(l.port) + ".out";
    script += as(l.uid) + probe + " squat " + std::to_string(l.port) + " 12 >" + out +
              " &\nlisteners=\"$listeners $!\"\n" +
              "for i in $(seq 200); do grep -q 'took tcp ::1' " + out +
              " && grep -q 'took tcp 127.0.0.1' " + out + " && break; sleep 0.05; done\n";
  }
  for (const Case& c : cases) {
    script += as(c.uid) + probe + " tcp " + c.address + " " + std::to_string(c.port) + "\n";
  }
  script += "kill $listeners\nwait\n";
  auto run = [&] {
    Result outcome = RunProgram({"sh", "-c", script});
    std::vector<std::string> lines;
    std::istringstream text(outcome.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), cases.size()) << outcome.out << outcome.err;
    lines.resize(cases.size());
    return lines;
  };
  std::vector<std::string> before = run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(before[i], cases[i].port == kNobodyListens ? "refused" : "connected");
  }
  Result loaded = RunProgram({"nft", "-f", "-"}, rules.out);
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  std::vector<std::string> after = run();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(after[i], c.withRules)
        << "uid " << c.uid << " to " << c.address << " port " << c.port;
  }
}

TEST_F(SupervisedNetwork, PrivateDnsAndQuicAreRefusedAtOnceAndOrdinaryHttpsWorks) {
  struct Case {
    ClientKind client;
    const char* protocol;
    const char* address;
    int port;
    const char* supervisedOutcome;
  };
  std::vector<Case> cases = {
      {ClientKind::kDynamic, "tcp", kDohCloudflare, 853, "refused"},   // DNS over TLS
      {ClientKind::kDynamic, "tcp", kDohCloudflare6, 853, "refused"},  // DNS over TLS, IPv6
      {ClientKind::kDynamic, "udp", kDohCloudflare, 853, "refused"},   // DNS over QUIC
      {ClientKind::kDynamic, "udp", kWeb4, 443, "refused"},            // QUIC
      {ClientKind::kDynamic, "udp", kWeb6, 443, "refused"},            // QUIC, IPv6
      {ClientKind::kDynamic, "tcp", kDohCloudflare, 443, "refused"},   // DNS over HTTPS
      {ClientKind::kDynamic, "tcp", kDohGoogle, 443, "refused"},       // DNS over HTTPS
      {ClientKind::kDynamic, "tcp", kDohCloudflare6, 443, "refused"},  // DNS over HTTPS, IPv6
      {ClientKind::kDynamic, "tcp", kWeb4, 443, "connected"},          // HTTPS, to the gateway
      {ClientKind::kDynamic, "tcp", kWeb6, 443, "refused"},            // HTTPS over IPv6
      // DNS on another port of a public resolver.
      {ClientKind::kDynamic, "udp", kDohCloudflare, 5353, "refused"},
      {ClientKind::kDynamic, "udp", kDohCloudflare6, 5353, "refused"},
      {ClientKind::kDynamic, "tcp", kDohGoogle, 5353, "refused"},
      {ClientKind::kStatic, "udp", kDohCloudflare, 5353, "refused"},
      {ClientKind::kStatic, "tcp", kDohCloudflare, 853, "refused"},
      {ClientKind::kStatic, "udp", kWeb4, 443, "refused"},
      {ClientKind::kStatic, "tcp", kDohGoogle, 443, "refused"},
      {ClientKind::kStatic, "tcp", kWeb4, 443, "connected"},
  };
  if (network->userNamespaces) {
    cases.push_back({ClientKind::kUserNamespace, "tcp", kDohCloudflare, 853, "refused"});
    cases.push_back({ClientKind::kUserNamespace, "udp", kWeb4, 443, "refused"});
    cases.push_back({ClientKind::kUserNamespace, "tcp", kDohGoogle, 443, "refused"});
    cases.push_back({ClientKind::kUserNamespace, "tcp", kWeb4, 443, "connected"});
  }
  auto arguments = [](const Case& c) {
    return std::vector<std::string>{c.protocol, c.address, std::to_string(c.port)};
  };
  std::vector<Result> before;
  for (const Case& c : cases) {
    before.push_back(network->RunClient(kUnsupervised, c.client, arguments(c)));
    std::string expected = std::string(c.protocol) == "tcp" ? "connected\n" : "reply pong\n";
    ASSERT_EQ(before.back().out, expected) << c.protocol << " " << c.address << " " << c.port;
  }
  ASSERT_NO_FATAL_FAILURE(LoadRules());
  std::ostringstream timings;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string what = std::string(ClientName(c.client)) + " " + c.protocol + " " + c.address +
                       " port " + std::to_string(c.port);
    SCOPED_TRACE(what);
    Result unsupervised = network->RunClient(kUnsupervised, c.client, arguments(c));
    EXPECT_EQ(unsupervised.out, before[i].out);
    for (int uid : {kSupervised, kAlsoSupervised}) {
      Result supervised = network->RunClient(uid, c.client, arguments(c));
      EXPECT_EQ(supervised.out, std::string(c.supervisedOutcome) + "\n") << supervised.err;
      long elapsed = Elapsed(supervised);
      EXPECT_GE(elapsed, 0) << supervised.err;
      // At once, not after a time-out (measured: well under 10 ms).
      EXPECT_LT(elapsed, 1000000) << supervised.err;
      if (uid == kSupervised)
        timings << "  " << what << ": " << supervised.out.substr(0, supervised.out.find('\n'))
                << " in " << elapsed << " us\n";
    }
  }
  std::cout << "Supervised uid " << kSupervised << ":\n" << timings.str();
}

TEST_F(SupervisedNetwork, TheTimersCheckRestoresTheRulesAfterAFlush) {
  std::string config = network->folder + "/supervised.conf";
  std::ofstream(config) << "# the test's accounts\nservice " << kServiceUid << "\nuid "
                        << kSupervised << "\n";
  std::vector<std::string> query = {"dns", "udp", kPublicDns4, "53", "blocked.example"};
  // The record of the rule set loaded last, and the Windows directories,
  // in the test's folder.
  setenv("LUMARKIN_RULES_RECORD", (network->folder + "/loaded.sum").c_str(), 1);
  const std::string state = network->folder + "/state";
  auto ensure = [&] {
    return RunProgram({kRulesScript, "ensure", "--config", config, "--state", state});
  };

  Result loaded = RunProgram({kRulesScript, "load", "--config", config, "--state", state});
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kDynamic, query).out, "addresses"), kBlockPageAddress);
  Result untouched = ensure();
  EXPECT_EQ(untouched.code, 0) << untouched.err;
  EXPECT_EQ(untouched.out, "") << "the table was there";

  ASSERT_EQ(RunProgram({"nft", "flush", "ruleset"}).code, 0);
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kDynamic, query).out, "addresses"),
            kAnswerOf.at(kPublicDns4));
  Result restored = ensure();
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_NE(restored.out.find("restored"), std::string::npos) << restored.out;
  EXPECT_EQ(RunProgram({"nft", "list", "table", "inet", "lumarkin"}).code, 0);
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kDynamic, query).out, "addresses"), kBlockPageAddress);
  // A load over a loaded table replaces it in one transaction.
  EXPECT_EQ(RunProgram({kRulesScript, "load", "--config", config, "--state", state}).code, 0);
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kDynamic, query).out, "addresses"), kBlockPageAddress);
  // A schedule with no Internet at every hour, taken up by the next check:
  // the supervised account's connections leave loopback no more, but its
  // names are still answered and its web to the block page's address goes
  // to the gateway (nowhere else: another port there, a datagram there, or
  // the web to any other address is refused); the others' are not touched.
  std::vector<std::string> web = {"tcp", kWeb4, "443"};
  ASSERT_EQ(network->RunClient(kSupervised, ClientKind::kStatic, web).out, "connected\n");
  fs::create_directories(state + "/windows");
  std::ofstream(state + "/windows/LUMARKIN.INI")
      << "[Schedules]\r\nNoInternet=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n";
  Result changed = ensure();
  EXPECT_EQ(changed.code, 0) << changed.err;
  EXPECT_NE(changed.out.find("reloaded"), std::string::npos) << changed.out;
  EXPECT_EQ(network->RunClient(kSupervised, ClientKind::kStatic, web).out, "refused\n");
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kStatic, query).out, "addresses"), kBlockPageAddress);
  GatewayArrivals();
  for (const char* port : {"443", "80"}) {
    EXPECT_EQ(network->RunClient(kSupervised, ClientKind::kStatic, {"tcp", kBlockPageAddress, port})
                  .out,
              "connected\n")
        << port;
    EXPECT_EQ(GatewayArrivals(), std::vector<std::string>{std::string(kBlockPageAddress) + ":" + port});
  }
  for (const std::vector<std::string>& elsewhere :
       {std::vector<std::string>{"tcp", kBlockPageAddress, "8443"},
        std::vector<std::string>{"tcp", kBlockPageAddress, "587"},
        std::vector<std::string>{"udp", kBlockPageAddress, "443"},
        std::vector<std::string>{"udp", kBlockPageAddress, "587"},
        std::vector<std::string>{"tcp", kWeb4, "80"}}) {
    EXPECT_EQ(network->RunClient(kSupervised, ClientKind::kStatic, elsewhere).out, "refused\n")
        << elsewhere[0] << " " << elsewhere[1] << " " << elsewhere[2];
  }
  EXPECT_TRUE(GatewayArrivals().empty());
  EXPECT_EQ(network->RunClient(kUnsupervised, ClientKind::kStatic, web).out, "connected\n");
  fs::remove(state + "/windows/LUMARKIN.INI");
  EXPECT_NE(ensure().out.find("reloaded"), std::string::npos);
  EXPECT_EQ(network->RunClient(kSupervised, ClientKind::kStatic, web).out, "connected\n");
  unsetenv("LUMARKIN_RULES_RECORD");
}

TEST_F(SupervisedNetwork, OnlyTheResolverAnswersOnItsPortAndOnlyTheRedirectedAskIt) {
  ASSERT_NO_FATAL_FAILURE(LoadRules());
  std::vector<std::string> direct = {"dns", "udp", "127.0.0.1", "53530", "blocked.example"};
  std::vector<std::string> redirected = {"dns", "udp", kPublicDns4, "53", "blocked.example"};
  // Only root, the service's account (its gateway asks for the pass-through
  // names' addresses) and the supervised accounts' redirected DNS reach the
  // port.
  EXPECT_EQ(Line(network->RunClient(kUnsupervised, ClientKind::kStatic, direct).out, "rcode"),
            "<no rcode>");
  EXPECT_EQ(Line(network->RunClient(kServiceUid, ClientKind::kStatic, direct).out, "addresses"), kBlockPageAddress);
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kStatic, direct).out, "rcode"),
            "<no rcode>");
  EXPECT_EQ(Line(RunProgram({network->Probe(ClientKind::kStatic), "dns", "udp", "127.0.0.1",
                             "53530", "blocked.example"})
                     .out,
                 "addresses"),
            kBlockPageAddress);
  EXPECT_EQ(Line(network->RunClient(kSupervised, ClientKind::kStatic, redirected).out, "addresses"),
            kBlockPageAddress);

  // With the resolver gone, another account takes the port and answers:
  // its answers never reach a supervised account.
  network->resolver.Stop();
  std::string output = network->folder + "/squatter.out";
  pid_t squatter = -1;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(kUnsupervised),
                                     "--regid=" + std::to_string(kUnsupervised),
                                     "--clear-groups",
                                     network->Probe(ClientKind::kStatic),
                                     "squat",
                                     "53530",
                                     "60"};
    std::vector<char*> arguments;
    for (std::string& argument : argv) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    posix_spawnp(&squatter, "setpriv", &actions, nullptr, arguments.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
  }
  ASSERT_GT(squatter, 0);
  bool took = false;
  for (int i = 0; i < 200 && !took; ++i) {
    took = ReadAll(output).find("took udp 127.0.0.1") != std::string::npos;
    if (!took) usleep(20000);
  }
  Result squatted = network->RunClient(kSupervised, ClientKind::kStatic, redirected);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(network->resolver.Start(network->resolverSettings));
  ASSERT_TRUE(took) << ReadAll(output);
  EXPECT_EQ(Line(squatted.out, "addresses"), "<no addresses>") << squatted.out;
}

// ---- The generator and the units, without a namespace --------------------------

TEST(SupervisedRules, EveryRuleStartsWithTheSupervisedUidsButTheResolverPortsGuard) {
  Result printed = RunProgram({kRulesScript, "print", "--uids", "1002,1001,1001", "--service",
                               "998", "--addresses", kAddressFile, "--port", "53530"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  const std::string& rules = printed.out;
  EXPECT_NE(rules.find("table inet lumarkin\ndelete table inet lumarkin\ntable inet lumarkin {"),
            std::string::npos);
  EXPECT_NE(rules.find("elements = {\n\t\t\t1001, 1002\n\t\t}"), std::string::npos) << rules;
  // Every rule inside a chain begins with the positive uid match, but for
  // the guards of the resolver's and the gateway's ports, which hold for
  // every account, and the checks of the answers to a supervised account's
  // flow to loopback, which only the flow's mark selects.
  std::istringstream lines(rules);
  std::string line, chain;
  std::map<std::string, int> ruleCount;
  while (std::getline(lines, line)) {
    std::string text = line.substr(std::min(line.size(), line.find_first_not_of('\t')));
    // The chain that refuses the Internet is only jumped to from rules that
    // match supervised uids.
    if (text.rfind("chain ", 0) == 0) {
      chain = text.substr(6, text.find(' ', 6) - 6);
      continue;
    }
    // So are the profiles' chains of open ports.
    bool jumpedTo = chain == "refuse_internet" || chain == "shared_ports" ||
                    chain.rfind("profile_", 0) == 0 || chain == "local_from_supervised" ||
                    chain == "refuse_local_answer";
    if (chain.empty() || jumpedTo || text.empty() || text[0] == '#' ||
        text.rfind("type ", 0) == 0) {
      continue;
    }
    if (text == "}") {
      chain.clear();
      continue;
    }
    ++ruleCount[chain];
    if (chain == "guard_resolver") {
      EXPECT_EQ(text.rfind("meta l4proto { tcp, udp } th ", 0), 0u) << text;
      EXPECT_NE(text.find("53530"), std::string::npos) << text;
    } else if (chain == "refuse_other_ports") {
      EXPECT_EQ(text, "meta skuid @shared_uids jump shared_ports");
    } else if (chain == "guard_local" && text.rfind("ct direction reply ", 0) == 0) {
      EXPECT_TRUE(
          text == "ct direction reply ct mark 1001 meta skuid != 1001 jump refuse_local_answer" ||
          text == "ct direction reply ct mark 1002 meta skuid != 1002 jump refuse_local_answer")
          << text;
    } else if (chain == "guard_gateway") {
      EXPECT_EQ(text, "meta l4proto tcp th sport " + std::to_string(kGatewayPort) +
                          " meta skuid != { 0, 998 } drop");
    } else {
      EXPECT_EQ(text.rfind("meta skuid @supervised_uids ", 0), 0u) << text;
    }
  }
  EXPECT_EQ(ruleCount, (std::map<std::string, int>{{"dns_zone", 1},
                                                   {"dns_to_resolver", 2},
                                                   {"https_to_gateway", 1},
                                                   {"refuse_private_dns", 7},
                                                   {"refuse_other_ports", 1},
                                                   {"guard_resolver", 3},
                                                   {"guard_gateway", 1},
                                                   {"guard_local", 6}}));
  EXPECT_NE(rules.find("udp dport 53 redirect to :53530"), std::string::npos);
  EXPECT_NE(rules.find("ip daddr != @doh_ipv4 tcp dport { 80, 443 } redirect to :" +
                       std::to_string(kGatewayPort)),
            std::string::npos);
  EXPECT_NE(rules.find("meta nfproto ipv6 tcp dport { 80, 443 } reject with tcp reset"),
            std::string::npos);
  EXPECT_NE(rules.find("tcp dport 53 redirect to :53530"), std::string::npos);
  EXPECT_NE(rules.find("th sport 53530 meta skuid != { 0, 998 } drop"), std::string::npos);
  // The shipped addresses the namespace tests stand in for.
  for (const char* address : {kDohCloudflare, kDohGoogle, kDohCloudflare6}) {
    EXPECT_NE(rules.find(std::string(address) + ","), std::string::npos) << address;
  }
  std::cout << rules;
}

TEST(SupervisedRules, ConfigurationMistakesAreRefusedWithTheirLine) {
  std::string folder = (fs::temp_directory_path() / "lumarkin-rules-config-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  struct Case {
    const char* text;
    int code;
    const char* said;  // on standard error, or among the rules
  } cases[] = {
      {"# accounts\nservice 998\nuid 1001  # a child\n\nuid 1002\nuid 1001\n", 0,
       "elements = {\n\t\t\t1001, 1002\n\t\t}"},
      {"service 998\n", 0, "no supervised account"},
      {"uid 0\n", 1, "root (uid 0) cannot be a supervised account"},
      {"service 1001\nuid 1001\n", 1, "uid 1001 is the filter service's own account"},
      {"uid 1001\nuid abc\n", 1, "supervised.conf:2: \"abc\" is not a uid"},
      {"uid 1001 1002\n", 1, "supervised.conf:1: \"1002\" is not a profile's name"},
      {"uid 1001 a b\n", 1, "supervised.conf:1: expected \"uid N\", \"uid N PROFILE\""},
      {"service 998\nuid 1001 teen\n", 1, "teen.conf (the ports of the profile teen)"},
      {"user 1001\n", 1, "supervised.conf:1: unknown keyword \"user\""},
      {"uid -5\n", 1, "\"-5\" is not a uid"},
      {"uid 99999999999\n", 1, "is not a uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(folder + "/supervised.conf") << c.text;
    Result printed = RunProgram({kRulesScript, "print", "--config", folder + "/supervised.conf"});
    EXPECT_EQ(printed.code, c.code) << printed.err;
    EXPECT_NE((printed.err + printed.out).find(c.said), std::string::npos) << printed.err;
    if (c.code != 0) {
      EXPECT_EQ(printed.out, "");
    }
  }
  EXPECT_NE(RunProgram({kRulesScript, "print", "--config", folder + "/absent.conf"}).code, 0);
  EXPECT_NE(RunProgram({kRulesScript, "print", "--uids", "1001", "--port", "70000"}).code, 0);
  std::ofstream(folder + "/addresses.txt") << "1.1.1.1\nnot-an-address\n";
  Result badAddress = RunProgram(
      {kRulesScript, "print", "--uids", "1001", "--addresses", folder + "/addresses.txt"});
  EXPECT_NE(badAddress.code, 0);
  EXPECT_NE(badAddress.err.find("addresses.txt:2"), std::string::npos) << badAddress.err;
  fs::remove_all(folder);
}

// Each profile's uids go to its own resolver and gateway, ahead of the
// shared profile's rules; its hours with no Internet are a rule of their
// own: without time for every hour, with spans of absolute time for some.
TEST(SupervisedRules, EachProfileHasItsPortsAndItsHoursWithNoInternet) {
  std::string folder = (fs::temp_directory_path() / "lumarkin-rules-profiles-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::ofstream(folder + "/supervised.conf")
      << "service 998\nuid 1001\nuid 1002 teen\nuid 1003 small\nuid 1004 teen\n";
  fs::create_directories(folder + "/profiles");
  std::ofstream(folder + "/profiles/teen.conf")
      << "# ports\nLUMARKIN_RESOLVER_PORT=53540\nLUMARKIN_GATEWAY_PORT=53541\n";
  std::ofstream(folder + "/profiles/small.conf")
      << "LUMARKIN_RESOLVER_PORT=53542\nLUMARKIN_GATEWAY_PORT=53543\n";
  for (const char* windows : {"/state/windows", "/state/profiles/teen", "/state/profiles/small"}) {
    fs::create_directories(folder + windows);
  }
  std::ofstream(folder + "/state/profiles/teen/LUMARKIN.INI")
      << "[Schedules]\r\nNoInternet=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
      << "[Supervised]\r\nOpenPorts=993 443 not-a-port 5222\r\n";
  std::ofstream(folder + "/state/profiles/small/LUMARKIN.INI") << "[Supervised]\r\nOpenPorts=\r\n";
  std::ofstream(folder + "/state/windows/LUMARKIN.INI")
      << "[Schedules]\r\nNoInternet=000000 000000 000800 000000 000000 000000 000000\r\n";
  Result printed = RunProgram({kRulesScript, "print", "--config", folder + "/supervised.conf",
                               "--profiles", folder + "/profiles", "--state", folder + "/state",
                               "--now", "1717243200" /* 2024-06-01 12:00 UTC, a Saturday */});
  ASSERT_EQ(printed.code, 0) << printed.err;
  const std::string& rules = printed.out;
  auto at = [&](const std::string& text) {
    std::size_t found = rules.find(text);
    EXPECT_NE(found, std::string::npos) << text << "\n" << rules;
    return found;
  };
  at("set profile_teen_uids {\n\t\ttype uid\n\t\telements = {\n\t\t\t1002, 1004\n");
  at("set profile_small_uids {\n\t\ttype uid\n\t\telements = {\n\t\t\t1003\n");
  at("set shared_uids {\n\t\ttype uid\n\t\telements = {\n\t\t\t1001\n");
  at("elements = {\n\t\t\t1001, 1002, 1003, 1004\n");
  EXPECT_LT(at("meta skuid @profile_teen_uids udp dport 53 redirect to :53540"),
            at("meta skuid @supervised_uids udp dport 53 redirect to :"));
  EXPECT_LT(at("meta skuid @profile_small_uids tcp dport 53 redirect to :53542"),
            at("meta skuid @supervised_uids tcp dport 53 redirect to :"));
  EXPECT_LT(at("meta skuid @profile_teen_uids meta nfproto ipv4 ip daddr != @doh_ipv4 tcp dport "
               "{ 80, 443 } redirect to :53541"),
            at("meta skuid @supervised_uids meta nfproto ipv4 ip daddr != @doh_ipv4 tcp"));
  // Each resolver's port reached only by its own profile's redirected DNS,
  // root and the service's account (whose gateway asks for the pass-through
  // names' addresses), answered from only by the service's account and root.
  at("meta l4proto { tcp, udp } th dport 53540 ct status dnat meta skuid @profile_teen_uids "
     "accept\n\t\tmeta l4proto { tcp, udp } th dport 53540 meta skuid != { 0, 998 } drop\n"
     "\t\tmeta l4proto { tcp, udp } th sport 53540 meta skuid != { 0, 998 } drop\n");
  at("th dport 53542 ct status dnat meta skuid @profile_small_uids accept\n");
  at("th sport 53542 meta skuid != { 0, 998 } drop\n");
  at("ct status dnat meta skuid @shared_uids accept\n");
  // Each gateway's port answered from only by the service's account and root.
  at("\t\tmeta l4proto tcp th sport 53543 meta skuid != { 0, 998 } drop\n"
     "\t\tmeta l4proto tcp th sport 53541 meta skuid != { 0, 998 } drop\n");
  at("\t\tmeta l4proto tcp th sport " + std::to_string(kGatewayPort) +
     " meta skuid != { 0, 998 } drop\n");
  at("\t\tmeta skuid @profile_teen_uids jump refuse_internet\n");
  // Each profile's open ports: the teen's two (443 goes to the gateway
  // anyway, the word that is no port is left out and named), none for the
  // small one, the mail ports for the shared one, which names none.
  EXPECT_LT(at("\t\tmeta skuid @profile_teen_uids jump profile_teen_ports\n"),
            at("\t\tmeta skuid @shared_uids jump shared_ports\n"));
  at("\t\tmeta skuid @profile_small_uids jump profile_small_ports\n");
  at("\tchain profile_teen_ports {\n\t\tip daddr 127.0.0.0/8 return\n\t\tip6 daddr ::1 "
     "return\n\t\ttcp dport { 993, 5222 } return\n\t\tudp dport { 993, 5222 } return\n"
     "\t\tmeta l4proto tcp reject with tcp reset\n");
  at("\tchain profile_small_ports {\n\t\tip daddr 127.0.0.0/8 return\n\t\tip6 daddr ::1 "
     "return\n\t\tmeta l4proto tcp reject with tcp reset\n");
  at("\tchain shared_ports {\n\t\tip daddr 127.0.0.0/8 return\n\t\tip6 daddr ::1 return\n"
     "\t\ttcp dport { 25, 110, 143, 465, 587, 993, 995 } return\n");
  EXPECT_NE(printed.err.find("\"not-a-port\" is not a port"), std::string::npos) << printed.err;
  EXPECT_EQ(rules.find("@profile_small_uids jump refuse_internet"), std::string::npos);
  // Wednesday 12:00-12:59 in the machine's zone, as the C library reads
  // it: the 5th of June 2024, the one Wednesday of the eight days.
  tm noon{};
  noon.tm_year = 2024 - 1900;
  noon.tm_mon = 5;
  noon.tm_mday = 5;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  long long start = mktime(&noon);
  at("\t\tmeta skuid @shared_uids meta time { " + std::to_string(start) + "-" +
     std::to_string(start + 3600) + " } jump refuse_internet\n");
  fs::remove_all(folder);
}

TEST(SupervisedRules, TheUnitsVerify) {
  if (RunProgram({"sh", "-c", "command -v systemd-analyze"}).code != 0) {
    GTEST_SKIP() << "systemd-analyze is missing (scripts/setup.sh installs systemd)";
  }
  // As installed, but running the script of this tree.
  std::string folder = (fs::temp_directory_path() / "lumarkin-units-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::vector<std::string> argv = {"systemd-analyze", "verify"};
  for (const char* unit :
       {"lumarkin-rules.service", "lumarkin-rules-check.service", "lumarkin-rules.timer"}) {
    std::string text = ReadAll(kUnitsFolder + "/" + unit);
    ASSERT_FALSE(text.empty()) << unit;
    const std::string installed = "/usr/lib/lumarkin/lumarkin-rules.sh";
    for (std::size_t at = text.find(installed); at != std::string::npos;
         at = text.find(installed, at)) {
      text.replace(at, installed.size(), kRulesScript);
    }
    std::ofstream(folder + "/" + unit) << text;
    argv.push_back(folder + "/" + unit);
  }
  Result verified = RunProgram(argv);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  fs::remove_all(folder);
}

}  // namespace
