// The PROXY protocol, version 2 (HAProxy's binary header), as the sockets
// module sends it in front of a connection it redirects to the gateway: the
// connection's original source and destination, and, in a TLV of the
// filter's own, the process id of the program that connected. Only the
// PROXY command over TCP (IPv4 or IPv6) is taken; a LOCAL command, UDP, or
// a Unix address is refused, since the gateway has nowhere to send it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace lumarkin::gateway {

inline constexpr std::uint8_t kProxySignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The TLV that carries the connecting program's pid: 4 bytes, big-endian.
// 0xE0 is the first of the types the protocol leaves to applications.
inline constexpr std::uint8_t kProxyPidTlv = 0xE0;
// A header longer than this is refused (addresses and a few TLVs fit).
inline constexpr std::size_t kMaxProxyHeader = 512;

enum class ProxyStatus { kNeedMore, kInvalid, kOk };

struct ProxyHeader {
  ProxyStatus status = ProxyStatus::kNeedMore;
  std::size_t length = 0;  // of the whole header, when kOk
  sockaddr_storage source{};
  sockaddr_storage destination{};
  std::uint32_t pid = 0;  // 0 when the TLV is absent
};

ProxyHeader ReadProxyHeader(const std::uint8_t* data, std::size_t size);

// The header for a connection (both addresses of one family) with `pid`
// (0: no pid TLV). Returns its length, or 0 when `out` is too small.
std::size_t WriteProxyHeader(const sockaddr* source, const sockaddr* destination, std::uint32_t pid,
                             std::uint8_t* out, std::size_t outSize);

}  // namespace lumarkin::gateway
