// Reads that hold back the beginning of a phrase (held_reads.h).
#include "winsock/held_reads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "winsock/block_page.h"
#include "winsock/connections.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"
#include "winsock/tls.h"
#include "winsock/transfer.h"

namespace lumarkin::winsock {

std::atomic<int> heldSlotsInUse{0};

namespace {

enum : int { kSlotFree = 0, kSlotBusy = 1, kSlotHolding = 2 };

// One connection's held bytes. `use` moves free -> busy (claimed by a
// thread) -> holding (left with bytes) -> busy (taken by a read) ... ->
// free; only the thread that made it busy touches the rest.
struct HeldSlot {
  std::atomic<int> use;
  std::atomic<int> fd;
  std::atomic<std::uint32_t> serial;
  std::atomic<std::int64_t> deadline;
  bool plain;  // the bytes are of the TLS's plain text
  std::size_t length;
  std::uint8_t bytes[kHeldBytes];
};

constexpr int kSlotCount = 64;
HeldSlot slots[kSlotCount];

// The slot still stands for the connection now on its descriptor.
bool Current(const HeldSlot& slot) {
  Connection* connection = Watched(slot.fd.load(std::memory_order_relaxed));
  return connection != nullptr && connection->serial.load(std::memory_order_relaxed) ==
                                      slot.serial.load(std::memory_order_relaxed);
}

void Free(HeldSlot& slot) {
  slot.length = 0;
  slot.fd.store(-1, std::memory_order_relaxed);
  slot.use.store(kSlotFree, std::memory_order_release);
  heldSlotsInUse.fetch_sub(1, std::memory_order_acq_rel);
}

// Leaves the slot to the next read: holding when bytes are left, else free.
void Leave(HeldSlot& slot) {
  if (slot.length == 0) {
    Free(slot);
  } else {
    slot.use.store(kSlotHolding, std::memory_order_release);
  }
}

enum class Found { kNone, kTaken, kBusy };

// The slot of `fd`, made busy for this thread.
Found Take(int fd, HeldSlot** taken) {
  if (!AnyHeld()) return Found::kNone;
  for (HeldSlot& slot : slots) {
    int use = slot.use.load(std::memory_order_acquire);
    if (use == kSlotFree || slot.fd.load(std::memory_order_relaxed) != fd) continue;
    if (use == kSlotBusy) return Found::kBusy;
    if (!slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) {
      return Found::kBusy;
    }
    if (slot.fd.load(std::memory_order_relaxed) != fd) {
      slot.use.store(kSlotHolding, std::memory_order_release);
      continue;
    }
    if (!Current(slot)) {
      // Held for a connection since closed: its bytes are no one's.
      Free(slot);
      return Found::kNone;
    }
    *taken = &slot;
    return Found::kTaken;
  }
  return Found::kNone;
}

// A free slot for `fd`, busy; nullptr when none is (the bytes are then not
// held). Slots of connections since closed are freed on the way.
HeldSlot* Claim(int fd, const Connection& connection, bool plain) {
  for (HeldSlot& slot : slots) {
    int use = slot.use.load(std::memory_order_acquire);
    if (use == kSlotHolding && !Current(slot) &&
        slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) {
      Free(slot);
      use = kSlotFree;
    }
    if (use != kSlotFree) continue;
    if (!slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) continue;
    heldSlotsInUse.fetch_add(1, std::memory_order_acq_rel);
    slot.fd.store(fd, std::memory_order_relaxed);
    slot.serial.store(connection.serial.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot.length = 0;
    slot.plain = plain;
    return &slot;
  }
  return nullptr;
}

bool Blocking(int fd, int flags) {
  if ((flags & MSG_DONTWAIT) != 0) return false;
  return KeepingErrno([fd] { return (REAL(fcntl)(fd, F_GETFL) & O_NONBLOCK) == 0; });
}

// Hands over held bytes on their own (as many as fit), inspected with
// nothing more held; the slot is left.
Layer& LayerOf(Connection& connection, bool plain) {
  return plain ? connection.plain : connection.raw;
}

ssize_t Deliver(int fd, Connection& connection, HeldSlot& slot, void* buffer, std::size_t size,
                int savedErrno) {
  const bool plain = slot.plain;
  std::size_t count = slot.length < size ? slot.length : size;
  std::memcpy(buffer, slot.bytes, count);
  std::memmove(slot.bytes, slot.bytes + count, slot.length - count);
  slot.length -= count;
  Leave(slot);
  errno = savedErrno;
  return ReceiveOnLayer(CurrentImage(), fd, connection, LayerOf(connection, plain), !plain,
                        static_cast<std::uint8_t*>(buffer), static_cast<ssize_t>(count), false);
}

// `total` bytes in buffer, inspected; their end held when it may be the
// beginning of a match. `slot` (busy, or nullptr) is the connection's;
// `heldBefore` of the bytes were held already, since `deadline`. Gives the
// count for the program, 0 when all of them are held (the slot is then
// busy in *slotOut), or -1.
ssize_t InspectAndHold(int fd, Connection& connection, bool plain, HeldSlot* slot,
                       std::uint8_t* buffer, std::size_t total, std::size_t heldBefore,
                       std::int64_t deadline, HeldSlot** slotOut) {
  *slotOut = nullptr;
  const filter::ImageView* image = CurrentImage();
  Layer& layer = LayerOf(connection, plain);
  std::size_t holdFrom = total;
  ssize_t result = ReceiveOnLayer(image, fd, connection, layer, !plain, buffer,
                                  static_cast<ssize_t>(total), false, &holdFrom, kHeldBytes);
  if (result < 0 || holdFrom >= total) {
    if (slot != nullptr) Free(*slot);
    return result;
  }
  if (slot == nullptr) slot = KeepingErrno([&] { return Claim(fd, connection, plain); });
  if (slot == nullptr) {
    // No room to hold: the rest is inspected now, as before.
    ssize_t rest = ReceiveOnLayer(image, fd, connection, layer, !plain, buffer + holdFrom,
                                  static_cast<ssize_t>(total - holdFrom), false);
    return rest < 0 ? rest : static_cast<ssize_t>(total);
  }
  slot->length = total - holdFrom;
  std::memcpy(slot->bytes, buffer + holdFrom, slot->length);
  // Bytes held before stay due when they were; new ones wait the full time.
  slot->deadline.store(holdFrom < heldBefore ? deadline : MonotonicNow() + kHoldTimeNanoseconds,
                       std::memory_order_release);
  if (holdFrom > 0) {
    Leave(*slot);
    return static_cast<ssize_t>(holdFrom);
  }
  *slotOut = slot;
  return 0;
}

// The connection's bytes are all held (slot busy): waits for more until
// they are due, as the program's call would wait, and hands over what
// there is.
ssize_t ReadOn(int fd, Connection& connection, HeldSlot& slot, void* buffer, std::size_t size,
               int flags, const HeldReader& reader, int savedErrno) {
  HeldSlot* current = &slot;
  const bool blocking = Blocking(fd, flags);
  for (;;) {
    HeldSlot& held = *current;
    const std::int64_t deadline = held.deadline.load(std::memory_order_relaxed);
    const std::int64_t now = MonotonicNow();
    if (now >= deadline || size <= held.length) {
      return Deliver(fd, connection, held, buffer, size, savedErrno);
    }
    if (blocking && (reader.pending == nullptr || reader.pending(reader.context) == 0)) {
      pollfd wait{fd, POLLIN, 0};
      int milliseconds = static_cast<int>((deadline - now + 999'999) / 1'000'000);
      int ready = REAL(poll)(&wait, 1, milliseconds);
      if (ready == 0) continue;
      if (ready < 0) return Deliver(fd, connection, held, buffer, size, savedErrno);
    }
    const std::size_t heldCount = held.length;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    ssize_t count =
        reader.read(reader.context, fd, bytes + heldCount, size - heldCount, flags | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (blocking) continue;
      Leave(held);
      errno = EAGAIN;
      return -1;
    }
    // The end of the connection or a failure comes after the held bytes.
    if (count <= 0) return Deliver(fd, connection, held, buffer, size, savedErrno);
    std::memcpy(bytes, held.bytes, heldCount);
    held.length = 0;
    errno = savedErrno;
    ssize_t given =
        InspectAndHold(fd, connection, held.plain, &held, bytes,
                       heldCount + static_cast<std::size_t>(count), heldCount, deadline, &current);
    if (given != 0 || current == nullptr) return given;
  }
}

}  // namespace

std::int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool HeldDeadline(int fd, std::int64_t* deadline) {
  if (!AnyHeld()) return false;
  for (const HeldSlot& slot : slots) {
    if (slot.use.load(std::memory_order_acquire) == kSlotFree ||
        slot.fd.load(std::memory_order_relaxed) != fd || !Current(slot)) {
      continue;
    }
    *deadline = slot.deadline.load(std::memory_order_acquire);
    return true;
  }
  return false;
}

bool EarliestHeldDeadline(std::int64_t now, std::int64_t* deadline) {
  if (!AnyHeld()) return false;
  bool any = false;
  for (const HeldSlot& slot : slots) {
    if (slot.use.load(std::memory_order_acquire) == kSlotFree || !Current(slot)) continue;
    std::int64_t due = slot.deadline.load(std::memory_order_acquire);
    if (due <= now) continue;
    if (!any || due < *deadline) *deadline = due;
    any = true;
  }
  return any;
}

ssize_t ReadHolding(int fd, bool plain, void* buffer, std::size_t size, int flags,
                    const HeldReader& reader) {
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp ||
      buffer == nullptr || size == 0) {
    return reader.read(reader.context, fd, buffer, size, flags);
  }
  if (!plain && t_tlsObject != nullptr) {
    // A TLS object that reads the socket itself in its calls.
    BindTlsObject(t_tlsObject, fd, *connection);
    connection->plainInMemory.store(0, std::memory_order_relaxed);
  }
  // The block page answering a refused request comes before anything else.
  if (ssize_t page = TakePage(fd, plain, buffer, size, flags); page != -2) return page;
  Layer& layer = LayerOf(*connection, plain);
  const int savedErrno = errno;
  const bool peek = (flags & MSG_PEEK) != 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  HeldSlot* slot = nullptr;
  Found found = KeepingErrno([&] { return Take(fd, &slot); });
  if (found == Found::kTaken && slot->plain != plain) {
    // Held on the other layer (the TLS's own reads of a socket whose plain
    // text is held): not these bytes.
    Leave(*slot);
    found = Found::kBusy;
  }
  if (found == Found::kTaken) {
    if (peek) {
      // A look at what is there: the held bytes, and what came after them.
      std::size_t count = slot->length < size ? slot->length : size;
      std::memcpy(bytes, slot->bytes, count);
      ssize_t more = 0;
      if (size > count) {
        more = reader.read(reader.context, fd, bytes + count, size - count, flags | MSG_DONTWAIT);
        if (more < 0) more = 0;
      }
      Leave(*slot);
      errno = savedErrno;
      return ReceiveOnLayer(CurrentImage(), fd, *connection, layer, !plain, bytes,
                            static_cast<ssize_t>(count + static_cast<std::size_t>(more)), true);
    }
    return ReadOn(fd, *connection, *slot, buffer, size, flags, reader, savedErrno);
  }
  ssize_t count = reader.read(reader.context, fd, buffer, size, flags);
  if (count <= 0) return count;
  const filter::ImageView* image = CurrentImage();
  // Another thread works on this connection's held bytes, or nothing is
  // looked for: read as always.
  if (peek || found == Found::kBusy || image == nullptr || !image->ScansPhrases() ||
      (plain && connection->plainInMemory.load(std::memory_order_relaxed) != 0)) {
    return ReceiveOnLayer(image, fd, *connection, layer, !plain, bytes, count, peek);
  }
  HeldSlot* busy = nullptr;
  ssize_t given = InspectAndHold(fd, *connection, plain, nullptr, bytes,
                                 static_cast<std::size_t>(count), 0, 0, &busy);
  if (given != 0 || busy == nullptr) return given;
  return ReadOn(fd, *connection, *busy, buffer, size, flags, reader, savedErrno);
}

std::size_t HeldDue(int fd) {
  if (!AnyHeld()) return 0;
  const std::int64_t now = MonotonicNow();
  for (const HeldSlot& slot : slots) {
    if (slot.use.load(std::memory_order_acquire) != kSlotHolding ||
        slot.fd.load(std::memory_order_relaxed) != fd || !slot.plain || !Current(slot) ||
        slot.deadline.load(std::memory_order_acquire) > now) {
      continue;
    }
    return slot.length;
  }
  return 0;
}

ssize_t TakeHeldIntoParts(int fd, const iovec* parts, int partCount, int flags) {
  if (!AnyHeld() || parts == nullptr || partCount <= 0 || (flags & MSG_PEEK) != 0) return -2;
  Connection* connection = Watched(fd);
  if (connection == nullptr) return -2;
  HeldSlot* slot = nullptr;
  if (KeepingErrno([&] { return Take(fd, &slot); }) != Found::kTaken) return -2;
  if (slot->plain) {
    Leave(*slot);
    return -2;
  }
  std::size_t given = 0;
  for (int i = 0; i < partCount && given < slot->length; ++i) {
    if (parts[i].iov_base == nullptr) continue;
    std::size_t count = slot->length - given;
    if (count > parts[i].iov_len) count = parts[i].iov_len;
    std::memcpy(parts[i].iov_base, slot->bytes + given, count);
    given += count;
  }
  if (given == 0) {
    Leave(*slot);
    return -2;
  }
  std::memmove(slot->bytes, slot->bytes + given, slot->length - given);
  slot->length -= given;
  Leave(*slot);
  std::size_t left = given;
  for (int i = 0; i < partCount && left > 0; ++i) {
    if (parts[i].iov_base == nullptr) continue;
    std::size_t count = parts[i].iov_len < left ? parts[i].iov_len : left;
    if (ReceiveOnLayer(CurrentImage(), fd, *connection, connection->raw, true,
                       static_cast<std::uint8_t*>(parts[i].iov_base), static_cast<ssize_t>(count),
                       false) < 0) {
      return -1;
    }
    left -= count;
  }
  return static_cast<ssize_t>(given);
}

}  // namespace lumarkin::winsock
