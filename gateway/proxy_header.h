// The PROXY protocol, version 2 (HAProxy's binary header), as the sockets
// module sends it in front of a connection it redirects to the gateway
// (format/proxy_header.h writes it): the connection's original source and
// destination, and, in a TLV of the filter's own, the process id of the
// program that connected. Only the
// PROXY command over TCP (IPv4 or IPv6) is taken; a LOCAL command, UDP, or
// a Unix address is refused, since the gateway has nowhere to send it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "format/proxy_header.h"

namespace lumarkin::gateway {

using filter::kProxyPidTlv;
using filter::kProxySignature;
using filter::kTcpOverIPv4;
using filter::kTcpOverIPv6;
using filter::kVersionProxy;
using filter::WriteProxyHeader;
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

}  // namespace lumarkin::gateway
