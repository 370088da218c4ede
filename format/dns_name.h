// Reading a name in a DNS message (RFC 1035 wire format) as dotted text: the
// one reader of the engine's resolver (the question of a query it answers)
// and of the sockets module (the query name of a DNS datagram a program
// sends itself). Freestanding: the sockets module includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter::dns {

// A name on the wire is at most 255 bytes, so its dotted text at most 253.
inline constexpr std::size_t kMaxWireName = 255;
inline constexpr std::size_t kMaxNameText = 253;

// Reads the uncompressed name that starts at data[at] (a question's name:
// nothing comes before it that a compression pointer could point to). On
// success `at` is moved past the name's final zero byte, `text` holds the
// labels joined by '.' without a trailing dot ("" for the root),
// NUL-terminated, their bytes copied as they are, and `textLength` its
// length. `text` holds at least kMaxNameText + 1 bytes. False, with `at`
// and `text` in no defined state, for a compression pointer or a label type
// other than a plain label, a label that runs past `size`, a name without
// its zero byte, or one longer than kMaxWireName on the wire.
inline bool ReadName(const std::uint8_t* data, std::size_t size, std::size_t& at, char* text,
                     std::size_t& textLength) {
  std::size_t wire = 0;
  std::size_t written = 0;
  for (;;) {
    if (at >= size) return false;
    std::uint8_t length = data[at];
    if ((length & 0xC0) != 0) return false;
    wire += 1 + std::size_t{length};
    if (wire > kMaxWireName || at + 1 + length > size) return false;
    if (length == 0) {
      ++at;
      break;
    }
    if (written > 0) text[written++] = '.';
    std::memcpy(text + written, data + at + 1, length);
    written += length;
    at += 1 + std::size_t{length};
  }
  text[written] = '\0';
  textLength = written;
  return true;
}

}  // namespace lumarkin::filter::dns
