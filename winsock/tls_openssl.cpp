// OpenSSL's plain-text calls, interposed (tls.h): SSL_read, SSL_write and
// their _ex forms, the handshake calls (during which the library's own
// socket I/O ties the SSL object to its socket), and the ALPN setters.
#include <cerrno>

#include "winsock/real_functions.h"
#include "winsock/tls.h"

using namespace lumarkin::winsock;

namespace {

constexpr int kSslCtrlMode = 33;
constexpr long kSslModeAcceptMovingWriteBuffer = 0x2;

// The socket of an SSL object: the one it reads and writes itself, or, when
// it reads and writes memory buffers, the one its ClientHello went out on.
int SslFd(SslObject* ssl, const void* caller) {
  if (ssl == nullptr) return -1;
  auto getFd = real::SSL_get_fd(caller);
  int fd = getFd != nullptr ? getFd(ssl) : -1;
  if (fd >= 0) return fd;
  // Only a client's own random went out on its socket; a server's object
  // holds its peer's.
  auto isServer = real::SSL_is_server(caller);
  if (isServer == nullptr || isServer(ssl) != 0) return -1;
  auto clientRandom = real::SSL_get_client_random(caller);
  unsigned char random[32];
  if (clientRandom == nullptr || clientRandom(ssl, random, sizeof random) != sizeof random)
    return -1;
  fd = ClientRandomSocket(random, sizeof random);
  Connection* connection = fd >= 0 ? Watched(fd) : nullptr;
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp) return -1;
  // Not tied by its own reads and writes of the socket during the handshake
  // (a BIO of the program's that reads the socket, as curl's does, would
  // have): its BIOs are memory the program fills.
  if (connection->tlsObject.load(std::memory_order_relaxed) != reinterpret_cast<std::uintptr_t>(ssl)) {
    connection->plainInMemory.store(1, std::memory_order_relaxed);
  }
  BindTlsObject(ssl, fd, *connection);
  return fd;
}

// A changed copy is written in place of the program's buffer; OpenSSL takes
// a retry with another buffer only in this mode.
void AcceptMovingBuffer(SslObject* ssl, const void* caller) {
  auto ctrl = real::SSL_ctrl(caller);
  if (ctrl != nullptr) ctrl(ssl, kSslCtrlMode, kSslModeAcceptMovingWriteBuffer, nullptr);
}

constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;

// One real read of plain text, for PlainRead (held_reads.h): bytes, 0 at
// the end, or -1 (errno EAGAIN when the library wants the socket again).
// `result` keeps what the library's own call gave, for the program.
struct SslRead {
  SslObject* ssl;
  const void* caller;
  int (*read)(SslObject*, void*, int);
  int (*readEx)(SslObject*, void*, size_t, size_t*);
  int result = -1;
  size_t count = 0;
};

ssize_t RealSslRead(void* context, int, void* buffer, std::size_t size, int) {
  auto& call = *static_cast<SslRead*>(context);
  {
    TlsCall marked(call.ssl);
    if (call.readEx != nullptr) {
      call.count = 0;
      call.result = call.readEx(call.ssl, buffer, size, &call.count);
      if (call.result == 1) return static_cast<ssize_t>(call.count);
    } else {
      call.result =
          call.read(call.ssl, buffer, size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size));
      if (call.result > 0) return call.result;
    }
  }
  auto getError = real::SSL_get_error(call.caller);
  int error = getError != nullptr ? getError(call.ssl, call.result) : 0;
  if (error == kSslErrorWantRead || error == kSslErrorWantWrite) {
    errno = EAGAIN;
    return -1;
  }
  return call.result == 0 && call.readEx == nullptr ? 0 : -1;
}

