// What the kernel says about the other end of an accepted connection: where
// a redirected connection was going (the netfilter NAT's record of it), and
// which user owns the socket that connected (the socket diagnostics of
// NETLINK_SOCK_DIAG, looked up by the connection's addresses). The gateway
// trusts no claim of the peer's about either.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumarkin::gateway {

// The destination a connection redirected by nftables (a "redirect" or
// "dnat" rule) had before the redirect: SO_ORIGINAL_DST for IPv4,
// IP6T_SO_ORIGINAL_DST for IPv6. False when the connection was not
// redirected.
bool OriginalDestination(int fd, sockaddr_storage& destination);

// The uid owning the TCP socket whose own address is `local` and whose
// peer is `remote` (both of one family), from the kernel's socket table;
// nothing when no such socket is found (it is gone, or lives in another
// network namespace).
std::optional<uid_t> SocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

// The short name of a process (/proc/<pid>/comm), or empty.
std::string ProgramName(std::uint32_t pid);

// "1.2.3.4:443" or "[::1]:443".
std::string AddressText(const sockaddr_storage& address);
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace lumarkin::gateway
