#include "gateway/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "format/host_rule.h"
#include "format/block_page.h"
#include "gateway/client_hello.h"
#include "gateway/destination.h"
#include "gateway/peer.h"
#include "gateway/proxy_header.h"
#include "gateway/schedules.h"

namespace lumarkin::gateway {

// engine/dns/data/doh-hosts.txt, built in (cmake/embed_file.cmake).
extern const unsigned char kDohHostsText[];
extern const std::size_t kDohHostsTextSize;

namespace {

// How long a pass-through name's look-up may take before the connection is
// opened without its answer.
constexpr auto kLookupLimit = std::chrono::seconds(2);
// A method and its space, at most ("OPTIONS ", "PROPFIND "...).
constexpr std::size_t kMaxMethod = 24;

// The DNS-over-HTTPS services the resolver refuses, with every name below.
const HostList& DohHosts() {
  static const HostList hosts = [] {
    HostList list;
    list.AddText(std::string_view(reinterpret_cast<const char*>(kDohHostsText), kDohHostsTextSize));
    return list;
  }();
  return hosts;
}

// The address alone, as a leaf names it ("192.0.2.1", "2001:db8::1").
std::string AddressOnly(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

// Whether the first bytes begin an HTTP request: a method (upper-case
// letters) and a space. 0: not yet known.
int LooksLikeHttp(const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size && i < kMaxMethod; ++i) {
    if (bytes[i] == ' ') return i > 0 ? 1 : -1;
    if (bytes[i] < 'A' || bytes[i] > 'Z') return -1;
  }
  return size < kMaxMethod ? 0 : -1;
}

constexpr std::size_t kHelloPeek = kMaxClientHello + 4096;
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// What is read is written on once this much is waiting, so that the reader
// at the other end works while more is read (the output may still grow to
// kStreamOutputLimit within one step of a stream).
constexpr std::size_t kWriteBatch = 64 * 1024;
// What one TLS read gives at most: one record's plain text.
constexpr std::size_t kRecordRoom = 16 * 1024;
// Bytes the phrase scanner holds back go out this long after it began to
// hold them (at the next sweep): the sockets module's hold time too
// (winsock/held_reads.h).
constexpr auto kHoldLimit = std::chrono::milliseconds(2000);

// Sealed records beyond which OpenSSL is told to wait (the socket is full).
constexpr std::size_t kSealedLimit = 256 * 1024;

// Sends what the socket takes; false when it fails for good.
bool SendSealed(SealedRecords& sealed) {
  while (!sealed.bytes.Empty()) {
    ssize_t n = send(*sealed.fd, sealed.bytes.Data(), sealed.bytes.Size(), MSG_NOSIGNAL);
    if (n > 0) {
      sealed.bytes.Consume(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    sealed.failed = true;
    return false;
  }
  return true;
}

int SealedWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* sealed = static_cast<SealedRecords*>(BIO_get_data(bio));
  if (sealed->failed || *sealed->fd < 0) return -1;
  if (sealed->bytes.Size() >= kSealedLimit) {
    if (!SendSealed(*sealed)) return -1;
    if (sealed->bytes.Size() >= kSealedLimit) {
      BIO_set_retry_write(bio);
      return -1;
    }
  }
  sealed->bytes.Append(data, static_cast<std::size_t>(size));
  return size;
}

long SealedControl(BIO* bio, int command, long, void*) {
  auto* sealed = static_cast<SealedRecords*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      // OpenSSL's own flushes (handshake messages, alerts) go out at once.
      BIO_clear_retry_flags(bio);
      if (sealed->failed || *sealed->fd < 0 || !SendSealed(*sealed)) return 0;
      if (sealed->bytes.Empty()) return 1;
      BIO_set_retry_write(bio);
      return 0;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(sealed->bytes.Size());
    default:
      return 0;
  }
}

const BIO_METHOD* SealedMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (made != nullptr) {
      BIO_meth_set_write(made, SealedWrite);
      BIO_meth_set_ctrl(made, SealedControl);
    }
    return made;
  }();
  return method;
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The gateway's page (format/block_page.h) for a server it did not connect
// the client to.
std::string GatewayPage(filter::GatewayPageKind kind, const std::string& serverName,
                        const std::string& why) {
  std::string page(filter::kBlockPageCapacity, '\0');
  filter::GatewayPageFacts facts;
  facts.kind = kind;
  facts.host = serverName.data();
  facts.hostLength = serverName.size();
  facts.reason = why.data();
  facts.reasonLength = why.size();
  page.resize(filter::WriteGatewayPage(facts, page.data(), page.size()));
  return page;
}

// Why a connection to the server failed, from the error connect() or
// SO_ERROR gave, in plain words for the page.
std::string ConnectProblem(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "The server refused the connection: nothing answers there on this port.";
    case ETIMEDOUT:
      return "The server did not answer in time.";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return "There is no route to the server: the connection to the Internet may be down.";
    case ECONNRESET:
    case ECONNABORTED:
      return "The connection was cut before the server answered.";
    default:
      return std::string("The connection failed (") + std::strerror(error) + ").";
  }
}

}  // namespace

