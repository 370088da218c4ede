/*
 * Builds DNS messages in wire form, exchanges one query with a server, and runs StandIn, a small
 * UDP and TCP name server on a background thread. Anonymous helpers handle big-endian 16-bit
 * fields, address parsing, deadline-bounded polling and reading, and finding where a message's
 * question ends. StandIn's constructor binds both sockets on one port and starts Run, which polls
 * a wake eventfd, the UDP socket and the TCP listener. Each query goes through Respond, which
 * records it in seen_ and its reply in sent_ under mutex_. The destructor signals the eventfd and
 * joins the thread before closing the sockets, so Run never polls a closed descriptor.
 */
#include "tests/engine/dns/dns_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#include "engine/publish/image_writer.h"

namespace dns_test {
namespace {

using Clock = std::chrono::steady_clock;

// Appends in network (big-endian) order, so 0x0100 becomes the bytes 0x01, 0x00.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Reads the big-endian value at `at`; the caller must ensure that at + 1 is in range.
std::uint16_t Get16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The socket address of an IPv4 or IPv6 literal.
socklen_t MakeAddress(const std::string& address, int port, sockaddr_storage& out) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // IPv4 is tried first, and a literal that fails both forms throws, so only numeric addresses are
  // accepted, never host names.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
    throw std::invalid_argument("not an address: " + address);
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  return sizeof(sockaddr_in6);
}

// Returns false when the deadline has already passed, on timeout, or on a poll error. The time
// left is truncated to whole milliseconds, so 0.9 ms left polls with 0 and returns at once.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() < 0) return false;
  pollfd ready{fd, events, 0};
  return poll(&ready, 1, static_cast<int>(left.count())) == 1;
}

// Loops because a stream recv may return fewer bytes than asked. A closed peer (0) or an error
// gives false, and the whole read shares one deadline rather than one per recv.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t got = recv(fd, out + done, size - done, 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a peer that has gone away return an error instead of raising
// SIGPIPE.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// The offset just after the question of a message, or 0.
std::size_t QuestionEnd(const std::uint8_t* data, std::size_t size, std::string* name) {
  std::size_t at = 12;
  while (at < size && data[at] != 0) {
    std::size_t length = data[at];
    if (length > 63 || at + 1 + length > size) return 0;
    if (name != nullptr) {
      if (!name->empty()) *name += '.';
      name->append(reinterpret_cast<const char*>(data + at + 1), length);
    }
    at += 1 + length;
  }
  // The 5 bytes are the root's zero byte followed by the 2-byte type and 2-byte class; Respond
  // reads the type at end - 4.
  if (at + 5 > size) return 0;
  return at + 5;
}

}  // namespace

int BindLoopback(int family, int type, int port) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  // A connection the resolver closed may linger in TIME_WAIT; only a socket
  // still bound to the port counts.
  int on = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int result;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    // IPV6_V6ONLY is set before bind, so this socket carries IPv6 traffic only.
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // A taken port or another bind failure closes the descriptor, so the caller gets -1 and nothing
  // leaks.
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<const std::vector<std::uint8_t>> HostImage(
    const std::vector<std::string>& hosts, LevelActions actions, bool filtering,
    const lumarkin::filter::ScheduleTable& schedule) {
  OptionsRecord record{};
  ScanList phrases{};
  // Phrases and groups stay empty; only the domain list gets entries.
  ScanList domains{};
  ScanList groups{};
  record.EnableSystem = filtering ? 1 : 0;
  record.EnableDomainScanning = 1;
  record.EnableLogging = 1;
  record.Levels[0] = actions;
  for (const std::string& host : hosts) {
    ScanElement& element = domains.Elements[domains.Count++];
    element.Level = 1;
    // The element starts zeroed, and copying at most size - 1 bytes keeps its last byte as the
    // terminator, so an overlong host is cut short rather than left unterminated.
    std::strncpy(element.Text, host.c_str(), sizeof element.Text - 1);
  }
  return std::make_shared<const std::vector<std::uint8_t>>(
      lumarkin::filter::BuildImage(record, &phrases, &domains, &groups, 1, schedule).bytes);
}

