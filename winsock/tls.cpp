// Tying the TLS libraries' objects to their sockets (tls.h).
#include "winsock/tls.h"

#include "winsock/notices.h"

namespace lumarkin::winsock {

__thread void* t_tlsObject = nullptr;

namespace {

// Which connection a TLS object runs over is written in the connection's
// own slot (Connection::tlsObject). An index from objects to descriptors
// finds that slot: open addressing over kIndexSize entries, at most kProbes
// from an object's home entry. An entry is never emptied; one whose
// connection no longer names its object is dead, and the next object that
// needs a place there takes it, so that no chain is ever cut and no object
// ever pushes out another that is alive. When no place is in reach
// (thousands of TLS connections at once), the object is looked for among
// the watched connections instead: slower, never lost.
struct IndexEntry {
  std::atomic<std::uintptr_t> object;  // 0: never used; kClaimed: being written
  std::atomic<std::int32_t> fd;
};
constexpr std::size_t kIndexSize = 4096;
constexpr std::size_t kProbes = 64;
constexpr std::uintptr_t kClaimed = 1;
IndexEntry tlsIndex[kIndexSize];
std::atomic<bool> indexIncomplete{false};

IndexEntry& Probe(std::uintptr_t key, std::size_t step) {
  std::size_t home = static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ULL >> 52);
  return tlsIndex[(home + step) % kIndexSize];
}

// The watched TCP connection of `fd` when it names `key` as its TLS object.
Connection* BoundConnection(int fd, std::uintptr_t key) {
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp ||
      connection->tlsObject.load(std::memory_order_acquire) != key) {
    return nullptr;
  }
  return connection;
}

// Writes (key, fd) into `entry`, which held `was`; false when another
// thread changed it first.
bool Claim(IndexEntry& entry, std::uintptr_t was, std::uintptr_t key, int fd) {
  if (!entry.object.compare_exchange_strong(was, kClaimed, std::memory_order_acquire)) return false;
  entry.fd.store(fd, std::memory_order_relaxed);
  entry.object.store(key, std::memory_order_release);
  return true;
}

// Makes the index lead from `key` to `fd`.
void Index(std::uintptr_t key, int fd) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    IndexEntry* free = nullptr;
    std::uintptr_t freeWas = 0;
    bool raced = false;
    for (std::size_t step = 0; step < kProbes && !raced; ++step) {
      IndexEntry& entry = Probe(key, step);
      std::uintptr_t object = entry.object.load(std::memory_order_acquire);
      if (object == key) {
        int previous = entry.fd.load(std::memory_order_relaxed);
        if (!Claim(entry, key, key, fd)) {
          raced = true;
          continue;
        }
        // The object moved to another socket: the old one no longer names it.
        if (previous != fd) {
          if (Connection* old = Watched(previous)) {
            std::uintptr_t expected = key;
            old->tlsObject.compare_exchange_strong(expected, 0, std::memory_order_release);
          }
        }
        return;
      }
      if (free == nullptr && object != kClaimed &&
          (object == 0 ||
           BoundConnection(entry.fd.load(std::memory_order_relaxed), object) == nullptr)) {
        free = &entry;
        freeWas = object;
      }
      if (object == 0) break;
    }
    if (raced) continue;
    if (free == nullptr) break;
    if (Claim(*free, freeWas, key, fd)) return;
  }
  indexIncomplete.store(true, std::memory_order_release);
}

Connection* Lookup(std::uintptr_t key, int* fd) {
  for (std::size_t step = 0; step < kProbes; ++step) {
    IndexEntry& entry = Probe(key, step);
    std::uintptr_t object = entry.object.load(std::memory_order_acquire);
    if (object == 0) break;
    if (object != key) continue;
    int bound = entry.fd.load(std::memory_order_relaxed);
    if (Connection* connection = BoundConnection(bound, key)) {
      *fd = bound;
      return connection;
    }
  }
  if (!indexIncomplete.load(std::memory_order_acquire)) return nullptr;
  for (int watched = NextWatched(0); watched >= 0; watched = NextWatched(watched + 1)) {
    if (Connection* connection = BoundConnection(watched, key)) {
      *fd = watched;
      return connection;
    }
  }
  return nullptr;
}

}  // namespace

