// The gateway process: its listeners, its one event loop (epoll, edge
// triggered, every socket non-blocking), its connections and their time
// limits. What happens to one connection is connection.h's.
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
//  - at most Settings::maxPerAccount connections at once: one beyond that
//    closes the account's oldest connection still starting, or, when all
//    are under way, is closed at once. 512: Chromium keeps at most 256 sockets open for a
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
// at most Settings::maxEarly connections are in that phase at once (a new
// one beyond that closes the oldest), so a flood of half-open connections
// costs the others nothing but a little time. An established connection is
// closed after Settings::idleTimeout without traffic.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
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
  std::size_t leafCacheSize = kDefaultLeafCacheSize;
  // The name server asked for the pass-through names' addresses
  // (name_lookup.h); none given: the system's.
  sockaddr_storage resolver{};
  // The engine's report channel (violations.h), or -1: the gateway ends
  // when the engine's end of it closes.
  int engineChannel = -1;
};

class Gateway {
 public:
  // Leaves come from `signer` (started), which outlives the gateway.
  Gateway(Settings settings, HostList passthrough, ViolationSink& violations,
          SignerProcess& signer);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Sets up TLS and the loop. False, with
  // `problem`, when the gateway cannot work.
  bool Start(std::string& problem);
  // Runs until SIGTERM or SIGINT.
  int Run();

  // ---- For connections ------------------------------------------------------
  using Clock = std::chrono::steady_clock;
  bool Watch(int fd, void* tag);
  void Close(Connection* connection);
  void EarlyDone(Connection* connection);
  FilterImages& Images() { return images_; }
  ClientFacingTls& ClientTls() { return *clientTls_; }
  UpstreamTls& ServerTls() { return *upstreamTls_; }
  const HostList& Passthrough() const { return passthrough_; }
  NameCache& Names() { return names_; }
  ViolationSink& Violations() { return violations_; }
  const Settings& Config() const { return settings_; }
  // A buffer for reading, lent for the length of one call.
  std::vector<std::uint8_t>& Scratch() { return scratch_; }
  bool IsOwnListener(const sockaddr_storage& address) const;
  bool Supervised(uid_t uid) const { return settings_.redirectUids.count(uid) != 0; }
  // True in the image's hours with no Internet.
  bool NoInternetNow();
  // A place among the account's connections; false when it has them all.
  bool TakeAccountPlace(uid_t uid);
  void LeaveAccountPlace(uid_t uid);
  // Decoder memory of the account (DecoderMemory).
  bool TakeDecoderMemory(uid_t uid, std::size_t bytes);
  void GiveDecoderMemory(uid_t uid, std::size_t bytes);
  // Passes a violation on within its account's rate.
  void Report(const Violation& violation);

 private:
  struct ListenerTag {
    int fd;
    bool redirect;
  };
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
  void AcceptAll(const ListenerTag& listener);
  void Sweep();
  void TellLosses();

  Settings settings_;
  HostList passthrough_;
  NameCache names_;
  ViolationSink& violations_;
  SignerProcess& signer_;
  FilterImages images_;
  std::unique_ptr<LeafMinter> minter_;
  std::unique_ptr<ClientFacingTls> clientTls_;
  std::unique_ptr<UpstreamTls> upstreamTls_;
  int epoll_ = -1;
  int signals_ = -1;
  int timer_ = -1;
  ListenerTag proxyTag_{};
  ListenerTag redirectTag_{};
  std::vector<sockaddr_storage> ownAddresses_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::list<Connection*> early_;  // oldest first
  std::vector<Connection*> closing_;
  std::vector<std::uint8_t> scratch_;
  std::map<uid_t, Account> accounts_;
  std::map<uid_t, ReportBucket> reportBuckets_;
  std::map<uid_t, Losses> losses_;
  Clock::time_point nextLossTelling_{};
  bool stopping_ = false;

  friend class Connection;
};

}  // namespace lumarkin::gateway
