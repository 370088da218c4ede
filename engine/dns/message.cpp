#include "engine/dns/message.h"

#include <cstring>

namespace lumarkin::filter::dns {
namespace {

std::uint16_t Read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void Write16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t LowerByte(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// Steps over a name of a record at `at` (compression pointers allowed: a
// pointer ends the name); false when it runs past the end.
bool SkipName(const std::uint8_t* data, std::size_t size, std::size_t& at) {
  std::size_t wire = 0;
  while (at < size) {
    std::uint8_t length = data[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > size) return false;
      at += 2;
      return true;
    }
    if ((length & 0xC0) != 0) return false;
    wire += 1 + length;
    if (wire > kMaxWireName || at + 1 + length > size) return false;
    at += 1 + length;
    if (length == 0) return true;
  }
  return false;
}

// Whether any of the records after the question is an OPT record. Records
// that cannot be walked count as none: the query still goes upstream as
// sent, and the upstream judges it.
bool HasOptRecord(const std::uint8_t* data, std::size_t size, std::size_t at,
                  std::uint32_t records) {
  for (std::uint32_t i = 0; i < records; ++i) {
    if (!SkipName(data, size, at) || at + 10 > size) return false;
    std::uint16_t type = Read16(data + at);
    std::uint16_t length = Read16(data + at + 8);
    at += 10;
    if (length > size - at) return false;
    at += length;
    if (type == kTypeOpt) return true;
  }
  return false;
}

}  // namespace

Verdict ParseQuery(const std::uint8_t* data, std::size_t size, Query& query) {
  query = Query{};
  if (data == nullptr || size < kHeaderSize) return Verdict::kDrop;
  if ((data[2] & 0x80) != 0) return Verdict::kDrop;  // a response: never answered
  query.id = Read16(data);
  query.opcode = static_cast<std::uint8_t>((data[2] >> 3) & 0x0F);
  query.recursionDesired = (data[2] & 0x01) != 0;
  query.checkingDisabled = (data[3] & 0x10) != 0;
  if (query.opcode != 0) return Verdict::kNotImplemented;
  if (Read16(data + 4) != 1) return Verdict::kFormatError;

  auto formatError = [&query] {
    query.name[0] = '\0';
    return Verdict::kFormatError;
  };
  std::size_t at = kHeaderSize;
  std::size_t text = 0;
  if (!ReadName(data, size, at, query.name, text) || at + 4 > size) return formatError();
  query.nameLength = text;
  query.type = Read16(data + at);
  query.klass = Read16(data + at + 2);
  at += 4;
  query.questionEnd = at;
  std::uint32_t records = std::uint32_t{Read16(data + 6)} + Read16(data + 8) + Read16(data + 10);
  query.edns = HasOptRecord(data, size, at, records);
  return Verdict::kQuery;
}

std::size_t ComposeReply(const std::uint8_t* queryData, std::size_t querySize, const Query& query,
                         std::uint8_t rcode, std::uint8_t* out, std::size_t outSize) {
  std::size_t question = query.questionEnd > kHeaderSize ? query.questionEnd - kHeaderSize : 0;
  if (question > 0 && (queryData == nullptr || querySize < query.questionEnd)) return 0;
  std::size_t size = kHeaderSize + question + (query.edns ? 11 : 0);
  if (out == nullptr || outSize < size) return 0;
  Write16(out, query.id);
  out[2] = static_cast<std::uint8_t>(0x80 | (query.opcode & 0x0F) << 3 |
                                     (query.recursionDesired ? 0x01 : 0));
  out[3] = static_cast<std::uint8_t>(0x80 | (query.checkingDisabled ? 0x10 : 0) | (rcode & 0x0F));
  Write16(out + 4, question > 0 ? 1 : 0);
  Write16(out + 6, 0);
  Write16(out + 8, 0);
  Write16(out + 10, query.edns ? 1 : 0);
  if (question > 0) std::memcpy(out + kHeaderSize, queryData + kHeaderSize, question);
  if (query.edns) {
    // OPT: the root name, our payload size, extended rcode 0, version 0.
    std::uint8_t* opt = out + kHeaderSize + question;
    opt[0] = 0;
    Write16(opt + 1, kTypeOpt);
    Write16(opt + 3, 1232);
    std::memset(opt + 5, 0, 6);
  }
  return size;
}

bool ReplyMatches(const std::uint8_t* reply, std::size_t replySize, const std::uint8_t* sent,
                  std::size_t questionEnd) {
  if (reply == nullptr || sent == nullptr || replySize < kHeaderSize) return false;
  if ((reply[2] & 0x80) == 0 || Read16(reply) != Read16(sent)) return false;
  std::uint16_t questions = Read16(reply + 4);
  if (questions == 0) return true;
  if (questions != 1 || questionEnd < kHeaderSize + 5 || replySize < questionEnd) return false;
  std::size_t nameEnd = questionEnd - 4;
  for (std::size_t i = kHeaderSize; i < nameEnd; ++i) {
    if (LowerByte(reply[i]) != LowerByte(sent[i])) return false;
  }
  return std::memcmp(reply + nameEnd, sent + nameEnd, 4) == 0;
}

}  // namespace lumarkin::filter::dns
