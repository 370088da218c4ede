// Helpers for the resolver's tests and benchmarks: DNS queries in wire form,
// one exchange with a server over UDP or TCP, and a tiny DNS server that
// stands in for an upstream name server (a thread of the test, on an address
// and port of its choosing) and records what reached it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/publish/image_writer.h"
#include "options/varnosk.h"

namespace dns_test {

using namespace std::chrono_literals;

enum class Transport { kUdp, kTcp };

inline const char* TransportName(Transport transport) {
  return transport == Transport::kUdp ? "udp" : "tcp";
}

// A filter image whose host list holds `hosts`, each at level 1 with
// `actions`, and `schedule`; with `filtering` off the image filters nothing.
std::shared_ptr<const std::vector<std::uint8_t>> HostImage(
    const std::vector<std::string>& hosts, LevelActions actions = {1, 0, 0, 0},
    bool filtering = true, const lumarkin::filter::ScheduleTable& schedule = {});

// A socket bound to loopback (127.0.0.1, or ::1 for AF_INET6) on `port`
// (0: any); -1 when it cannot be.
int BindLoopback(int family, int type, int port);

// A query with recursion desired, for `name` (dotted, no trailing dot),
// with an OPT record when `edns`.
std::vector<std::uint8_t> MakeQuery(std::uint16_t id, const std::string& name, std::uint16_t type,
                                    bool edns = false);

struct Answer {
  bool received = false;
  std::vector<std::uint8_t> bytes;

  std::uint16_t Id() const;
  int Rcode() const;
  bool Truncated() const;
  int AnswerCount() const;
  // The addresses of the A records in the answer section, as text.
  std::vector<std::string> Addresses() const;
};

// Sends `query` to address:port (an IPv4 or IPv6 literal) and waits up to
// `timeout` for the answer. Over TCP, with its length prefix, on a
// connection of its own.
Answer Exchange(const std::string& address, int port, Transport transport,
                const std::vector<std::uint8_t>& query, std::chrono::milliseconds timeout = 3s);

// A record of an answer section that a StandIn gives for a name
// (StandIn::AnswerWith). `owner` and a CNAME's or DNAME's `data` are names
// written whole, but "@" stands for the question's name and "^" for the
// name in the data of the record before (both as compression pointers);
// the `data` of an A or AAAA record is an address literal.
struct Record {
  std::uint16_t type;
  std::string owner;
  std::string data;
};

// A name server on one address, UDP and TCP on the same port. It answers
// every query with the question and, for type A, one A record holding
// `answerAddress`; a name that starts with "truncated." gets a truncated
// answer (TC, no records) over UDP and the full one over TCP. Silent, it
// takes queries and never answers.
class StandIn {
 public:
  enum class Mode { kAnswer, kSilent };
  struct Seen {
    Transport transport;
    std::string name;
    std::uint16_t type;
  };

  // port 0: one the system picks. started() tells whether it came up.
  StandIn(const std::string& address, int port, const std::string& answerAddress,
          Mode mode = Mode::kAnswer);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool started() const { return udp_ >= 0 && tcp_ >= 0; }
  int port() const { return port_; }
  // "address:port" or "[address]:port", as the resolver's settings take it.
  std::string Upstream() const;
  // The queries that reached it, in order.
  std::vector<Seen> Queries() const;
  bool Saw(const std::string& name) const;
  // The answers it sent, byte for byte.
  std::vector<std::vector<std::uint8_t>> Sent() const;
  void Clear();
  // From now on, queries for `name` (any type) are answered with these
  // records instead.
  void AnswerWith(const std::string& name, std::vector<Record> records);
  // From now on, each answer over UDP goes out `delay` after its query came.
  void SetDelay(std::chrono::milliseconds delay);

 private:
  bool Bind(const std::string& address, int port);
  void Run();
  std::vector<std::uint8_t> Respond(const std::uint8_t* query, std::size_t size,
                                    Transport transport);
  void ServeConnection(int fd);

  std::string address_;
  std::vector<std::uint8_t> answerAddress_;
  Mode mode_;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::pair<std::string, std::vector<Record>>> answers_;
  std::chrono::milliseconds delay_{0};
  std::thread thread_;
};

}  // namespace dns_test
