/*
 * Parses a PROXY protocol v2 header at the start of the bytes received so far. It is called again
 * as more bytes arrive: kNeedMore asks for more, kInvalid refuses, and kOk gives the two
 * addresses, the optional pid and the header's length for the caller to skip.
 */
#include "gateway/proxy_header.h"

#include <cstring>

namespace lumarkin::gateway {
namespace {

std::uint16_t Read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace

ProxyHeader ReadProxyHeader(const std::uint8_t* data, std::size_t size) {
  ProxyHeader header;
  // Only as many signature bytes as have arrived are compared, so a correct partial prefix stays
  // kNeedMore while a wrong byte is refused at once.
  std::size_t compared = size < sizeof kProxySignature ? size : sizeof kProxySignature;
  if (std::memcmp(data, kProxySignature, compared) != 0) {
    header.status = ProxyStatus::kInvalid;
    return header;
  }
  if (size < 16) return header;
  // Bytes 14 and 15 give the length after the 16-byte fixed part; IPv4 addresses with no TLVs give
  // 12, so a whole header of 28.
  const std::size_t length = 16 + Read16(data + 14);
  // The cap is checked before waiting for the rest, so a large declared length is refused instead
  // of waited for.
  if (data[12] != kVersionProxy || length > kMaxProxyHeader) {
    header.status = ProxyStatus::kInvalid;
    return header;
  }
  if (size < length) return header;
  const std::uint8_t* at = data + 16;
  const std::uint8_t* end = data + length;
  // The whole header is present now, so each early return below is a refusal: more bytes cannot
  // mend it.
  header.status = ProxyStatus::kInvalid;
  if (data[13] == kTcpOverIPv4) {
    if (end - at < 12) return header;
    auto* source = reinterpret_cast<sockaddr_in*>(&header.source);
    auto* destination = reinterpret_cast<sockaddr_in*>(&header.destination);
    source->sin_family = destination->sin_family = AF_INET;
    std::memcpy(&source->sin_addr, at, 4);
    std::memcpy(&destination->sin_addr, at + 4, 4);
    std::memcpy(&source->sin_port, at + 8, 2);
    std::memcpy(&destination->sin_port, at + 10, 2);
    at += 12;
  } else if (data[13] == kTcpOverIPv6) {
    if (end - at < 36) return header;
    auto* source = reinterpret_cast<sockaddr_in6*>(&header.source);
    auto* destination = reinterpret_cast<sockaddr_in6*>(&header.destination);
    source->sin6_family = destination->sin6_family = AF_INET6;
    std::memcpy(&source->sin6_addr, at, 16);
    std::memcpy(&destination->sin6_addr, at + 16, 16);
    std::memcpy(&source->sin6_port, at + 32, 2);
    std::memcpy(&destination->sin6_port, at + 34, 2);
    at += 36;
  } else {
    return header;
  }
  // Each TLV is a type byte, a big-endian 16-bit length and the value, which must lie within the
  // declared header; unknown types are stepped over.
  while (at < end) {
    if (end - at < 3) return header;
    std::uint8_t type = at[0];
    std::size_t valueLength = Read16(at + 1);
    at += 3;
    if (static_cast<std::size_t>(end - at) < valueLength) return header;
    if (type == kProxyPidTlv) {
      if (valueLength != 4) return header;
      header.pid = static_cast<std::uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
    }
    at += valueLength;
  }
  header.length = length;
  header.status = ProxyStatus::kOk;
  return header;
}

}  // namespace lumarkin::gateway
