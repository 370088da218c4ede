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

// Reads a name at data[at], compression pointers followed: each must point
// before the place it was read at, so the reading ends. `at` is moved past
// the name where it stands (a pointer ends it); `text` holds the dotted
// name (kMaxNameText + 1 bytes), NUL-terminated.
bool ReadCompressedName(const std::uint8_t* data, std::size_t size, std::size_t& at, char* text,
                        std::size_t& textLength) {
  std::size_t cursor = at;
  std::size_t written = 0;
  std::size_t wire = 0;
  bool jumped = false;
  for (;;) {
    if (cursor >= size) return false;
    std::uint8_t length = data[cursor];
    if ((length & 0xC0) == 0xC0) {
      if (cursor + 2 > size) return false;
      std::size_t target = static_cast<std::size_t>((length & 0x3F) << 8 | data[cursor + 1]);
      if (target >= cursor) return false;
      if (!jumped) at = cursor + 2;
      jumped = true;
      cursor = target;
      continue;
    }
    if ((length & 0xC0) != 0) return false;
    wire += 1 + std::size_t{length};
    if (wire > kMaxWireName || cursor + 1 + length > size) return false;
    if (length == 0) {
      if (!jumped) at = cursor + 1;
      break;
    }
    if (written > 0) text[written++] = '.';
    std::memcpy(text + written, data + cursor + 1, length);
    written += length;
    cursor += 1 + std::size_t{length};
  }
  text[written] = '\0';
  textLength = written;
  return true;
}

}  // namespace

AnswerReader::AnswerReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
  if (data == nullptr || size < kHeaderSize) {
    broken_ = true;
    return;
  }
  left_ = Read16(data + 6);
  // Past the questions.
  at_ = kHeaderSize;
  char ignored[kMaxNameText + 1];
  std::size_t ignoredLength = 0;
  for (std::uint16_t i = 0, count = Read16(data + 4); i < count; ++i) {
    if (!ReadCompressedName(data, size, at_, ignored, ignoredLength) || at_ + 4 > size) {
      broken_ = true;
      return;
    }
    at_ += 4;
  }
}

bool AnswerReader::Next(AnswerRecord& record) {
  if (broken_ || left_ == 0) return false;
  record = AnswerRecord{};
  if (!ReadCompressedName(data_, size_, at_, record.owner, record.ownerLength) ||
      at_ + 10 > size_) {
    broken_ = true;
    return false;
  }
  record.type = Read16(data_ + at_);
  std::size_t length = Read16(data_ + at_ + 8);
  at_ += 10;
  if (length > size_ - at_) {
    broken_ = true;
    return false;
  }
  std::size_t end = at_ + length;
  if (record.type == kTypeCname || record.type == kTypeDname) {
    std::size_t target = at_;
    // The name lies within the record's data, or points back before it.
    if (!ReadCompressedName(data_, end, target, record.target, record.targetLength)) {
      broken_ = true;
      return false;
    }
  } else if ((record.type == kTypeA && length == 4) || (record.type == kTypeAAAA && length == 16)) {
    std::memcpy(record.address, data_ + at_, length);
    record.addressLength = length;
  }
  at_ = end;
  --left_;
  return true;
}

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
                         std::uint8_t rcode, std::uint8_t* out, std::size_t outSize,
                         const std::uint8_t* address, std::uint32_t ttl) {
  std::size_t question = query.questionEnd > kHeaderSize ? query.questionEnd - kHeaderSize : 0;
  if (question > 0 && (queryData == nullptr || querySize < query.questionEnd)) return 0;
  // An address needs the question's name to point to.
  if (question == 0) address = nullptr;
  const std::size_t answer = address != nullptr ? 16 : 0;
  std::size_t size = kHeaderSize + question + answer + (query.edns ? 11 : 0);
  if (out == nullptr || outSize < size) return 0;
  Write16(out, query.id);
  out[2] = static_cast<std::uint8_t>(0x80 | (query.opcode & 0x0F) << 3 |
                                     (query.recursionDesired ? 0x01 : 0));
  out[3] = static_cast<std::uint8_t>(0x80 | (query.checkingDisabled ? 0x10 : 0) | (rcode & 0x0F));
  Write16(out + 4, question > 0 ? 1 : 0);
  Write16(out + 6, address != nullptr ? 1 : 0);
  Write16(out + 8, 0);
  Write16(out + 10, query.edns ? 1 : 0);
  if (question > 0) std::memcpy(out + kHeaderSize, queryData + kHeaderSize, question);
  if (address != nullptr) {
    // The question's name (a pointer to offset 12), A, IN, the TTL, 4 bytes.
    std::uint8_t* record = out + kHeaderSize + question;
    Write16(record, 0xC000 | kHeaderSize);
    Write16(record + 2, kTypeA);
    Write16(record + 4, 1);
    Write16(record + 6, static_cast<std::uint16_t>(ttl >> 16));
    Write16(record + 8, static_cast<std::uint16_t>(ttl & 0xFFFF));
    Write16(record + 10, 4);
    std::memcpy(record + 12, address, 4);
  }
  if (query.edns) {
    // OPT: the root name, our payload size, extended rcode 0, version 0.
    std::uint8_t* opt = out + kHeaderSize + question + answer;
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