std::size_t SslPending(void* context) {
  auto& call = *static_cast<SslRead*>(context);
  auto pending = real::SSL_pending(call.caller);
  int count = pending != nullptr ? pending(call.ssl) : 0;
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

INTERCEPTOR(int, SSL_read, SslObject* ssl, void* buffer, int size) {
  auto real = REAL(SSL_read);
  if (real == nullptr) return -1;
  if (size <= 0 || buffer == nullptr) {
    TlsCall call(ssl);
    return real(ssl, buffer, size);
  }
  SslRead call{ssl, CALLER, real, nullptr};
  ssize_t count = PlainRead(ssl, SslFd(ssl, CALLER), buffer, static_cast<std::size_t>(size),
                            {RealSslRead, SslPending, &call});
  if (count > 0) return static_cast<int>(count);
  // The library's own failure, or the filter's refusal.
  return call.result > 0 ? -1 : call.result;
}

INTERCEPTOR(int, SSL_read_ex, SslObject* ssl, void* buffer, size_t size, size_t* readBytes) {
  auto real = REAL(SSL_read_ex);
  if (real == nullptr) return 0;
  if (size == 0 || buffer == nullptr) {
    TlsCall call(ssl);
    return real(ssl, buffer, size, readBytes);
  }
  SslRead call{ssl, CALLER, nullptr, real};
  ssize_t count =
      PlainRead(ssl, SslFd(ssl, CALLER), buffer, size, {RealSslRead, SslPending, &call});
  if (count > 0) {
    if (readBytes != nullptr) *readBytes = static_cast<size_t>(count);
    return 1;
  }
  if (readBytes != nullptr) *readBytes = 0;
  return call.result == 1 ? 0 : call.result;
}

// Held bytes that are due count as ready, so that a program that asks
// before it waits reads them.
INTERCEPTOR(int, SSL_pending, const SslObject* ssl) {
  auto real = REAL(SSL_pending);
  if (real == nullptr) return 0;
  int count = real(ssl);
  if (!AnyHeld() || ssl == nullptr) return count;
  std::size_t held = PlainHeldDue(ssl, SslFd(const_cast<SslObject*>(ssl), CALLER));
  return count + static_cast<int>(held);
}

INTERCEPTOR(int, SSL_write, SslObject* ssl, const void* buffer, int size) {
  auto real = REAL(SSL_write);
  if (real == nullptr) return -1;
  const void* caller = CALLER;
  auto emit = [&](const void* data, std::size_t length) -> ssize_t {
    if (data != buffer) AcceptMovingBuffer(ssl, caller);
    TlsCall call(ssl);
    return real(ssl, data, static_cast<int>(length));
  };
  if (size <= 0)
    return static_cast<int>(emit(buffer, static_cast<std::size_t>(size < 0 ? 0 : size)));
  return static_cast<int>(
      PlainSend(ssl, SslFd(ssl, caller), buffer, static_cast<std::size_t>(size), emit));
}

INTERCEPTOR(int, SSL_write_ex, SslObject* ssl, const void* buffer, size_t size, size_t* written) {
  auto real = REAL(SSL_write_ex);
  if (real == nullptr) return 0;
  const void* caller = CALLER;
  int result = 0;
  auto emit = [&](const void* data, std::size_t length) -> ssize_t {
    if (data != buffer) AcceptMovingBuffer(ssl, caller);
    std::size_t taken = 0;
    TlsCall call(ssl);
    result = real(ssl, data, length, &taken);
    return result == 1 ? static_cast<ssize_t>(taken) : -1;
  };
  ssize_t sent =
      size == 0 ? emit(buffer, 0) : PlainSend(ssl, SslFd(ssl, caller), buffer, size, emit);
  if (sent < 0) return result == 1 ? 0 : result;
  if (written != nullptr) *written = static_cast<size_t>(sent);
  return 1;
}

INTERCEPTOR(int, SSL_connect, SslObject* ssl) {
  auto real = REAL(SSL_connect);
  if (real == nullptr) return -1;
  TlsCall call(ssl);
  return real(ssl);
}

INTERCEPTOR(int, SSL_do_handshake, SslObject* ssl) {
  auto real = REAL(SSL_do_handshake);
  if (real == nullptr) return -1;
  TlsCall call(ssl);
  return real(ssl);
}

INTERCEPTOR(int, SSL_set_alpn_protos, SslObject* ssl, const unsigned char* list, unsigned length) {
  auto real = REAL(SSL_set_alpn_protos);
  if (real == nullptr) return 1;
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(ssl, kept, keptLength);
  });
}

INTERCEPTOR(int, SSL_CTX_set_alpn_protos, SslContext* context, const unsigned char* list,
            unsigned length) {
  auto real = REAL(SSL_CTX_set_alpn_protos);
  if (real == nullptr) return 1;
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(context, kept, keptLength);
  });
}
