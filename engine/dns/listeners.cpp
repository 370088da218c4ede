// The resolver's listeners: the sockets it answers on (UDP and TCP, on
// 127.0.0.1 and ::1), and its clients: datagrams read and answered, TCP
// connections accepted, their length-prefixed queries read and their answers
// written back.
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/dns/loop.h"

namespace lumarkin::filter {

namespace dns {

namespace {

// A non-blocking socket bound to the loopback address of `family` on
// `port`; -1 with errno set on failure.
int OpenListener(int family, int type, int port) {
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Room for a burst of datagrams while the loop is busy (the system caps it).
  int receiveBuffer = 1 << 20;
  if (type == SOCK_DGRAM)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int result;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result == 0 && type == SOCK_STREAM) result = listen(fd, 128);
  if (result != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The port a socket is bound to (IPv4 and IPv6 keep it at the same place).
int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

// Whether a socket is bound to a loopback address at `port`.
bool BoundToLoopback(int fd, int port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (BoundPort(fd) != port) return false;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

std::optional<int> Number(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  int value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

bool AdoptListeners(ResolverSockets& given, Listeners& listeners) {
  if (given.udp.empty() || given.tcp.empty()) {
    CloseAll(given.udp);
    CloseAll(given.tcp);
    errno = EINVAL;
    return false;
  }
  listeners.port = BoundPort(given.udp.front());
  listeners.udp = std::move(given.udp);
  listeners.tcp = std::move(given.tcp);
  given = ResolverSockets{};
  return true;
}

bool OpenListeners(int port, Listeners& listeners) {
  // With port 0 the first socket picks one, which the others may find taken.
  for (int attempt = 0; attempt < (port == 0 ? 16 : 1); ++attempt) {
    CloseAll(listeners.udp);
    CloseAll(listeners.tcp);
    int udp4 = OpenListener(AF_INET, SOCK_DGRAM, port);
    if (udp4 < 0) break;
    listeners.udp.push_back(udp4);
    int chosen = port == 0 ? BoundPort(udp4) : port;
    int tcp4 = OpenListener(AF_INET, SOCK_STREAM, chosen);
    if (tcp4 < 0) continue;
    listeners.tcp.push_back(tcp4);
    int udp6 = OpenListener(AF_INET6, SOCK_DGRAM, chosen);
    if (udp6 < 0) {
      if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
        listeners.port = chosen;
        return true;
      }
      continue;
    }
    listeners.udp.push_back(udp6);
    int tcp6 = OpenListener(AF_INET6, SOCK_STREAM, chosen);
    if (tcp6 < 0) continue;
    listeners.tcp.push_back(tcp6);
    listeners.port = chosen;
    return true;
  }
  int saved = errno;
  CloseAll(listeners.udp);
  CloseAll(listeners.tcp);
  errno = saved;
  return false;
}

SendProgress SendRest(int fd, const std::vector<std::uint8_t>& bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? SendProgress::kBlocked : SendProgress::kFailed;
    }
    sent += static_cast<std::size_t>(count);
  }
  return SendProgress::kAll;
}

}  // namespace dns

ResolverSockets TakeActivatedSockets(int port) {
  // sd_listen_fds(3): descriptors from 3 on, meant for this process only.
  constexpr int kFirstHanded = 3;
  std::optional<int> pid = dns::Number(std::getenv("LISTEN_PID"));
  std::optional<int> count = dns::Number(std::getenv("LISTEN_FDS"));
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  ResolverSockets sockets;
  if (!pid || *pid != getpid() || !count || *count <= 0) return sockets;
  for (int fd = kFirstHanded; fd < kFirstHanded + *count; ++fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        !dns::BoundToLoopback(fd, port)) {
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (type == SOCK_DGRAM) sockets.udp.push_back(fd);
    if (type == SOCK_STREAM) sockets.tcp.push_back(fd);
  }
  if (sockets.udp.empty() || sockets.tcp.empty()) {
    // Half a resolver is none: the engine binds its own (which then fails,
    // and says so, while the handed sockets hold the port).
    dns::CloseAll(sockets.udp);
    dns::CloseAll(sockets.tcp);
  }
  return sockets;
}

namespace {

constexpr std::size_t kUdpBatch = 64;  // datagrams read from one listener per turn
constexpr std::size_t kAcceptBatch = 16;
constexpr std::size_t kTcpOutputLimit = 256 * 1024;

}  // namespace

void Resolver::Loop::ReadDatagrams(int fd) {
  for (std::size_t i = 0; i < kUdpBatch; ++i) {
    Client client;
    client.udpFd = fd;
    client.addressLength = sizeof client.address;
    ssize_t size = recvfrom(fd, buffer.data(), dns::kMaxMessage, MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&client.address), &client.addressLength);
    if (size < 0) {
      if (errno == EINTR) continue;
      return;
    }
    HandleQuery(buffer.data(), static_cast<std::size_t>(size), client);
  }
}

void Resolver::Loop::Accept(int listener) {
  for (std::size_t i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto free = std::find_if(clients.begin(), clients.end(),
                             [](const TcpClient& client) { return client.fd < 0; });
    if (free == clients.end()) {
      // The longest idle client makes room: a client that holds a connection
      // open without using it cannot keep others out.
      free = std::min_element(
          clients.begin(), clients.end(),
          [](const TcpClient& a, const TcpClient& b) { return a.lastActive < b.lastActive; });
      CloseClient(static_cast<std::size_t>(free - clients.begin()));
    }
    free->fd = fd;
    free->inFlight = 0;
    free->lastActive = Clock::now();
  }
}

void Resolver::Loop::ReadClient(std::size_t slot) {
  TcpClient& client = clients[slot];
  if (client.inFlight >= kMaxQueriesPerTcpClient || client.input.size() >= dns::kTcpInputLimit)
    return;
  std::size_t room = std::min(buffer.size(), dns::kTcpInputLimit - client.input.size());
  ssize_t size = recv(client.fd, buffer.data(), room, MSG_DONTWAIT);
  if (size == 0 || (size < 0 && errno != EAGAIN && errno != EINTR)) {
    CloseClient(slot);
    return;
  }
  if (size < 0) return;
  client.lastActive = Clock::now();
  client.input.insert(client.input.end(), buffer.data(), buffer.data() + size);
  ProcessClientInput(slot);
}

// Answers or forwards each whole message the client has sent, as far as its
// share of queries in flight allows.
void Resolver::Loop::ProcessClientInput(std::size_t slot) {
  TcpClient& client = clients[slot];
  std::size_t used = 0;
  std::vector<std::uint8_t> message;
  while (client.fd >= 0 && client.inFlight < kMaxQueriesPerTcpClient &&
         client.input.size() - used >= 2) {
    std::size_t length = static_cast<std::size_t>(client.input[used] << 8 | client.input[used + 1]);
    if (client.input.size() - used < 2 + length) break;
    message.assign(client.input.begin() + static_cast<long>(used) + 2,
                   client.input.begin() + static_cast<long>(used + 2 + length));
    used += 2 + length;
    Client from;
    from.tcp = true;
    from.slot = slot;
    from.generation = client.generation;
    HandleQuery(message.data(), message.size(), from);
  }
  if (client.fd >= 0)
    client.input.erase(client.input.begin(), client.input.begin() + static_cast<long>(used));
}

void Resolver::Loop::FlushClient(std::size_t slot) {
  TcpClient& client = clients[slot];
  const std::size_t sentBefore = client.outputSent;
  const dns::SendProgress progress = dns::SendRest(client.fd, client.output, client.outputSent);
  if (client.outputSent != sentBefore) client.lastActive = Clock::now();
  if (progress == dns::SendProgress::kFailed) CloseClient(slot);
  if (progress != dns::SendProgress::kAll) return;
  client.output.clear();
  client.outputSent = 0;
}

void Resolver::Loop::CloseClient(std::size_t slot) {
  TcpClient& client = clients[slot];
  if (client.fd >= 0) close(client.fd);
  client.fd = -1;
  ++client.generation;  // answers still on their way to it are dropped
  client.input.clear();
  client.input.shrink_to_fit();
  client.output.clear();
  client.output.shrink_to_fit();
  client.outputSent = 0;
  client.inFlight = 0;
}

void Resolver::Loop::Answer(const Client& client, std::uint8_t* data, std::size_t size) {
  if (!client.tcp) {
    sendto(client.udpFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&client.address), client.addressLength);
    return;
  }
  TcpClient& target = clients[client.slot];
  if (target.fd < 0 || target.generation != client.generation) return;
  if (target.output.size() - target.outputSent + 2 + size > kTcpOutputLimit) {
    CloseClient(client.slot);  // it does not read its answers
    return;
  }
  target.output.push_back(static_cast<std::uint8_t>(size >> 8));
  target.output.push_back(static_cast<std::uint8_t>(size & 0xFF));
  target.output.insert(target.output.end(), data, data + size);
  FlushClient(client.slot);
}

}  // namespace lumarkin::filter
