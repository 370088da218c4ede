// The sockets module's notices to the engine (format/notice.h): which
// programs it cannot read, and redirects the gateway did not answer. Each
// kind is sent at most once per process, without waiting. Usable from
// inside a hook.
#pragma once

#include <cstdint>

namespace lumarkin::winsock {

// Sends the notice `kind` (kNotice*) once in this process.
void SendNoticeOnce(std::uint32_t kind);

// Marks this process as one whose TLS passes through a library the module
// reads (a TLS object was tied to a connection).
void NoteReadableTls();

// Called when the program closes `fd`: a TLS connection whose plain text
// the module never saw, in a process that never used a library it reads
// and that is not sent to the gateway, makes the unreadable-TLS notice.
void NoteClosedConnection(int fd);

}  // namespace lumarkin::winsock
