// The checksum of what one program writes whole and others map read-only:
// the phrase matcher's blob (phrase/matcher.h) and the filter image
// (format/image.h). It finds damage, not forgery (whoever can write the file
// can fix the checksum too), which is why their readers also check every
// offset and count they use. Freestanding, like its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter {

// 64 bits, over 8-byte words (the tail padded with zeros), mixing each word
// in with a multiply and a rotation.
inline std::uint64_t BlobChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ULL ^ size;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
    hash = (hash << 31) | (hash >> 33);
  }
  if (i < size) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, size - i);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
    hash = (hash << 31) | (hash >> 33);
  }
  return hash ^ (hash >> 29);
}

}  // namespace lumarkin::filter
