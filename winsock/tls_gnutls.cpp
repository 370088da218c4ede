// GnuTLS's plain-text calls, interposed (tls.h): gnutls_record_recv and
// gnutls_record_send, the handshake (during which the library's own socket
// I/O ties the session to its socket), and the ALPN setter.
#include "winsock/tls.h"

#include <cerrno>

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

constexpr ssize_t kGnutlsAgain = -28;        // GNUTLS_E_AGAIN
constexpr ssize_t kGnutlsInterrupted = -52;  // GNUTLS_E_INTERRUPTED

// One real read of plain text, for PlainRead (held_reads.h).
struct GnutlsRead {
  GnutlsSession* session;
  const void* caller;
  ssize_t (*read)(GnutlsSession*, void*, size_t);
  ssize_t result = kGnutlsAgain;
};

ssize_t RealGnutlsRead(void* context, int, void* buffer, std::size_t size, int) {
  auto& call = *static_cast<GnutlsRead*>(context);
  {
    TlsCall marked(call.session);
    call.result = call.read(call.session, buffer, size);
  }
  if (call.result >= 0) return call.result;
  if (call.result == kGnutlsAgain) errno = EAGAIN;
  if (call.result == kGnutlsInterrupted) errno = EINTR;
  return -1;
}

std::size_t GnutlsPending(void* context) {
  auto& call = *static_cast<GnutlsRead*>(context);
  auto pending = real::gnutls_record_check_pending(call.caller);
  return pending != nullptr ? pending(call.session) : 0;
}

}  // namespace

INTERCEPTOR(ssize_t, gnutls_record_recv, GnutlsSession* session, void* buffer, size_t size) {
  auto real = REAL(gnutls_record_recv);
  if (real == nullptr) return kGnutlsPushError;
  if (size == 0 || buffer == nullptr) {
    TlsCall call(session);
    return real(session, buffer, size);
  }
  GnutlsRead call{session, CALLER, real};
  ssize_t count = PlainRead(session, GnutlsFd(session, CALLER), buffer, size,
                            {RealGnutlsRead, GnutlsPending, &call});
  if (count >= 0) return count;
  // The library's own failure, or the filter's refusal.
  return call.result < 0 ? call.result : kGnutlsPushError;
}

// Held bytes that are due count as ready (as SSL_pending's).
INTERCEPTOR(size_t, gnutls_record_check_pending, GnutlsSession* session) {
  auto real = REAL(gnutls_record_check_pending);
  if (real == nullptr) return 0;
  size_t count = real(session);
  if (!AnyHeld() || session == nullptr) return count;
  return count + PlainHeldDue(session, GnutlsFd(session, CALLER));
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
