// The resolver as systemd starts it for the supervised accounts: a fresh
// process handed its sockets at descriptors 3 and 4 (and, at 5, a socket
// that is not the resolver's), named by LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES. resolver_test.cpp starts it as
//
//   engine_handed_sockets_peer UPSTREAM ANSWER
//
// with its stand-in upstream, which answers every name with the address
// ANSWER. It writes what went wrong, if anything, on its standard output,
// and exits with 0 only when nothing did.
//
// A program of its own rather than a fork of the test: a child forked from
// the test's threaded process inherits every lock another thread held at
// the fork, and under the sanitizers (whose allocator and thread registry
// are not made safe across fork) its first allocation or thread could wait
// on one of them for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/dns/resolver.h"
#include "tests/engine/dns/dns_fixture.h"

namespace lumarkin::filter {
namespace {

using namespace dns_test;

constexpr int kNxDomain = 3;

// What went wrong, or "". `upstream` answers every name forwarded to it
// with the address `answer`.
std::string AnswerOnHandedSockets(const std::string& upstream, const std::string& answer) {
  // A port free for both: the one the system picks for UDP may be taken for
  // TCP (another program's connection on loopback), then another is tried.
  int udp = -1, tcp = -1, port = 0;
  for (int attempt = 0; attempt < 20 && tcp < 0; ++attempt) {
    if (udp >= 0) close(udp);
    udp = BindLoopback(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    tcp = BindLoopback(AF_INET, SOCK_STREAM, port);
  }
  int other = BindLoopback(AF_INET, SOCK_DGRAM, 0);
  if (udp < 0 || tcp < 0 || other < 0 || listen(tcp, 16) != 0) return "no sockets to hand over";
  // At 3, 4 and 5, as systemd hands them over.
  for (int fd = 3; fd < 6; ++fd) {
    if (fd != udp && fd != tcp && fd != other) close(fd);
  }
  int moved[] = {fcntl(udp, F_DUPFD, 100), fcntl(tcp, F_DUPFD, 100), fcntl(other, F_DUPFD, 100)};
  for (int fd : {udp, tcp, other}) close(fd);
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], 3 + i) != 3 + i) return "cannot place the sockets";
    close(moved[i]);
  }
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "3", 1);
  setenv("LISTEN_FDNAMES", "lumarkin-resolver.socket", 1);
  ResolverSettings settings;
  settings.port = port;
  settings.upstreams = {upstream};
  settings.sockets = TakeActivatedSockets(port);
  if (std::getenv("LISTEN_FDS") != nullptr) return "LISTEN_FDS left for programs started later";
  if (settings.sockets.udp != std::vector<int>{3} || settings.sockets.tcp != std::vector<int>{4}) {
    return "not the resolver's sockets taken";
  }
  if ((fcntl(3, F_GETFD) & FD_CLOEXEC) == 0) return "a taken socket is not close-on-exec";
  Resolver resolver;
  resolver.SetImage(HostImage({"blocked.example"}));
  if (!resolver.Start(settings) || resolver.Port() != port) return "no start on the sockets";
  if (Exchange("127.0.0.1", port, Transport::kUdp, MakeQuery(1, "dns.google", 1)).Rcode() !=
      kNxDomain) {
    return "no answer over UDP";
  }
  if (Exchange("127.0.0.1", port, Transport::kTcp, MakeQuery(2, "www.example.org", 1))
          .Addresses() != std::vector<std::string>{answer}) {
    return "no answer over TCP";
  }
  resolver.Stop();
  if (fcntl(3, F_GETFD) != -1 || fcntl(4, F_GETFD) != -1) return "the resolver left its sockets";
  if (fcntl(5, F_GETFD) == -1) return "a socket not of the resolver's port was taken";
  // Not handed to this process: nothing is taken.
  setenv("LISTEN_PID", "1", 1);
  setenv("LISTEN_FDS", "1", 1);
  if (!TakeActivatedSockets(port).Empty()) return "sockets of another process taken";
  return "";
}

// The child forked from this test's threaded process may, rarely and under
// the sanitizers, deadlock on a lock another thread held at the fork (the
// service itself is started afresh by systemd, not forked so): a child that
// says nothing within its deadline is killed and the try made again.
}  // namespace
}  // namespace lumarkin::filter

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s UPSTREAM ANSWER\n", argv[0]);
    return 2;
  }
  std::string said = lumarkin::filter::AnswerOnHandedSockets(argv[1], argv[2]);
  std::fwrite(said.data(), 1, said.size(), stdout);
  return said.empty() ? 0 : 1;
}
