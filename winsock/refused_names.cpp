// The addresses a look-up of a refused name found (refused_names.h).
#include "winsock/refused_names.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "winsock/block_page.h"
#include "winsock/protocols.h"
#include "winsock/wall_clock.h"

namespace lumarkin::winsock {
namespace {

// One address, written under a sequence number (odd while it is being
// written) so that a reader never takes half of one write and half of
// another.
struct Remembered {
  std::atomic<std::uint32_t> sequence;
  std::atomic<std::uint8_t> family;  // 4 or 6; 0: free
  std::atomic<std::uint64_t> high;
  std::atomic<std::uint64_t> low;
  std::atomic<std::int64_t> until;  // by WallClockSeconds
};

constexpr int kSlots = 128;
Remembered slots[kSlots];
std::atomic<std::uint32_t> nextSlot{0};
// Whether anything was ever remembered: one load for every connect.
std::atomic<bool> anyRemembered{false};

struct Key {
  std::uint8_t family = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

// The key of an address (4 bytes for IPv4, 16 for IPv6); IPv4-mapped IPv6
// becomes IPv4.
Key KeyOf(int family, const std::uint8_t* bytes) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  Key key;
  if (family == AF_INET6 && std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    family = AF_INET;
    bytes += 12;
  }
  if (family == AF_INET) {
    key.family = 4;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, bytes, 4);
    key.low = v4;
  } else if (family == AF_INET6) {
    key.family = 6;
    std::memcpy(&key.high, bytes, 8);
    std::memcpy(&key.low, bytes + 8, 8);
  }
  return key;
}

bool KeyOfAddress(const sockaddr* address, Key& key) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    key = KeyOf(AF_INET, reinterpret_cast<const std::uint8_t*>(
                             &reinterpret_cast<const sockaddr_in*>(address)->sin_addr));
  } else if (address->sa_family == AF_INET6) {
    key = KeyOf(AF_INET6, reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  } else {
    return false;
  }
  return key.family != 0;
}

// The slot holding `key` (read whole), or -1.
int Find(const Key& key) {
  for (int i = 0; i < kSlots; ++i) {
    Remembered& slot = slots[i];
    const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    const bool same = slot.family.load(std::memory_order_relaxed) == key.family &&
                      slot.high.load(std::memory_order_relaxed) == key.high &&
                      slot.low.load(std::memory_order_relaxed) == key.low;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (same && slot.sequence.load(std::memory_order_relaxed) == before) return i;
  }
  return -1;
}

void Remember(const Key& key) {
  if (key.family == 0) return;
  const std::int64_t until = WallClockSeconds() + kRememberSeconds;
  anyRemembered.store(true, std::memory_order_release);
  if (int found = Find(key); found >= 0) {
    slots[found].until.store(until, std::memory_order_relaxed);
    return;
  }
  // The next slot in turn (the oldest), unless another thread writes it.
  for (int tries = 0; tries < 4; ++tries) {
    Remembered& slot = slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
    std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 ||
        !slot.sequence.compare_exchange_strong(sequence, sequence + 1,
                                               std::memory_order_acquire)) {
      continue;
    }
    std::atomic_thread_fence(std::memory_order_release);
    slot.family.store(key.family, std::memory_order_relaxed);
    slot.high.store(key.high, std::memory_order_relaxed);
    slot.low.store(key.low, std::memory_order_relaxed);
    slot.until.store(until, std::memory_order_relaxed);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    return;
  }
}

}  // namespace

void RememberAddresses(const addrinfo* result) {
  for (int count = 0; result != nullptr && count < 64; result = result->ai_next, ++count) {
    if (result->ai_addr == nullptr) continue;
    Key key;
    if (KeyOfAddress(result->ai_addr, key)) Remember(key);
  }
}

void RememberAddresses(const hostent* entry) {
  if (entry == nullptr || entry->h_addr_list == nullptr) return;
  const int length = entry->h_addrtype == AF_INET ? 4 : entry->h_addrtype == AF_INET6 ? 16 : 0;
  if (length == 0 || entry->h_length != length) return;
  for (int i = 0; i < 64 && entry->h_addr_list[i] != nullptr; ++i) {
    Remember(KeyOf(entry->h_addrtype, reinterpret_cast<const std::uint8_t*>(entry->h_addr_list[i])));
  }
}

bool FoundForRefusedName(const sockaddr* address) {
  if (!anyRemembered.load(std::memory_order_acquire)) return false;
  Key key;
  if (!KeyOfAddress(address, key)) return false;
  const int found = Find(key);
  return found >= 0 && slots[found].until.load(std::memory_order_relaxed) > WallClockSeconds();
}

}  // namespace lumarkin::winsock