Connection::Connection(Loop& gateway, int clientFd, bool redirected, const sockaddr_storage& peer,
                       const sockaddr_storage& local)
    : gateway_(gateway), redirected_(redirected), peer_(peer), local_(local) {
  client_.fd = clientFd;
  client_.sealed.fd = &client_.fd;
  server_.sealed.fd = &server_.fd;
  client_.connected = true;
  client_.tag = {EventTag::kClient, this};
  server_.tag = {EventTag::kServer, this};
  up_.from = &client_;
  up_.to = &server_;
  down_.from = &server_;
  down_.to = &client_;
  deadline_ = Clock::now() + gateway.Config().handshakeTimeout;
}

Connection::~Connection() { Shut("gone"); }

void Connection::Begin() {
  if (phase_ == Phase::kClosed) return;
  if (!gateway_.Watch(client_.fd, &client_.tag)) return Shut("cannot watch it");
  NoDelay(client_.fd);
  const std::set<uid_t>& allowed =
      redirected_ ? gateway_.Config().redirectUids : gateway_.Config().proxyUids;
  std::optional<uid_t> owner;
  if (redirected_) {
    if (!OriginalDestination(client_.fd, destination_)) return Shut("no original destination");
    owner = SocketOwner(peer_, destination_);
  } else {
    owner = SocketOwner(peer_, local_);
  }
  if (!owner.has_value() || allowed.count(*owner) == 0) return Shut("a user not allowed");
  uid_ = *owner;
  supervised_ = gateway_.Supervised(uid_);
  if (!gateway_.TakeAccountPlace(*this)) return Shut("too many connections of one account");
  accountPlace_ = true;
  if (redirected_ && !DestinationAllowed()) return;
  phase_ = redirected_ ? Phase::kHello : Phase::kPreamble;
  OnEvent(EventTag::kClient);
}

// Whether the gateway may connect where the connection was going
// (destination.h); when not, the connection is closed unanswered.
bool Connection::DestinationAllowed() {
  destinationKnown_ = true;
  const char* refusal = nullptr;
  if (gateway_.IsOwnListener(destination_)) {
    refusal = "a connection to the gateway itself";
  } else if (supervised_) {
    refusal = RefusedForSupervised(destination_, gateway_.Config().refusedAddresses);
  }
  if (refusal == nullptr && !IsThisMachine(destination_) && gateway_.NoInternetNow()) {
    // Nothing is connected in such an hour; a request of the web gets the
    // page that says so (ReadHello), anything else is shut.
    noInternet_ = true;
  }
  if (refusal == nullptr) return true;
  Shut(refusal);
  return false;
}

void Connection::CutForNoInternet() {
  // A connection that only gives the page about it goes nowhere.
  if (phase_ == Phase::kClosed || !destinationKnown_ || IsThisMachine(destination_) ||
      noInternet_) {
    return;
  }
  Shut("an hour with no Internet began");
}

void Connection::OnEvent(EventTag::Kind side) {
  if (side == EventTag::kClient) client_.readable = true;
  if (side == EventTag::kServer) server_.readable = true;
  switch (phase_) {
    case Phase::kPreamble:
      return ReadPreamble();
    case Phase::kHello:
      return ReadHello();
    case Phase::kLookup:
      return ReadLookup();
    case Phase::kHandshake:
      return Handshake();
    case Phase::kSplice:
    case Phase::kRelay:
    case Phase::kRefusal:
      return Pump();
    case Phase::kClosed:
      return;
  }
}

void Connection::CheckTime(Clock::time_point now) {
  if (phase_ == Phase::kClosed) return;
  if (now >= deadline_ && phase_ == Phase::kHandshake && client_.handshaken && !plain_ &&
      !upstreamFailed_ && !server_.connected) {
    // The client waits for a server that never answered: it is told so,
    // rather than left with a connection that breaks off.
    if (server_.fd >= 0) close(server_.fd);
    server_.fd = -1;
    upstreamFailed_ = true;
    return StartRefusal(ConnectProblem(ETIMEDOUT));
  }
  if (now >= deadline_) return Shut("time-out");
  if (phase_ == Phase::kLookup && now >= lookupDeadline_) return EndLookup({});
  if (phase_ == Phase::kRelay && holdingSince_ != Clock::time_point{} &&
      now - holdingSince_ >= kHoldLimit) {
    down_.stream->FlushHeld(down_.out);
    up_.stream->FlushHeld(up_.out);
    Pump();
  }
}

void Connection::Touch() {
  if (!handshakeDeadline_) deadline_ = Clock::now() + gateway_.Config().idleTimeout;
}

void Connection::LeaveEarly() {
  if (inEarly) gateway_.EarlyDone(this);
}

