/*
 * Builds DNS queries for A or AAAA records, checks and reads the matching UDP answers, and keeps
 * the addresses found in a shared, time-limited cache. BuildQuery writes a 12-byte header and one
 * question. ReadAnswer accepts a reply only if its id, response bit, question count, question name
 * and question type match that query, then collects the answer records of the asked type. TypeFor
 * and RecordOf turn a connection's destination into the type to ask and the bytes to compare with
 * those records. Find and Keep share one map under a mutex, keyed by lower-cased name and type.
 */
#include "gateway/name_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>

namespace lumarkin::gateway {
namespace {

// Big-endian reads, since DNS fields are in network order; callers check that the bytes exist
// first.
std::uint16_t U16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

std::uint32_t U32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters are folded, so names compare case-insensitively without depending on
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // One trailing dot is dropped, so "a.b." and "a.b" give the same key and the same query.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

// Reads the name at `at` (following compression pointers) into `name`
// (dotted, lower case); `next` is where the message goes on after it.
bool ReadName(const std::uint8_t* data, std::size_t size, std::size_t at, std::string& name,
              std::size_t& next) {
  name.clear();
  bool jumped = false;
  // The step limit bounds the walk, so compression pointers that form a loop end in false instead
  // of spinning.
  for (int steps = 0; steps < 128; ++steps) {
    if (at >= size) return false;
    const std::uint8_t length = data[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= size) return false;
      // Only the first pointer sets next: the message goes on two bytes after that pointer, not
      // after the labels it leads to.
      if (!jumped) next = at + 2;
      jumped = true;
      // A pointer is a 14-bit offset under two set top bits; for example, bytes 0xC0 0x0C point to
      // offset 12, where the question name starts.
      at = static_cast<std::size_t>((length & 0x3F) << 8 | data[at + 1]);
      continue;
    }
    // Length bytes whose top bits are 01 or 10 are not plain labels and are rejected.
    if ((length & 0xC0) != 0) return false;
    if (length == 0) {
      if (!jumped) next = at + 1;
      name = Lower(name);
      // The label checks do not bound the total length, so the 253-byte limit for a dotted name is
      // applied here.
      return name.size() <= 253;
    }
    if (at + 1 + length > size) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> BuildQuery(const std::string& name, std::uint16_t type,
                                     std::uint16_t id) {
  std::string plain = Lower(name);
  // An empty vector is the error result; empty names and names over 253 bytes cannot be written.
  if (plain.empty() || plain.size() > 253) return {};
  // Header: id, flags 0x0100 with only RD set, QDCOUNT 1, and zero answer, authority and
  // additional counts.
  std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id & 0xFF),
                                     0x01,  // recursion desired
                                     0x00,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};
  std::size_t start = 0;
  // The <= test writes the last label too; for example, "a.bc" gives 1 'a' 2 'b' 'c', and start
  // reaches 5, past the size of 4, which ends the loop.
  while (start <= plain.size()) {
    std::size_t dot = plain.find('.', start);
    if (dot == std::string::npos) dot = plain.size();
    const std::size_t length = dot - start;
    // An empty label (a leading dot or two dots in a row) or one over 63 bytes cannot be held in a
    // length byte below 0x40.
    if (length == 0 || length > 63) return {};
    query.push_back(static_cast<std::uint8_t>(length));
    query.insert(query.end(), plain.begin() + static_cast<std::ptrdiff_t>(start),
                 plain.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.push_back(0);
  // QTYPE, then QCLASS 1, both big-endian.
  query.push_back(static_cast<std::uint8_t>(type >> 8));
  query.push_back(static_cast<std::uint8_t>(type & 0xFF));
  query.push_back(0);
  query.push_back(1);  // IN
  return query;
}

bool ReadAnswer(const std::uint8_t* data, std::size_t size, const std::string& name,
                std::uint16_t type, std::uint16_t id, std::vector<RecordAddress>& addresses,
                std::uint32_t& ttl) {
  addresses.clear();
  ttl = 0;
  // The id must match, the QR bit (0x80 of byte 2) must mark a response, and QDCOUNT must be 1.
  if (size < 12 || U16(data) != id || (data[2] & 0x80) == 0 || U16(data + 4) != 1) return false;
  std::string asked;
  std::size_t at = 12;
  // The echoed question must have the same lower-cased name and type; QCLASS is checked only for
  // room.
  if (!ReadName(data, size, at, asked, at) || asked != Lower(name) || at + 4 > size ||
      U16(data + at) != type) {
    return false;
  }
  at += 4;
  // The low nibble of byte 3 is RCODE. Any nonzero code is a valid answer with no addresses, which
  // Keep then stores for kNegativeKeep.
  if ((data[3] & 0x0F) != 0) return true;  // NXDOMAIN, SERVFAIL...: no addresses
  const std::uint16_t answers = U16(data + 6);
  // Records of the asked type with another data length are skipped.
  const std::size_t length = type == kTypeA ? 4 : 16;
  bool first = true;
  // Owner names are read only to step past them and are not compared with the asked name, so CNAME
  // records are walked over and matching records under an alias are collected.
  for (std::uint16_t i = 0; i < answers; ++i) {
    std::string owner;
    // Each record has 10 fixed bytes after its name: TYPE, CLASS, TTL and RDLENGTH.
    if (!ReadName(data, size, at, owner, at) || at + 10 > size) return false;
    const std::uint16_t recordType = U16(data + at);
    const std::uint32_t recordTtl = U32(data + at + 4);
    const std::uint16_t dataLength = U16(data + at + 8);
    at += 10;
    if (at + dataLength > size) return false;
    if (recordType == type && dataLength == length) {
      addresses.emplace_back(data + at, data + at + length);
      // ttl ends as the smallest TTL among the kept records and stays 0 when none matched.
      if (first || recordTtl < ttl) ttl = recordTtl;
      first = false;
    }
    at += dataLength;
  }
  return true;
}

std::uint16_t TypeFor(const sockaddr_storage& destination) {
  if (destination.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(destination).sin6_addr;
    // An IPv4-mapped address comes from an IPv4 connection on a dual-stack socket, so it is asked
    // as A.
    return IN6_IS_ADDR_V4MAPPED(&v6) ? kTypeA : kTypeAaaa;
  }
  return kTypeA;
}

RecordAddress RecordOf(const sockaddr_storage& destination) {
  if (destination.ss_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in&>(destination).sin_addr);
    return RecordAddress(bytes, bytes + 4);
  }
  if (destination.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(destination).sin6_addr;
    // The last 4 bytes of a mapped address are the IPv4 address, so they compare with A records.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return RecordAddress(v6.s6_addr + 12, v6.s6_addr + 16);
    return RecordAddress(v6.s6_addr, v6.s6_addr + 16);
  }
  // Other families give an empty record, which no answer address equals.
  return {};
}

sockaddr_storage SystemNameServer(const char* resolvConf) {
  sockaddr_storage server{};
  std::ifstream file(resolvConf);
  std::string line;
  while (std::getline(file, line)) {
    // Only lines that begin with "nameserver" count; substr(10) drops that keyword.
    if (line.rfind("nameserver", 0) != 0) continue;
    std::string address = line.substr(10);
    address.erase(0, address.find_first_not_of(" \t"));
    // The cut drops a % zone index, any trailing text and a # comment.
    address = address.substr(0, address.find_first_of(" \t%#"));
    auto& v4 = reinterpret_cast<sockaddr_in&>(server);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(server);
    // The first line that parses as IPv4 or IPv6 wins; lines that parse as neither are skipped.
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(53);
      return server;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(53);
      return server;
    }
  }
  // With no usable line, or no readable file, the loopback server on port 53 is used.
  auto& v4 = reinterpret_cast<sockaddr_in&>(server);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return server;
}

std::optional<std::vector<RecordAddress>> NameCache::Find(const std::string& name,
                                                          std::uint16_t type,
                                                          Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = kept_.find({Lower(name), type});
  // An expired entry reads as a miss but stays in the map until Keep overwrites or sweeps it.
  if (found == kept_.end() || found->second.until <= now) return std::nullopt;
  return found->second.addresses;
}

void NameCache::Keep(const std::string& name, std::uint16_t type,
                     std::vector<RecordAddress> addresses, std::uint32_t ttl,
                     Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // TTLs are capped at kMaxKeep; for example, ttl 300 keeps 60 s and ttl 5 keeps 5 s. An empty
  // list keeps kNegativeKeep whatever ttl is.
  std::chrono::seconds keep =
      addresses.empty() ? kNegativeKeep
                        : std::chrono::seconds(ttl < kMaxKeep.count() ? ttl : kMaxKeep.count());
  // Addresses with a TTL of 0 are not kept at all.
  if (keep.count() == 0) return;
  // At kMaxNames entries, expired ones are swept first. If every entry is still live, the whole
  // map is cleared instead of choosing one to drop.
  if (kept_.size() >= kMaxNames) {
    for (auto entry = kept_.begin(); entry != kept_.end();) {
      entry = entry->second.until <= now ? kept_.erase(entry) : std::next(entry);
    }
    if (kept_.size() >= kMaxNames) kept_.clear();
  }
  // Assigning replaces any earlier entry for the same name and type.
  kept_[{Lower(name), type}] = Kept{std::move(addresses), now + keep};
}

}  // namespace lumarkin::gateway
