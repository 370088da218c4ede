#include "engine/dns/resolver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "engine/dns/message.h"
#include "format/image.h"
#include "format/image_view.h"

namespace lumarkin::filter {

// engine/dns/data/doh-hosts.txt, built in (cmake/embed_file.cmake).
extern const unsigned char kDohHostsText[];
extern const std::size_t kDohHostsTextSize;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr std::string_view kCanaryDomain = "use-application-dns.net";
constexpr std::uint16_t kDnsPort = 53;
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kUdpBatch = 64;  // datagrams read from one listener per turn
constexpr std::size_t kAcceptBatch = 16;
constexpr std::size_t kTcpInputLimit = 2 * (2 + kMaxMessage);
constexpr std::size_t kTcpOutputLimit = 256 * 1024;
constexpr std::chrono::milliseconds kLongestWait{1000};

std::string_view Trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

std::string LowerName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// `name` is `entry` or a name below it.
bool IsAtOrBelow(std::string_view name, std::string_view entry) {
  if (entry.empty() || name.size() < entry.size()) return false;
  std::size_t start = name.size() - entry.size();
  if (name.substr(start) != entry) return false;
  return start == 0 || name[start - 1] == '.';
}

const std::vector<std::string>& DohHosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    std::string_view text(reinterpret_cast<const char*>(kDohHostsText), kDohHostsTextSize);
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      line = Trim(line.substr(0, line.find('#')));
      if (!line.empty()) list.push_back(LowerName(line));
    }
    return list;
  }();
  return hosts;
}

