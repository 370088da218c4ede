// The schedules in the sockets module (schedules.h).
#include "winsock/schedules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "format/block_page.h"
#include "format/report.h"
#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/real_functions.h"
#include "winsock/reports.h"

namespace lumarkin::winsock {
namespace {

// "connection to ADDRESS port N WHAT", for the log line.
void Describe(const sockaddr* address, const char* what, char* out, std::size_t size) {
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  char number[8];
  int digits = 0;
  do {
    number[digits++] = static_cast<char>('0' + port % 10);
    port /= 10;
  } while (port != 0);
  std::size_t at = 0;
  auto append = [&](const char* piece, std::size_t length) {
    for (std::size_t i = 0; i < length && at + 1 < size; ++i) out[at++] = piece[i];
  };
  append("connection to ", 14);
  append(text, std::strlen(text));
  append(" port ", 6);
  while (digits > 0) append(&number[--digits], 1);
  append(" ", 1);
  append(what, std::strlen(what));
  out[at] = '\0';
}

// The first refusal of this program, logged when the image says so.
void ReportOnce(const filter::ImageView& image, const char* text) {
  static std::atomic<bool> reported{false};
  if (!image.LogsNoInternet() || reported.exchange(true, std::memory_order_relaxed)) return;
  ReportNoInternet(image, text, std::strlen(text));
}

}  // namespace

bool IsInternetAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
    // 127.0.0.0/8, and 0.0.0.0, which a connect takes for this machine.
    return bytes[0] != 127 && v4->sin_addr.s_addr != htonl(INADDR_ANY);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] != 127 && !(v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                                        v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0);
    }
    return true;
  }
  return false;
}

bool RefusedForNoInternet(const filter::ImageView& image, const sockaddr* address,
                          socklen_t length) {
  if (!image.HasNoInternetHours() || !IsInternetAddress(address, length) ||
      !image.NoInternetNow(WallClockSeconds)) {
    return false;
  }
  char text[128];
  Describe(address, "refused", text, sizeof text);
  ReportOnce(image, text);
  return true;
}

bool ReachesGatewayForNoInternet(const sockaddr* address, socklen_t length) {
  if (address == nullptr || address->sa_family != AF_INET ||
      length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  if (ntohs(v4->sin_port) != 443 ||
      std::memcmp(&v4->sin_addr, filter::kBlockPageAddress, sizeof filter::kBlockPageAddress) != 0) {
    return false;
  }
  // A supervised account: the engine whose image it follows is the
  // service's, not its own.
  return EngineUser() != geteuid();
}

bool ConnectForNoInternetPage(int fd, int family, Connection& connection, int* result) {
  sockaddr_storage self{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(self);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(self);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), length) != 0) return false;
  socklen_t bound = sizeof self;
  *result = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &bound) != 0 || bound != length) {
    errno = ECONNREFUSED;
    return true;
  }
  connection.internet.store(0, std::memory_order_relaxed);
  connection.noInternetPage.store(1, std::memory_order_relaxed);
  *result = REAL(connect)(fd, reinterpret_cast<const sockaddr*>(&self), length);
  if (*result != 0 && errno != EINPROGRESS) {
    connection.noInternetPage.store(0, std::memory_order_relaxed);
    errno = ECONNREFUSED;
  }
  return true;
}

bool CutForNoInternet(const filter::ImageView& image, int fd, Connection& connection) {
  if (!image.HasNoInternetHours() || connection.internet.load(std::memory_order_relaxed) == 0 ||
      !image.NoInternetNow(WallClockSeconds)) {
    return false;
  }
  ErrnoGuard guard;
  if (!SameSocket(fd, connection)) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  char text[128] = "connection shut";
  // The module's own getpeername: a connection sent to the TLS gateway is
  // named by its original destination.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    Describe(reinterpret_cast<const sockaddr*>(&peer), "shut", text, sizeof text);
  }
  REAL(shutdown)(fd, SHUT_RDWR);
  ReportOnce(image, text);
  return true;
}

}  // namespace lumarkin::winsock
