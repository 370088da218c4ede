// The schedules in the sockets module (format/schedule.h), by the module's
// own clock (wall_clock.h):
//  - an entry whose level is outside its hours is no violation: where a
//    list entry matches (a phrase, a host, a news group), InForce decides
//    whether it counts;
//  - in hours with no Internet, every connection of the program to an
//    address that is not the machine's own (loopback) is refused: a
//    connect (TCP and UDP) fails as refused, a datagram is not sent; a
//    connection made before the hour began is shut down at its next read
//    or write (the call fails as a reset would), so that nothing moves on
//    it after the edge. The module has no thread of its own: an idle
//    connection stays open in the kernel until the program next uses it,
//    and a program waiting in a read is told when data arrives. Name
//    look-ups are left alone: they may well be answered on the machine
//    (its own resolver, /etc/hosts), and whatever they lead to is refused
//    at the connect. A supervised account's HTTPS to the block page's
//    address is the exception: the network rules take it to the gateway
//    (ReachesGatewayForNoInternet).
// One log line per program tells of the first refusal.
// Usable from inside a read or write hook: no allocation, no locks, errno
// left as it was.
#pragma once

#include <sys/socket.h>

#include "format/image_view.h"
#include "winsock/connections.h"
#include "winsock/wall_clock.h"

namespace lumarkin::winsock {

// Whether a matching entry is a violation at this hour.
inline bool InForce(const filter::ImageView& image, const filter::EntryRecord& entry) {
  return image.EntryInForce(entry, WallClockSeconds);
}
inline bool InForce(const filter::ImageView& image, int entryIndex) {
  return InForce(image, image.Entry(static_cast<std::uint32_t>(entryIndex)));
}

// Whether an Internet address (AF_INET or AF_INET6, `length` bytes) is
// none of the machine's own: not loopback (127.0.0.0/8, ::1, and 127.x
// mapped into IPv6). False for any other address, or one too short.
bool IsInternetAddress(const sockaddr* address, socklen_t length);

// A connect, or a datagram or TCP Fast Open sent to `address`: true when it
// is refused for "no Internet" now (reported, once per program).
bool RefusedForNoInternet(const filter::ImageView& image, const sockaddr* address,
                          socklen_t length);

// Whether a TCP connect to `address` in an hour with no Internet is the one
// the network rules of a supervised account let through then: to port 443
// of the block page's address (format/block_page.h), which their resolver
// answers for every name in such an hour and which their rules send to the
// TLS gateway (it connects nowhere then, and shows the page that says the
// Internet is off). Not for the user's own filter: no rule takes that
// address anywhere for it. Port 80 gets the module's own page as anywhere.
bool ReachesGatewayForNoInternet(const sockaddr* address, socklen_t length);

// A TCP connect to port 80 of an Internet address (`family` AF_INET or
// AF_INET6) that RefusedForNoInternet refused: so that a browser can show
// why, the socket is connected to itself on the loopback interface in its
// place (bound to an ephemeral port there, which nothing else can take), and
// the connection marked so that its first request is answered with the
// page that says the Internet is off (block_page.h) and nothing else
// moves. Nothing leaves the machine. True when handled, with the connect's
// result in *result (0, or -1 with errno: EINPROGRESS for a socket that
// does not block, ECONNREFUSED when it could not be done after all); false
// when the socket could not be bound (already bound, say), to be refused
// as before.
bool ConnectForNoInternetPage(int fd, int family, Connection& connection, int* result);

// A watched connection's read or write: when it leads to the Internet and
// there is no Internet now, the connection is shut down (reported, once per
// program) and true is returned; the call is then to fail with ECONNRESET.
bool CutForNoInternet(const filter::ImageView& image, int fd, Connection& connection);

}  // namespace lumarkin::winsock
