// The engine's Unix sockets in a runtime folder (the report socket, the
// notices' socket): bound by name, told who sent what.
#pragma once

#include <sys/socket.h>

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

// The sender's credentials that came with `message`, or nullptr.
const ucred* SenderOf(msghdr& message);

}  // namespace lumarkin::filter
