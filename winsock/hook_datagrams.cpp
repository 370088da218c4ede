// UDP datagrams the filter refuses, for the sending hooks
// (hook_streams.cpp): QUIC (which it cannot read; browsers then fall back
// to TCP), DNS queries for listed hosts from programs that resolve names
// themselves, and anything to the Internet in hours with none
// (schedules.h).
#include <cerrno>

#include "format/dns_name.h"
#include "winsock/activation.h"
#include "winsock/connections.h"
#include "winsock/errno_guard.h"
#include "winsock/hooks.h"
#include "winsock/image_mapping.h"
#include "winsock/refused_names.h"
#include "winsock/schedules.h"

namespace lumarkin::winsock {
namespace {

// The query name of a DNS query (wire format) as dotted text in `name`.
bool DnsQueryName(const std::uint8_t* data, std::size_t size,
                  char (&name)[filter::dns::kMaxNameText + 1]) {
  if (size < 12 + 1 || (data[2] & 0x80) != 0) return false;  // a query, with a question
  std::size_t at = 12;
  std::size_t length = 0;
  return filter::dns::ReadName(data, size, at, name, length) && length > 0;
}

// Sent to the Internet in hours with none: to `destination`, or on a UDP
// socket connected there.
bool RefuseForNoInternet(int fd, const sockaddr* destination, socklen_t length) {
  if (destination == nullptr) {
    Connection* connection = Watched(fd);
    if (connection == nullptr || connection->internet.load(std::memory_order_relaxed) == 0) {
      return false;
    }
  } else if (!IsInternetAddress(destination, length)) {
    return false;
  }
  const filter::ImageView* image = ImageForNewActivity();
  if (image == nullptr || !image->NoInternetNow(WallClockSeconds)) return false;
  sockaddr_storage peer{};
  if (destination == nullptr) {
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    destination = reinterpret_cast<const sockaddr*>(&peer);
  }
  return RefusedForNoInternet(*image, destination, length);
}

bool RefuseDatagram(int fd, const sockaddr* destination, socklen_t length, const void* data,
                    std::size_t size) {
  if (ModuleOff()) return false;
  if (RefuseForNoInternet(fd, destination, length)) return true;
  // To an address a look-up of a refused name found (a connected socket's
  // connect was refused already).
  if (destination != nullptr && IsInternet(destination->sa_family) &&
      length >= static_cast<socklen_t>(destination->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                         : sizeof(sockaddr_in6)) &&
      FoundForRefusedName(destination) && ImageForNewActivity() != nullptr) {
    return true;
  }
  std::uint16_t port = 0;
  if (destination != nullptr && IsInternet(destination->sa_family)) {
    port = PortOf(destination);
  } else if (Connection* connection = Watched(fd);
             connection != nullptr && connection->kind.load() == kUdp) {
    port = connection->remotePort.load(std::memory_order_relaxed);
  }
  if (port != kQuicPort && port != kDnsPort) return false;
  if (destination != nullptr && SocketType(fd) != SOCK_DGRAM) return false;
  const filter::ImageView* image = ImageForNewActivity();
  if (image == nullptr) return false;
  if (port == kQuicPort) return true;
  char name[filter::dns::kMaxNameText + 1];
  if (data == nullptr || !DnsQueryName(static_cast<const std::uint8_t*>(data), size, name)) {
    return false;
  }
  return RefuseLookup(name);
}

// A datagram is looked at when it has an address of its own or goes on a
// connected UDP socket.
bool MayBeRefused(int fd, const sockaddr* destination) {
  if (destination != nullptr) return true;
  Connection* connection = Watched(fd);
  return connection != nullptr && connection->kind.load() == kUdp;
}

}  // namespace

bool DatagramRefused(int fd, const sockaddr* destination, socklen_t length, const void* data,
                     std::size_t size) {
  if (!MayBeRefused(fd, destination)) return false;
  ErrnoGuard guard;
  if (!RefuseDatagram(fd, destination, length, data, size)) return false;
  guard.Set(ECONNREFUSED);
  return true;
}

bool MessageRefused(int fd, const msghdr* message) {
  if (message == nullptr) return false;
  const auto* destination = static_cast<const sockaddr*>(message->msg_name);
  if (!MayBeRefused(fd, destination)) return false;
  ErrnoGuard guard;
  // The first piece of the message's data is where a query starts.
  const void* first = nullptr;
  std::size_t size = 0;
  if (message->msg_iovlen != 0 && message->msg_iov != nullptr) {
    first = message->msg_iov[0].iov_base;
    size = message->msg_iov[0].iov_len;
  }
  if (!RefuseDatagram(fd, message->msg_namelen > 0 ? destination : nullptr, message->msg_namelen,
                      first, size)) {
    return false;
  }
  guard.Set(ECONNREFUSED);
  return true;
}

}  // namespace lumarkin::winsock
