// OpenSSL's plain-text calls, interposed (tls.h): SSL_read, SSL_write and
// their _ex forms, the handshake calls (during which the library's own
// socket I/O ties the SSL object to its socket), and the ALPN setters.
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
  BindTlsObject(ssl, fd, *connection);
  return fd;
}

// A changed copy is written in place of the program's buffer; OpenSSL takes
// a retry with another buffer only in this mode.
void AcceptMovingBuffer(SslObject* ssl, const void* caller) {
  auto ctrl = real::SSL_ctrl(caller);
  if (ctrl != nullptr) ctrl(ssl, kSslCtrlMode, kSslModeAcceptMovingWriteBuffer, nullptr);
}

}  // namespace

INTERCEPTOR(int, SSL_read, SslObject* ssl, void* buffer, int size) {
  auto real = REAL(SSL_read);
  if (real == nullptr) return -1;
  int count;
  {
    TlsCall call(ssl);
    count = real(ssl, buffer, size);
  }
  if (count <= 0) return count;
  return static_cast<int>(PlainReceived(ssl, SslFd(ssl, CALLER), buffer, count));
}

INTERCEPTOR(int, SSL_read_ex, SslObject* ssl, void* buffer, size_t size, size_t* readBytes) {
  auto real = REAL(SSL_read_ex);
  if (real == nullptr) return 0;
  size_t count = 0;
  int result;
  {
    TlsCall call(ssl);
    result = real(ssl, buffer, size, &count);
  }
  if (result != 1 || count == 0) {
    if (readBytes != nullptr) *readBytes = count;
    return result;
  }
  ssize_t kept = PlainReceived(ssl, SslFd(ssl, CALLER), buffer, static_cast<ssize_t>(count));
  if (kept < 0) return 0;
  if (readBytes != nullptr) *readBytes = count;
  return result;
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
