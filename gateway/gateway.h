// The gateway process: its listeners, its workers (one event loop each, on
// a thread of its own: epoll, edge triggered, every socket non-blocking;
// worker.h), their connections and their time limits, and what the workers
// share. What happens to one connection is connection.h's.
//
// Workers: Settings::workers; 0 (the default) for as many as the cores
// this process may run on (sched_getaffinity), at least one. Every worker
// watches the listeners (EPOLLEXCLUSIVE: one is woken for a new
// connection); the one that accepts hands the connection to the worker
// that holds the fewest, which keeps it to its end, so that many busy
// connections spread over the cores. A connection is touched by the thread
// of its worker alone. The listeners stay the ones the engine
// hands over: one socket each, shared by the threads, so no other process
// can join them as SO_REUSEPORT would let one of the same user.
// Shared, each behind a lock of its own: the minted leaves and the signer
// (tls_leaves.h), the TLS contexts with their sessions (tls_contexts.h: a
// client resumes on whichever worker takes it), the image mapping
// (filter_image.h), the pass-through names' addresses (name_lookup.h), the
// accounts' places and decoder memory with the list of connections still
// starting (oldest first, whichever worker holds them), and the report
// channel with its rates. Each worker has its own buffers.
//
// Giving way: when a new connection needs the place of one still starting
// (the limits below), the one picked may live on another worker. Under the
// accounts' lock it is marked to give way and its place passes to the new
// connection at once, so the counts stay exact; its worker is woken
// (eventfd) and shuts it on its own thread. Until then it may still move a
// few bytes, but it holds nothing that is counted.
//
// Listeners:
//  - the PROXY listener, for connections the sockets module redirects:
//    each starts with a PROXY protocol v2 header (proxy_header.h) naming the
//    original destination and the program's pid;
//  - the redirect listener, for connections nftables redirects (the
//    supervised accounts' mode): the original destination is the NAT's
//    (SO_ORIGINAL_DST), and there is no header.
// A connection is taken only from a socket whose owner (by the kernel's
// socket table) is in the listener's set of allowed uids. The redirect
// listener's uids are the supervised accounts: wherever their connections
// come from, the gateway connects for them only where the network rules
// would have let them go (destination.h), and never in their profile's
// hours with no Internet (the image's): a connection open when those hours
// start is cut at the next sweep (every 250 ms).
//
// Per account (the uid owning the connecting socket):
//  - at most Settings::maxPerAccount connections at once, counted across
//    the workers: one beyond that takes the place of the account's oldest
//    connection still starting, on whichever worker (it gives way), or,
//    when there is none, is closed at once. 512: Chromium keeps at most 256 sockets open for a
//    whole profile and Firefox 900 by default, but a browser keeps most of
//    its idle ones to few hosts and reuses them; 512 lets a browser and a
//    few programs beside it work undisturbed, and bounds what one account
//    can make the gateway hold (two descriptors, two TLS sessions and up to
//    about 1 MiB of buffers a connection);
//  - at most Settings::decoderMemoryPerAccount bytes in the decoders of its
//    coded bodies (http_decode.h) at once: a body whose decoder would go
//    beyond it ends its connection;
//  - its violation reports at most Settings::reportsPerSecond, in bursts
//    of Settings::reportBurst (the engine's receiver allows each program of
//    the sockets module as much); what is dropped, beyond the rate or for
//    want of room in the engine's channel, is counted and told to the
//    engine once a second (ViolationSink::Losses), which logs it.
//
// Limits: a connection must bring its header and ClientHello and finish its
// handshakes within Settings::handshakeTimeout, whatever it sends meanwhile;
// at most Settings::maxEarly connections are in that phase at once, across
// the workers (a new one beyond that makes the oldest give way), so a flood
// of half-open connections costs the others nothing but a little time. An established connection is
// closed after Settings::idleTimeout without traffic.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/destination.h"
#include "gateway/filter_image.h"
#include "gateway/host_list.h"
#include "gateway/loop.h"
#include "gateway/name_lookup.h"
#include "gateway/tls_contexts.h"
#include "gateway/violations.h"

