// The resolver's thread (resolver.h) and what its files share:
//   rules.cpp       which names it answers itself, and the image they come from
//   safe_search.cpp the search services' names answered with their SafeSearch hosts
//   upstreams.cpp   the name servers it asks
//   listeners.cpp   the sockets it answers on, and its clients
//   forwarding.cpp  a query from its client to an upstream, the answer back
//   resolver.cpp    the loop, and the Resolver itself
// Everything here runs on the resolver's thread, except Resolver::Hosts,
// which SetImage makes on the caller's.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/message.h"
#include "engine/dns/resolver.h"
#include "format/image_view.h"

namespace lumarkin::filter {

namespace dns {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxMessage = 65535;
// What a TCP client may have sent ahead of the queries it has in flight.
inline constexpr std::size_t kTcpInputLimit = 2 * (2 + kMaxMessage);

// ---- Upstreams ----------------------------------------------------------------

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int Family() const { return address.ss_family; }
};

// The upstreams to ask: `configured`, or when it is empty the name servers
// of /etc/resolv.conf; each one that reads as an address and is not the
// resolver itself (on `ownPort`), in order.
std::vector<Endpoint> UpstreamEndpoints(const std::vector<std::string>& configured, int ownPort);

// ---- Listeners and clients -----------------------------------------------------

struct Listeners {
  std::vector<int> udp;
  std::vector<int> tcp;
  int port = 0;
};

// UDP and TCP on 127.0.0.1 and, where the system has IPv6, on ::1; on port
// 0, one the system picks. False (and nothing left open, errno telling
// why) when it cannot bind.
bool OpenListeners(int port, Listeners& listeners);
// The sockets given, taken over (`given` is left empty); false, with them
// closed, when they lack UDP or TCP.
bool AdoptListeners(ResolverSockets& given, Listeners& listeners);
void CloseAll(std::vector<int>& fds);

// Where an answer goes.
struct Client {
  bool tcp = false;
  int udpFd = -1;  // the listener the query came in on
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::size_t slot = 0;  // into the TCP clients
  std::uint32_t generation = 0;
};

struct TcpClient {
  int fd = -1;
  std::uint32_t generation = 0;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::size_t outputSent = 0;
  std::size_t inFlight = 0;
  Clock::time_point lastActive;
};

enum class SendProgress { kAll, kBlocked, kFailed };

// Sends bytes[sent..] on a non-blocking stream socket, moving `sent` on, until
// all of it is sent or the socket would block.
SendProgress SendRest(int fd, const std::vector<std::uint8_t>& bytes, std::size_t& sent);

// ---- Queries waiting for an upstream -------------------------------------------

enum class Stage { kUdpWaiting, kTcpConnecting, kTcpWriting, kTcpReading };

// A query waiting for an upstream.
struct PendingQuery {
  bool used = false;
  std::uint64_t sequence = 0;  // tells a slot used again from its earlier query
  Client client;
  std::uint16_t clientId = 0;
  dns::Query query;                    // as parsed; its question is also the upstream's
  std::vector<std::uint8_t> message;   // as sent upstream, with the resolver's id
  std::vector<std::uint8_t> transfer;  // TCP: the length-prefixed message, then the reply
  std::size_t transferred = 0;
  std::size_t upstream = 0;  // the one asked now
  std::size_t tries = 0;     // upstreams asked so far
  int fd = -1;
  Stage stage = Stage::kUdpWaiting;
  Clock::time_point deadline;         // SERVFAIL then
  Clock::time_point attemptDeadline;  // the next upstream then
  // A SafeSearch query (safe_search.cpp): the client's own message and
  // question, while `message` asks for the service's SafeSearch host.
  std::vector<std::uint8_t> clientMessage;
  dns::Query clientQuery;
};

}  // namespace dns

// ---- The image ---------------------------------------------------------------

struct Resolver::Hosts {
  std::vector<std::uint64_t> storage;  // the image, 8-byte aligned
  ImageView view;
};

