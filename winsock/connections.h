// The sockets module's table of the connections it watches, indexed by
// descriptor, and what it keeps of each: the protocol seen on each layer
// and the readers' and the matcher's states, so that a connection's data is
// read as one stream across the program's calls.
//
// Everything here is usable from inside a read or write hook: no
// allocation, no locks, no stdio; slots live in memory mapped once and
// change by atomic operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/image_view.h"
#include "winsock/protocols.h"

namespace lumarkin::winsock {

struct SendSide {
  std::uint32_t phrase;  // matcher state
  HttpState http;
  NntpState nntp;
  WebSocketState webSocket;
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
  HttpResponseState response;  // of an HTTP layer's received bytes
  WebSocketState receivedFrames;  // ... once it turned to WebSocket
};

enum : std::uint32_t { kFree = 0, kTcp = 1, kUdp = 2 };

inline constexpr std::size_t kNamedHostBytes = 64;
inline constexpr std::size_t kNamedPathBytes = 40;

struct Connection {
  std::atomic<std::uint32_t> kind;    // kFree, kTcp, kUdp
  std::atomic<std::uint32_t> serial;  // new for each socket the slot tracks
  std::uint64_t inode;                // the socket's identity (0: not known yet)
  std::uint64_t device;
  std::atomic<std::uint16_t> remotePort;       // of a connected UDP socket
  std::atomic<std::uint8_t> internet;          // connected to an address not the machine's
  std::atomic<std::uint64_t> imageGeneration;  // of the matcher states below
  std::atomic<std::uint64_t> reported[4];      // entries already reported
  std::atomic<std::uintptr_t> tlsObject;       // the TLS object running over it, or 0
  // Its TLS server name is refused, and the TLS is read in process: the
  // plain text is answered with the block page when it is an HTTP request
  // for that host, and refused otherwise (block_page.h).
  std::atomic<std::uint8_t> serverNameRefused;
  // A request on it was answered with the block page: whatever the program
  // sends after it goes nowhere (the socket is shut).
  std::atomic<std::uint8_t> pageGiven;
  // Connected to itself in place of an Internet host in an hour with no
  // Internet (schedules.h): its first request is answered with the page
  // that says so, anything else is refused.
  std::atomic<std::uint8_t> noInternetPage;
  // Connected to an address a look-up of a refused name found
  // (refused_names.h), and not yet known to name its host or to speak no
  // web protocol.
  std::atomic<std::uint8_t> mustNameHost;
  // Its TLS object reads and writes memory buffers that the program fills
  // from the socket itself (Python's SSLObject, Qt): nothing of its plain
  // text is held, since the program reads it again only once the socket
  // brings more.
  std::atomic<std::uint8_t> plainInMemory;
  // The host its latest request named (HTTP Host or target, TLS server
  // name), for its reports: where a phrase was seen. Its last bytes when it
  // is longer (the labels that name the site).
  std::atomic<std::uint8_t> hostLength;
  char host[kNamedHostBytes];
  // ... and the path of its latest HTTP request, without its query and cut
  // to its first kNamedPathBytes bytes (a query may hold what the user
  // typed; the path alone tells the page).
  std::atomic<std::uint8_t> pathLength;
  char path[kNamedPathBytes];
  Layer raw;
  Layer plain;
};

// The table of watched connections, indexed by descriptor: a descriptor's
// slot lies in a chunk of 256 slots, mapped when a socket first needs one
// (never in a read or write hook) and kept for the life of the process. A
// bit per slot says which slots are not free, so that the watched
// connections can be walked without looking at every slot.
inline constexpr int kChunkBits = 8;
inline constexpr int kChunkSlots = 1 << kChunkBits;
inline constexpr int kMaxDescriptors = 1 << 20;
struct ConnectionChunk {
  Connection slots[kChunkSlots];
  std::atomic<std::uint64_t> inUse[kChunkSlots / 64];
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
// Stops tracking every descriptor from `first` to `last` (close_range): as
// many steps as connections are watched, not as descriptors are named.
void ForgetRange(unsigned first, unsigned last);
// The lowest watched descriptor at or above `from`, or -1.
int NextWatched(int from);
// Copies the tracking of `from` to `to` (dup): the same connection.
void TrackCopy(int from, int to);
// True when the descriptor still is the socket the slot was made for; the
// identity is taken now when it was not known yet. Made before the module
// changes anything, since a descriptor closed behind the module's back may
// have been given to a file meanwhile.
bool SameSocket(int fd, Connection& connection);
// Resets the matcher states when the image changed since they were made.
void AdoptImage(Connection& connection, const filter::ImageView& image);

}  // namespace lumarkin::winsock
