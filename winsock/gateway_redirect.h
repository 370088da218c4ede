// Connections the sockets module sends to the TLS gateway instead of their
// destination (gateway/gateway.h): those of a program whose TLS the module
// cannot read in process but which trusts the gateway's authority through
// the user's NSS database, so that the gateway can open its TLS and filter
// it. Only one program is known to be both: Chromium's network-service
// process (every Chromium process loads the module, and only that one
// connects; it sends every ClientHello itself and reads the user's NSS
// database). A program whose TLS the module reads (Firefox, curl, wget,
// python...) is never redirected: it would not trust the authority.
//
// Which process this is, is decided once at load from its command line,
// whose exact mark is "--type=utility" with
// "--utility-sub-type=network.mojom.NetworkService".
//
// Redirecting, inside connect(): a blocking connect to the gateway's port on
// 127.0.0.1 (the one the engine of this module's runtime folder announces),
// a PROXY v2 header naming the original destination and this process's pid,
// the socket's flags restored, and 0 returned. getpeername() then answers
// the original destination. When the gateway does not answer, the program
// connects directly (the filter is that user's own). A supervised account's
// network service is never sent there: its connect goes on as the program
// asked, and the network rules send its HTTPS to the service's gateway,
// whose redirect listener learns the destination from the kernel, not from
// a header the account wrote.
#pragma once

#include <sys/socket.h>

#include "winsock/connections.h"

namespace lumarkin::winsock {

// Reads this process's command line (the module's constructor).
void DecideRedirectAtLoad();

// True in Chromium's network-service process.
bool RedirectsToGateway();

// For the connect hook, on a TCP socket of this process with the filter in
// force: true when the connection was handled here, its result in
// `*result` (0, or -1 with errno set); false when connect is to go on as
// usual.
bool ConnectThroughGateway(int fd, const sockaddr* address, socklen_t length, int* result);

// True for a socket redirected to the gateway, which then judges its TLS
// server name itself.
bool SentToGateway(int fd, const Connection& connection);

// For the getpeername hook: true, with the original destination in
// `address`, for a socket redirected to the gateway.
bool OriginalPeer(int fd, sockaddr* address, socklen_t* length);

}  // namespace lumarkin::winsock
