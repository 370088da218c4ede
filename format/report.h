// How a filtered program tells the engine of a violation: a connection of
// its own to the engine's socket in the runtime folder (SOCK_SEQPACKET), one
// report of this fixed layout on it, and the connection closed. A connection
// per report keeps senders apart: each has its own buffer, so that no
// program (another user's, or another of the same user's) can fill the
// queue that a program's report waits in; the engine takes connections in
// on a thread of its own. What cannot be sent is counted in the sending
// process, and the count rides on its next report that gets through.
//
// A report carries only what the engine cannot know: which entry of which
// image was hit (by the image's generation and the entry's index in it), the
// text seen, where it was seen (the host the connection's request named), the
// program's name (shown, never trusted) and the count of lost reports. The
// level, the actions and the entry's text come from the engine's own copy of
// that image, so a forged report cannot make the engine log a level or send
// mail that the entry does not say. A hit of a subscribed host list has no
// entry in the image: its report names the host set (by its generation) and
// the list, and carries the name looked up; the engine looks that name up
// again in its own copy of the set, and takes the list's name, the listed
// name and the level from there. The engine takes the sender's process and
// user from the kernel (SCM_CREDENTIALS), never from the report, and treats
// every text in it as untrusted.
//
// The TLS gateway reports the same records, each in a GatewayReport, on the
// channel the engine started it with (a socket pair, --engine-fd): a report
// as a program's, and beside it the program behind the connection as the
// gateway checked it (the pid the sockets module handed over, while that
// process is the socket owner's) and the uid that owns the connecting
// socket. The engine takes those two only from its own gateway (by the
// channel, and the kernel's word on who sent each record); the level, the
// actions and the entry's text still come from its own image. Freestanding:
// the sockets module includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter {

inline constexpr char kReportSocketName[] = "violations.sock";
inline constexpr std::uint32_t kReportMagic = 0x4C4D4B56;  // "LMKV"
inline constexpr std::uint32_t kReportVersion = 4;
// The record before `where` was added: its first kReportV3Size bytes, and
// still taken from a module loaded into a program before an upgrade of the
// engine (a program keeps the module it started with).
inline constexpr std::uint32_t kReportVersionWithoutWhere = 3;
inline constexpr std::size_t kReportV3Size = 144;

// A report of no list entry: a connection refused or shut in hours with no
// Internet of the image it names (format/schedule.h), `seen` telling which.
// Its entry index is 0 and not read. (A kind beside the kEntry* of
// format/image.h, none of which it may equal.)
inline constexpr std::uint8_t kReportNoInternet = 5;

struct Report {
  std::uint32_t magic;       // kReportMagic
  std::uint32_t version;     // kReportVersion
  std::uint64_t generation;  // the generation of the image the entry is in
  std::uint32_t entry;       // the entry's index in that image's entries; for
                             // a host list's hit, the list's index in the set
  std::uint32_t dropped;     // reports this process could not send so far
  std::uint8_t kind;         // kEntry* of format/image.h (the entry's own), or
                             // kReportNoInternet
  std::uint8_t reserved[7];  // zero
  std::uint64_t hostSet;     // for a host list's hit (kEntryHostList), the
                             // generation of the host set; otherwise 0
  char program[16];          // the program's short name, NUL-padded
  char seen[88];             // the text seen, NUL-terminated (raw bytes); for
                             // a host list's hit, the name looked up
  char where[96];            // the host the connection named (HTTP Host, TLS
                             // server name) and for HTTP the path after it,
                             // NUL-terminated (raw bytes); "" when none was
                             // seen (version 4 on)
};
static_assert(sizeof(Report) == 240);
static_assert(offsetof(Report, where) == kReportV3Size);
static_assert(offsetof(Report, generation) == 8);
static_assert(offsetof(Report, entry) == 16);
static_assert(offsetof(Report, dropped) == 20);
static_assert(offsetof(Report, kind) == 24);
static_assert(offsetof(Report, hostSet) == 32);
static_assert(offsetof(Report, program) == 40);
static_assert(offsetof(Report, seen) == 56);

// Puts `name`, the name a host list's hit was looked up by, in
// `report.seen` as the engine looks it up again: without its trailing dot
// and, when it is too long, only its last whole labels, which hold the
// listed name. False (and `seen` left alone) when not even its last label
// fits.
inline bool SetHostListSeen(Report& report, const char* name, std::size_t length) {
  if (length > 0 && name[length - 1] == '.') --length;
  const std::size_t room = sizeof report.seen - 1;
  while (length > room) {
    const void* dot = std::memchr(name, '.', length);
    if (dot == nullptr) return false;
    std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(dot) - name) + 1;
    name += skip;
    length -= skip;
  }
  std::memcpy(report.seen, name, length);
  report.seen[length] = '\0';
  return true;
}

// A record of the gateway's that reports no violation but what it dropped
// of one account's (`uid`) since its last such record. (A kind beside the
// kEntry* of format/image.h and kReportNoInternet.)
inline constexpr std::uint8_t kReportGatewayLosses = 6;

struct GatewayReport {
  Report report;           // as a program's; `dropped` 0, `program` the checked
                           // program's name ("" with pid 0)
  std::uint32_t pid;       // the program behind the connection, 0 when no
                           // sockets module named it
  std::uint32_t uid;       // the owner of the connecting socket
  std::uint32_t overRate;  // kReportGatewayLosses: beyond the account's rate
  std::uint32_t noRoom;    // kReportGatewayLosses: no room in the channel
};
static_assert(sizeof(GatewayReport) == 256);
static_assert(offsetof(GatewayReport, pid) == 240);
static_assert(offsetof(GatewayReport, noRoom) == 252);

}  // namespace lumarkin::filter
