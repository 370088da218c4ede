// NSS's plain text through NSPR's I/O layers, interposed (tls.h): PR_Read,
// PR_Write, PR_Recv and PR_Send on a descriptor with an SSL layer at or
// below it, and NSS's ALPN setter.
#include <cstring>

#include "winsock/real_functions.h"
#include "winsock/tls.h"

using namespace lumarkin::winsock;

// NSPR's descriptor record, as its public ABI lays it out.
struct NsprFileDesc {
  const void* methods;
  void* secret;
  NsprFileDesc* lower;
  NsprFileDesc* higher;
  void (*dtor)(NsprFileDesc*);
  int identity;
};

namespace {

// Per layer identity: 0 not known yet, 1 the SSL layer, 2 another.
std::atomic<std::uint8_t> identityKinds[256];

bool IsSslLayer(int identity, const void* caller) {
  // Identities below 1 are NSPR's own (its bottom layer, the top marker);
  // NSPR has no name table at all before a program registers a layer, so
  // they are never looked up.
  if (identity < 1 || identity >= 256) return false;
  std::uint8_t kind = identityKinds[identity].load(std::memory_order_relaxed);
  if (kind == 0) {
    auto name = real::PR_GetNameForIdentity(caller);
    const char* text = name != nullptr ? name(identity) : nullptr;
    kind = text != nullptr && std::strcmp(text, "SSL") == 0 ? 1 : 2;
    identityKinds[identity].store(kind, std::memory_order_relaxed);
  }
  return kind == 1;
}

// The socket under a descriptor whose reads and writes carry plain text
// (an SSL layer at or below it), or -1.
int PlainTextSocket(NsprFileDesc* fd, const void* caller) {
  int depth = 0;
  bool ssl = false;
  for (NsprFileDesc* layer = fd; layer != nullptr && depth < 16; layer = layer->lower, ++depth) {
    if (IsSslLayer(layer->identity, caller)) {
      ssl = true;
      break;
    }
  }
  if (!ssl) return -1;
  auto native = real::PR_FileDesc2NativeHandle(caller);
  return native != nullptr ? native(fd) : -1;
}

constexpr std::int32_t kPrFailure = -1;

}  // namespace

INTERCEPTOR(std::int32_t, PR_Read, NsprFileDesc* fd, void* buffer, std::int32_t size) {
  auto real = REAL(PR_Read);
  if (real == nullptr) return kPrFailure;
  std::int32_t count = real(fd, buffer, size);
  if (count <= 0 || fd == nullptr) return count;
  int socket = PlainTextSocket(fd, CALLER);
  if (socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Recv, NsprFileDesc* fd, void* buffer, std::int32_t size, int flags,
            std::uint32_t timeout) {
  auto real = REAL(PR_Recv);
  if (real == nullptr) return kPrFailure;
  std::int32_t count = real(fd, buffer, size, flags, timeout);
  // PR_MSG_PEEK leaves the data where it is: it is inspected when read.
  if (count <= 0 || fd == nullptr || (flags & 0x2) != 0) return count;
  int socket = PlainTextSocket(fd, CALLER);
  if (socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Write, NsprFileDesc* fd, const void* buffer, std::int32_t size) {
  auto real = REAL(PR_Write);
  if (real == nullptr) return kPrFailure;
  int socket = fd != nullptr && size > 0 ? PlainTextSocket(fd, CALLER) : -1;
  if (socket < 0) return real(fd, buffer, size);
  return static_cast<std::int32_t>(PlainSend(fd, socket, buffer, static_cast<std::size_t>(size),
                                             [&](const void* data, std::size_t length) -> ssize_t {
                                               return real(fd, data,
                                                           static_cast<std::int32_t>(length));
                                             }));
}

INTERCEPTOR(std::int32_t, PR_Send, NsprFileDesc* fd, const void* buffer, std::int32_t size,
            int flags, std::uint32_t timeout) {
  auto real = REAL(PR_Send);
  if (real == nullptr) return kPrFailure;
  int socket = fd != nullptr && size > 0 ? PlainTextSocket(fd, CALLER) : -1;
  if (socket < 0) return real(fd, buffer, size, flags, timeout);
  return static_cast<std::int32_t>(
      PlainSend(fd, socket, buffer, static_cast<std::size_t>(size),
                [&](const void* data, std::size_t length) -> ssize_t {
                  return real(fd, data, static_cast<std::int32_t>(length), flags, timeout);
                }));
}

INTERCEPTOR(int, SSL_SetNextProtoNego, NsprFileDesc* fd, const unsigned char* list,
            unsigned length) {
  auto real = REAL(SSL_SetNextProtoNego);
  if (real == nullptr) return -1;  // SECFailure
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(fd, kept, keptLength);
  });
}
