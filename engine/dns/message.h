// DNS messages as the filter's resolver (engine/dns/resolver.h) reads and writes
// them (RFC 1035 wire format, with RFC 6891's OPT record). Only what the
// resolver needs: the question of a query, the few answers it makes itself
// (an error code, no records), the check that an upstream's reply belongs
// to the query it was sent for, and the names and addresses the records of
// a reply's answer section lead to. Every read is bounds-checked against
// the size given; nothing here allocates, so the fuzz target can drive it
// alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/dns_name.h"

namespace lumarkin::filter::dns {

inline constexpr std::size_t kHeaderSize = 12;
// The biggest answer the resolver makes itself: header, a question with the
// longest name, one address record (a pointer to the question's name), an
// OPT record.
inline constexpr std::size_t kMaxOwnReply = kHeaderSize + kMaxWireName + 4 + 16 + 11;

enum : std::uint8_t {
  kNoError = 0,
  kFormatError = 1,
  kServerFailure = 2,
  kNameError = 3,  // NXDOMAIN
  kNotImplemented = 4,
  kRefused = 5,
};

// Not an rcode (those have 4 bits): the resolver's own answer for a name
// the filter refuses, NOERROR with the block page's address for an A
// query (format/block_page.h's kBlockPageAddress) and no records for any
// other.
inline constexpr std::uint8_t kBlockPageAnswer = 0x10;
// How long a client may keep that answer: briefly, so that a name taken
// off the lists is found again soon.
inline constexpr std::uint32_t kBlockPageTtl = 30;

enum : std::uint16_t {
  kTypeA = 1,
  kTypeCname = 5,
  kTypeAAAA = 28,
  kTypeDname = 39,
  kTypeOpt = 41,
  kTypeSvcb = 64,
  kTypeHttps = 65,
};

// What to do with a message that came in as a query.
enum class Verdict {
  kQuery,           // one well-formed question: decide and answer or forward
  kFormatError,     // answer FORMERR (the header is readable, the rest not)
  kNotImplemented,  // answer NOTIMP (an opcode other than QUERY)
  kDrop,            // no answer at all (too short for a header, or a response)
};

struct Query {
  std::uint16_t id = 0;
  std::uint8_t opcode = 0;
  bool recursionDesired = false;
  bool checkingDisabled = false;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  // Where the question ends: the bytes [kHeaderSize, questionEnd) are the
  // question as the client wrote it (0 when there is no usable question).
  std::size_t questionEnd = 0;
  // The query name as dotted text, without a trailing dot ("" for the
  // root), NUL-terminated; label bytes are copied as they are.
  char name[kMaxNameText + 1] = {};
  std::size_t nameLength = 0;
  // The query carried an OPT record (EDNS).
  bool edns = false;
};

// Reads a message received as a query. `query` is filled as far as the
// message allows (its id whenever the verdict is not kDrop).
Verdict ParseQuery(const std::uint8_t* data, std::size_t size, Query& query);

// Writes the resolver's own reply to a query into `out`: `rcode` and no
// records, the client's id, opcode, RD and CD, RA set; the question copied
// when `query.questionEnd` is set, and an OPT record when the query had one.
// With `address` (4 bytes), a NOERROR reply whose answer is that one A
// record for the question's name, with `ttl`.
// Returns the reply's size, or 0 when `out` is too small (kMaxOwnReply is
// always enough) or the query data is shorter than its question.
std::size_t ComposeReply(const std::uint8_t* queryData, std::size_t querySize, const Query& query,
                         std::uint8_t rcode, std::uint8_t* out, std::size_t outSize,
                         const std::uint8_t* address = nullptr, std::uint32_t ttl = 0);

// Whether `reply` answers the query `sent` (the message the resolver sent
// upstream, questionEnd as parsed): a response, the same id, and either no
// question (some servers leave it out of an error) or the same question,
// names compared without regard to ASCII case.
bool ReplyMatches(const std::uint8_t* reply, std::size_t replySize, const std::uint8_t* sent,
                  std::size_t questionEnd);

// One record of a reply's answer section, as far as the resolver's rules
// look at it.
struct AnswerRecord {
  std::uint16_t type = 0;
  // The record's owner name, dotted, NUL-terminated.
  char owner[kMaxNameText + 1] = {};
  std::size_t ownerLength = 0;
  // The name a CNAME or DNAME record leads to (empty for other types).
  char target[kMaxNameText + 1] = {};
  std::size_t targetLength = 0;
  // The address of an A (4 bytes) or AAAA (16 bytes) record; 0 for others.
  std::uint8_t address[16] = {};
  std::size_t addressLength = 0;
};

// Reads the records of a reply's answer section one by one. Names may be
// compressed (RFC 1035 4.1.4): a pointer must lead to an earlier place, so
// a reading always ends.
class AnswerReader {
 public:
  AnswerReader(const std::uint8_t* data, std::size_t size);
  // The next record of the answer section; false at its end, or when the
  // message cannot be read further (then Broken()).
  bool Next(AnswerRecord& record);
  bool Broken() const { return broken_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint32_t left_ = 0;
  bool broken_ = false;
};

// The id of a message (its first two bytes); the caller checks the size.
inline std::uint16_t MessageId(const std::uint8_t* data) {
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}
inline void SetMessageId(std::uint8_t* data, std::uint16_t id) {
  data[0] = static_cast<std::uint8_t>(id >> 8);
  data[1] = static_cast<std::uint8_t>(id & 0xFF);
}

}  // namespace lumarkin::filter::dns
