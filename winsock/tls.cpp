// The TLS libraries' plain-text calls, interposed so that a program's text
// is seen before it is encrypted and after it is decrypted: OpenSSL
// (SSL_read, SSL_write and their _ex forms), GnuTLS (gnutls_record_recv,
// gnutls_record_send) and NSS (PR_Read, PR_Write, PR_Recv, PR_Send on a
// descriptor with an SSL layer). Their protocol setters (ALPN) pass on the
// list without the protocols the filter cannot read (HTTP/2 and later).
//
// Programs often load these libraries privately (RTLD_LOCAL), where the
// module's dlsym(RTLD_NEXT) cannot see them: the real function is then
// looked for in every loaded object. When two libraries define the same
// name (two OpenSSL versions in one process), the one the caller itself
// would have bound to is used. A real function that cannot be found is
// never called: the call fails as the library's own would.
//
// A TLS object is tied to its socket by the library when it can tell
// (SSL_get_fd, gnutls_transport_get_int, PR_FileDesc2NativeHandle), else by
// watching which socket the library's own reads and writes use during its
// calls on this thread (t_tlsObject).
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "winsock/module.h"
#include "winsock/sending.h"
#include "winsock/stream.h"

using namespace lumarkin::winsock;

namespace lumarkin::winsock {
namespace {

// ---- Finding the real functions ----------------------------------------------

// Constant-initialised, so that it is usable before the module's
// constructors ran.
struct RealTlsFunction {
  constexpr explicit RealTlsFunction(const char* functionName) : name(functionName) {}
  const char* name;
  std::atomic<void*> unique{nullptr};  // the one definition, when only one
  std::atomic<int> state{0};           // kUnresolved, kUnique, kAmbiguous
  struct {
    std::atomic<const void*> callerBase{nullptr};
    std::atomic<void*> function{nullptr};
  } byCaller[8];
  std::atomic<unsigned> nextCaller{0};
};

enum : int { kUnresolved = 0, kUnique = 1, kAmbiguous = 2 };

struct Search {
  const char* name;
  void* own;
  void* found[4];
  int count;
};

// Adds a definition found to the search, once per defining object.
void Consider(Search& search, void* function) {
  if (function == nullptr || function == search.own) return;
  Dl_info info{};
  const void* base = dladdr(function, &info) != 0 ? info.dli_fbase : function;
  for (int i = 0; i < search.count; ++i) {
    Dl_info other{};
    const void* otherBase =
        dladdr(search.found[i], &other) != 0 ? other.dli_fbase : search.found[i];
    if (otherBase == base) return;
  }
  if (search.count < 4) search.found[search.count++] = function;
}

int VisitObject(dl_phdr_info* object, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  if (object->dlpi_name == nullptr || object->dlpi_name[0] == '\0') return 0;
  void* handle = dlopen(object->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  Consider(search, dlsym(handle, search.name));
  dlclose(handle);
  return 0;
}

// The definition the object at `caller` binds to: its own, or its
// dependencies' (the module is not one of them).
void* DefinitionForCaller(const char* name, void* own, const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* function = dlsym(handle, name);
  dlclose(handle);
  return function == own ? nullptr : function;
}

// The real function behind the module's own definition `own` of the same
// name, for a call from `caller`.
void* RealFor(RealTlsFunction& function, void* own, const void* caller) {
  int state = function.state.load(std::memory_order_acquire);
  if (state == kUnique) return function.unique.load(std::memory_order_relaxed);
  if (state == kUnresolved) {
    Search search{function.name, own, {}, 0};
    Consider(search, dlsym(RTLD_NEXT, function.name));
    dl_iterate_phdr(VisitObject, &search);
    if (search.count == 0) return nullptr;  // tried again at the next call
    if (search.count == 1) {
      function.unique.store(search.found[0], std::memory_order_relaxed);
      function.state.store(kUnique, std::memory_order_release);
      return search.found[0];
    }
    function.state.store(kAmbiguous, std::memory_order_release);
  }
  Dl_info info{};
  const void* base = dladdr(caller, &info) != 0 ? info.dli_fbase : nullptr;
  for (auto& cached : function.byCaller) {
    if (base != nullptr && cached.callerBase.load(std::memory_order_acquire) == base) {
      return cached.function.load(std::memory_order_relaxed);
    }
  }
  void* found = DefinitionForCaller(function.name, own, caller);
  if (found != nullptr && base != nullptr) {
    auto& cached = function.byCaller[function.nextCaller.fetch_add(1) % 8];
    cached.callerBase.store(nullptr, std::memory_order_relaxed);
    cached.function.store(found, std::memory_order_relaxed);
    cached.callerBase.store(base, std::memory_order_release);
  }
  return found;
}

// ---- Tying TLS objects to their sockets ----------------------------------------

struct Binding {
  std::atomic<std::uintptr_t> object;
  std::atomic<std::int32_t> fd;
  std::atomic<std::uint32_t> serial;
};
constexpr std::size_t kBindings = 1024;
Binding bindings[kBindings];

std::size_t BindingSlot(const void* object) {
  auto value = reinterpret_cast<std::uintptr_t>(object);
  return static_cast<std::size_t>((value >> 4) * 0x9E3779B97F4A7C15ULL >> 54) % kBindings;
}

// The watched TCP connection of a TLS object: its socket as the library
// tells (`hintFd`), or as the module saw it used.
Connection* TlsConnection(const void* object, int hintFd, int* fd) {
  if (hintFd >= 0) {
    Connection* connection = Watched(hintFd);
    if (connection != nullptr && connection->kind.load(std::memory_order_relaxed) == kTcp) {
      *fd = hintFd;
      return connection;
    }
  }
  Binding& binding = bindings[BindingSlot(object)];
  auto key = reinterpret_cast<std::uintptr_t>(object);
  if (binding.object.load(std::memory_order_acquire) != key) return nullptr;
  int bound = binding.fd.load(std::memory_order_relaxed);
  std::uint32_t serial = binding.serial.load(std::memory_order_relaxed);
  if (binding.object.load(std::memory_order_acquire) != key) return nullptr;
  Connection* connection = Watched(bound);
  if (connection == nullptr || connection->serial.load(std::memory_order_relaxed) != serial) {
    return nullptr;
  }
  *fd = bound;
  return connection;
}

// Runs a TLS library call with its object marked on this thread.
class TlsCall {
 public:
  explicit TlsCall(void* object) : previous_(t_tlsObject) { t_tlsObject = object; }
  ~TlsCall() { t_tlsObject = previous_; }
  TlsCall(const TlsCall&) = delete;
  TlsCall& operator=(const TlsCall&) = delete;

 private:
  void* previous_;
};

// Plain text received through a TLS object.
ssize_t PlainReceived(const void* object, int hintFd, void* buffer, ssize_t count) {
  if (count <= 0 || buffer == nullptr) return count;
  int fd = -1;
  Connection* connection = TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return count;
  return ReceiveOnLayer(fd, *connection, connection->plain, false,
                        static_cast<std::uint8_t*>(buffer), count, false);
}

// Plain text sent through a TLS object: `emit(data, length)` is the real
// call, giving the bytes taken or a value <= 0 on failure.
template <class Emit>
ssize_t PlainSend(const void* object, int hintFd, const void* buffer, std::size_t size,
                  Emit&& emit) {
  int fd = -1;
  Connection* connection = buffer == nullptr ? nullptr : TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return emit(buffer, size);
  return SendOnLayer(fd, *connection, connection->plain, false, buffer, size, true, emit);
}

// An ALPN list in wire format without the protocols the filter cannot read,
// when a filter is in force; `call(list, length)` makes the real call.
template <class Call>
auto WithReadableProtocols(const unsigned char* list, unsigned length, Call&& call) {
  if (list == nullptr || length == 0 || Inert() || ImageForNewActivity() == nullptr) {
    return call(list, length);
  }
  std::uint8_t filtered[512];
  long kept = FilterAlpnList(list, length, filtered, sizeof filtered);
  if (kept < 0 || static_cast<unsigned long>(kept) == length) return call(list, length);
  return call(kept > 0 ? filtered : nullptr, static_cast<unsigned>(kept));
}

}  // namespace

void BindTlsObject(void* object, int fd, const Connection& connection) {
  Binding& binding = bindings[BindingSlot(object)];
  auto key = reinterpret_cast<std::uintptr_t>(object);
  std::uint32_t serial = connection.serial.load(std::memory_order_relaxed);
  if (binding.object.load(std::memory_order_relaxed) == key &&
      binding.fd.load(std::memory_order_relaxed) == fd &&
      binding.serial.load(std::memory_order_relaxed) == serial) {
    return;
  }
  binding.object.store(0, std::memory_order_release);
  binding.fd.store(fd, std::memory_order_relaxed);
  binding.serial.store(serial, std::memory_order_relaxed);
  binding.object.store(key, std::memory_order_release);
}

}  // namespace lumarkin::winsock

// The real function of an interposed name, for this call.
#define TLS_REAL(variable, name) \
  RealTlsFunction variable { #name }
#define REAL_TLS(variable, name, Type) \
  reinterpret_cast<Type>(RealFor(variable, reinterpret_cast<void*>(&name), CALLER))
#define CALLER __builtin_return_address(0)

// ---- OpenSSL -----------------------------------------------------------------

using SslObject = void;
using SslContext = void;
namespace {
using SslReadFn = int (*)(SslObject*, void*, int);
using SslReadExFn = int (*)(SslObject*, void*, size_t, size_t*);
using SslWriteFn = int (*)(SslObject*, const void*, int);
using SslWriteExFn = int (*)(SslObject*, const void*, size_t, size_t*);
using SslHandshakeFn = int (*)(SslObject*);
using SslGetFdFn = int (*)(const SslObject*);
using SslCtrlFn = long (*)(SslObject*, int, long, void*);
using SslSetAlpnFn = int (*)(SslObject*, const unsigned char*, unsigned);
using SslCtxSetAlpnFn = int (*)(SslContext*, const unsigned char*, unsigned);

constexpr int kSslCtrlMode = 33;
constexpr long kSslModeAcceptMovingWriteBuffer = 0x2;
}  // namespace

WINSOCK_EXPORT int SSL_read(SslObject*, void*, int);
WINSOCK_EXPORT int SSL_read_ex(SslObject*, void*, size_t, size_t*);
WINSOCK_EXPORT int SSL_write(SslObject*, const void*, int);
WINSOCK_EXPORT int SSL_write_ex(SslObject*, const void*, size_t, size_t*);
WINSOCK_EXPORT int SSL_connect(SslObject*);
WINSOCK_EXPORT int SSL_do_handshake(SslObject*);
WINSOCK_EXPORT int SSL_set_alpn_protos(SslObject*, const unsigned char*, unsigned);
WINSOCK_EXPORT int SSL_CTX_set_alpn_protos(SslContext*, const unsigned char*, unsigned);

namespace {
TLS_REAL(realSslRead, SSL_read);
TLS_REAL(realSslReadEx, SSL_read_ex);
TLS_REAL(realSslWrite, SSL_write);
TLS_REAL(realSslWriteEx, SSL_write_ex);
TLS_REAL(realSslConnect, SSL_connect);
TLS_REAL(realSslDoHandshake, SSL_do_handshake);
TLS_REAL(realSslSetAlpn, SSL_set_alpn_protos);
TLS_REAL(realSslCtxSetAlpn, SSL_CTX_set_alpn_protos);
RealTlsFunction realSslGetFd{"SSL_get_fd"};
RealTlsFunction realSslCtrl{"SSL_ctrl"};

int SslFd(SslObject* ssl, const void* caller) {
  auto getFd = reinterpret_cast<SslGetFdFn>(RealFor(realSslGetFd, nullptr, caller));
  return getFd != nullptr && ssl != nullptr ? getFd(ssl) : -1;
}

// A changed copy is written in place of the program's buffer; OpenSSL takes
// a retry with another buffer only in this mode.
void AcceptMovingBuffer(SslObject* ssl, const void* caller) {
  auto ctrl = reinterpret_cast<SslCtrlFn>(RealFor(realSslCtrl, nullptr, caller));
  if (ctrl != nullptr) ctrl(ssl, kSslCtrlMode, kSslModeAcceptMovingWriteBuffer, nullptr);
}
}  // namespace

INTERCEPTOR(int, SSL_read, SslObject* ssl, void* buffer, int size) {
  auto real = REAL_TLS(realSslRead, SSL_read, SslReadFn);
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
  auto real = REAL_TLS(realSslReadEx, SSL_read_ex, SslReadExFn);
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
  auto real = REAL_TLS(realSslWrite, SSL_write, SslWriteFn);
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
  auto real = REAL_TLS(realSslWriteEx, SSL_write_ex, SslWriteExFn);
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
  auto real = REAL_TLS(realSslConnect, SSL_connect, SslHandshakeFn);
  if (real == nullptr) return -1;
  TlsCall call(ssl);
  return real(ssl);
}

INTERCEPTOR(int, SSL_do_handshake, SslObject* ssl) {
  auto real = REAL_TLS(realSslDoHandshake, SSL_do_handshake, SslHandshakeFn);
  if (real == nullptr) return -1;
  TlsCall call(ssl);
  return real(ssl);
}

INTERCEPTOR(int, SSL_set_alpn_protos, SslObject* ssl, const unsigned char* list, unsigned length) {
  auto real = REAL_TLS(realSslSetAlpn, SSL_set_alpn_protos, SslSetAlpnFn);
  if (real == nullptr) return 1;
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(ssl, kept, keptLength);
  });
}

