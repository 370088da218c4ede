// The gateway's violation reports to the engine that started it: one
// record per SOCK_SEQPACKET message on a socket pair the engine makes at
// spawn and hands over as a descriptor (--engine-fd). The engine trusts the
// pid and uid in it because only the gateway it started holds the other
// end; they name the program behind the connection (the pid the sockets
// module handed over, checked against the socket's owner by the gateway),
// never the gateway. Every text is still treated as untrusted (it comes
// from web traffic). When the engine's end closes (the engine stopped or
// died), the gateway ends.
//
// A record of kind kChannelLosses reports no violation but what the gateway
// dropped of one account's (uid) since its last such record: `pid` holds
// how many came beyond the account's rate, `lost` how many found no room in
// the channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::gateway {

inline constexpr std::uint32_t kChannelMagic = 0x4C4D4B47;  // "LMKG"
inline constexpr std::uint32_t kChannelVersion = 2;
inline constexpr std::uint8_t kChannelLosses = 0xFF;

struct ChannelReport {
  std::uint32_t magic;    // kChannelMagic
  std::uint32_t version;  // kChannelVersion
  std::uint8_t kind;      // kEntry* of format/image.h, or kChannelLosses
  std::uint8_t level;     // 1, 2 or 3
  std::uint16_t actions;  // kAction* of format/image.h: what was done
  std::uint32_t pid;      // the program, 0 when no module named it
  std::uint32_t uid;      // the owner of the connecting socket
  char program[16];       // the program's short name, NUL-padded ("" with pid 0)
  char serverName[256];   // the connection's TLS server name, NUL-terminated
  char entry[128];        // the entry's text, NUL-terminated
  char seen[96];          // the text seen, NUL-terminated (raw bytes)
  std::uint32_t lost;     // kChannelLosses: reports that found no room; else 0
};
static_assert(sizeof(ChannelReport) == 520);
static_assert(offsetof(ChannelReport, program) == 20);
static_assert(offsetof(ChannelReport, seen) == 420);

}  // namespace lumarkin::gateway
