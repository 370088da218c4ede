// The resolver's SafeSearch answers (format/safe_search.h): a query for a
// search service's name whose SafeSearch the image switches on goes upstream
// as the same query for the service's SafeSearch host; the client gets, for
// its own question, a CNAME from its name to that host and then the host's
// address records (and CNAMEs) as the upstream gave them, names written out
// in full. The SafeSearch host is resolved like any name, so its addresses
// are the service's current ones.
#include <cstring>

#include "engine/dns/loop.h"
#include "format/safe_search.h"

namespace lumarkin::filter {
namespace {

constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint32_t kCnameTtl = 300;

std::uint16_t Read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// `name` (dotted, no trailing dot) in wire form.
void PutName(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
}

// Reads the name at data[at] of a message, following compression pointers,
// into `wire` uncompressed; `at` moves past the name where it stands. False
// for a name that runs past the message, loops, or is too long.
bool ReadFullName(const std::uint8_t* data, std::size_t size, std::size_t& at,
                  std::vector<std::uint8_t>& wire) {
  wire.clear();
  std::size_t position = at;
  bool jumped = false;
  for (int jumps = 0; jumps < 32;) {
    if (position >= size) return false;
    std::uint8_t length = data[position];
    if ((length & 0xC0) == 0xC0) {
      if (position + 2 > size) return false;
      if (!jumped) at = position + 2;
      jumped = true;
      position = static_cast<std::size_t>((length & 0x3F) << 8 | data[position + 1]);
      ++jumps;
      continue;
    }
    if ((length & 0xC0) != 0 || position + 1 + length > size) return false;
    wire.insert(wire.end(), data + position, data + position + 1 + length);
    if (wire.size() > dns::kMaxWireName) return false;
    position += 1 + std::size_t{length};
    if (length == 0) {
      if (!jumped) at = position;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Resolver::Loop::ForwardSafeSearch(const std::uint8_t* data, std::size_t size,
                                       const dns::Query& query, const Client& client) {
  std::shared_ptr<const Hosts> hosts = owner.CurrentHosts();
  if (hosts == nullptr) return false;
  const char* target = SafeSearchTarget(query.name, query.nameLength, hosts->view.SafeSearch());
  if (target == nullptr || size < dns::kHeaderSize) return false;
  // One question, and an OPT record of the resolver's when the client sent one.
  std::vector<std::uint8_t> message(data, data + dns::kHeaderSize);
  message[4] = 0;
  message[5] = 1;
  std::memset(message.data() + 6, 0, 6);
  message[11] = query.edns ? 1 : 0;
  PutName(message, target);
  Put16(message, query.type);
  Put16(message, query.klass);
  dns::Query upstream = query;
  upstream.questionEnd = message.size();
  if (query.edns) {
    message.push_back(0);
    Put16(message, dns::kTypeOpt);
    Put16(message, 1232);
    Put32(message, 0);
    Put16(message, 0);
  }
  std::vector<std::uint8_t> asked(data, data + size);
  Forward(message.data(), message.size(), upstream, client, &asked, &query);
  return true;
}

void Resolver::Loop::DeliverSafeSearch(PendingQuery& query, const std::uint8_t* data,
                                       std::size_t size) {
  const dns::Query& asked = query.clientQuery;
  const std::vector<std::uint8_t>& askedMessage = query.clientMessage;
  if (size < dns::kHeaderSize || askedMessage.size() < asked.questionEnd ||
      query.message.size() < query.query.questionEnd) {
    Fail(query);
    return;
  }
  const std::uint8_t rcode = data[3] & 0x0F;
  const bool truncated = (data[2] & 0x02) != 0;
  std::size_t at = dns::kHeaderSize;
  std::vector<std::uint8_t> name;
  bool readable = true;
  for (std::uint16_t i = 0, questions = Read16(data + 4); i < questions && readable; ++i) {
    readable = ReadFullName(data, size, at, name) && at + 4 <= size;
    at += 4;
  }
  // The SafeSearch host's addresses and CNAMEs, names in full.
  std::vector<std::uint8_t> records;
  std::uint16_t copied = 0;
  for (std::uint16_t i = 0, answers = Read16(data + 6); i < answers && readable; ++i) {
    if (!ReadFullName(data, size, at, name) || at + 10 > size) break;
    std::uint16_t type = Read16(data + at);
    std::uint16_t klass = Read16(data + at + 2);
    std::uint32_t ttl = std::uint32_t{Read16(data + at + 4)} << 16 | Read16(data + at + 6);
    std::uint16_t length = Read16(data + at + 8);
    at += 10;
    if (length > size - at) break;
    std::vector<std::uint8_t> rdata;
    if ((type == dns::kTypeA && length == 4) || (type == dns::kTypeAAAA && length == 16)) {
      rdata.assign(data + at, data + at + length);
    } else if (type == kTypeCname) {
      std::size_t target = at;
      if (!ReadFullName(data, size, target, rdata)) break;
    }
    at += length;
    if (rdata.empty()) continue;
    records.insert(records.end(), name.begin(), name.end());
    Put16(records, type);
    Put16(records, klass);
    Put32(records, ttl);
    Put16(records, static_cast<std::uint16_t>(rdata.size()));
    records.insert(records.end(), rdata.begin(), rdata.end());
    ++copied;
  }

  std::vector<std::uint8_t> reply;
  Put16(reply, query.clientId);
  reply.push_back(static_cast<std::uint8_t>(0x80 | (asked.recursionDesired ? 0x01 : 0)));
  reply.push_back(static_cast<std::uint8_t>(0x80 | (asked.checkingDisabled ? 0x10 : 0) | rcode));
  Put16(reply, 1);
  std::size_t answerCountAt = reply.size();
  Put16(reply, 0);
  Put16(reply, 0);
  Put16(reply, asked.edns ? 1 : 0);
  reply.insert(reply.end(), askedMessage.begin() + dns::kHeaderSize,
               askedMessage.begin() + static_cast<std::ptrdiff_t>(asked.questionEnd));
  std::size_t questionEnd = reply.size();
  // The CNAME, its owner a pointer to the question's name.
  const auto targetBegin = query.message.begin() + dns::kHeaderSize;
  const auto targetEnd =
      query.message.begin() + static_cast<std::ptrdiff_t>(query.query.questionEnd - 4);
  reply.push_back(0xC0);
  reply.push_back(dns::kHeaderSize);
  Put16(reply, kTypeCname);
  Put16(reply, asked.klass);
  Put32(reply, kCnameTtl);
  Put16(reply, static_cast<std::uint16_t>(targetEnd - targetBegin));
  reply.insert(reply.end(), targetBegin, targetEnd);
  reply.insert(reply.end(), records.begin(), records.end());
  std::uint16_t answers = static_cast<std::uint16_t>(1 + copied);
  // Over UDP the client takes at most 512 bytes, or what EDNS lets it: a
  // longer answer goes as a truncated one, which it asks again over TCP.
  std::size_t limit = query.client.tcp ? dns::kMaxMessage : asked.edns ? 1232 : 512;
  if (truncated || reply.size() + (asked.edns ? 11 : 0) > limit) {
    reply.resize(questionEnd);
    reply[2] |= 0x02;
    answers = 0;
  }
  reply[answerCountAt] = static_cast<std::uint8_t>(answers >> 8);
  reply[answerCountAt + 1] = static_cast<std::uint8_t>(answers & 0xFF);
  if (asked.edns) {
    reply.push_back(0);
    Put16(reply, dns::kTypeOpt);
    Put16(reply, 1232);
    Put32(reply, 0);
    Put16(reply, 0);
  }
  preferred = query.upstream;
  Answer(query.client, reply.data(), reply.size());
  Release(query);
}

}  // namespace lumarkin::filter