// ---- Upstream addresses ------------------------------------------------------

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int Family() const { return address.ss_family; }
};

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "1.2.3.4", "1.2.3.4:5353", "::1", "[::1]", "[::1]:53", "fe80::1%eth0".
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  text = Trim(text);
  std::string_view host = text;
  std::uint16_t port = kDnsPort;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      std::optional<std::uint16_t> parsed = ParsePort(rest.substr(1));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    std::optional<std::uint16_t> parsed = ParsePort(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::string scope;
  if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
    scope = std::string(host.substr(percent + 1));
    host = host.substr(0, percent);
  }
  std::string hostText(host);
  Endpoint endpoint;
  if (scope.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    if (inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      endpoint.length = sizeof(sockaddr_in);
      return endpoint;
    }
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  if (inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  if (!scope.empty()) {
    unsigned index = if_nametoindex(scope.c_str());
    if (index == 0) {
      auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
      if (error != std::errc() || end != scope.data() + scope.size()) return std::nullopt;
    }
    v6->sin6_scope_id = index;
  }
  endpoint.length = sizeof(sockaddr_in6);
  return endpoint;
}

// An endpoint that is one of the resolver's own sockets.
bool IsOwnAddress(const Endpoint& endpoint, int port) {
  if (endpoint.Family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    return ntohs(v4->sin_port) == port && ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
  if (ntohs(v6->sin6_port) != port) return false;
  static const std::uint8_t kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                   0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
         std::memcmp(&v6->sin6_addr, kMappedLoopback, 16) == 0;
}

std::string ReadFileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// ---- Listening sockets --------------------------------------------------------

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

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

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

struct Listeners {
  std::vector<int> udp;
  std::vector<int> tcp;
  int port = 0;
};

// UDP and TCP on 127.0.0.1 and, where the system has IPv6, on ::1.
bool OpenListeners(int port, Listeners& listeners) {
  // With port 0 the first socket picks one, which the others may find taken.
  for (int attempt = 0; attempt < (port == 0 ? 16 : 1); ++attempt) {
    CloseAll(listeners.udp);
    CloseAll(listeners.tcp);
    int udp4 = OpenListener(AF_INET, SOCK_DGRAM, port);
    if (udp4 < 0) return false;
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
  CloseAll(listeners.udp);
  CloseAll(listeners.tcp);
  return false;
}

}  // namespace

// ---- The image ---------------------------------------------------------------

struct Resolver::Hosts {
  std::vector<std::uint64_t> storage;  // the image, 8-byte aligned
  ImageView view;

  // Whether a host entry refuses the name: one whose level censors or
  // disconnects, as the sockets module refuses a look-up.
  bool Refuses(const char* name, std::size_t length) const {
    if (!view.Filtering()) return false;
    int entry = view.FindHost(name, length);
    if (entry < 0) return false;
    return RefusesHost(view.Entry(static_cast<std::uint32_t>(entry)).actions);
  }
};

// ---- The loop ------------------------------------------------------------------

namespace {

// Where an answer goes.
struct Client {
  bool tcp = false;
  int udpFd = -1;  // the listener the query came in on
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::size_t slot = 0;  // into the TCP clients
  std::uint32_t generation = 0;
};

struct TcpClient {
  int fd = -1;
  std::uint32_t generation = 0;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::size_t outputSent = 0;
  std::size_t inFlight = 0;
  Clock::time_point lastActive;
};

enum class Stage { kUdpWaiting, kTcpConnecting, kTcpWriting, kTcpReading };

// A query waiting for an upstream.
struct Pending {
  bool used = false;
  std::uint64_t sequence = 0;  // order of arrival, for eviction
  Client client;
  std::uint16_t clientId = 0;
  dns::Query query;                    // as parsed; its question is also the upstream's
  std::vector<std::uint8_t> message;   // as sent upstream, with the resolver's id
  std::vector<std::uint8_t> transfer;  // TCP: the length-prefixed message, then the reply
  std::size_t transferred = 0;
  std::size_t upstream = 0;  // the one asked now
  std::size_t tries = 0;     // upstreams asked so far
  int fd = -1;
  Stage stage = Stage::kUdpWaiting;
  Clock::time_point deadline;         // SERVFAIL then
  Clock::time_point attemptDeadline;  // the next upstream then
};

enum class Source { kWake, kUdpListener, kTcpListener, kClient, kUpstream };

struct PollSource {
  Source source;
  std::size_t index;
  std::uint64_t stamp;  // the pending query's sequence or the client's generation
};

}  // namespace

struct Resolver::Loop {
  const Resolver& owner;
  Listeners listeners;
  int wakeFd = -1;
  std::vector<Endpoint> upstreams;
  Clock::duration timeout;
  Clock::duration attemptTime;
  std::vector<TcpClient> clients{kMaxTcpClients};
  std::vector<Pending> pending{kMaxInFlight};
  std::size_t preferred = 0;  // the upstream that answered last
  std::uint64_t nextSequence = 1;
  std::uint64_t randomState = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxMessage + 1);

  explicit Loop(const Resolver& resolver) : owner(resolver) {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    randomState = seed | 1;
  }

  ~Loop() {
    CloseAll(listeners.udp);
    CloseAll(listeners.tcp);
    for (TcpClient& client : clients) {
      if (client.fd >= 0) close(client.fd);
    }
    for (Pending& query : pending) {
      if (query.fd >= 0) close(query.fd);
    }
  }

  std::uint16_t RandomId() {
    randomState ^= randomState >> 12;
    randomState ^= randomState << 25;
    randomState ^= randomState >> 27;
    return static_cast<std::uint16_t>((randomState * 0x2545F4914F6CDD1DULL) >> 48);
  }

  void Run();
  void CollectTimeouts(Clock::time_point now);
  Clock::time_point NextDeadline(Clock::time_point now) const;

  void ReadDatagrams(int fd);
  void Accept(int fd);
  void ReadClient(std::size_t slot);
  void ProcessClientInput(std::size_t slot);
  void FlushClient(std::size_t slot);
  void CloseClient(std::size_t slot);

  void HandleQuery(const std::uint8_t* data, std::size_t size, const Client& client);
  void Answer(const Client& client, std::uint8_t* data, std::size_t size);
  void Forward(const std::uint8_t* data, std::size_t size, const dns::Query& query,
               const Client& client);
  void StartAttempt(Pending& query);
  void NextAttempt(Pending& query);
  void ServeUpstream(Pending& query, short events);
  void Deliver(Pending& query, std::uint8_t* data, std::size_t size);
  void Fail(Pending& query);
  void Release(Pending& query);
};

void Resolver::Loop::Run() {
  // Signals stay with the engine's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::vector<pollfd> fds;
  std::vector<PollSource> sources;
  for (;;) {
    Clock::time_point now = Clock::now();
    CollectTimeouts(now);
    // Queries a TCP client sent beyond its share, now that answers have made
    // room for them.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].fd >= 0 && clients[i].input.size() >= 2) ProcessClientInput(i);
    }
    fds.clear();
    sources.clear();
    auto add = [&](int fd, short events, Source source, std::size_t index, std::uint64_t stamp) {
      fds.push_back({fd, events, 0});
      sources.push_back({source, index, stamp});
    };
    add(wakeFd, POLLIN, Source::kWake, 0, 0);
    for (int fd : listeners.udp) add(fd, POLLIN, Source::kUdpListener, 0, 0);
    for (int fd : listeners.tcp) add(fd, POLLIN, Source::kTcpListener, 0, 0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const TcpClient& client = clients[i];
      if (client.fd < 0) continue;
      short events = 0;
      if (client.inFlight < kMaxQueriesPerTcpClient && client.input.size() < kTcpInputLimit) {
        events |= POLLIN;
      }
      if (client.outputSent < client.output.size()) events |= POLLOUT;
      add(client.fd, events, Source::kClient, i, client.generation);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Pending& query = pending[i];
      if (!query.used || query.fd < 0) continue;
      short events = query.stage == Stage::kTcpConnecting || query.stage == Stage::kTcpWriting
                         ? POLLOUT
                         : POLLIN;
      add(query.fd, events, Source::kUpstream, i, query.sequence);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextDeadline(now) - now);
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) return;  // Stop
    for (std::size_t i = 1; i < fds.size(); ++i) {
      short events = fds[i].revents;
      if (events == 0) continue;
      const PollSource& source = sources[i];
      switch (source.source) {
        case Source::kWake:
          break;
        case Source::kUdpListener:
          ReadDatagrams(fds[i].fd);
          break;
        case Source::kTcpListener:
          Accept(fds[i].fd);
          break;
        case Source::kClient: {
          TcpClient& client = clients[source.index];
          if (client.fd != fds[i].fd || client.generation != source.stamp) break;
          if ((events & POLLOUT) != 0) FlushClient(source.index);
          if (client.fd >= 0 && (events & POLLIN) != 0) {
            ReadClient(source.index);
          } else if (client.fd >= 0 && (events & (POLLHUP | POLLERR)) != 0) {
            // Reset, while not reading it for its share of queries in flight.
            CloseClient(source.index);
          }
          break;
        }
        case Source::kUpstream: {
          Pending& query = pending[source.index];
          if (!query.used || query.fd != fds[i].fd || query.sequence != source.stamp) break;
          ServeUpstream(query, events);
          break;
        }
      }
    }
  }
}

