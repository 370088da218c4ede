// What a filtered program tells the engine about itself, apart from
// violations: one datagram of this fixed layout to the engine's notice
// socket in the runtime folder, at most once per process and kind. The
// engine takes the sender's process and user from the kernel
// (SCM_CREDENTIALS) and logs each kind once per program name, so that the
// supervisor learns which programs the filter cannot read. Freestanding: the
// sockets module includes it.
#pragma once

#include <cstdint>

namespace lumarkin::filter {

inline constexpr char kNoticeSocketName[] = "notices.sock";
inline constexpr std::uint32_t kNoticeMagic = 0x4C4D4B4E;  // "LMKN"
inline constexpr std::uint32_t kNoticeVersion = 1;

enum : std::uint32_t {
  // The program sent a TLS ClientHello on a connection whose plain text
  // never passed through a TLS library the module reads: its TLS is its own
  // (Node's built-in OpenSSL, a statically linked library), unfiltered.
  kNoticeUnreadableTls = 1,
  // The TLS gateway did not answer the module's redirect: the connection
  // went to its destination directly, unfiltered.
  kNoticeGatewayUnanswered = 2,
};

struct Notice {
  std::uint32_t magic;    // kNoticeMagic
  std::uint32_t version;  // kNoticeVersion
  std::uint32_t kind;     // kNotice*
  std::uint32_t reserved;
  char program[16];  // the program's short name, NUL-padded
};
static_assert(sizeof(Notice) == 32);

}  // namespace lumarkin::filter
