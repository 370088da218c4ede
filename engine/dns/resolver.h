// The filter's own DNS resolver, for supervised accounts: the network rules
// (scripts/supervised/lumarkin-rules.sh.in) send every DNS packet of a
// supervised account here, whatever program sent it and wherever it was
// addressed, so that host entries hold for programs the sockets module does
// not reach (statically linked ones, ones with their own DNS client).
//
// It answers on 127.0.0.1 and ::1, UDP and TCP (RFC 7766: length-prefixed,
// several queries on one connection, answers in any order):
//  - in the hours with no Internet of the image in force (format/schedule.h,
//    ImageView::NoInternetNow), the block page's address for every name
//    (but those answered NXDOMAIN below), where the gateway shows the page
//    that says so: nothing goes upstream then, so no program can carry data
//    out in its names (rules.cpp);
//  - the block page's address (NOERROR, an A record for an A query, no
//    records for any other) for a name that a host entry of the image in
//    force refuses (the entry and every name below it, as
//    ImageView::FindHost matches; refused when the entry's level censors or
//    disconnects, as the sockets module refuses look-ups), or a subscribed
//    list of the host set in force at such a level
//    (format/host_set_view.h);
//  - NXDOMAIN, at every hour, for Firefox's canary domain
//    use-application-dns.net (which keeps its DNS over HTTPS off) and for
//    the public DNS-over-HTTPS services of engine/dns/data/doh-hosts.txt
//    (built in), with every name below each;
//  - NOERROR with no records for HTTPS and SVCB queries (types 65 and 64) of
//    any name, so that no ECH keys are handed out and the TLS server name
//    stays readable;
//  - a search service's name whose SafeSearch the image switches on
//    (format/safe_search.h: "www.google.com", "www.bing.com"...) goes
//    upstream as a query for the service's SafeSearch host, and the client
//    gets a CNAME from its name to that host, then the host's records;
//  - everything else goes to the upstream name servers and their answer
//    comes back unchanged but for the id, which is the client's own (the
//    resolver sends its own random id upstream). UDP queries go upstream
//    over UDP, so a truncated answer reaches the client, which then asks
//    again over TCP; TCP queries go upstream over TCP.
// An upstream that does not answer within `upstreamTimeout` (spread over the
// upstreams in turn when there are several) gives SERVFAIL; a malformed
// query gets FORMERR (NOTIMP for an opcode other than QUERY), a message too
// short for a header or one that is itself a response gets nothing.
//
// One thread, one poll loop over non-blocking sockets; it never waits on one
// client or one upstream. The table of queries waiting for upstreams grows
// as needed up to kMaxInFlight queries and kMaxPendingBytes of them; a query
// beyond either is refused at once (REFUSED, counted in
// RefusedForOverload), so that under overload the queries already waiting
// keep their chance of an answer instead of being pushed out by newer ones.
// At most kMaxTcpClients TCP clients are kept: when that table is full, the
// longest idle client is closed to make room, so a slow client delays others
// for no longer than the time-outs. A TCP client idle for kTcpIdleTimeout is
// closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_config.h"

namespace lumarkin::filter {

namespace lists {
class MappedHostSet;
}  // namespace lists

// Sockets bound before the resolver starts, which it answers on instead of
// binding its own: those that systemd's socket unit for the resolver
// (lumarkin-resolver.socket) holds from boot and hands to the service, so
// that no other program can take the port, not even while the service
// restarts. UDP sockets, and TCP sockets that listen.
struct ResolverSockets {
  std::vector<int> udp;
  std::vector<int> tcp;
  bool Empty() const { return udp.empty() && tcp.empty(); }
};

// This process's sockets of socket activation (LISTEN_PID and LISTEN_FDS,
// as sd_listen_fds(3) reads them) that are bound to a loopback address at
// `port`, made close-on-exec and non-blocking. Once called, the variables
// are gone from the environment, so that no program started later takes
// the sockets for its own; sockets handed over that are not the resolver's
// are left as they are. None when the process was not started so, or the
// handed sockets lack UDP or TCP.
ResolverSockets TakeActivatedSockets(int port);

struct ResolverSettings {
  int port = LUMARKIN_SERVICE_RESOLVER_PORT;  // on 127.0.0.1 and ::1; 0: one the system picks
  std::vector<std::string>
      upstreams;  // "1.2.3.4", "1.2.3.4:5353", "[::1]:53"; empty: /etc/resolv.conf
  std::chrono::milliseconds upstreamTimeout{2000};
  // Answered on instead of binding; the resolver owns them from Start on
  // (also when Start fails) and closes them at Stop.
  ResolverSockets sockets;
};

inline constexpr std::size_t kMaxInFlight = 4096;
inline constexpr std::size_t kMaxPendingBytes = 16u << 20;
inline constexpr std::size_t kMaxTcpClients = 64;
inline constexpr std::size_t kMaxQueriesPerTcpClient = 16;
inline constexpr std::chrono::milliseconds kTcpIdleTimeout{10000};

// The name servers of a resolv.conf text: the address of each "nameserver"
// line ("#" and ";" start comments), in order.
std::vector<std::string> UpstreamsFromResolvConf(std::string_view text);

// Whether a name (any case, a trailing dot allowed) is one the resolver
// refuses whatever the image: the canary domain or a DNS-over-HTTPS service,
// or a name below one.
bool IsAlwaysRefusedName(std::string_view name);

class Resolver {
 public:
  Resolver();
  ~Resolver();  // Stop
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Binds (or takes settings.sockets) and starts the resolver's own thread;
  // false (and nothing left running), with errno telling why, when it cannot
  // bind. Upstreams that cannot be read are left
  // out; with none left, every query that would go upstream gets SERVFAIL.
  // An upstream that is the resolver itself is left out too. A Start while
  // running stops first.
  bool Start(const ResolverSettings& settings);
  // The hosts to refuse from now on: the image in force (a copy of its
  // bytes, or null for none; an image that does not check out counts as
  // none). Thread-safe, before or after Start; no rebind.
  void SetImage(std::shared_ptr<const std::vector<std::uint8_t>> image);
  // The subscribed lists' host set to refuse names of from now on (null:
  // none); it counts while the image says so. Thread-safe.
  void SetHostSet(std::shared_ptr<const lists::MappedHostSet> set);
  // Ends the thread (promptly) and closes the sockets. Does nothing when not
  // running.
  void Stop();

  bool Running() const { return thread_.joinable(); }
  // The port it answers on while running (settings.port, or the one picked).
  int Port() const { return port_; }
  // How many queries it refused because its table of queries waiting for
  // upstreams was full, since it was made. Thread-safe.
  std::uint64_t RefusedForOverload() const { return refusedForOverload_.load(); }

  struct Hosts;  // an image ready for look-ups
  struct Loop;   // the thread's state

 private:
  std::shared_ptr<const Hosts> CurrentHosts() const;
  std::shared_ptr<const lists::MappedHostSet> CurrentHostSet() const;

  mutable std::mutex hostsMutex_;
  std::shared_ptr<const Hosts> hosts_;
  std::shared_ptr<const lists::MappedHostSet> hostSet_;
  std::unique_ptr<Loop> loop_;
  mutable std::atomic<std::uint64_t> refusedForOverload_{0};
  std::thread thread_;
  int wakeFd_ = -1;
  int port_ = 0;
};

}  // namespace lumarkin::filter
