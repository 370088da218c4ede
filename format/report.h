// How a filtered program tells the engine of a violation: one datagram of
// this fixed layout to the engine's socket in the runtime folder. The
// sockets module sends it without waiting (a non-blocking socket; what cannot
// be sent is counted, and the count rides on the next report that gets
// through). The engine takes the sender's process and user from the
// kernel (SCM_CREDENTIALS), never from the datagram, and treats every text
// in it as untrusted. Freestanding: the sockets module includes it.
#pragma once

#include <cstdint>

namespace lumarkin::filter {

inline constexpr char kReportSocketName[] = "violations.sock";
inline constexpr std::uint32_t kReportMagic = 0x4C4D4B56;  // "LMKV"
inline constexpr std::uint32_t kReportVersion = 1;

// A report of no list entry: a connection refused or shut in hours with no
// Internet (format/schedule.h), `seen` telling which. Its entry is empty.
inline constexpr std::uint8_t kReportNoInternet = 4;

struct Report {
  std::uint32_t magic;    // kReportMagic
  std::uint32_t version;  // kReportVersion
  std::uint8_t kind;      // kEntry* of format/image.h, or kReportNoInternet
  std::uint8_t level;     // 1, 2 or 3
  std::uint16_t actions;  // kAction* of format/image.h: what was done
  std::uint32_t dropped;  // reports this process could not send so far
  char program[16];       // the program's short name, NUL-padded
  char entry[128];        // the entry's text, NUL-terminated
  char seen[96];          // the text seen, NUL-terminated (raw bytes)
};
static_assert(sizeof(Report) == 256);

}  // namespace lumarkin::filter