// Whether the resolver refuses `name` (dotted, any case, a trailing dot
// allowed), whatever asked: the canary domain, a DNS-over-HTTPS service, or
// the host rule (format/host_rule.h) with `hosts` (the image in force; null
// for none) and `set` (the host set in force; null for none), as the sockets
// module refuses a look-up. The one place names are judged, for the
// question of a query and for every name an upstream's answer leads to.
bool RefusesName(const Resolver::Hosts* hosts, const lists::MappedHostSet* set,
                 std::string_view name);
// The same for an address an answer leads to (4 or 16 bytes): an address
// entry of `hosts`.
bool RefusesAddress(const Resolver::Hosts& hosts, const std::uint8_t* address,
                    std::size_t length);

// ---- The loop ------------------------------------------------------------------

struct Resolver::Loop {
  // The table of queries waiting starts at this and grows by it as needed.
  static constexpr std::size_t kInitialInFlight = 256;

  using Clock = dns::Clock;
  using Client = dns::Client;
  using TcpClient = dns::TcpClient;
  using PendingQuery = dns::PendingQuery;
  using Stage = dns::Stage;
  using Endpoint = dns::Endpoint;

  const Resolver& owner;
  dns::Listeners listeners;
  int wakeFd = -1;
  std::vector<dns::Endpoint> upstreams;
  Clock::duration timeout;
  Clock::duration attemptTime;
  std::vector<TcpClient> clients{kMaxTcpClients};
  std::vector<PendingQuery> pending = std::vector<PendingQuery>(kInitialInFlight);
  std::size_t pendingBytes = 0;  // of the messages of the queries waiting
  std::size_t preferred = 0;     // the upstream that answered last
  std::uint64_t nextSequence = 1;
  std::uint64_t randomState = 0;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(dns::kMaxMessage + 1);

  explicit Loop(const Resolver& resolver);
  ~Loop();

  std::uint16_t RandomId();

  // resolver.cpp
  void Run();
  void CollectTimeouts(Clock::time_point now);
  Clock::time_point NextDeadline(Clock::time_point now) const;

  // listeners.cpp
  void ReadDatagrams(int fd);
  void Accept(int fd);
  void ReadClient(std::size_t slot);
  void ProcessClientInput(std::size_t slot);
  void FlushClient(std::size_t slot);
  void CloseClient(std::size_t slot);
  void Answer(const Client& client, std::uint8_t* data, std::size_t size);

  // rules.cpp: the rcode of the resolver's own answer to a well-formed
  // query (or kBlockPageAnswer), or nothing when the query goes upstream.
  std::optional<std::uint8_t> OwnAnswer(const dns::Query& query) const;
  // The rcode to answer in place of an upstream's answer: NXDOMAIN when a
  // record of its answer section is for, or leads to (CNAME, DNAME), a name
  // the resolver refuses, or holds an address a host entry refuses;
  // SERVFAIL when the section cannot be read; nothing when it goes to the
  // client as it came.
  std::optional<std::uint8_t> AnswerVerdict(const std::uint8_t* data, std::size_t size) const;

  // safe_search.cpp: a query for a search service's name whose SafeSearch
  // is on goes upstream for the SafeSearch host (false: not such a query),
  // and its answer comes back as a CNAME and the host's records.
  bool ForwardSafeSearch(const std::uint8_t* data, std::size_t size, const dns::Query& query,
                         const Client& client);
  void DeliverSafeSearch(PendingQuery& query, const std::uint8_t* data, std::size_t size);

  // forwarding.cpp: Forward takes a query that goes upstream (there is one);
  // it is refused when the table of queries waiting is as large as it may be.
  void HandleQuery(const std::uint8_t* data, std::size_t size, const Client& client);
  // `clientMessage` and `clientQuery`, for a SafeSearch query: what the
  // client asked, where `data` asks for the SafeSearch host.
  void Forward(const std::uint8_t* data, std::size_t size, const dns::Query& query,
               const Client& client, const std::vector<std::uint8_t>* clientMessage = nullptr,
               const dns::Query* clientQuery = nullptr);
  void StartAttempt(PendingQuery& query);
  void NextAttempt(PendingQuery& query);
  void ServeUpstream(PendingQuery& query, short events);
  void Deliver(PendingQuery& query, std::uint8_t* data, std::size_t size);
  void Fail(PendingQuery& query);
  void Release(PendingQuery& query);
};

}  // namespace lumarkin::filter