namespace lumarkin::gateway {

class Worker;

// The cores this process may run on, at least 1.
std::size_t CoresAvailable();

class Gateway {
 public:
  // Leaves come from `signer` (started), which outlives the gateway.
  Gateway(Settings settings, HostList passthrough, ViolationSink& violations,
          SignerProcess& signer);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Sets up TLS and the workers. False, with `problem`, when the gateway
  // cannot work.
  bool Start(std::string& problem);
  // Runs the workers until SIGTERM or SIGINT, or the engine's end of the
  // report channel closes.
  int Run();
  std::size_t WorkerCount() const { return workers_.size(); }

  // ---- For the workers (any thread) ------------------------------------------
  const Settings& Config() const { return settings_; }
  const HostList& Passthrough() const { return passthrough_; }
  NameCache& Names() { return names_; }
  FilterImages& Images() { return images_; }
  ClientFacingTls& ClientTls() { return *clientTls_; }
  UpstreamTls& ServerTls() { return *upstreamTls_; }
  bool IsOwnListener(const sockaddr_storage& address) const;
  bool NoInternetNow();
  // ---- Connections still starting, and the accounts' places ----------------
  // Lists a connection just accepted for `worker`, in the order of their
  // accepts whichever worker takes them; the oldest beyond
  // Settings::maxEarly gives way.
  StartingPlace EnterStarting(Worker& worker);
  // The worker made the listed connection's object: why it is to give way
  // already, or null.
  const char* Adopted(StartingPlace place, Connection* connection);
  // The listed connection's account is `uid`: a place for it, maybe one an
  // older connection of the account still starting gives way for. False
  // when the account holds them all and none can.
  bool TakeAccountPlace(StartingPlace place, uid_t uid);
  // The listed connection frees its place.
  void LeaveAccountPlace(StartingPlace place);
  // A connection no longer listed frees its place.
  void LeaveAccountPlace(uid_t uid);
  // The listed connection is past its handshakes and leaves the list,
  // keeping its place; false when it was picked to give way, and stays
  // listed until its worker shuts it.
  bool Started(StartingPlace place);
  // The listed connection closed: it leaves the list, freeing its place
  // if it still holds one.
  void Forget(StartingPlace place);
  // The oldest connection `worker` holds still starting gives way; false
  // when it holds none.
  bool GiveWayOn(Worker& worker, const char* why);
  // The connections of `worker` picked to give way, with why.
  std::vector<std::pair<Connection*, const char*>> GivingWay(Worker& worker);

  bool TakeDecoderMemory(uid_t uid, std::size_t bytes);
  void GiveDecoderMemory(uid_t uid, std::size_t bytes);
  void Report(const Violation& violation);
  // Tells the engine what was dropped, at most once a second.
  void TellLosses();
  // The worker that should take a new connection: the one with the fewest.
  Worker& LeastBusy();
  // Every worker is to stop.
  void StopAll();

 private:
  struct Account {
    std::size_t connections = 0;
    std::size_t decoderMemory = 0;
  };
  struct ReportBucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  struct Losses {
    std::uint64_t overRate = 0;
    std::uint64_t noRoom = 0;
  };

  Settings settings_;
  HostList passthrough_;
  NameCache names_;
  ViolationSink& violations_;
  SignerProcess& signer_;
  FilterImages images_;
  std::unique_ptr<LeafMinter> minter_;
  std::unique_ptr<ClientFacingTls> clientTls_;
  std::unique_ptr<UpstreamTls> upstreamTls_;
  std::vector<sockaddr_storage> ownAddresses_;

  // Marks one to give way, and wakes its worker (accountsMutex_ held).
  void PickToGiveWay(Starting& starting, const char* why);
  void LeavePlaceLocked(uid_t uid);

  std::mutex accountsMutex_;
  std::map<uid_t, Account> accounts_;
  std::list<Starting> starting_;      // oldest first
  std::size_t startingCounted_ = 0;  // of them, those not giving way

  std::mutex reportsMutex_;
  std::map<uid_t, ReportBucket> reportBuckets_;
  std::map<uid_t, Losses> losses_;
  Clock::time_point nextLossTelling_{};

  // Last, so that their connections end while the rest still stands.
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace lumarkin::gateway