std::vector<std::uint8_t> MakeQuery(std::uint16_t id, const std::string& name, std::uint16_t type,
                                    bool edns) {
  // Header: id, flags 0x0100 (only RD set), one question, no answer or authority records, and one
  // additional record when `edns` is set.
  std::vector<std::uint8_t> query;
  Put16(query, id);
  Put16(query, 0x0100);  // RD
  Put16(query, 1);
  Put16(query, 0);
  Put16(query, 0);
  Put16(query, edns ? 1 : 0);
  std::size_t start = 0;
  // Splits at dots into length-prefixed labels, so "a.bc" gives 1 'a' 2 'bc' and then the root
  // zero. An empty name gives only the root byte.
  while (start < name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    query.push_back(static_cast<std::uint8_t>(end - start));
    query.insert(query.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(end));
    start = end + 1;
  }
  query.push_back(0);
  Put16(query, type);
  Put16(query, 1);
  // The OPT pseudo-record: root owner, type 41, a class field that carries a UDP payload size of
  // 1232, then six zero bytes for the extended rcode, version, flags and an empty data length.
  if (edns) {
    query.push_back(0);
    Put16(query, 41);
    Put16(query, 1232);
    for (int i = 0; i < 6; ++i) query.push_back(0);
  }
  return query;
}

// Each accessor checks the length first and returns 0 or -1 when the header is too short. The
// rcode is the low four bits of byte 3, TC is bit 0x02 of byte 2, and ANCOUNT is bytes 6 and 7.
std::uint16_t Answer::Id() const { return bytes.size() >= 2 ? Get16(bytes, 0) : 0; }
int Answer::Rcode() const { return bytes.size() >= 4 ? bytes[3] & 0x0F : -1; }
bool Answer::Truncated() const { return bytes.size() >= 3 && (bytes[2] & 0x02) != 0; }
int Answer::AnswerCount() const { return bytes.size() >= 12 ? Get16(bytes, 6) : -1; }

std::vector<std::string> Answer::Addresses() const {
  std::vector<std::string> addresses;
  std::size_t at = QuestionEnd(bytes.data(), bytes.size(), nullptr);
  if (at == 0) return addresses;
  for (int i = 0; i < AnswerCount(); ++i) {
    // The stand-in's and most servers' records name the question by pointer.
    while (at < bytes.size() && bytes[at] != 0 && (bytes[at] & 0xC0) != 0xC0) at += 1 + bytes[at];
    // An owner name ends either at a zero byte (skip 1) or at a compression pointer (skip 2); a
    // pointer in the first byte skips 2 right away.
    at += at < bytes.size() && bytes[at] == 0 ? 1 : 2;
    // The fixed part of a record is 10 bytes, with the type at +0 and the data length at +8.
    if (at + 10 > bytes.size()) break;
    std::uint16_t type = Get16(bytes, at);
    std::uint16_t length = Get16(bytes, at + 8);
    at += 10;
    if (at + length > bytes.size()) break;
    // Only type A with 4 bytes of data becomes text; every other record is skipped by its length.
    if (type == 1 && length == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, bytes.data() + at, text, sizeof text);
      addresses.emplace_back(text);
    }
    at += length;
  }
  return addresses;
}

Answer Exchange(const std::string& address, int port, Transport transport,
                const std::vector<std::uint8_t>& query, std::chrono::milliseconds timeout) {
  Answer answer;
  sockaddr_storage target;
  socklen_t length = MakeAddress(address, port, target);
  int fd = socket(target.ss_family,
                  (transport == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  Clock::time_point deadline = Clock::now() + timeout;
  // Connecting the UDP socket fixes its peer, so send needs no address and recv accepts datagrams
  // only from that peer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    close(fd);
    return answer;
  }
  if (transport == Transport::kUdp) {
    // This succeeds only if the whole query went out as one datagram and a reply arrived before
    // the deadline. One recv takes one datagram, up to 65536 bytes.
    if (send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size()) &&
        WaitFor(fd, POLLIN, deadline)) {
      std::vector<std::uint8_t> buffer(65536);
      ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got >= 0) {
        buffer.resize(static_cast<std::size_t>(got));
        answer.bytes = std::move(buffer);
        answer.received = true;
      }
    }
  } else {
    std::vector<std::uint8_t> framed;
    // TCP frames each message with a two-byte big-endian length, so a 33-byte query is sent after
    // the bytes 0x00 0x21.
    Put16(framed, static_cast<std::uint16_t>(query.size()));
    framed.insert(framed.end(), query.begin(), query.end());
    std::uint8_t prefix[2];
    if (WriteAll(fd, framed.data(), framed.size()) && ReadExactly(fd, prefix, 2, deadline)) {
      // The reply's size comes from its own prefix. `received` stays false if the connection
      // closes or the deadline passes before the whole reply arrives.
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
      if (ReadExactly(fd, buffer.data(), buffer.size(), deadline)) {
        answer.bytes = std::move(buffer);
        answer.received = true;
      }
    }
  }
  close(fd);
  return answer;
}

