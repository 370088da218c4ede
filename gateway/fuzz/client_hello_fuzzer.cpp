// libFuzzer target for the gateway's readers of a connection's first bytes:
// the PROXY v2 header and the TLS ClientHello. Whatever a client sends, the
// readers stay inside the bytes given, and what they report holds together.
#include <cstdint>
#include <cstdlib>

#include "gateway/client_hello.h"
#include "gateway/proxy_header.h"

using namespace lumarkin::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProxyHeader header = ReadProxyHeader(data, size);
  if (header.status == ProxyStatus::kOk) {
    if (header.length > size) std::abort();
    data += header.length;
    size -= header.length;
  }
  ClientHello hello = ReadClientHello(data, size);
  if (hello.status == HelloStatus::kHello && !hello.serverName.empty() &&
      !IsPlainHostName(hello.serverName)) {
    std::abort();
  }
  if (hello.consumed > size) std::abort();
  return 0;
}
