// What a connection (connection.h) asks of the event loop that holds it
// (gateway.h): to watch its sockets, to close it, the shared state of the
// whole gateway (images, TLS, pass-through names, the settings) and the
// accounting of its account (places, decoder memory, the rate of its
// reports). Each of the gateway's workers (worker.h) is one loop; the
// connection knows only this, and uses it from its worker's thread alone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "gateway/destination.h"
#include "gateway/filter_image.h"
#include "gateway/host_list.h"
#include "gateway/name_lookup.h"
#include "gateway/tls_contexts.h"
#include "gateway/violations.h"

namespace lumarkin::gateway {

class Connection;
class Worker;

// A connection still starting (before its handshakes are over), as the
// gateway lists them across its loops, oldest first (gateway.h). Read and
// written under the gateway's lock alone: any loop may pick one to give way
// to a new connection, and only the loop holding it then shuts it.
struct Starting {
  Connection* connection;  // null until its worker has taken it
  Worker* loop;
  uid_t uid = static_cast<uid_t>(-1);
  // One of the account's places is counted for it (until it gives way).
  bool holdsPlace = false;
  // Picked to close, for `why`: its loop has been woken to shut it.
  const char* why = nullptr;
};
using StartingPlace = std::list<Starting>::iterator;

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string runtimeFolder;    // filter.control and filter.image
  uid_t engineUid = 0;          // whose files those must be
  std::string authorityFolder;  // gateway-ca.pem and gateway-ca.key
  int proxyListener = -1;       // listening sockets (already bound)
  int redirectListener = -1;
  std::set<uid_t> proxyUids;     // allowed owners of connecting sockets
  std::set<uid_t> redirectUids;  // the supervised accounts
  AddressList refusedAddresses;  // never a destination for them (destination.h)
  std::size_t maxPerAccount = 512;
  std::size_t decoderMemoryPerAccount = 64 * 1024 * 1024;
  double reportsPerSecond = 50;
  double reportBurst = 200;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds idleTimeout{300000};
  std::size_t maxEarly = 1024;
  // Event loops on threads of their own; 0: one for each core available.
  std::size_t workers = 0;
  std::size_t leafCacheSize = kDefaultLeafCacheSize;
  // The name server asked for the pass-through names' addresses
  // (name_lookup.h); none given: the system's.
  sockaddr_storage resolver{};
  // The engine's report channel (violations.h), or -1: the gateway ends
  // when the engine's end of it closes.
  int engineChannel = -1;
};

// What each watched descriptor is, as epoll hands it back.
struct EventTag {
  enum Kind : std::uint8_t {
    kListener,
    kClient,
    kServer,
    kSignal,
    kTimer,
    kEngine,
    kLookup,
    kWake
  } kind;
  void* object;
};

class Loop {
 public:
  // Watches `fd` for reading and writing (edge triggered); its events come
  // back with `tag`.
  virtual bool Watch(int fd, void* tag) = 0;
  // Deletes the connection once the current round of events is over.
  virtual void Close(Connection* connection) = 0;
  // The connection is past its handshakes, or closed.
  virtual void EarlyDone(Connection* connection) = 0;
  virtual FilterImages& Images() = 0;
  virtual ClientFacingTls& ClientTls() = 0;
  virtual UpstreamTls& ServerTls() = 0;
  virtual const HostList& Passthrough() const = 0;
  virtual NameCache& Names() = 0;
  virtual const Settings& Config() const = 0;
  // A buffer for reading, lent for the length of one call.
  virtual std::vector<std::uint8_t>& Scratch() = 0;
  virtual bool IsOwnListener(const sockaddr_storage& address) const = 0;
  virtual bool Supervised(uid_t uid) const = 0;
  // True in the image's hours with no Internet.
  virtual bool NoInternetNow() = 0;
  // A place among the connections of the account of `connection` (which is
  // still starting); false when it has them all and none of them can give
  // way.
  virtual bool TakeAccountPlace(Connection& connection) = 0;
  // The connection's place, taken before, is free again.
  virtual void LeaveAccountPlace(Connection& connection) = 0;
  // Decoder memory of the account (DecoderMemory).
  virtual bool TakeDecoderMemory(uid_t uid, std::size_t bytes) = 0;
  virtual void GiveDecoderMemory(uid_t uid, std::size_t bytes) = 0;
  // Passes a violation on within its account's rate.
  virtual void Report(const Violation& violation) = 0;

 protected:
  ~Loop() = default;
};

}  // namespace lumarkin::gateway