void Connection::Shut(const char* why) {
  if (phase_ == Phase::kClosed) return;
  if (std::getenv("LUMARKIN_GATEWAY_TRACE") != nullptr) {
    std::fprintf(stderr, "gateway: %s closed: %s\n", AddressText(peer_).c_str(), why);
  }
  phase_ = Phase::kClosed;
  // The streams go now, and with them their decoders' memory.
  up_.stream.reset();
  down_.stream.reset();
  if (accountPlace_) gateway_.LeaveAccountPlace(*this);
  accountPlace_ = false;
  // OpenSSL drops the session of a connection freed before its
  // close_notify was sent, as if something had gone wrong; a server
  // connection ended this way (its client gone, a time-out) is no sign of
  // trouble, and without its session every next connection to that server
  // pays a full handshake. A fatal alert dropped the session when it was
  // sent or received, whatever is set here.
  if (server_.ssl != nullptr && server_.handshaken) {
    SSL_set_shutdown(server_.ssl, SSL_get_shutdown(server_.ssl) | SSL_SENT_SHUTDOWN);
  }
  for (Side* side : {&client_, &server_}) {
    if (side->ssl != nullptr) SSL_free(side->ssl);
    side->ssl = nullptr;
    if (side->fd >= 0) close(side->fd);
    side->fd = -1;
  }
  if (lookupFd_ >= 0) close(lookupFd_);
  lookupFd_ = -1;
  client_.sealed.bytes.Clear();
  server_.sealed.bytes.Clear();
  up_.pending.Clear();
  up_.out.Clear();
  down_.pending.Clear();
  down_.out.Clear();
  LeaveEarly();
  gateway_.Close(this);
}

// ---- Preamble and first bytes -------------------------------------------------

void Connection::ReadPreamble() {
  std::uint8_t* buffer = gateway_.Scratch().data();
  ssize_t got = recv(client_.fd, buffer, kMaxProxyHeader, MSG_PEEK);
  if (got == 0) return Shut("closed before its header");
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) Shut("read failed");
    return;
  }
  ProxyHeader header = ReadProxyHeader(buffer, static_cast<std::size_t>(got));
  if (header.status == ProxyStatus::kNeedMore) return;
  if (header.status == ProxyStatus::kInvalid) return Shut("no PROXY header");
  if (recv(client_.fd, buffer, header.length, 0) != static_cast<ssize_t>(header.length)) {
    return Shut("read failed");
  }
  destination_ = header.destination;
  pid_ = header.pid;
  if (!DestinationAllowed()) return;
  phase_ = Phase::kHello;
  ReadHello();
}

void Connection::ReadHello() {
  std::uint8_t* buffer = gateway_.Scratch().data();
  ssize_t got = recv(client_.fd, buffer, kHelloPeek, MSG_PEEK);
  if (got == 0) return Shut("closed before it said anything");
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR) Shut("read failed");
    return;
  }
  ClientHello hello = ReadClientHello(buffer, static_cast<std::size_t>(got));
  switch (hello.status) {
    case HelloStatus::kNeedMore:
      if (static_cast<std::size_t>(got) >= kHelloPeek) Shut("a ClientHello too long");
      return;
    case HelloStatus::kMalformed:
      return Shut("a malformed ClientHello");
    case HelloStatus::kNotTls:
      return NotTls(buffer, static_cast<std::size_t>(got));
    case HelloStatus::kHello:
      break;
  }
  // TLS without a server name is opened for the address it goes to, which
  // is checked as a name would be.
  nameless_ = hello.serverName.empty();
  serverName_ = nameless_ ? AddressOnly(destination_) : hello.serverName;
  if (serverName_.empty()) return Shut("no destination address");
  if (!nameless_ && DohHosts().Matches(serverName_)) return Refuse();
  image_ = gateway_.Images().Current();
  if (noInternet_) return OpenRefused();
  if (image_ != nullptr && image_->View().ScansHostLists()) {
    hostSet_ = gateway_.Images().CurrentHostSet();
  }
  if (image_ != nullptr && HostRefused(serverName_.data(), serverName_.size())) return OpenRefused();
  // Only a name the resolver refused leads there (or led, while a client
  // keeps the answer): there is no server to connect to.
  if (AtBlockPageAddress()) return OpenRefused();
  if (image_ == nullptr ||
      !(image_->View().ScansPhrases() || image_->View().ScansHosts() || hostSet_ != nullptr)) {
    return Splice();
  }
  if (!nameless_ && gateway_.Passthrough().Matches(serverName_)) return LookUp();
  Open(serverName_);
}

// Bytes that are no TLS: HTTP to port 80 is relayed in clear; anything
// else to the ports of the web (where nftables sends the supervised
// accounts' connections) could be a tunnel and is refused; to other ports,
// which only the PROXY listener brings, it passes as before.
void Connection::NotTls(const std::uint8_t* bytes, std::size_t size) {
  if (noInternet_ || AtBlockPageAddress()) return PagePlain(bytes, size);
  const std::uint16_t port = DestinationPort(destination_);
  if (port != 80 && port != 443) return Splice();
  const int http = port == 80 ? LooksLikeHttp(bytes, size) : -1;
  if (http == 0) return;  // more to come
  if (http < 0) {
    // What was sent is taken, so that the close is no reset.
    std::uint8_t* buffer = gateway_.Scratch().data();
    while (recv(client_.fd, buffer, gateway_.Scratch().size(), 0) > 0) {
    }
    shutdown(client_.fd, SHUT_WR);
    return Shut("neither TLS nor HTTP on a port of the web");
  }
  OpenPlain();
}

