// Connections sent to the TLS gateway (gateway_redirect.h). Usable from
// inside the connect and getpeername hooks: no allocation after load, no
// locks, no stdio; the table of original destinations is mapped once, at
// load, and only in the process that redirects.
#include "winsock/gateway_redirect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "format/notice.h"
#include "format/proxy_header.h"
#include "winsock/activation.h"
#include "winsock/connections.h"
#include "winsock/hooks.h"
#include "winsock/image_mapping.h"
#include "winsock/notices.h"
#include "winsock/real_functions.h"

namespace lumarkin::winsock {
namespace {

// Descriptors beyond this are connected directly.
constexpr int kRedirectSlots = 1 << 16;
// How long connect may wait for the gateway (it listens on loopback, so only
// a full queue makes it wait at all).
constexpr timeval kGatewayWait = {2, 0};

struct Redirected {
  std::atomic<std::uint32_t> serial;  // the connection's serial; 0: none
  sockaddr_in6 original;              // or a sockaddr_in, by its family
};
static_assert(sizeof(sockaddr_in) <= sizeof(sockaddr_in6));

Redirected* table = nullptr;
bool networkService = false;

// True when the NUL-separated `arguments` hold `word` as one of them.
bool HasArgument(const char* arguments, std::size_t size, const char* word) {
  std::size_t length = std::strlen(word);
  for (std::size_t at = 0; at < size;) {
    const char* argument = arguments + at;
    std::size_t argumentLength = strnlen(argument, size - at);
    if (argumentLength == length && std::memcmp(argument, word, length) == 0) return true;
    at += argumentLength + 1;
  }
  return false;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = REAL(send)(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

void DecideRedirectAtLoad() {
  // The command line, as much of it as fits: Chromium puts --type first and
  // --utility-sub-type soon after it.
  char arguments[16384];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t size = 0;
  while (size < sizeof arguments) {
    ssize_t got = REAL(read)(fd, arguments + size, sizeof arguments - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  REAL(close)(fd);
  if (!HasArgument(arguments, size, "--type=utility") ||
      !HasArgument(arguments, size, "--utility-sub-type=network.mojom.NetworkService")) {
    return;
  }
  void* mapped = mmap(nullptr, sizeof(Redirected) * kRedirectSlots, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return;
  table = static_cast<Redirected*>(mapped);
  networkService = true;
}

bool RedirectsToGateway() { return networkService; }

bool ConnectThroughGateway(int fd, const sockaddr* address, [[maybe_unused]] socklen_t length,
                           int* result) {
  if (!networkService || fd < 0 || fd >= kRedirectSlots) return false;
  // A supervised account's connections are the network rules' to send to
  // the gateway (its redirect listener, where the kernel names the
  // destination); the PROXY listener is not theirs.
  if (EngineUser() != geteuid()) return false;
  const std::uint16_t port = GatewayPort();
  if (port == 0 || (IsLoopback(address) && PortOf(address) == port)) return false;
  Connection* connection = Watched(fd);
  if (connection == nullptr) return false;

  sockaddr_in6 gateway{};
  socklen_t gatewayLength;
  sockaddr_in6 unspecified{};
  if (address->sa_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(gateway);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    gatewayLength = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in&>(unspecified).sin_family = AF_INET;
  } else {
    gateway.sin6_family = AF_INET6;
    gateway.sin6_addr.s6_addr[10] = 0xFF;
    gateway.sin6_addr.s6_addr[11] = 0xFF;
    gateway.sin6_addr.s6_addr[12] = 127;
    gateway.sin6_addr.s6_addr[15] = 1;
    gateway.sin6_port = htons(port);
    gatewayLength = sizeof(sockaddr_in6);
    unspecified.sin6_family = AF_INET6;
  }
  std::uint8_t header[filter::kProxyHeaderWritten];
  std::size_t headerLength =
      filter::WriteProxyHeader(reinterpret_cast<const sockaddr*>(&unspecified), address,
                               static_cast<std::uint32_t>(getpid()), header, sizeof header);
  if (headerLength == 0) return false;

  // The program's socket is non-blocking: blocking for the connect to
  // loopback and the header, bounded in time, then as it was.
  const int flags = REAL(fcntl)(fd, F_GETFL, nullptr);
  timeval oldWait{};
  socklen_t waitLength = sizeof oldWait;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &oldWait, &waitLength);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0)
    REAL(fcntl)(fd, F_SETFL, reinterpret_cast<void*>(static_cast<long>(flags & ~O_NONBLOCK)));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kGatewayWait, sizeof kGatewayWait);
  int connected = REAL(connect)(fd, reinterpret_cast<const sockaddr*>(&gateway), gatewayLength);
  bool sent = connected == 0 && SendAll(fd, header, headerLength);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &oldWait, sizeof oldWait);
  if (flags >= 0) REAL(fcntl)(fd, F_SETFL, reinterpret_cast<void*>(static_cast<long>(flags)));

  if (!sent) {
    // The user's own program goes on directly (the connection must be one
    // still unconnected for that).
    if (connected == 0) {
      *result = -1;
      errno = ECONNREFUSED;
      return true;
    }
    SendNoticeOnce(filter::kNoticeGatewayUnanswered);
    return false;
  }
  Redirected& slot = table[fd];
  std::memcpy(&slot.original, address,
              address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  slot.serial.store(connection->serial.load(std::memory_order_relaxed), std::memory_order_release);
  *result = 0;
  return true;
}

bool SentToGateway(int fd, const Connection& connection) {
  if (!networkService || fd < 0 || fd >= kRedirectSlots) return false;
  const std::uint32_t serial = table[fd].serial.load(std::memory_order_acquire);
  return serial != 0 && serial == connection.serial.load(std::memory_order_relaxed);
}

bool OriginalPeer(int fd, sockaddr* address, socklen_t* length) {
  if (!networkService || fd < 0 || fd >= kRedirectSlots || length == nullptr) return false;
  Connection* connection = Watched(fd);
  const Redirected& slot = table[fd];
  std::uint32_t serial = slot.serial.load(std::memory_order_acquire);
  if (connection == nullptr || serial == 0 ||
      serial != connection->serial.load(std::memory_order_relaxed)) {
    return false;
  }
  socklen_t size =
      slot.original.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (address != nullptr) std::memcpy(address, &slot.original, *length < size ? *length : size);
  *length = size;
  return true;
}

}  // namespace lumarkin::winsock
