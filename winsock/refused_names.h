// The addresses a look-up of a refused name found. A program that looks a
// listed host up through the C library is given its addresses (so that a
// browser reaches the point where it can show the block page instead of
// "server not found"); the module remembers them for a while, and a
// connection to one of them must say whom it is for before anything of it
// moves:
//  - a TCP connection's first bytes must be an HTTP/1 request with a Host
//    field or a TLS ClientHello with a server name; that name is then
//    judged by the host rule as every connection's is, so the listed name
//    gets the block page (in clear, or in the plain text of a TLS library
//    the module reads) or is refused by its server name, and another name
//    served at the same address (a shared host, a CDN) goes on as it would;
//  - anything else that connection sends, or a read on it before it has
//    sent its first bytes (a server that speaks first), shuts it as a
//    reset would;
//  - a UDP connect or datagram to such an address (QUIC, anything) is
//    refused.
// The table is fixed (the oldest entry gives way), kept per process, and
// its entries last kRememberSeconds from the last look-up. No allocation,
// no locks: usable from the look-up and connect hooks and from the reads
// and writes.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace lumarkin::winsock {

inline constexpr std::int64_t kRememberSeconds = 15 * 60;

// Remembers the addresses of a look-up's result (an addrinfo list, or a
// hostent's address list of `family` with `length` bytes each).
void RememberAddresses(const addrinfo* result);
void RememberAddresses(const hostent* entry);

// Whether `address` (AF_INET or AF_INET6; IPv4 mapped into IPv6 counts as
// IPv4) was found by the look-up of a refused name lately.
bool FoundForRefusedName(const sockaddr* address);

}  // namespace lumarkin::winsock