bool Connection::AtBlockPageAddress() const {
  if (destination_.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(destination_);
  return std::memcmp(&v4.sin_addr, filter::kBlockPageAddress, 4) == 0;
}

// Where no server is to be connected (an hour with no Internet, the block
// page's address), HTTP in clear to port 80 is answered with the page, for
// the host its head names (once the head is there, or as much of it as a
// peek holds); anything else is shut.
void Connection::PagePlain(const std::uint8_t* bytes, std::size_t size) {
  const int http = DestinationPort(destination_) == 80 ? LooksLikeHttp(bytes, size) : -1;
  if (http == 0) return;  // more to come
  const std::string_view head(reinterpret_cast<const char*>(bytes), size);
  if (http < 0) return Shut(noInternet_ ? "an hour with no Internet" : "the block page's address");
  if (head.find("\n\r\n") == std::string_view::npos && head.find("\n\n") == std::string_view::npos &&
      size < kHelloPeek) {
    return;  // the rest of the head
  }
  std::string host;
  for (std::size_t line = head.find('\n'); line != std::string_view::npos;
       line = head.find('\n', line + 1)) {
    std::string_view rest = head.substr(line + 1);
    if (rest.size() < 5 || !EqualsIgnoringCase(rest.substr(0, 5), "host:")) continue;
    rest.remove_prefix(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = rest.front() == '[' ? rest.find(']') : rest.find_first_of(":\r\n \t");
    if (rest.front() == '[' && end != std::string_view::npos) ++end;
    host.assign(rest.substr(0, end));
    break;
  }
  plain_ = true;
  serverName_ = host.empty() ? AddressOnly(destination_) : host;
  image_ = gateway_.Images().Current();
  if (image_ != nullptr && !noInternet_) {
    // What refused the name, for the page (and the log).
    if (image_->View().ScansHostLists()) hostSet_ = gateway_.Images().CurrentHostSet();
    HostRefused(serverName_.data(), serverName_.size());
  }
  refusalPage_ = RefusalPage(serverName_);
  client_.handshaken = true;
  StartRefusal("no server to connect to");
}

// ---- A pass-through host's addresses ------------------------------------------

void Connection::LookUp() {
  const std::uint16_t type = TypeFor(destination_);
  auto now = Clock::now();
  if (auto kept = gateway_.Names().Find(serverName_, type, now)) return EndLookup(*kept);
  const sockaddr_storage& server = gateway_.Config().resolver;
  RAND_bytes(reinterpret_cast<unsigned char*>(&lookupId_), sizeof lookupId_);
  std::vector<std::uint8_t> query = BuildQuery(serverName_, type, lookupId_);
  lookupFd_ =
      query.empty() ? -1 : socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const socklen_t length =
      server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // A connected socket takes answers from that server only.
  if (lookupFd_ < 0 ||
      connect(lookupFd_, reinterpret_cast<const sockaddr*>(&server), length) != 0 ||
      send(lookupFd_, query.data(), query.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(query.size())) {
    return EndLookup({});
  }
  lookupTag_ = {EventTag::kLookup, this};
  if (!gateway_.Watch(lookupFd_, &lookupTag_)) return EndLookup({});
  lookupDeadline_ = now + kLookupLimit;
  phase_ = Phase::kLookup;
  ReadLookup();
}

void Connection::ReadLookup() {
  std::uint8_t* buffer = gateway_.Scratch().data();
  while (lookupFd_ >= 0) {
    ssize_t got = recv(lookupFd_, buffer, gateway_.Scratch().size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return EndLookup({});  // refused: nobody listens there
    }
    std::vector<RecordAddress> addresses;
    std::uint32_t ttl = 0;
    const std::uint16_t type = TypeFor(destination_);
    if (!ReadAnswer(buffer, static_cast<std::size_t>(got), serverName_, type, lookupId_, addresses,
                    ttl)) {
      continue;  // not the answer
    }
    gateway_.Names().Keep(serverName_, type, addresses, ttl, Clock::now());
    return EndLookup(addresses);
  }
}

// The name passes untouched only to an address it has; anywhere else it
// is opened, as any name is (and a server there must prove it is that
// name).
void Connection::EndLookup(const std::vector<RecordAddress>& addresses) {
  if (lookupFd_ >= 0) close(lookupFd_);
  lookupFd_ = -1;
  const RecordAddress destination = RecordOf(destination_);
  for (const RecordAddress& address : addresses) {
    if (address == destination) return Splice();
  }
  Open(serverName_);
}

void Connection::Refuse() {
  // Takes what the client sent, so that the close is no reset, and answers
  // with a fatal access_denied alert.
  std::uint8_t* buffer = gateway_.Scratch().data();
  while (recv(client_.fd, buffer, gateway_.Scratch().size(), 0) > 0) {
  }
  static constexpr std::uint8_t kAccessDenied[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 49};
  (void)send(client_.fd, kAccessDenied, sizeof kAccessDenied, MSG_NOSIGNAL);
  shutdown(client_.fd, SHUT_WR);
  Shut("a refused server name");
}

// A refused server name: the client's TLS is opened on a leaf for the
// name, as any other, and gets the block page; no server is connected.
void Connection::OpenRefused() {
  refusalPage_ = RefusalPage(serverName_);
  client_.ssl = Sealing(gateway_.ClientTls().Accept(client_.fd, serverName_), client_);
  if (client_.ssl == nullptr) return Refuse();
  phase_ = Phase::kHandshake;
  upstreamFailed_ = true;
  upstreamProblem_ = "a refused server name";
  Handshake();
}

bool Connection::ConnectServer(int* error) {
  int fd = socket(destination_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  NoDelay(fd);
  socklen_t length = destination_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&destination_), length) != 0 &&
      errno != EINPROGRESS) {
    if (error != nullptr) *error = errno;
    close(fd);
    return false;
  }
  server_.fd = fd;
  if (!gateway_.Watch(fd, &server_.tag)) {
    close(fd);
    server_.fd = -1;
    return false;
  }
  return true;
}

void Connection::Splice() {
  phase_ = Phase::kSplice;
  client_.handshaken = true;
  if (!ConnectServer()) return Shut("cannot connect to the destination");
  Pump();
}

// HTTP in clear: the same streams as in TLS, without TLS on either side.
void Connection::OpenPlain() {
  plain_ = true;
  serverName_ = AddressOnly(destination_);
  image_ = gateway_.Images().Current();
  if (image_ != nullptr && image_->View().ScansHostLists()) {
    hostSet_ = gateway_.Images().CurrentHostSet();
  }
  client_.handshaken = true;
  phase_ = Phase::kHandshake;
  if (!ConnectServer()) return Shut("cannot connect to the destination");
  Handshake();
}

void Connection::Open(const std::string& serverName) {
  client_.ssl = Sealing(gateway_.ClientTls().Accept(client_.fd, serverName), client_);
  if (client_.ssl == nullptr) return Shut("cannot set up TLS for the client");
  phase_ = Phase::kHandshake;
  int error = 0;
  if (!ConnectServer(&error)) {
    upstreamFailed_ = true;
    upstreamProblem_ = ConnectProblem(error);
  }
  Handshake();
}

// ---- Handshakes -----------------------------------------------------------------

void Connection::Handshake() {
  ERR_clear_error();
  if (!client_.handshaken) {
    int done = SSL_do_handshake(client_.ssl);
    if (done == 1) {
      client_.handshaken = true;
    } else {
      int error = SSL_get_error(client_.ssl, done);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return Shut("the client's handshake failed");
      }
    }
  }
  if (!upstreamFailed_ && !server_.connected) {
    int error = 0;
    socklen_t length = sizeof error;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (getsockopt(server_.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      upstreamFailed_ = true;
      upstreamProblem_ = ConnectProblem(error != 0 ? error : errno);
    } else if (getpeername(server_.fd, reinterpret_cast<sockaddr*>(&address), &addressLength) ==
               0) {
      server_.connected = true;
      server_.handshaken = plain_;
      server_.ssl =
          plain_ ? nullptr
                 : Sealing(gateway_.ServerTls().Connect(server_.fd, serverName_, destination_),
                           server_);
      if (!plain_ && server_.ssl == nullptr) {
        upstreamFailed_ = true;
        upstreamProblem_ = "The filter could not set up a secure connection to the server.";
      }
    }
  }
  if (!upstreamFailed_ && server_.connected && !server_.handshaken) {
    ERR_clear_error();
    int done = SSL_do_handshake(server_.ssl);
    if (done == 1) {
      server_.handshaken = true;
    } else {
      int error = SSL_get_error(server_.ssl, done);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        long verify = SSL_get_verify_result(server_.ssl);
        upstreamFailed_ = true;
        // Only a certificate that failed verification makes the server
        // untrusted; a handshake that broke off otherwise is a server
        // that could not be reached securely.
        upstreamUntrusted_ = verify != X509_V_OK;
        upstreamProblem_ = upstreamUntrusted_ ? UpstreamProblem(verify)
                                              : "The server did not complete a secure connection.";
      }
    }
  }
  if (upstreamFailed_ && server_.fd >= 0) {
    if (server_.ssl != nullptr) SSL_free(server_.ssl);
    server_.ssl = nullptr;
    close(server_.fd);
    server_.fd = -1;
  }
  if (!client_.handshaken) return;
  if (upstreamFailed_ && plain_) return Shut("cannot connect to the destination");
  if (upstreamFailed_) return StartRefusal(upstreamProblem_);
  if (server_.handshaken) StartRelay();
}

