// NSS's plain text through NSPR's I/O layers, interposed (tls.h): PR_Read,
// PR_Write, PR_Recv and PR_Send on a descriptor with an SSL layer at or
// below it, NSS's ALPN setter, and its handshake call (only marked, so that
// the socket it writes to is tied to the SSL layer).
#include <cerrno>
#include <cstring>

#include "winsock/block_page.h"
#include "winsock/held_reads.h"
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
// NSPR's error for a call that would block, and its option telling a
// non-blocking descriptor.
constexpr std::int32_t kPrWouldBlockError = -5998;
constexpr int kPrSockOptNonblocking = 0;
constexpr int kPrMsgPeek = 0x2;

// NSPR's PRSocketOptionData: the option, then a union whose largest
// members are addresses (8-byte aligned); room to spare.
struct NsprSocketOption {
  int option;
  union {
    int flag;
    std::uint64_t alignment;
    unsigned char room[256];
  } value;
};

// Whether the program reads `fd` without blocking (a read that would wait
// fails with PR_WOULD_BLOCK_ERROR instead). Only such reads are held: a
// blocking NSPR read cannot be made to return while bytes are held.
bool NonBlocking(NsprFileDesc* fd, const void* caller) {
  auto get = real::PR_GetSocketOption(caller);
  if (get == nullptr) return false;
  NsprSocketOption data{};
  data.option = kPrSockOptNonblocking;
  return get(fd, &data) == 0 && data.value.flag != 0;
}

// One real read of plain text for PlainRead (held_reads.h): bytes, 0 at the
// end, or -1 (errno EAGAIN when NSPR says it would block). `failed` tells
// whether the last real call failed (its NSPR error is then the program's).
struct NsprRead {
  NsprFileDesc* fd;
  const void* caller;
  std::int32_t (*read)(NsprFileDesc*, void*, std::int32_t);
  std::int32_t (*recv)(NsprFileDesc*, void*, std::int32_t, int, std::uint32_t);
  int flags;
  std::uint32_t timeout;
  bool failed = false;
};

ssize_t RealNsprRead(void* context, int, void* buffer, std::size_t size, int) {
  auto& call = *static_cast<NsprRead*>(context);
  const auto length = static_cast<std::int32_t>(size > 0x7fffffff ? 0x7fffffff : size);
  const std::int32_t count = call.recv != nullptr
                                 ? call.recv(call.fd, buffer, length, call.flags, call.timeout)
                                 : call.read(call.fd, buffer, length);
  call.failed = count < 0;
  if (count >= 0) return count;
  auto getError = real::PR_GetError(call.caller);
  const bool wouldBlock = getError != nullptr && getError() == kPrWouldBlockError;
  if (wouldBlock) {
    errno = EAGAIN;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    errno = EIO;
  }
  return -1;
}

// A read of a non-blocking descriptor's plain text, holding the end that a
// phrase could still grow from. When the program gets nothing because its
// bytes are held, NSPR's error says the read would block, as it would have
// without them.
std::int32_t ReadHeld(NsprRead& call, int socket, void* buffer, std::int32_t size) {
  ssize_t count = PlainRead(call.fd, socket, buffer, static_cast<std::size_t>(size),
                            {RealNsprRead, nullptr, &call});
  if (count >= 0) return static_cast<std::int32_t>(count);
  if (!call.failed && errno == EAGAIN) {
    auto setError = real::PR_SetError(call.caller);
    if (setError != nullptr) setError(kPrWouldBlockError, EAGAIN);
  }
  return kPrFailure;
}

// A block page waiting for the plain text of `socket` (block_page.h): read
// as a non-blocking descriptor's is, whatever the descriptor.
bool PageFor(int socket) { return socket >= 0 && PageWaiting(socket) > 0; }

}  // namespace

// NSS sends its ClientHello inside these calls: the SSL layer is then tied
// to its socket before the server name is judged (transfer.h).
INTERCEPTOR(int, SSL_ForceHandshake, NsprFileDesc* fd) {
  auto real = REAL(SSL_ForceHandshake);
  if (real == nullptr) return -1;  // SECFailure
  TlsCall call(fd);
  return real(fd);
}

INTERCEPTOR(std::int32_t, PR_Read, NsprFileDesc* fd, void* buffer, std::int32_t size) {
  auto real = REAL(PR_Read);
  if (real == nullptr) return kPrFailure;
  int socket = fd != nullptr && buffer != nullptr && size > 0 ? PlainTextSocket(fd, CALLER) : -1;
  TlsCall call(socket >= 0 ? fd : t_tlsObject);
  if (socket >= 0 && (NonBlocking(fd, CALLER) || PageFor(socket))) {
    NsprRead call{fd, CALLER, real, nullptr, 0, 0};
    return ReadHeld(call, socket, buffer, size);
  }
  std::int32_t count = real(fd, buffer, size);
  if (count <= 0 || socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Recv, NsprFileDesc* fd, void* buffer, std::int32_t size, int flags,
            std::uint32_t timeout) {
  auto real = REAL(PR_Recv);
  if (real == nullptr) return kPrFailure;
  // PR_MSG_PEEK leaves the data where it is: it is inspected when read.
  int socket = fd != nullptr && buffer != nullptr && size > 0 && (flags & kPrMsgPeek) == 0
                   ? PlainTextSocket(fd, CALLER)
                   : -1;
  TlsCall call(socket >= 0 ? fd : t_tlsObject);
  if (socket >= 0 && (NonBlocking(fd, CALLER) || PageFor(socket))) {
    NsprRead call{fd, CALLER, nullptr, real, flags, timeout};
    return ReadHeld(call, socket, buffer, size);
  }
  std::int32_t count = real(fd, buffer, size, flags, timeout);
  if (count <= 0 || socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Write, NsprFileDesc* fd, const void* buffer, std::int32_t size) {
  auto real = REAL(PR_Write);
  if (real == nullptr) return kPrFailure;
  int socket = fd != nullptr && size > 0 ? PlainTextSocket(fd, CALLER) : -1;
  if (socket < 0) return real(fd, buffer, size);
  TlsCall call(fd);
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
  TlsCall call(fd);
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
