// The engine's Unix sockets in a runtime folder (the report socket, the
// notices' socket): bound by name, told who sent what.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace lumarkin::filter {

// Whether `path` is a socket of this user's (one left by an engine that
// died, to be replaced); anything else of that name is not ours.
bool IsOwnSocket(const std::string& path);

// A socket of `type` (SOCK_DGRAM, SOCK_SEQPACKET; non-blocking, closed on
// exec) bound at `path`, replacing an own socket left there, with the
// senders' credentials passed along and, when `everyone`, open to every
// account. -1 when any step fails; nothing is then left at `path`.
int BindRuntimeSocket(const std::string& path, int type, bool everyone);

// One message read from a socket bound as above.
struct Received {
  ssize_t size = -1;       // as recvmsg returned it (-1: errno tells why)
  bool truncated = false;  // longer than the buffer
  bool hasSender = false;  // whether the sender's credentials came with it
  ucred sender{};
};

// Reads one message from `fd` into `buffer` with recvmsg's `flags`, and the
// credentials that came with it.
Received ReceiveWithSender(int fd, void* buffer, std::size_t size, int flags);

}  // namespace lumarkin::filter