StandIn::StandIn(const std::string& address, int port, const std::string& answerAddress, Mode mode)
    : address_(address), mode_(mode) {
  // Sized to 4 first because inet_pton writes the IPv4 form straight into this buffer.
  answerAddress_.resize(4);
  inet_pton(AF_INET, answerAddress.c_str(), answerAddress_.data());
  // With port 0 the UDP socket picks one, which TCP may find taken.
  for (int attempt = 0; attempt < (port == 0 ? 16 : 1) && !Bind(address, port); ++attempt) {
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Bind sets udp_ only together with tcp_, so a non-negative udp_ means both sockets are bound.
  if (udp_ < 0 || wake_ < 0) return;
  thread_ = std::thread([this] { Run(); });
}

StandIn::~StandIn() {
  if (thread_.joinable()) {
    // The eventfd write wakes Run's poll so the join can finish. If the write fails, the program
    // terminates rather than waiting on a join that would never return.
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) != sizeof one) std::terminate();
    thread_.join();
  }
  for (int fd : {udp_, tcp_, wake_}) {
    if (fd >= 0) close(fd);
  }
}

bool StandIn::Bind(const std::string& address, int port) {
  // Each attempt first closes whatever an earlier attempt left. Afterwards both fields stay -1
  // unless this attempt succeeds.
  for (int* fd : {&udp_, &tcp_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  sockaddr_storage local;
  socklen_t length = MakeAddress(address, port, local);
  int udp = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Room for a burst of forwarded queries while this thread waits its turn
  // on a busy machine (beyond the system's cap where the tests run as root).
  int receiveBuffer = 4 << 20;
  if (setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (local.ss_family == AF_INET6) {
    setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(tcp, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // UDP binds first. With port 0 the system picks a port, and getsockname reads it back so TCP can
  // bind the same number.
  bool bound = bind(udp, reinterpret_cast<sockaddr*>(&local), length) == 0;
  sockaddr_storage chosen{};
  socklen_t chosenLength = sizeof chosen;
  getsockname(udp, reinterpret_cast<sockaddr*>(&chosen), &chosenLength);
  // sin_port and sin6_port lie at the same place.
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&chosen)->sin_port);
  MakeAddress(address, port_, local);
  // If TCP cannot take UDP's port, or listen fails, both sockets are closed and the constructor
  // may retry with a new UDP port.
  bound =
      bound && bind(tcp, reinterpret_cast<sockaddr*>(&local), length) == 0 && listen(tcp, 64) == 0;
  if (!bound) {
    close(udp);
    close(tcp);
    return false;
  }
  udp_ = udp;
  tcp_ = tcp;
  return true;
}

std::string StandIn::Upstream() const {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port's,
  // so "::1" on 5353 gives "[::1]:5353".
  if (address_.find(':') != std::string::npos) {
    return "[" + address_ + "]:" + std::to_string(port_);
  }
  return address_ + ":" + std::to_string(port_);
}

std::vector<StandIn::Seen> StandIn::Queries() const {
  // Returns a copy taken under the lock, so the caller can read it while Run keeps appending.
  std::lock_guard lock(mutex_);
  return seen_;
}

bool StandIn::Saw(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const Seen& seen : seen_) {
    if (seen.name == name) return true;
  }
  return false;
}

std::vector<std::vector<std::uint8_t>> StandIn::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void StandIn::Clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
  sent_.clear();
}

void StandIn::AnswerWith(const std::string& name, std::vector<Record> records) {
  std::lock_guard lock(mutex_);
  // Entries are only ever appended. Respond scans them all and keeps the last match, so a later
  // call for the same name overrides an earlier one.
  answers_.emplace_back(name, std::move(records));
}

void StandIn::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Run reads this once for each UDP query, so a change applies to queries that arrive afterwards;
  // answers already queued keep their due time.
  delay_ = delay;
}