void BindTlsObject(void* object, int fd, Connection& connection) {
  NoteReadableTls();
  auto key = reinterpret_cast<std::uintptr_t>(object);
  if (key <= kClaimed || connection.tlsObject.load(std::memory_order_relaxed) == key) return;
  connection.tlsObject.store(key, std::memory_order_release);
  Index(key, fd);
}

Connection* TlsConnection(const void* object, int hintFd, int* fd) {
  if (hintFd >= 0) {
    Connection* connection = Watched(hintFd);
    if (connection != nullptr && connection->kind.load(std::memory_order_relaxed) == kTcp) {
      *fd = hintFd;
      return connection;
    }
  }
  auto key = reinterpret_cast<std::uintptr_t>(object);
  if (key <= kClaimed) return nullptr;
  return Lookup(key, fd);
}

ssize_t PlainReceived(const void* object, int hintFd, void* buffer, ssize_t count) {
  if (count <= 0 || buffer == nullptr) return count;
  int fd = -1;
  Connection* connection = TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return count;
  return ReceiveOnLayer(CurrentImage(), fd, *connection, connection->plain, false,
                        static_cast<std::uint8_t*>(buffer), count, false);
}

namespace {

// The last ClientHellos sent, by the first eight bytes of their client
// random, which no two connections share.
struct ClientHelloEntry {
  std::atomic<std::uint64_t> random{0};
  std::atomic<std::int32_t> fd{-1};
};
constexpr std::size_t kClientHellos = 64;
ClientHelloEntry clientHellos[kClientHellos];
std::atomic<unsigned> nextClientHello{0};

std::uint64_t RandomKey(const std::uint8_t* random) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | random[i];
  return key;
}

}  // namespace

void NoteClientHello(int fd, const std::uint8_t* data, std::size_t size) {
  // A handshake record whose first message is a ClientHello: record header
  // (5), message type and length (4), version (2), then the random.
  constexpr std::size_t kRandomAt = 11;
  if (size < kRandomAt + 32 || data[0] != 0x16 || data[1] != 0x03 || data[5] != 0x01) return;
  std::uint64_t key = RandomKey(data + kRandomAt);
  if (key == 0) return;
  ClientHelloEntry& entry = clientHellos[nextClientHello.fetch_add(1) % kClientHellos];
  entry.random.store(0, std::memory_order_relaxed);
  entry.fd.store(fd, std::memory_order_relaxed);
  entry.random.store(key, std::memory_order_release);
}

int ClientRandomSocket(const std::uint8_t* random, std::size_t size) {
  if (size < 8) return -1;
  std::uint64_t key = RandomKey(random);
  if (key == 0) return -1;
  for (ClientHelloEntry& entry : clientHellos) {
    if (entry.random.load(std::memory_order_acquire) != key) continue;
    int fd = entry.fd.load(std::memory_order_relaxed);
    if (entry.random.load(std::memory_order_acquire) == key) return fd;
  }
  return -1;
}

ssize_t PlainRead(const void* object, int hintFd, void* buffer, std::size_t size,
                  const HeldReader& reader) {
  int fd = -1;
  Connection* connection = buffer == nullptr ? nullptr : TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return reader.read(reader.context, -1, buffer, size, 0);
  return ReadHolding(fd, true, buffer, size, 0, reader);
}

std::size_t PlainHeldDue(const void* object, int hintFd) {
  if (!AnyHeld()) return 0;
  int fd = -1;
  Connection* connection = TlsConnection(object, hintFd, &fd);
  return connection == nullptr ? 0 : HeldDue(fd);
}

}  // namespace lumarkin::winsock