void Resolver::Loop::CollectTimeouts(Clock::time_point now) {
  for (Pending& query : pending) {
    if (!query.used) continue;
    if (now >= query.deadline) {
      Fail(query);
    } else if (now >= query.attemptDeadline) {
      NextAttempt(query);
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const TcpClient& client = clients[i];
    if (client.fd >= 0 && client.inFlight == 0 && now - client.lastActive >= kTcpIdleTimeout) {
      CloseClient(i);
    }
  }
}

Clock::time_point Resolver::Loop::NextDeadline(Clock::time_point now) const {
  Clock::time_point next = now + kLongestWait;
  for (const Pending& query : pending) {
    if (query.used) next = std::min(next, std::min(query.deadline, query.attemptDeadline));
  }
  for (const TcpClient& client : clients) {
    if (client.fd >= 0 && client.inFlight == 0) {
      next = std::min(next, client.lastActive + kTcpIdleTimeout);
    }
  }
  return next;
}

// ---- Clients ---------------------------------------------------------------------

void Resolver::Loop::ReadDatagrams(int fd) {
  for (std::size_t i = 0; i < kUdpBatch; ++i) {
    Client client;
    client.udpFd = fd;
    client.addressLength = sizeof client.address;
    ssize_t size = recvfrom(fd, buffer.data(), kMaxMessage, MSG_DONTWAIT,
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
  if (client.inFlight >= kMaxQueriesPerTcpClient || client.input.size() >= kTcpInputLimit) return;
  std::size_t room = std::min(buffer.size(), kTcpInputLimit - client.input.size());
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
  while (client.outputSent < client.output.size()) {
    ssize_t sent = send(client.fd, client.output.data() + client.outputSent,
                        client.output.size() - client.outputSent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) CloseClient(slot);
      return;
    }
    client.outputSent += static_cast<std::size_t>(sent);
    client.lastActive = Clock::now();
  }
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

// ---- Queries -----------------------------------------------------------------------

void Resolver::Loop::HandleQuery(const std::uint8_t* data, std::size_t size, const Client& client) {
  dns::Query query;
  dns::Verdict verdict = dns::ParseQuery(data, size, query);
  std::uint8_t rcode = dns::kServerFailure;
  switch (verdict) {
    case dns::Verdict::kDrop:
      return;
    case dns::Verdict::kFormatError:
      rcode = dns::kFormatError;
      break;
    case dns::Verdict::kNotImplemented:
      rcode = dns::kNotImplemented;
      break;
    case dns::Verdict::kQuery: {
      // The image in force when the query is read, so that every query
      // read after SetImage returns is judged by the new one.
      std::shared_ptr<const Hosts> hosts;
      std::string_view name(query.name, query.nameLength);
      if (IsAlwaysRefusedName(name) || ((hosts = owner.CurrentHosts()) != nullptr &&
                                        hosts->Refuses(query.name, query.nameLength))) {
        rcode = dns::kNameError;
      } else if (query.type == dns::kTypeHttps || query.type == dns::kTypeSvcb) {
        rcode = dns::kNoError;
      } else {
        Forward(data, size, query, client);
        return;
      }
      break;
    }
  }
  std::uint8_t reply[dns::kMaxOwnReply];
  std::size_t length = dns::ComposeReply(data, size, query, rcode, reply, sizeof reply);
  if (length > 0) Answer(client, reply, length);
}

void Resolver::Loop::Forward(const std::uint8_t* data, std::size_t size, const dns::Query& query,
                             const Client& client) {
  if (upstreams.empty()) {
    std::uint8_t reply[dns::kMaxOwnReply];
    std::size_t length =
        dns::ComposeReply(data, size, query, dns::kServerFailure, reply, sizeof reply);
    if (length > 0) Answer(client, reply, length);
    return;
  }
  auto slot = std::find_if(pending.begin(), pending.end(),
                           [](const Pending& entry) { return !entry.used; });
  if (slot == pending.end()) {
    // The oldest query makes room (it gets SERVFAIL): a flood cannot keep
    // newer queries out.
    slot = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return a.sequence < b.sequence;
    });
    Fail(*slot);
  }
  Pending& entry = *slot;
  entry.used = true;
  entry.sequence = nextSequence++;
  entry.client = client;
  entry.clientId = query.id;
  entry.query = query;
  entry.message.assign(data, data + size);
  dns::SetMessageId(entry.message.data(), RandomId());
  entry.upstream = preferred % upstreams.size();
  entry.tries = 0;
  entry.deadline = Clock::now() + timeout;
  if (client.tcp) {
    TcpClient& from = clients[client.slot];
    if (from.fd >= 0 && from.generation == client.generation) ++from.inFlight;
  }
  StartAttempt(entry);
}

void Resolver::Loop::StartAttempt(Pending& query) {
  const Endpoint& upstream = upstreams[query.upstream];
  ++query.tries;
  query.attemptDeadline = std::min(query.deadline, Clock::now() + attemptTime);
  int type = query.client.tcp ? SOCK_STREAM : SOCK_DGRAM;
  query.fd = socket(upstream.Family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (query.fd < 0) {
    NextAttempt(query);
    return;
  }
  int connected =
      connect(query.fd, reinterpret_cast<const sockaddr*>(&upstream.address), upstream.length);
  if (!query.client.tcp) {
    if (connected != 0 || send(query.fd, query.message.data(), query.message.size(),
                               MSG_NOSIGNAL) != static_cast<ssize_t>(query.message.size())) {
      NextAttempt(query);
      return;
    }
    query.stage = Stage::kUdpWaiting;
    return;
  }
  if (connected != 0 && errno != EINPROGRESS) {
    NextAttempt(query);
    return;
  }
  std::size_t size = query.message.size();
  query.transfer.clear();
  query.transfer.push_back(static_cast<std::uint8_t>(size >> 8));
  query.transfer.push_back(static_cast<std::uint8_t>(size & 0xFF));
  query.transfer.insert(query.transfer.end(), query.message.begin(), query.message.end());
  query.transferred = 0;
  query.stage = Stage::kTcpConnecting;
}

// The upstream asked failed or is too slow: the next one not yet asked, or
// SERVFAIL when every one has been.
void Resolver::Loop::NextAttempt(Pending& query) {
  if (query.fd >= 0) close(query.fd);
  query.fd = -1;
  if (query.tries >= upstreams.size() || Clock::now() >= query.deadline) {
    Fail(query);
    return;
  }
  query.upstream = (query.upstream + 1) % upstreams.size();
  StartAttempt(query);
}

void Resolver::Loop::ServeUpstream(Pending& query, short events) {
  switch (query.stage) {
    case Stage::kUdpWaiting:
      for (;;) {
        ssize_t size = recv(query.fd, buffer.data(), kMaxMessage, MSG_DONTWAIT);
        if (size < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) NextAttempt(query);  // refused (ICMP) and the like
          return;
        }
        auto length = static_cast<std::size_t>(size);
        if (dns::ReplyMatches(buffer.data(), length, query.message.data(),
                              query.query.questionEnd)) {
          Deliver(query, buffer.data(), length);
          return;
        }
      }
    case Stage::kTcpConnecting: {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(query.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        NextAttempt(query);
        return;
      }
      query.stage = Stage::kTcpWriting;
      [[fallthrough]];
    }
    case Stage::kTcpWriting:
      while (query.transferred < query.transfer.size()) {
        ssize_t sent = send(query.fd, query.transfer.data() + query.transferred,
                            query.transfer.size() - query.transferred, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) NextAttempt(query);
          return;
        }
        query.transferred += static_cast<std::size_t>(sent);
      }
      query.transfer.clear();
      query.stage = Stage::kTcpReading;
      return;
    case Stage::kTcpReading: {
      if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      std::size_t want =
          query.transfer.size() < 2
              ? 2 - query.transfer.size()
              : 2 + static_cast<std::size_t>(query.transfer[0] << 8 | query.transfer[1]) -
                    query.transfer.size();
      ssize_t size = recv(query.fd, buffer.data(), std::max<std::size_t>(want, 1), MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (size <= 0) {
        NextAttempt(query);  // closed before the whole answer
        return;
      }
      query.transfer.insert(query.transfer.end(), buffer.data(), buffer.data() + size);
      if (query.transfer.size() < 2) return;
      std::size_t length = static_cast<std::size_t>(query.transfer[0] << 8 | query.transfer[1]);
      if (query.transfer.size() < 2 + length) return;
      if (!dns::ReplyMatches(query.transfer.data() + 2, length, query.message.data(),
                             query.query.questionEnd)) {
        NextAttempt(query);
        return;
      }
      Deliver(query, query.transfer.data() + 2, length);
      return;
    }
  }
}

void Resolver::Loop::Deliver(Pending& query, std::uint8_t* data, std::size_t size) {
  dns::SetMessageId(data, query.clientId);
  preferred = query.upstream;
  Answer(query.client, data, size);
  Release(query);
}

void Resolver::Loop::Fail(Pending& query) {
  std::uint8_t reply[dns::kMaxOwnReply];
  std::size_t length = dns::ComposeReply(query.message.data(), query.message.size(), query.query,
                                         dns::kServerFailure, reply, sizeof reply);
  Client client = query.client;
  Release(query);
  if (length > 0) Answer(client, reply, length);
}

void Resolver::Loop::Release(Pending& query) {
  if (query.fd >= 0) close(query.fd);
  query.fd = -1;
  query.used = false;
  query.message.clear();
  query.transfer.clear();
  if (query.transfer.capacity() > 4096) query.transfer.shrink_to_fit();
  if (query.client.tcp) {
    TcpClient& client = clients[query.client.slot];
    if (client.fd >= 0 && client.generation == query.client.generation && client.inFlight > 0) {
      --client.inFlight;
    }
  }
}

// ---- The resolver ------------------------------------------------------------------

std::vector<std::string> UpstreamsFromResolvConf(std::string_view text) {
  std::vector<std::string> upstreams;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, std::min(line.find('#'), line.find(';')));
    line = Trim(line);
    constexpr std::string_view kKeyword = "nameserver";
    if (line.substr(0, kKeyword.size()) != kKeyword || line.size() == kKeyword.size()) continue;
    if (line[kKeyword.size()] != ' ' && line[kKeyword.size()] != '\t') continue;
    std::string_view address = Trim(line.substr(kKeyword.size()));
    address = address.substr(0, address.find_first_of(" \t"));
    if (!address.empty()) upstreams.emplace_back(address);
  }
  return upstreams;
}

