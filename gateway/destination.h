// Where the gateway may connect for the connection it took: it connects as
// the service's account, which no network rule restricts, so for a
// supervised account (one whose HTTPS the network rules send to the
// gateway) it goes only where those rules would have let the account's
// HTTPS and plain HTTP go themselves:
//  - ports 443 and 80 only (the two the rules redirect here);
//  - IPv4 only (the rules refuse the accounts' IPv6 443 at once; an
//    IPv4-mapped IPv6 address counts as its IPv4 address);
//  - no loopback and no unspecified address (0.0.0.0 and :: reach this
//    machine): behind them are the gateway's and the resolvers' own ports,
//    the other profiles' gateways and whatever else listens on loopback;
//  - no address of the DNS-over-HTTPS list (engine/dns/data/doh-addresses.txt,
//    which the rules refuse on every port).
// For the gateway's own account (the user of a per-user filter, whose
// Chromium the sockets module sends here) no rule stands between the
// account and the network: only a connection back to a listener of the
// gateway's own is refused (Gateway::IsOwnListener).
//
// Hours with no Internet are the image's (Connection and Gateway::Sweep).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumarkin::gateway {

// Addresses and prefixes read from text (one a line, "#" starts a comment),
// IPv4 ones kept as IPv4-mapped IPv6.
class AddressList {
 public:
  // Adds the addresses of a text; the lines that are no address or prefix
  // are counted in `skipped`.
  void AddText(std::string_view text, std::size_t* skipped = nullptr);
  // Adds the addresses of a file; false (and `problem`) when it cannot be
  // read.
  bool AddFile(const std::string& path, std::string& problem);
  bool Contains(const sockaddr_storage& address) const;
  std::size_t Size() const { return prefixes_.size(); }

 private:
  struct Prefix {
    std::array<std::uint8_t, 16> bytes;
    unsigned bits;
  };
  std::vector<Prefix> prefixes_;
};

// True for a loopback or unspecified address, IPv4-mapped forms included.
bool IsThisMachine(const sockaddr_storage& address);

// The port of an AF_INET or AF_INET6 address (host order), else 0.
std::uint16_t DestinationPort(const sockaddr_storage& address);

// Why the gateway may not connect to `destination` for a supervised
// account, or null when it may.
const char* RefusedForSupervised(const sockaddr_storage& destination, const AddressList& refused);

}  // namespace lumarkin::gateway
