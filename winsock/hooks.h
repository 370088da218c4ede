// What the sockets module's hooks share (hook_*.cpp): the checks on a
// socket's address and type, and the refusals of look-ups and datagrams
// that more than one hook makes. Each hook file holds the calls of one
// concern: sockets and descriptors, streams, datagrams, name look-ups.
//
// Not seen: sendfile, splice, sendmmsg/recvmmsg, io_uring and raw system
// calls pass by the module; so does a socket a program inherited across
// exec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace lumarkin::winsock {

inline constexpr std::uint16_t kQuicPort = 443;
inline constexpr std::uint16_t kDnsPort = 53;

inline bool IsInternet(int domain) { return domain == AF_INET || domain == AF_INET6; }

inline std::uint16_t PortOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

// The kind of socket a descriptor is (SOCK_STREAM or SOCK_DGRAM), or 0.
inline int SocketType(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return 0;
  return type;
}

// A name a program looks up itself, in a DNS query it sends
// (hook_datagrams.cpp): true when the filter refuses it, after reporting the
// entry it hits (hook_lookups.cpp). Leaves errno as it was.
bool RefuseLookup(const char* name);

// A datagram a program sends, to `destination` (`length` bytes) or on a
// connected socket (hook_datagrams.cpp): true, with errno ECONNREFUSED,
// when the filter refuses it; else errno is left as it was.
bool DatagramRefused(int fd, const sockaddr* destination, socklen_t length, const void* data,
                     std::size_t size);
// The same for a message of sendmsg.
bool MessageRefused(int fd, const msghdr* message);

}  // namespace lumarkin::winsock
