// libFuzzer target for the resolver's reader of DNS queries and its own
// answers: whatever a client sends, the question read lies within the
// message, the name fits its buffer, an answer fits kMaxOwnReply and reads
// back as a response to the same question, and an upstream's reply is
// checked without reading past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/dns/message.h"

namespace {

using namespace lumarkin::filter::dns;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own, so that reading beyond the message shows.
  std::vector<std::uint8_t> message(data, data + size);
  Query query;
  Verdict verdict = ParseQuery(message.data(), message.size(), query);
  Check(query.nameLength <= kMaxNameText);
  Check(std::strlen(query.name) <= query.nameLength);
  if (verdict == Verdict::kQuery) {
    Check(query.questionEnd > kHeaderSize && query.questionEnd <= size);
  } else {
    Check(query.questionEnd == 0);
  }
  if (verdict == Verdict::kDrop) return 0;

  std::uint8_t reply[kMaxOwnReply];
  std::size_t length =
      ComposeReply(message.data(), message.size(), query, kNameError, reply, sizeof reply);
  Check(length >= kHeaderSize && length <= sizeof reply);
  std::vector<std::uint8_t> answer(reply, reply + length);
  Check(MessageId(answer.data()) == query.id);
  Check(ReplyMatches(answer.data(), answer.size(), message.data(), query.questionEnd) ||
        verdict != Verdict::kQuery);
  // The message itself read as an upstream's reply to the answer's question.
  ReplyMatches(message.data(), message.size(), answer.data(), query.questionEnd);
  return 0;
}