void Connection::StartRelay() {
  phase_ = Phase::kRelay;
  LeaveEarly();
  handshakeDeadline_ = false;
  Touch();
  const filter::ImageView* view = image_ != nullptr ? &image_->View() : nullptr;
  up_.stream =
      std::make_unique<HttpStream>(HttpStream::Role::kRequests, exchange_, view, this, this);
  down_.stream =
      std::make_unique<HttpStream>(HttpStream::Role::kResponses, exchange_, view, this, this);
  Pump();
}

void Connection::StartRefusal(const std::string& why) {
  phase_ = Phase::kRefusal;
  LeaveEarly();
  deadline_ = Clock::now() + kRefusalLinger;
  // No server: the page is the only thing that goes out, as the answer to
  // the client's request (GiveRefusal); what the client sends is read and
  // dropped.
  refusalWaiting_ = !refusalPage_.empty()
                        ? refusalPage_
                        : GatewayPage(upstreamUntrusted_ ? filter::GatewayPageKind::kUntrusted
                                                         : filter::GatewayPageKind::kUnreachable,
                                      serverName_, why);
  Pump();
}

// The page goes once the client has begun its request, and the connection
// is shut after it. Sent before the request, with the close right behind
// it, it meets a browser that has not yet written its request, and the
// browser takes the connection for broken and shows its own error.
void Connection::GiveRefusal() {
  if (refusalWaiting_.empty()) return;
  down_.out.Append(refusalWaiting_);
  refusalWaiting_.clear();
  refusalWaiting_.shrink_to_fit();
  server_.eof = true;
}

