// libFuzzer target for the sockets module's readers of a connection's bytes
// (TLS ClientHello, HTTP request heads and responses, NNTP commands, ALPN
// lists): whatever a program sends or receives, every span they report lies
// within the bytes given, and the response reader's spans come in order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "winsock/protocols.h"

namespace {

using namespace lumarkin::winsock;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Bounded : HttpListener, NntpListener, HttpResponseListener {
  std::size_t size = 0;
  std::size_t untouchedEnd = 0;  // where the last untouched span ended
  void Untouched(Span span, bool) override {
    Check(span.length > 0 && span.offset + span.length <= size);
    Check(span.offset >= untouchedEnd);
    untouchedEnd = span.offset + span.length;
  }
  const std::uint8_t* data = nullptr;
  const std::uint8_t* line = nullptr;  // the request reader's copy of a line
  void Host(const std::uint8_t* name, std::size_t length) override {
    bool inData = name >= data && name + length <= data + size;
    bool inLine = name >= line && name + length <= line + kSplitLineBytes;
    Check(inData || inLine);
  }
  void Untouched(Span span) override { Check(span.offset + span.length <= size); }
  void AcceptEncoding(Span name, Span value) override {
    Check(name.offset + name.length <= size);
    Check(value.offset + value.length <= size);
  }
  void Group(Span name) override { Check(name.offset + name.length <= size); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the stream is cut in two, as a program's two
  // sends would cut it; each piece gets a copy of its own, so that reading
  // beyond it shows.
  std::size_t cut = data[0] * (size - 1) / 255;
  std::vector<std::uint8_t> first(data + 1, data + 1 + cut);
  std::vector<std::uint8_t> second(data + 1 + cut, data + size);

  ClassifyOpening(first.data(), first.size());
  Span name;
  if (FindServerName(first.data(), first.size(), &name)) {
    Check(name.offset + name.length <= first.size());
  }
  IsNntpGreeting(first.data(), first.size());

  HttpState http;
  NntpState nntp;
  HttpResponseState response;
  Bounded listener;
  for (const std::vector<std::uint8_t>* piece : {&first, &second}) {
    listener.size = piece->size();
    listener.data = piece->data();
    listener.line = http.line;
    listener.untouchedEnd = 0;
    ReadHttpRequests(http, piece->data(), piece->size(), listener);
    ReadNntpCommands(nntp, piece->data(), piece->size(), listener);
    // The same bytes as the answers to the requests read so far.
    ReadHttpResponses(response, http, piece->data(), piece->size(), listener);
  }

  std::vector<std::uint8_t> kept(size);
  long length = FilterAlpnList(data + 1, size - 1, kept.data(), kept.size());
  Check(length <= static_cast<long>(size - 1));
  return 0;
}
