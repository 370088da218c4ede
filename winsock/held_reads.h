// Reads that end in the beginning of a phrase: a server that sends
// "...zorble", pauses, then "plume..." must not have its program read
// "zorble" before "plume" can show it to be part of a listed phrase. When
// the bytes a read returns end in bytes a match could still complete from
// (phrase/matcher.h, PartialFrom), and the message they are in goes on
// after them by its protocol's own framing (an HTTP body before its
// Content-Length, last chunk or close, a WebSocket message before the end
// of its last frame, an event before its blank line, a line before its
// end: protocols.h), those bytes (at most kHeldBytes) are kept back,
// unmasked and uninspected, and handed over in front of the next read's
// bytes, where the whole match is masked. A complete message is never held,
// nor is anything of a protocol the module does not read, nor the plain
// text of a TLS object that reads memory buffers (Connection::
// plainInMemory: its program reads again only when the socket brings
// more). What is left is a phrase split by a pause inside one message: it
// waits at most kHoldTime. Held bytes are handed over alone:
//  - when the connection ends or fails (the held bytes come before the 0
//    or the error);
//  - when nothing has come for kHoldTime since they were first held: a
//    blocking read waits for more at most until then, a non-blocking one
//    fails with EAGAIN until then, and a program waiting in poll, ppoll,
//    select, pselect or epoll_wait (hook_waits.cpp) is woken then with the
//    descriptor readable.
// So no byte waits longer than kHoldTime (plus the scheduler's delay)
// beyond the moment it arrived.
//
// Everything is preallocated: a fixed number of hold slots, each taken by a
// connection only while it holds bytes (a connection that finds none free
// reads as before); a slot in use by one thread is passed by another,
// which then reads as before. No locks are waited on, nothing is allocated,
// and the program's errno is kept.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumarkin::winsock {

// How long held bytes wait for more, and how many may be held: a match is
// at most 127 bytes of pattern, the runs of blanks in it aside.
inline constexpr std::int64_t kHoldTimeNanoseconds = 2'000'000'000;
inline constexpr std::size_t kHeldBytes = 256;

// Any bytes held in this process: one load, for the waits that have
// nothing to do otherwise.
extern std::atomic<int> heldSlotsInUse;
inline bool AnyHeld() { return heldSlotsInUse.load(std::memory_order_acquire) != 0; }

// The monotonic clock, in nanoseconds.
std::int64_t MonotonicNow();

// When the bytes held for `fd` are due (its deadline); false when none are
// held.
bool HeldDeadline(int fd, std::int64_t* deadline);
// The earliest deadline of held bytes still to come after `now`, or false.
bool EarliestHeldDeadline(std::int64_t now, std::int64_t* deadline);

// A read of a watched TCP connection: of its socket (read, recv, recvfrom
// and their checking forms) or of the plain text of the TLS running over it
// (`plain`). `read(context, fd, buffer, size, flags)` makes the real call
// with the flags given (recv's; MSG_DONTWAIT is added once bytes are held,
// and the call then fails with EAGAIN when nothing is there);
// `pending(context)`, when given, tells how many bytes the TLS library has
// ready without reading the socket. Returns what the program's call
// returns.
struct HeldReader {
  ssize_t (*read)(void* context, int fd, void* buffer, std::size_t size, int flags);
  std::size_t (*pending)(void* context);
  void* context;
};
ssize_t ReadHolding(int fd, bool plain, void* buffer, std::size_t size, int flags,
                    const HeldReader& reader);
// Bytes held for the plain text of `fd` that are due now: counted by the
// TLS libraries' pending calls, so that a program that asks before it
// waits reads them.
std::size_t HeldDue(int fd);

// Bytes held for `fd` handed over on their own (readv, recvmsg): into
// `parts`; -2 when none are held, so that the real call is made.
ssize_t TakeHeldIntoParts(int fd, const struct iovec* parts, int partCount, int flags);

}  // namespace lumarkin::winsock