namespace {

// Writes a name of Record's notation; `previous` is where the name in the
// data of the record before starts (0: none).
void PutName(std::vector<std::uint8_t>& out, const std::string& name, std::size_t previous) {
  std::size_t start = 0;
  while (start < name.size()) {
    if (name.compare(start, std::string::npos, "@") == 0) {
      Put16(out, 0xC00C);
      return;
    }
    if (name.compare(start, std::string::npos, "^") == 0) {
      Put16(out, static_cast<std::uint16_t>(0xC000 | previous));
      return;
    }
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string::npos ? name.size() : dot;
    out.push_back(static_cast<std::uint8_t>(end - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(end));
    start = dot == std::string::npos ? name.size() : dot + 1;
  }
  // Reached only when no marker ended the name, so a name written in full ends with the root byte.
  out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> StandIn::Respond(const std::uint8_t* query, std::size_t size,
                                           Transport transport) {
  std::string name;
  std::size_t questionEnd = QuestionEnd(query, size, &name);
  // A message without a readable question gets no reply and is not recorded.
  if (size < 12 || questionEnd == 0) return {};
  std::uint16_t type =
      static_cast<std::uint16_t>(query[questionEnd - 4] << 8 | query[questionEnd - 3]);
  {
    std::lock_guard lock(mutex_);
    // Every parsed query is recorded, even in silent mode, before any answer is built.
    seen_.push_back({transport, name, type});
  }
  if (mode_ == Mode::kSilent) return {};
  std::optional<std::vector<Record>> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [answered, given] : answers_) {
      if (answered == name) records = given;
    }
  }
  if (records) {
    std::vector<std::uint8_t> answer(query, query + 12);
    // QR is set, RD is copied from the query, and byte 3 of 0x80 sets RA with rcode 0. There is
    // one question, ANCOUNT holds the record count, and the additional count is 0, so an OPT in
    // the query is not echoed.
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
    answer[3] = 0x80;
    answer[4] = 0;
    answer[5] = 1;
    answer[6] = static_cast<std::uint8_t>(records->size() >> 8);
    answer[7] = static_cast<std::uint8_t>(records->size() & 0xFF);
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    // The question is copied byte for byte, which is why "@", pointing at offset 12, lands on its
    // name.
    answer.insert(answer.end(), query + 12, query + questionEnd);
    std::size_t previous = 0;
    for (const Record& record : *records) {
      PutName(answer, record.owner, previous);
      Put16(answer, record.type);
      Put16(answer, 1);
      Put16(answer, 0);
      Put16(answer, 60);
      std::vector<std::uint8_t> data;
      std::uint8_t address[16];
      // Data that parses as an address is written raw; anything else is written as a name.
      if (inet_pton(AF_INET, record.data.c_str(), address) == 1) {
        data.assign(address, address + 4);
      } else if (inet_pton(AF_INET6, record.data.c_str(), address) == 1) {
        data.assign(address, address + 16);
      }
      // This is where the data will start: the current size plus the 2-byte length field. If the
      // answer is 40 bytes long here, dataAt is 42, and a later "^" points there when the data is
      // a name.
      std::size_t dataAt = answer.size() + 2;
      if (data.empty()) {
        PutName(data, record.data, previous);
        previous = dataAt;
      }
      Put16(answer, static_cast<std::uint16_t>(data.size()));
      answer.insert(answer.end(), data.begin(), data.end());
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(answer);
    return answer;
  }
  // Only UDP truncates names that start with "truncated.", so a retry over TCP gets the full
  // answer.
  bool truncate = transport == Transport::kUdp && name.rfind("truncated.", 0) == 0;
  // Types other than A, and truncated answers, get no records, only the question with rcode 0.
  bool withRecord = type == 1 && !truncate;
  std::vector<std::uint8_t> answer(query, query + 12);
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01) | (truncate ? 0x02 : 0));
  answer[3] = 0x80;
  answer[4] = 0;
  answer[5] = 1;
  answer[6] = 0;
  answer[7] = withRecord ? 1 : 0;
  answer[8] = answer[9] = answer[10] = answer[11] = 0;
  answer.insert(answer.end(), query + 12, query + questionEnd);
  if (withRecord) {
    // The single record is a pointer to the question name (0xC00C), type A, class IN, TTL 60 and
    // data length 4.
    for (std::uint8_t byte :
         {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04}) {
      answer.push_back(byte);
    }
    answer.insert(answer.end(), answerAddress_.begin(), answerAddress_.end());
  }
  std::lock_guard lock(mutex_);
  sent_.push_back(answer);
  return answer;
}

