// The PROXY protocol, version 2 (HAProxy's binary header), as the sockets
// module writes it in front of a connection it redirects to the TLS gateway
// (gateway/proxy_header.h reads it): the connection's original destination
// and, in a TLV of the filter's own, the process id of the program that
// connected. Freestanding: the sockets module includes it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter {

inline constexpr std::uint8_t kProxySignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
inline constexpr std::uint8_t kVersionProxy = 0x21;  // version 2, command PROXY
inline constexpr std::uint8_t kTcpOverIPv4 = 0x11;
inline constexpr std::uint8_t kTcpOverIPv6 = 0x21;
// The TLV that carries the connecting program's pid: 4 bytes, big-endian.
// 0xE0 is the first of the types the protocol leaves to applications.
inline constexpr std::uint8_t kProxyPidTlv = 0xE0;
// The longest header written: IPv6 addresses and the pid.
inline constexpr std::size_t kProxyHeaderWritten = 16 + 36 + 7;

// The header for a connection (both addresses of one family) with `pid`
// (0: no pid TLV). Returns its length, or 0 when `out` is too small. Not
// inlined: a caller's address of one family would otherwise be checked
// against the other family's branch.
[[gnu::noinline]] inline std::size_t WriteProxyHeader(const sockaddr* source,
                                                      const sockaddr* destination,
                                                      std::uint32_t pid, std::uint8_t* out,
                                                      std::size_t outSize) {
  if (source->sa_family != destination->sa_family) return 0;
  std::size_t addresses = source->sa_family == AF_INET    ? 12
                          : source->sa_family == AF_INET6 ? 36
                                                          : 0;
  if (addresses == 0) return 0;
  std::size_t length = 16 + addresses + (pid != 0 ? 7 : 0);
  if (outSize < length) return 0;
  std::memcpy(out, kProxySignature, sizeof kProxySignature);
  out[12] = kVersionProxy;
  out[13] = source->sa_family == AF_INET ? kTcpOverIPv4 : kTcpOverIPv6;
  out[14] = static_cast<std::uint8_t>((length - 16) >> 8);
  out[15] = static_cast<std::uint8_t>(length - 16);
  std::uint8_t* at = out + 16;
  if (source->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(source);
    const auto* d = reinterpret_cast<const sockaddr_in*>(destination);
    std::memcpy(at, &s->sin_addr, 4);
    std::memcpy(at + 4, &d->sin_addr, 4);
    std::memcpy(at + 8, &s->sin_port, 2);
    std::memcpy(at + 10, &d->sin_port, 2);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(source);
    const auto* d = reinterpret_cast<const sockaddr_in6*>(destination);
    std::memcpy(at, &s->sin6_addr, 16);
    std::memcpy(at + 16, &d->sin6_addr, 16);
    std::memcpy(at + 32, &s->sin6_port, 2);
    std::memcpy(at + 34, &d->sin6_port, 2);
  }
  at += addresses;
  if (pid != 0) {
    at[0] = kProxyPidTlv;
    at[1] = 0;
    at[2] = 4;
    at[3] = static_cast<std::uint8_t>(pid >> 24);
    at[4] = static_cast<std::uint8_t>(pid >> 16);
    at[5] = static_cast<std::uint8_t>(pid >> 8);
    at[6] = static_cast<std::uint8_t>(pid);
  }
  return length;
}

}  // namespace lumarkin::filter
