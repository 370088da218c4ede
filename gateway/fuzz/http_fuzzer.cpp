// libFuzzer target for the gateway's HTTP/1.1 streams: the first byte picks
// how the rest is cut into pieces; the rest goes through a requests stream
// and, the same bytes, a responses stream (which needs requests in flight:
// the requests stream's own, plus a few made up). Neither may read outside
// the bytes given, loop for ever, or hold more than its limits.
#include <cstdint>
#include <cstdlib>

#include "gateway/http_stream.h"

using namespace lumarkin::gateway;

namespace {

void Run(HttpStream& stream, const std::uint8_t* data, std::size_t size, std::size_t piece) {
  ByteBuffer pending;
  ByteBuffer out;
  std::size_t at = 0;
  int idle = 0;
  while ((at < size || !pending.Empty() || stream.Busy()) && idle < 4) {
    if (at < size) {
      std::size_t take = size - at < piece ? size - at : piece;
      pending.Append(data + at, take);
      at += take;
    }
    std::size_t before = out.Size();
    std::size_t took = stream.Feed(pending.Data(), pending.Size(), out);
    if (took > pending.Size()) std::abort();
    pending.Consume(took);
    idle = took == 0 && out.Size() == before && at >= size ? idle + 1 : 0;
    if (out.Size() > kStreamOutputLimit + 64 * 1024 + kMaxHeadBytes) std::abort();
    out.Clear();  // the reader keeps up
    if (stream.GetVerdict() != HttpStream::Verdict::kGoOn) return;
  }
  stream.Finish(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  Exchange exchange;
  HttpStream requests(HttpStream::Role::kRequests, exchange, nullptr, nullptr);
  Run(requests, data, size, piece);
  for (int i = 0; i < 3; ++i) {
    Exchange::Request request;
    request.head = i == 1;
    request.upgrade = i == 2;
    request.websocket = i == 2;
    exchange.requests.push_back(request);
  }
  exchange.tunnel = false;
  HttpStream responses(HttpStream::Role::kResponses, exchange, nullptr, nullptr);
  Run(responses, data, size, piece);
  return 0;
}
