/*
 * Decides where the gateway may connect for a supervised account. Every address is first widened
 * to 16 bytes, IPv4 as IPv4-mapped IPv6, so that list prefixes and the loopback, unspecified and
 * IPv6 tests all work on one form. AddressList parses one address or prefix a line into such bytes
 * and matches them by comparing leading bits. RefusedForSupervised chains the family, port,
 * this-machine, IPv6 and list checks and returns the first reason that applies.
 */
#include "gateway/destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lumarkin::gateway {
namespace {

// The address as 16 bytes, IPv4 mapped; false for another family.
bool AsIPv6(const sockaddr_storage& address, std::array<std::uint8_t, 16>& bytes) {
  // The mapped form is ten zero bytes, two 0xFF bytes and the four IPv4 bytes; the fill supplies
  // the zeros.
  bytes.fill(0);
  if (address.ss_family == AF_INET) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(&bytes[12], &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return true;
  }
  return false;
}

bool IsMapped(const std::array<std::uint8_t, 16>& bytes) {
  // The first 12 bytes of the ::ffff:0:0/96 prefix that AsIPv6 builds for an IPv4 address.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

}  // namespace

void AddressList::AddText(std::string_view text, std::size_t* skipped) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::size_t first = line.find_first_not_of(" \t\r");
    // Blank and comment-only lines are passed over without being counted as skipped.
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    Prefix prefix{};
    std::string address = line;
    long bits = -1;  // none given
    bool valid = true;
    if (std::size_t slash = line.find('/'); slash != std::string::npos) {
      address = line.substr(0, slash);
      char* stop = nullptr;
      bits = std::strtol(line.c_str() + slash + 1, &stop, 10);
      valid = stop != line.c_str() + slash + 1 && *stop == '\0' && bits >= 0;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      valid = valid && bits <= 32;
      prefix.bytes[10] = prefix.bytes[11] = 0xFF;
      std::memcpy(&prefix.bytes[12], &v4, 4);
      prefix.bits = static_cast<unsigned>(bits < 0 ? 128 : 96 + bits);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      valid = valid && bits <= 128;
      std::memcpy(prefix.bytes.data(), &v6, 16);
      prefix.bits = static_cast<unsigned>(bits < 0 ? 128 : bits);
    } else {
      valid = false;
    }
    if (!valid) {
      if (skipped != nullptr) ++*skipped;
      continue;
    }
    prefixes_.push_back(prefix);
  }
}

bool AddressList::AddFile(const std::string& path, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  AddText(text.str());
  return true;
}

bool AddressList::Contains(const sockaddr_storage& address) const {
  std::array<std::uint8_t, 16> bytes{};
  if (!AsIPv6(address, bytes)) return false;
  for (const Prefix& prefix : prefixes_) {
    unsigned whole = prefix.bits / 8;
    unsigned rest = prefix.bits % 8;
    if (std::memcmp(bytes.data(), prefix.bytes.data(), whole) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if (((bytes[whole] ^ prefix.bytes[whole]) & mask) != 0) continue;
    }
    return true;
  }
  return false;
}

bool IsThisMachine(const sockaddr_storage& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (!AsIPv6(address, bytes)) return false;
  static constexpr std::array<std::uint8_t, 16> kNone{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  // The unspecified :: and the loopback ::1; any other plain IPv6 address is not this machine.
  if (bytes == kNone || bytes == loopback) return true;
  if (!IsMapped(bytes)) return false;
  const bool unspecified = bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  // Any 127.x.x.x address counts, as does 0.0.0.0.
  return bytes[12] == 127 || unspecified;
}

std::uint16_t DestinationPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

const char* RefusedForSupervised(const sockaddr_storage& destination, const AddressList& refused) {
  std::array<std::uint8_t, 16> bytes{};
  if (!AsIPv6(destination, bytes)) return "a destination of no known family";
  const std::uint16_t port = DestinationPort(destination);
  if (port != 443 && port != 80) return "a destination port other than 443 and 80";
  // The checks run in order and the first one that fails names the reason: ::1 on port 443 is
  // reported as on this machine, not as IPv6.
  if (IsThisMachine(destination)) return "a destination on this machine";
  if (!IsMapped(bytes)) return "an IPv6 destination";
  // Reached only by IPv4 or IPv4-mapped addresses on port 443 or 80.
  if (refused.Contains(destination)) return "a DNS-over-HTTPS address";
  return nullptr;
}

}  // namespace lumarkin::gateway