// Serves one connection until the client closes it, a message fails to arrive within 2 seconds, or
// a write fails. This runs on Run's thread, so while it runs no UDP query is read and no delayed
// answer is sent.
void StandIn::ServeConnection(int fd) {
  for (;;) {
    Clock::time_point deadline = Clock::now() + 2s;
    std::uint8_t prefix[2];
    if (!ReadExactly(fd, prefix, 2, deadline)) break;
    std::vector<std::uint8_t> query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!ReadExactly(fd, query.data(), query.size(), deadline)) break;
    std::vector<std::uint8_t> answer = Respond(query.data(), query.size(), Transport::kTcp);
    // In silent mode queries are read and recorded, but nothing is written back.
    if (mode_ == Mode::kSilent) continue;
    std::vector<std::uint8_t> framed;
    Put16(framed, static_cast<std::uint16_t>(answer.size()));
    framed.insert(framed.end(), answer.begin(), answer.end());
    if (!WriteAll(fd, framed.data(), framed.size())) break;
  }
  close(fd);
}

void StandIn::Run() {
  std::vector<std::uint8_t> buffer(65536);
  struct Delayed {
    Clock::time_point due;
    sockaddr_storage to;
    socklen_t toLength;
    std::vector<std::uint8_t> answer;
  };
  // In the order they fall due; a deque, since thousands may wait and each
  // goes from the front (a vector's erase there moves all the others).
  std::deque<Delayed> delayed;
  for (;;) {
    // poll waits without limit when nothing is queued. Otherwise it waits until the front answer
    // is due, rounded up so the wake is never early.
    int wait = -1;
    if (!delayed.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed.front().due - Clock::now());
      wait = static_cast<int>(std::max<long>(0, left.count()));
    }
    pollfd fds[] = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    if (poll(fds, 3, wait) < 0) continue;
    // Any readiness on the eventfd ends the thread, even with answers still queued.
    if (fds[0].revents != 0) return;
    while (!delayed.empty() && delayed.front().due <= Clock::now()) {
      const Delayed& next = delayed.front();
      sendto(udp_, next.answer.data(), next.answer.size(), 0,
             reinterpret_cast<const sockaddr*>(&next.to), next.toLength);
      delayed.pop_front();
    }
    if (fds[1].revents != 0) {
      sockaddr_storage from;
      socklen_t fromLength = sizeof from;
      ssize_t got = recvfrom(udp_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got > 0) {
        std::vector<std::uint8_t> answer =
            Respond(buffer.data(), static_cast<std::size_t>(got), Transport::kUdp);
        std::chrono::milliseconds delay;
        {
          std::lock_guard lock(mutex_);
          delay = delay_;
        }
        // An empty answer (silent mode or an unparsable query) sends nothing; with no delay set,
        // the answer goes straight back to its sender.
        if (!answer.empty() && delay.count() > 0) {
          delayed.push_back({Clock::now() + delay, from, fromLength, std::move(answer)});
        } else if (!answer.empty()) {
          sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLength);
        }
      }
    }
    if (fds[2].revents != 0) {
      // The accepted socket gets close-on-exec as well.
      int connection = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) ServeConnection(connection);
    }
  }
}

}  // namespace dns_test
