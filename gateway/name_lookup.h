// Which addresses a server name has, as the filter's resolver says: for the
// pass-through hosts, whose connections are spliced only to an address of
// the name they give (a program that sends a pass-through name to any other
// address is opened like any other, so that the name is no way around the
// filter).
//
// The question goes over UDP to one name server: the service's own resolver
// on loopback in the supervised accounts' mode (so that the gateway sees
// what the supervised accounts see), else the system's first name server
// (/etc/resolv.conf). Answers are kept for a short while (their TTL, at
// most kMaxKeep; a name without addresses kNegativeKeep), so that a program
// opening many connections to one name asks once.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumarkin::gateway {

// An address of a record: 4 bytes (A) or 16 (AAAA).
using RecordAddress = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;

// A query for `name` of `type` (A or AAAA) with `id`, recursion desired.
// Empty when the name cannot be written (a label over 63 bytes, a name over
// 253).
std::vector<std::uint8_t> BuildQuery(const std::string& name, std::uint16_t type, std::uint16_t id);

// Reads an answer to the query BuildQuery made: the addresses of `type` in
// its answer section (after any CNAMEs) and their smallest TTL. False when
// it is no answer to that query (another id or question, not a response, a
// malformed message); an answer with an error code or without records is
// true with no addresses.
bool ReadAnswer(const std::uint8_t* data, std::size_t size, const std::string& name,
                std::uint16_t type, std::uint16_t id, std::vector<RecordAddress>& addresses,
                std::uint32_t& ttl);

// The type to ask for a destination (A for IPv4 and IPv4-mapped IPv6), and
// the destination's address in the form a record holds it.
std::uint16_t TypeFor(const sockaddr_storage& destination);
RecordAddress RecordOf(const sockaddr_storage& destination);

// The name server in /etc/resolv.conf (its first), port 53; 127.0.0.1:53
// when there is none.
sockaddr_storage SystemNameServer(const char* resolvConf = "/etc/resolv.conf");

class NameCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxKeep{60};
  static constexpr std::chrono::seconds kNegativeKeep{10};
  static constexpr std::size_t kMaxNames = 4096;

  std::optional<std::vector<RecordAddress>> Find(const std::string& name, std::uint16_t type,
                                                 Clock::time_point now) const;
  void Keep(const std::string& name, std::uint16_t type, std::vector<RecordAddress> addresses,
            std::uint32_t ttl, Clock::time_point now);

 private:
  struct Kept {
    std::vector<RecordAddress> addresses;
    Clock::time_point until;
  };
  // The gateway's workers share one cache.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, Kept> kept_;
};

}  // namespace lumarkin::gateway
