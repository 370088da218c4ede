// Internals of the sockets module shared by its sources: the real functions
// behind the interposed ones, the module's standing in this process, the
// filter image in force, the reports to the engine, and the table of
// watched connections.
//
// Everything here is usable from inside a read or write hook: no
// allocation, no locks, no stdio; state lives in static storage or in
// memory mapped once, and changes by atomic operations.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/image_view.h"
#include "winsock/protocols.h"

// The module's interposed calls, after LLVM compiler-rt's interceptors: each
// is one short function whose real counterpart is REAL(name).
#define WINSOCK_EXPORT extern "C" __attribute__((visibility("default")))
#define INTERCEPTOR(ret, name, ...) WINSOCK_EXPORT ret name(__VA_ARGS__)
#define REAL(name) (::lumarkin::winsock::Real().name)

namespace lumarkin::winsock {

// ---- The C library's own functions -------------------------------------------
struct RealFunctions {
  int (*socket)(int, int, int);
  int (*connect)(int, const sockaddr*, socklen_t);
  int (*close)(int);
  int (*close_range)(unsigned, unsigned, int);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*fcntl)(int, int, ...);
  int (*shutdown)(int, int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*readv)(int, const iovec*, int);
  ssize_t (*writev)(int, const iovec*, int);
  ssize_t (*recv)(int, void*, size_t, int);
  ssize_t (*recvfrom)(int, void*, size_t, int, sockaddr*, socklen_t*);
  ssize_t (*recvmsg)(int, msghdr*, int);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  ssize_t (*sendmsg)(int, const msghdr*, int);
  ssize_t (*read_chk)(int, void*, size_t, size_t);
  ssize_t (*recv_chk)(int, void*, size_t, size_t, int);
  ssize_t (*recvfrom_chk)(int, void*, size_t, size_t, int, sockaddr*, socklen_t*);
  int (*getaddrinfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  struct hostent* (*gethostbyname)(const char*);
  struct hostent* (*gethostbyname2)(const char*, int);
  int (*gethostbyname_r)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
  int (*gethostbyname2_r)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
};
// The table, resolved at load (or at the first call, should one come before
// the module's constructor ran). Every entry is set: a function the C
// library lacks is replaced by a stand-in that fails with ENOSYS. Inline:
// every call of the program pays for it.
extern RealFunctions realFunctions;
extern std::atomic<bool> realResolved;
void ResolveRealFunctions();
inline const RealFunctions& Real() {
  if (!realResolved.load(std::memory_order_acquire)) ResolveRealFunctions();
  return realFunctions;
}

// ---- The module's standing ---------------------------------------------------
// True when the module does nothing in this process: a program running with
// raised privileges, one of the system's own programs (the launcher, the
// configuration program), or a process with no runtime folder.
bool Inert();

// ---- The filter image --------------------------------------------------------
// The image in force, or nullptr when nothing is filtered (no engine, the
// engine stopped, or its image filters nothing). Cheap: one atomic load
// unless the engine published anew since the last call.
const filter::ImageView* CurrentImage();
// As CurrentImage, at the start of network activity (a look-up, a new
// connection, a TLS set-up): makes this program a user of the sockets
// module, and when no image is in force but a launcher runs, waits once per
// process, at most 1 s, for the engine to publish one.
const filter::ImageView* ImageForNewActivity();

// ---- Reports to the engine ---------------------------------------------------
// Sends one violation report without waiting; counts it as lost when it
// cannot be sent.
void SendReport(std::uint8_t kind, const filter::EntryRecord& entry, const char* entryText,
                std::uint16_t actionsTaken, const std::uint8_t* seen, std::size_t seenLength);

// ---- Connections -------------------------------------------------------------
enum class Protocol : std::uint8_t { kFresh = 0, kHttp, kTls, kNntp, kOther };

struct SendSide {
  std::uint32_t phrase;  // matcher state
  HttpState http;
  NntpState nntp;
};

// One layer of a connection: the bytes on the socket ("raw"), or the plain
// text inside its TLS ("plain"). Only one of the two is scanned for
// phrases: the raw layer until it turns out to carry TLS.
struct Layer {
  std::atomic<std::uint8_t> protocol;  // Protocol
  std::atomic<std::uint8_t> sentAny;
  std::atomic<std::uint8_t> receivedAny;
  std::uint8_t reserved;
  std::atomic<std::uint32_t> receivePhrase;  // matcher state
  SendSide send;
};

enum : std::uint32_t { kFree = 0, kTcp = 1, kUdp = 2 };

struct Connection {
  std::atomic<std::uint32_t> kind;    // kFree, kTcp, kUdp
  std::atomic<std::uint32_t> serial;  // new for each socket the slot tracks
  std::uint64_t inode;                // the socket's identity (0: not known yet)
  std::uint64_t device;
  std::atomic<std::uint16_t> remotePort;       // of a connected UDP socket
  std::atomic<std::uint64_t> imageGeneration;  // of the matcher states below
  std::atomic<std::uint64_t> reported[4];      // entries already reported
  Layer raw;
  Layer plain;
};

// The table of watched connections, indexed by descriptor: a descriptor's
// slot lies in a chunk of 256 slots, mapped when a socket first needs one
// (never in a read or write hook) and kept for the life of the process.
inline constexpr int kChunkBits = 8;
inline constexpr int kChunkSlots = 1 << kChunkBits;
inline constexpr int kMaxDescriptors = 1 << 20;
struct ConnectionChunk {
  Connection slots[kChunkSlots];
};
extern std::atomic<ConnectionChunk*> connectionChunks[kMaxDescriptors / kChunkSlots];

// The connection a descriptor stands for, or nullptr: one bounds check and
// two loads, for every read and write of the program (a file or a pipe
// costs no more).
inline Connection* Watched(int fd) {
  if (static_cast<unsigned>(fd) >= static_cast<unsigned>(kMaxDescriptors)) return nullptr;
  ConnectionChunk* chunk = connectionChunks[fd >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  Connection& slot = chunk->slots[fd & (kChunkSlots - 1)];
  return slot.kind.load(std::memory_order_relaxed) != kFree ? &slot : nullptr;
}
// Starts tracking a descriptor (a socket just made or connected): a fresh
// slot state of `kind`. nullptr when the descriptor is out of range or the
// table cannot grow.
Connection* Track(int fd, std::uint32_t kind);
// Stops tracking a descriptor (closed, or replaced).
void Forget(int fd);
// Copies the tracking of `from` to `to` (dup): the same connection.
void TrackCopy(int from, int to);
// True when the descriptor still is the socket the slot was made for; the
// identity is taken now when it was not known yet. Made before the module
// changes anything, since a descriptor closed behind the module's back may
// have been given to a file meanwhile.
bool SameSocket(int fd, Connection& connection);
// Resets the matcher states when the image changed since they were made.
void AdoptImage(Connection& connection, const filter::ImageView& image);

// ---- The module's own descriptors --------------------------------------------
// Called when the program closes or replaces a descriptor: the module lets
// go of it if it was its own.
void ProgramClosed(int fd);

// ---- Thread state ------------------------------------------------------------
// The TLS object (SSL*, gnutls session) whose call is running on this thread,
// so that the raw I/O it makes can be tied to its connection.
extern __thread void* t_tlsObject __attribute__((tls_model("initial-exec")));
// Ties a TLS object to the connection of `fd` (see tls.cpp).
void BindTlsObject(void* object, int fd, const Connection& connection);

// The errno of the real call, kept across the module's own work.
class ErrnoGuard {
 public:
  ErrnoGuard();
  ~ErrnoGuard();
  void Set(int value) { saved_ = value; }

 private:
  int saved_;
};

}  // namespace lumarkin::winsock
