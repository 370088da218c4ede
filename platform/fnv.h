// FNV-1a, 64 bits: the hash of the runtime folder's name and of the mail
// spool's check line. Not a defence against anyone who means harm, only a
// short, stable name or a check against damage. Freestanding (the sockets
// module uses it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::platform {

inline std::uint64_t Fnv1a(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace lumarkin::platform