INTERCEPTOR(int, SSL_CTX_set_alpn_protos, SslContext* context, const unsigned char* list,
            unsigned length) {
  auto real = REAL_TLS(realSslCtxSetAlpn, SSL_CTX_set_alpn_protos, SslCtxSetAlpnFn);
  if (real == nullptr) return 1;
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(context, kept, keptLength);
  });
}

// ---- GnuTLS ------------------------------------------------------------------

using GnutlsSession = void;
struct GnutlsDatum {
  unsigned char* data;
  unsigned size;
};
namespace {
using GnutlsRecvFn = ssize_t (*)(GnutlsSession*, void*, size_t);
using GnutlsSendFn = ssize_t (*)(GnutlsSession*, const void*, size_t);
using GnutlsHandshakeFn = int (*)(GnutlsSession*);
using GnutlsGetIntFn = int (*)(GnutlsSession*);
using GnutlsAlpnFn = int (*)(GnutlsSession*, const GnutlsDatum*, unsigned, unsigned);
}  // namespace

WINSOCK_EXPORT ssize_t gnutls_record_recv(GnutlsSession*, void*, size_t);
WINSOCK_EXPORT ssize_t gnutls_record_send(GnutlsSession*, const void*, size_t);
WINSOCK_EXPORT int gnutls_handshake(GnutlsSession*);
WINSOCK_EXPORT int gnutls_alpn_set_protocols(GnutlsSession*, const GnutlsDatum*, unsigned,
                                             unsigned);

