// GnuTLS's plain-text calls, interposed (tls.h): gnutls_record_recv and
// gnutls_record_send, the handshake (during which the library's own socket
// I/O ties the session to its socket), and the ALPN setter.
#include "winsock/tls.h"

#include "winsock/real_functions.h"

using namespace lumarkin::winsock;

// GnuTLS's gnutls_datum_t, as its public ABI lays it out.
struct GnutlsDatum {
  unsigned char* data;
  unsigned size;
};

namespace {

int GnutlsFd(GnutlsSession* session, const void* caller) {
  auto getInt = real::gnutls_transport_get_int(caller);
  return getInt != nullptr && session != nullptr ? getInt(session) : -1;
}

constexpr ssize_t kGnutlsPushError = -53;  // GNUTLS_E_PUSH_ERROR
constexpr int kGnutlsInternalError = -59;  // GNUTLS_E_INTERNAL_ERROR

}  // namespace

INTERCEPTOR(ssize_t, gnutls_record_recv, GnutlsSession* session, void* buffer, size_t size) {
  auto real = REAL(gnutls_record_recv);
  if (real == nullptr) return kGnutlsPushError;
  ssize_t count;
  {
    TlsCall call(session);
    count = real(session, buffer, size);
  }
  if (count <= 0) return count;
  ssize_t kept = PlainReceived(session, GnutlsFd(session, CALLER), buffer, count);
  return kept < 0 ? kGnutlsPushError : kept;
}

INTERCEPTOR(ssize_t, gnutls_record_send, GnutlsSession* session, const void* buffer, size_t size) {
  auto real = REAL(gnutls_record_send);
  if (real == nullptr) return kGnutlsPushError;
  ssize_t result = 0;
  auto emit = [&](const void* data, std::size_t length) -> ssize_t {
    TlsCall call(session);
    result = real(session, data, length);
    return result;
  };
  if (size == 0 || buffer == nullptr) return emit(buffer, size);
  ssize_t sent = PlainSend(session, GnutlsFd(session, CALLER), buffer, size, emit);
  // A refusal by the filter reads as a failed push; the library's own
  // errors come back as they were.
  if (sent < 0 && result >= 0) return kGnutlsPushError;
  return sent < 0 ? result : sent;
}

INTERCEPTOR(int, gnutls_handshake, GnutlsSession* session) {
  auto real = REAL(gnutls_handshake);
  if (real == nullptr) return kGnutlsInternalError;
  TlsCall call(session);
  return real(session);
}

INTERCEPTOR(int, gnutls_alpn_set_protocols, GnutlsSession* session, const GnutlsDatum* protocols,
            unsigned count, unsigned flags) {
  auto real = REAL(gnutls_alpn_set_protocols);
  if (real == nullptr) return kGnutlsInternalError;
  if (protocols == nullptr || count == 0 || count > 16 || ModuleOff() ||
      ImageForNewActivity() == nullptr) {
    return real(session, protocols, count, flags);
  }
  GnutlsDatum kept[16];
  unsigned keptCount = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (protocols[i].data != nullptr &&
        IsUnreadableProtocol(protocols[i].data, protocols[i].size)) {
      continue;
    }
    kept[keptCount++] = protocols[i];
  }
  if (keptCount == count) return real(session, protocols, count, flags);
  return real(session, keptCount > 0 ? kept : nullptr, keptCount, flags);
}