// ---- Moving bytes ---------------------------------------------------------------

Connection::Io Connection::Read(Side& side, std::uint8_t* data, std::size_t size,
                                std::size_t& got) {
  got = 0;
  if (side.ssl != nullptr) {
    ERR_clear_error();
    if (SSL_read_ex(side.ssl, data, size, &got) == 1) return Io::kDone;
    switch (SSL_get_error(side.ssl, 0)) {
      case SSL_ERROR_WANT_READ:
        side.readable = false;
        return Io::kBlocked;
      case SSL_ERROR_WANT_WRITE:
        return Io::kBlocked;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kEnd;
      default:
        return Io::kError;
    }
  }
  ssize_t n = recv(side.fd, data, size, 0);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  if (n == 0) return Io::kEnd;
  if (errno == EAGAIN) side.readable = false;
  return errno == EAGAIN || errno == EINTR ? Io::kBlocked : Io::kError;
}

Connection::Io Connection::Write(Side& side, const std::uint8_t* data, std::size_t size,
                                 std::size_t& put) {
  put = 0;
  if (side.ssl != nullptr) {
    ERR_clear_error();
    if (SSL_write_ex(side.ssl, data, size, &put) == 1) return Io::kDone;
    int error = SSL_get_error(side.ssl, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Io::kBlocked;
    return Io::kError;
  }
  ssize_t n = send(side.fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    put = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  return errno == EAGAIN || errno == EINTR ? Io::kBlocked : Io::kError;
}

void Connection::ShutWrite(Side& side) {
  side.shutWrite = true;
  if (side.fd < 0) return;
  if (side.ssl != nullptr) {
    ERR_clear_error();
    SSL_shutdown(side.ssl);
  }
  // The records still waiting (the close_notify too) go first.
  if (side.sealed.bytes.Empty()) {
    shutdown(side.fd, SHUT_WR);
  } else {
    side.shutWhenSent = true;
  }
}

bool Connection::Flush(Side& side, bool& progress) {
  if (side.fd < 0) return true;
  const std::size_t before = side.sealed.bytes.Size();
  if (!SendSealed(side.sealed)) return false;
  if (side.sealed.bytes.Size() != before) {
    progress = true;
    Touch();
  }
  if (side.shutWhenSent && side.sealed.bytes.Empty()) {
    side.shutWhenSent = false;
    shutdown(side.fd, SHUT_WR);
  }
  return true;
}

bool Connection::Sent(const Direction& direction) {
  return direction.out.Empty() && direction.to->sealed.bytes.Empty();
}

SSL* Connection::Sealing(SSL* ssl, Side& side) {
  if (ssl == nullptr) return nullptr;
  const BIO_METHOD* method = SealedMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, &side.sealed);
  BIO_set_init(bio, 1);
  SSL_set0_wbio(ssl, bio);
  return ssl;
}

bool Connection::Move(Direction& d, bool& progress) {
  while (!d.out.Empty() && !d.to->shutWrite && d.to->fd >= 0) {
    std::size_t put = 0;
    Io io = Write(*d.to, d.out.Data(), d.out.Size(), put);
    if (io == Io::kBlocked) break;
    if (io != Io::kDone) {
      Shut("a write failed");
      return false;
    }
    d.out.Consume(put);
    progress = true;
    Touch();
  }
  if (!Flush(*d.to, progress)) {
    Shut("a write failed");
    return false;
  }
  auto verdictHolds = [&] {
    if (d.stream == nullptr) return true;
    HttpStream::Verdict verdict = d.stream->GetVerdict();
    if (verdict == HttpStream::Verdict::kAbort) {
      Shut(d.stream->Problem().c_str());
      return false;
    }
    if (verdict == HttpStream::Verdict::kCloseAfterOutput && Sent(d)) {
      Shut("the exchange is over");
      return false;
    }
    return true;
  };
  if (!verdictHolds()) return false;

  while (d.out.Size() < kWriteBatch && d.from->fd >= 0) {
    if (d.stream != nullptr && (!d.pending.Empty() || d.stream->Busy())) {
      const std::size_t before = d.out.Size();
      const std::size_t took = d.stream->Feed(d.pending.Data(), d.pending.Size(), d.out);
      d.pending.Consume(took);
      if (took == 0 && d.out.Size() == before) break;  // it waits for the other way
      progress = true;
      continue;
    }
    if (d.from->eof || !d.from->readable) break;
    // Bytes that go on as they come are read straight into the output.
    const std::size_t direct = phase_ == Phase::kRefusal ? 0
                               : d.stream == nullptr     ? SIZE_MAX
                                                         : d.stream->Direct();
    if (direct > 0) {
      std::size_t room = d.from->ssl != nullptr ? kRecordRoom : kWriteBatch;
      if (direct < room) room = direct;
      std::size_t got = 0;
      Io io = Read(*d.from, d.out.Reserve(room), room, got);
      if (io == Io::kBlocked) break;
      if (io != Io::kDone) {
        // As below: the end, or a reset after the last byte.
        d.from->eof = true;
        progress = true;
        break;
      }
      d.out.Commit(got);
      if (d.stream != nullptr) d.stream->Passed(got);
      progress = true;
      Touch();
      continue;
    }
    std::vector<std::uint8_t>& scratch = gateway_.Scratch();
    std::size_t got = 0;
    Io io = Read(*d.from, scratch.data(), scratch.size(), got);
    if (io == Io::kBlocked) break;
    if (io == Io::kError) {
      // A peer that resets after its last byte is done, not broken, unless
      // a message was left halfway: the stream's Finish decides that.
      d.from->eof = true;
      progress = true;
      break;
    }
    if (io == Io::kEnd) {
      d.from->eof = true;
      progress = true;
      break;
    }
    progress = true;
    Touch();
    if (phase_ == Phase::kRefusal) {
      GiveRefusal();  // what was read is dropped
      continue;
    }
    if (d.stream == nullptr) {
      d.out.Append(scratch.data(), got);
      continue;
    }
    const std::size_t took = d.stream->Feed(scratch.data(), got, d.out);
    if (took < got) d.pending.Append(scratch.data() + took, got - took);
  }
  if (d.from->eof && d.pending.Empty() && !d.finished) {
    d.finished = true;
    if (d.stream != nullptr) d.stream->Finish(d.out);
    progress = true;
  }
  if (!verdictHolds()) return false;
  if (d.finished && d.out.Empty() && !d.to->shutWrite && d.to->fd >= 0 &&
      (d.stream == nullptr || !d.stream->Busy())) {
    ShutWrite(*d.to);
    progress = true;
  }
  return true;
}

void Connection::Pump() {
  if (phase_ == Phase::kSplice && !server_.connected) {
    int error = 0;
    socklen_t length = sizeof error;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (getsockopt(server_.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return Shut("cannot connect to the destination");
    }
    if (getpeername(server_.fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
      return;  // still connecting
    }
    server_.connected = true;
    LeaveEarly();
    handshakeDeadline_ = false;
    Touch();
  }
  bool progress = true;
  while (progress) {
    progress = false;
    if (!Move(up_, progress) || !Move(down_, progress)) return;
  }
  if (phase_ == Phase::kRefusal) {
    if (client_.eof) {
      return Shut(refusalWaiting_.empty() ? "the page was given" : "the client asked nothing");
    }
  } else if (phase_ == Phase::kRelay) {
    // The server is done and everything it sent went out: nothing more can
    // come of this connection.
    if (down_.finished && Sent(down_)) return Shut("the server closed");
    if (up_.finished && down_.finished && client_.sealed.bytes.Empty()) {
      return Shut("both ends closed");
    }
  } else if (up_.finished && down_.finished && up_.out.Empty() && down_.out.Empty()) {
    return Shut("both ends closed");
  }
  const bool holding =
      phase_ == Phase::kRelay && (down_.stream->Holding() || up_.stream->Holding());
  if (!holding) {
    holdingSince_ = Clock::time_point{};
  } else if (holdingSince_ == Clock::time_point{}) {
    holdingSince_ = Clock::now();
  }
  for (Side* side : {&client_, &server_}) side->sealed.bytes.ReleaseIfEmpty();
  for (Direction* d : {&up_, &down_}) {
    d->pending.ReleaseIfEmpty();
    d->out.ReleaseIfEmpty();
    if (d->stream != nullptr) d->stream->Trim();
  }
}

// ---- Violations -----------------------------------------------------------------

void Connection::PhraseFound(std::uint16_t entry, const std::uint8_t* seen, std::size_t length) {
  Report(entry, seen, length);
}

// A host judged by the host rule: an entry's hit reported once per entry and
// connection, a subscribed list's once per listed name and connection,
// naming the list ("Family: listed.example") as the engine logs it. A
// DNS-over-HTTPS service no entry in force holds is refused unreported.
bool Connection::HostRefused(const char* name, std::size_t length) {
  listedName_.clear();
  refusedLevel_ = 0;
  filter::HostVerdict verdict;
  if (image_ != nullptr) {
    verdict = filter::JudgeHost(image_->View(), hostSet_ != nullptr ? &hostSet_->View() : nullptr,
                                name, length, Now);
  }
  refusedLevel_ = verdict.level;
  if (verdict.by == filter::HostVerdict::kEntry) {
    Report(static_cast<std::uint16_t>(verdict.entry), reinterpret_cast<const std::uint8_t*>(name),
           length);
    return verdict.refused;
  }
  if (DohHosts().Matches(std::string_view(name, length))) return true;
  if (verdict.by != filter::HostVerdict::kList) return false;
  listedName_ = hostSet_->View().ListName(verdict.list);
  std::string entry = std::string(hostSet_->View().ListName(verdict.list)) + ": " +
                      std::string(verdict.Listed(), verdict.ListedLength());
  if (verdict.Reports() && reportedLists_.insert(entry).second) {
    Violation violation;
    violation.kind = filter::kEntryHostList;
    violation.generation = image_->View().Generation();
    violation.index = verdict.list;
    violation.hostSet = hostSet_->View().Generation();
    violation.level = verdict.level;
    violation.actions = verdict.actions;
    violation.entry = entry.substr(0, 127);
    violation.seen.assign(name, length);
    Deliver(violation);
  }
  return verdict.refused;
}

std::string Connection::RefusalPage(std::string_view host) {
  filter::BlockPageFacts facts;
  facts.host = host.data();
  facts.hostLength = host.size();
  facts.level = refusedLevel_;
  if (!listedName_.empty()) {
    facts.list = listedName_.data();
    facts.listLength = listedName_.size();
  }
  if (image_ != nullptr) {
    const filter::ImageView& view = image_->View();
    const filter::ImageView::Contact who = view.WhomToAsk();
    facts.supervisor = who.name;
    facts.supervisorLength = who.nameLength;
    facts.address = who.address;
    facts.addressLength = who.addressLength;
    if (noInternet_) {
      facts.noInternet = true;
      facts.hourNow = view.HourAt(Now());
      facts.internetBackAt = view.InternetBackAt(Now);
    }
  } else if (noInternet_) {
    facts.noInternet = true;
  }
  std::string page(filter::kBlockPageCapacity, '\0');
  std::size_t bodyAt = 0;
  page.resize(filter::WriteBlockPage(facts, page.data(), page.size(), &bodyAt));
  if (page.empty() || image_ == nullptr || !image_->View().ScansPhrases()) return page;
  // A listed phrase in the page (a host name may hold one) is masked as in
  // any page.
  const filter::ImageView& view = image_->View();
  const filter::PhraseMatcher& matcher = view.Phrases();
  auto* bytes = reinterpret_cast<std::uint8_t*>(page.data() + bodyAt);
  const std::size_t length = page.size() - bodyAt;
  matcher.Scan(matcher.Start(), bytes, length, [&](std::uint32_t pattern, std::size_t end) {
    const filter::EntryRecord& entry = view.PhraseEntry(pattern);
    if ((entry.actions & filter::kActionCensor) == 0 || !view.EntryInForce(entry, Now)) return;
    std::size_t start = matcher.MatchStart(pattern, bytes, end);
    std::memset(bytes + start, '*', end - start);
  });
  return page;
}

void Connection::Report(std::uint16_t entry, const std::uint8_t* seen, std::size_t length) {
  if (image_ == nullptr || entry >= image_->View().EntryCount()) return;
  if (!reported_.insert(entry).second) return;
  const filter::ImageView& view = image_->View();
  const filter::EntryRecord& record = view.Entry(entry);
  if ((record.actions & (filter::kActionLog | filter::kActionEmail)) == 0) return;
  Violation violation;
  violation.kind = record.kind;
  violation.generation = view.Generation();
  violation.index = entry;
  violation.level = record.level;
  violation.actions = record.actions;
  violation.entry.assign(view.EntryText(record), record.textLength);
  violation.seen.assign(reinterpret_cast<const char*>(seen), length < 96 ? length : 96);
  Deliver(violation);
}

void Connection::Deliver(Violation& violation) {
  violation.serverName = serverName_;
  // The pid is the sockets module's word; it names the program only while
  // that process belongs to the user the kernel says owns the socket.
  struct stat process {};
  if (pid_ != 0 && stat(("/proc/" + std::to_string(pid_)).c_str(), &process) == 0 &&
      process.st_uid == uid_) {
    violation.pid = pid_;
    violation.program = ProgramName(pid_);
  }
  violation.uid = uid_;
  gateway_.Report(violation);
}

bool Connection::Take(std::size_t bytes) { return gateway_.TakeDecoderMemory(uid_, bytes); }

void Connection::Give(std::size_t bytes) { gateway_.GiveDecoderMemory(uid_, bytes); }

}  // namespace lumarkin::gateway