namespace {
TLS_REAL(realGnutlsRecv, gnutls_record_recv);
TLS_REAL(realGnutlsSend, gnutls_record_send);
TLS_REAL(realGnutlsHandshake, gnutls_handshake);
TLS_REAL(realGnutlsAlpn, gnutls_alpn_set_protocols);
RealTlsFunction realGnutlsGetInt{"gnutls_transport_get_int"};

int GnutlsFd(GnutlsSession* session, const void* caller) {
  auto getInt = reinterpret_cast<GnutlsGetIntFn>(RealFor(realGnutlsGetInt, nullptr, caller));
  return getInt != nullptr && session != nullptr ? getInt(session) : -1;
}

constexpr ssize_t kGnutlsPushError = -53;  // GNUTLS_E_PUSH_ERROR
constexpr int kGnutlsInternalError = -59;  // GNUTLS_E_INTERNAL_ERROR
}  // namespace

INTERCEPTOR(ssize_t, gnutls_record_recv, GnutlsSession* session, void* buffer, size_t size) {
  auto real = REAL_TLS(realGnutlsRecv, gnutls_record_recv, GnutlsRecvFn);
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
  auto real = REAL_TLS(realGnutlsSend, gnutls_record_send, GnutlsSendFn);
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
  auto real = REAL_TLS(realGnutlsHandshake, gnutls_handshake, GnutlsHandshakeFn);
  if (real == nullptr) return kGnutlsInternalError;
  TlsCall call(session);
  return real(session);
}