bool IsAlwaysRefusedName(std::string_view name) {
  std::string lower = LowerName(name);
  if (IsAtOrBelow(lower, kCanaryDomain)) return true;
  for (const std::string& host : DohHosts()) {
    if (IsAtOrBelow(lower, host)) return true;
  }
  return false;
}

Resolver::Resolver() = default;

Resolver::~Resolver() { Stop(); }

std::shared_ptr<const Resolver::Hosts> Resolver::CurrentHosts() const {
  std::lock_guard lock(hostsMutex_);
  return hosts_;
}

void Resolver::SetImage(std::shared_ptr<const std::vector<std::uint8_t>> image) {
  std::shared_ptr<Hosts> hosts;
  if (image != nullptr && !image->empty()) {
    hosts = std::make_shared<Hosts>();
    hosts->storage.resize((image->size() + 7) / 8);
    std::memcpy(hosts->storage.data(), image->data(), image->size());
    if (!hosts->view.Attach(hosts->storage.data(), image->size())) hosts.reset();
  }
  std::lock_guard lock(hostsMutex_);
  hosts_ = std::move(hosts);
}

bool Resolver::Start(const ResolverSettings& settings) {
  Stop();
  if (settings.port < 0 || settings.port > 65535) return false;
  auto loop = std::make_unique<Loop>(*this);
  if (!OpenListeners(settings.port, loop->listeners)) return false;
  int port = loop->listeners.port;

  std::vector<std::string> names = settings.upstreams;
  if (names.empty()) names = UpstreamsFromResolvConf(ReadFileText(kResolvConf));
  for (const std::string& name : names) {
    std::optional<Endpoint> endpoint = ParseEndpoint(name);
    if (endpoint && !IsOwnAddress(*endpoint, port)) loop->upstreams.push_back(*endpoint);
  }
  auto timeout = std::max(settings.upstreamTimeout, std::chrono::milliseconds(1));
  loop->timeout = timeout;
  loop->attemptTime =
      loop->upstreams.size() > 1 ? timeout / static_cast<long>(loop->upstreams.size()) : timeout;

  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return false;
  loop->wakeFd = wake;
  try {
    thread_ = std::thread([state = loop.get()] { state->Run(); });
  } catch (const std::system_error&) {
    close(wake);
    return false;
  }
  wakeFd_ = wake;
  port_ = port;
  loop_ = std::move(loop);
  return true;
}

void Resolver::Stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  loop_.reset();
  close(wakeFd_);
  wakeFd_ = -1;
  port_ = 0;
}

}  // namespace lumarkin::filter
