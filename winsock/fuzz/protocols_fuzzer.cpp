// libFuzzer target for the sockets module's readers of a connection's bytes
// (TLS ClientHello, HTTP request heads, NNTP commands, ALPN lists): whatever
// a program sends, every span they report lies within the bytes given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "winsock/protocols.h"

namespace {

using namespace lumarkin::winsock;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Bounded : HttpListener, NntpListener {
  std::size_t size = 0;
  void Host(Span name) override { Check(name.offset + name.length <= size); }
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
  Bounded listener;
  for (const std::vector<std::uint8_t>* piece : {&first, &second}) {
    listener.size = piece->size();
    ReadHttpRequests(http, piece->data(), piece->size(), listener);
    ReadNntpCommands(nntp, piece->data(), piece->size(), listener);
  }

  std::vector<std::uint8_t> kept(size);
  long length = FilterAlpnList(data + 1, size - 1, kept.data(), kept.size());
  Check(length <= static_cast<long>(size - 1));
  return 0;
}