INTERCEPTOR(int, gnutls_alpn_set_protocols, GnutlsSession* session, const GnutlsDatum* protocols,
            unsigned count, unsigned flags) {
  auto real = REAL_TLS(realGnutlsAlpn, gnutls_alpn_set_protocols, GnutlsAlpnFn);
  if (real == nullptr) return kGnutlsInternalError;
  if (protocols == nullptr || count == 0 || count > 16 || Inert() ||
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

// ---- NSS (NSPR's I/O layers) ---------------------------------------------------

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
using PrReadFn = std::int32_t (*)(NsprFileDesc*, void*, std::int32_t);
using PrWriteFn = std::int32_t (*)(NsprFileDesc*, const void*, std::int32_t);
using PrRecvFn = std::int32_t (*)(NsprFileDesc*, void*, std::int32_t, int, std::uint32_t);
using PrSendFn = std::int32_t (*)(NsprFileDesc*, const void*, std::int32_t, int, std::uint32_t);
using PrNativeFn = int (*)(NsprFileDesc*);
using PrNameFn = const char* (*)(int);
using NssAlpnFn = int (*)(NsprFileDesc*, const unsigned char*, unsigned);
}  // namespace

WINSOCK_EXPORT std::int32_t PR_Read(NsprFileDesc*, void*, std::int32_t);
WINSOCK_EXPORT std::int32_t PR_Write(NsprFileDesc*, const void*, std::int32_t);
WINSOCK_EXPORT std::int32_t PR_Recv(NsprFileDesc*, void*, std::int32_t, int, std::uint32_t);
WINSOCK_EXPORT std::int32_t PR_Send(NsprFileDesc*, const void*, std::int32_t, int, std::uint32_t);
WINSOCK_EXPORT int SSL_SetNextProtoNego(NsprFileDesc*, const unsigned char*, unsigned);

namespace {
TLS_REAL(realPrRead, PR_Read);
TLS_REAL(realPrWrite, PR_Write);
TLS_REAL(realPrRecv, PR_Recv);
TLS_REAL(realPrSend, PR_Send);
TLS_REAL(realNssAlpn, SSL_SetNextProtoNego);
RealTlsFunction realPrNative{"PR_FileDesc2NativeHandle"};
RealTlsFunction realPrName{"PR_GetNameForIdentity"};

// Per layer identity: 0 not known yet, 1 the SSL layer, 2 another.
std::atomic<std::uint8_t> identityKinds[256];

bool IsSslLayer(int identity, const void* caller) {
  // Identities below 1 are NSPR's own (its bottom layer, the top marker);
  // NSPR has no name table at all before a program registers a layer, so
  // they are never looked up.
  if (identity < 1 || identity >= 256) return false;
  std::uint8_t kind = identityKinds[identity].load(std::memory_order_relaxed);
  if (kind == 0) {
    auto name = reinterpret_cast<PrNameFn>(RealFor(realPrName, nullptr, caller));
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
  auto native = reinterpret_cast<PrNativeFn>(RealFor(realPrNative, nullptr, caller));
  return native != nullptr ? native(fd) : -1;
}

constexpr std::int32_t kPrFailure = -1;
}  // namespace

INTERCEPTOR(std::int32_t, PR_Read, NsprFileDesc* fd, void* buffer, std::int32_t size) {
  auto real = REAL_TLS(realPrRead, PR_Read, PrReadFn);
  if (real == nullptr) return kPrFailure;
  std::int32_t count = real(fd, buffer, size);
  if (count <= 0 || fd == nullptr) return count;
  int socket = PlainTextSocket(fd, CALLER);
  if (socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Recv, NsprFileDesc* fd, void* buffer, std::int32_t size, int flags,
            std::uint32_t timeout) {
  auto real = REAL_TLS(realPrRecv, PR_Recv, PrRecvFn);
  if (real == nullptr) return kPrFailure;
  std::int32_t count = real(fd, buffer, size, flags, timeout);
  // PR_MSG_PEEK leaves the data where it is: it is inspected when read.
  if (count <= 0 || fd == nullptr || (flags & 0x2) != 0) return count;
  int socket = PlainTextSocket(fd, CALLER);
  if (socket < 0) return count;
  return static_cast<std::int32_t>(PlainReceived(fd, socket, buffer, count));
}

INTERCEPTOR(std::int32_t, PR_Write, NsprFileDesc* fd, const void* buffer, std::int32_t size) {
  auto real = REAL_TLS(realPrWrite, PR_Write, PrWriteFn);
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
  auto real = REAL_TLS(realPrSend, PR_Send, PrSendFn);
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
  auto real = REAL_TLS(realNssAlpn, SSL_SetNextProtoNego, NssAlpnFn);
  if (real == nullptr) return -1;  // SECFailure
  return WithReadableProtocols(list, length, [&](const unsigned char* kept, unsigned keptLength) {
    return real(fd, kept, keptLength);
  });
}
