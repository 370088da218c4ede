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
// socket table) is in the listener's set of allowed uids.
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
#include <memory>
#include <set>
#include <string>
#include <vector>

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
  std::set<uid_t> proxyUids;  // allowed owners of connecting sockets
  std::set<uid_t> redirectUids;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds idleTimeout{300000};
  std::size_t maxEarly = 1024;
  std::size_t leafCacheSize = kDefaultLeafCacheSize;
  // The name server asked for the pass-through names' addresses
  // (name_lookup.h); none given: the system's.
  sockaddr_storage resolver{};
  // The engine's report channel (report_channel.h), or -1: the gateway ends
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

 private:
  struct ListenerTag {
    int fd;
    bool redirect;
  };
  void AcceptAll(const ListenerTag& listener);
  void Sweep();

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
  bool stopping_ = false;

  friend class Connection;
};

}  // namespace lumarkin::gateway
