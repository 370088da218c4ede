// The calls the sockets module stands in front of, and the real functions
// behind them: one list. After LLVM compiler-rt's interceptors, each hook is
// one short function, INTERCEPTOR(ret, name, args), and REAL(name) is the
// function it stands in front of: a reader sees at a glance what is hooked
// and that the real call is made.
//
// Where a real function is found (the list's first column):
//  - NEXT: the C library's calls, in the objects loaded after the module
//    (dlsym RTLD_NEXT), all at once: at load, or at the first call should
//    one come before the module's constructor ran. A function the C library
//    lacks is replaced by the stand-in the list names, or else by one that
//    fails with ENOSYS: REAL never gives a null. One atomic load a call.
//  - LOADED: the TLS libraries' calls, at the call. Programs often load
//    these libraries privately (RTLD_LOCAL), where dlsym(RTLD_NEXT) cannot
//    see them, so every loaded object is searched. When two define the same
//    name (two OpenSSL versions in one process), the one the caller itself
//    would have bound to is used. A function found nowhere (yet) gives
//    nullptr, and the hook fails as the library's own call would. A few of
//    them are only called, never interposed (SSL_get_fd...).
// The module's own definitions are never taken for real ones.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

// The TLS libraries' types, as far as the module needs them.
using SslObject = void;
using SslContext = void;
using GnutlsSession = void;
struct GnutlsDatum;
struct NsprFileDesc;

// X(where, result, name, parameters, stand-in): the stand-in is for NEXT
// only, nullptr for one that fails with ENOSYS (see real_functions.cpp).
#define WINSOCK_REAL_FUNCTIONS(X)                                                                  \
  /* Sockets and descriptors */                                                                    \
  X(NEXT, int, socket, (int, int, int), nullptr)                                                   \
  X(NEXT, int, connect, (int, const sockaddr*, socklen_t), nullptr)                                \
  X(NEXT, int, close, (int), nullptr)                                                              \
  X(NEXT, int, close_range, (unsigned, unsigned, int), nullptr)                                    \
  X(NEXT, int, dup, (int), nullptr)                                                                \
  X(NEXT, int, dup2, (int, int), nullptr)                                                          \
  X(NEXT, int, dup3, (int, int, int), nullptr)                                                     \
  X(NEXT, int, fcntl, (int, int, ...), nullptr)                                                    \
  X(NEXT, int, fcntl64, (int, int, ...), FcntlInstead)                                             \
  X(NEXT, int, shutdown, (int, int), nullptr)                                                      \
  X(NEXT, int, getpeername, (int, sockaddr*, socklen_t*), nullptr)                                 \
  /* Receiving */                                                                                  \
  X(NEXT, ssize_t, read, (int, void*, size_t), nullptr)                                            \
  X(NEXT, ssize_t, __read_chk, (int, void*, size_t, size_t), ReadWithoutCheck)                     \
  X(NEXT, ssize_t, recv, (int, void*, size_t, int), nullptr)                                       \
  X(NEXT, ssize_t, __recv_chk, (int, void*, size_t, size_t, int), RecvWithoutCheck)                \
  X(NEXT, ssize_t, recvfrom, (int, void*, size_t, int, sockaddr*, socklen_t*), nullptr)            \
  X(NEXT, ssize_t, __recvfrom_chk, (int, void*, size_t, size_t, int, sockaddr*, socklen_t*),       \
    RecvfromWithoutCheck)                                                                          \
  X(NEXT, ssize_t, readv, (int, const iovec*, int), nullptr)                                       \
  X(NEXT, ssize_t, recvmsg, (int, msghdr*, int), nullptr)                                          \
  /* Waiting for descriptors */                                                                    \
  X(NEXT, int, poll, (pollfd*, nfds_t, int), nullptr)                                              \
  X(NEXT, int, ppoll, (pollfd*, nfds_t, const timespec*, const sigset_t*), nullptr)                \
  X(NEXT, int, select, (int, fd_set*, fd_set*, fd_set*, timeval*), nullptr)                        \
  X(NEXT, int, pselect, (int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*),        \
    nullptr)                                                                                       \
  X(NEXT, int, epoll_ctl, (int, int, int, epoll_event*), nullptr)                                  \
  X(NEXT, int, epoll_wait, (int, epoll_event*, int, int), nullptr)                                 \
  X(NEXT, int, epoll_pwait, (int, epoll_event*, int, int, const sigset_t*), nullptr)               \
  /* Sending */                                                                                    \
  X(NEXT, ssize_t, write, (int, const void*, size_t), nullptr)                                     \
  X(NEXT, ssize_t, send, (int, const void*, size_t, int), nullptr)                                 \
  X(NEXT, ssize_t, sendto, (int, const void*, size_t, int, const sockaddr*, socklen_t), nullptr)   \
  X(NEXT, ssize_t, writev, (int, const iovec*, int), nullptr)                                      \
  X(NEXT, ssize_t, sendmsg, (int, const msghdr*, int), nullptr)                                    \
  /* Name look-ups */                                                                              \
  X(NEXT, int, getaddrinfo, (const char*, const char*, const addrinfo*, addrinfo**), nullptr)      \
  X(NEXT, hostent*, gethostbyname, (const char*), nullptr)                                         \
  X(NEXT, hostent*, gethostbyname2, (const char*, int), nullptr)                                   \
  X(NEXT, int, gethostbyname_r, (const char*, hostent*, char*, size_t, hostent**, int*), nullptr)  \
  X(NEXT, int, gethostbyname2_r, (const char*, int, hostent*, char*, size_t, hostent**, int*),     \
    nullptr)                                                                                       \
  /* OpenSSL */                                                                                    \
  X(LOADED, int, SSL_read, (SslObject*, void*, int), nullptr)                                      \
  X(LOADED, int, SSL_read_ex, (SslObject*, void*, size_t, size_t*), nullptr)                       \
  X(LOADED, int, SSL_write, (SslObject*, const void*, int), nullptr)                               \
  X(LOADED, int, SSL_write_ex, (SslObject*, const void*, size_t, size_t*), nullptr)                \
  X(LOADED, int, SSL_connect, (SslObject*), nullptr)                                               \
  X(LOADED, int, SSL_do_handshake, (SslObject*), nullptr)                                          \
  X(LOADED, int, SSL_set_alpn_protos, (SslObject*, const unsigned char*, unsigned), nullptr)       \
  X(LOADED, int, SSL_CTX_set_alpn_protos, (SslContext*, const unsigned char*, unsigned), nullptr)  \
  X(LOADED, int, SSL_get_fd, (const SslObject*), nullptr)                                          \
  X(LOADED, int, SSL_get_error, (const SslObject*, int), nullptr)                                  \
  X(LOADED, int, SSL_pending, (const SslObject*), nullptr)                                         \
  X(LOADED, long, SSL_ctrl, (SslObject*, int, long, void*), nullptr)                               \
  X(LOADED, size_t, SSL_get_client_random, (const SslObject*, unsigned char*, size_t), nullptr)    \
  X(LOADED, int, SSL_is_server, (const SslObject*), nullptr)                                       \
  /* GnuTLS */                                                                                     \
  X(LOADED, ssize_t, gnutls_record_recv, (GnutlsSession*, void*, size_t), nullptr)                 \
  X(LOADED, ssize_t, gnutls_record_send, (GnutlsSession*, const void*, size_t), nullptr)           \
  X(LOADED, int, gnutls_handshake, (GnutlsSession*), nullptr)                                      \
  X(LOADED, int, gnutls_alpn_set_protocols,                                                        \
    (GnutlsSession*, const GnutlsDatum*, unsigned, unsigned), nullptr)                             \
  X(LOADED, int, gnutls_transport_get_int, (GnutlsSession*), nullptr)                              \
  X(LOADED, size_t, gnutls_record_check_pending, (GnutlsSession*), nullptr)                        \
  /* NSS and NSPR */                                                                               \
  X(LOADED, std::int32_t, PR_Read, (NsprFileDesc*, void*, std::int32_t), nullptr)                  \
  X(LOADED, std::int32_t, PR_Write, (NsprFileDesc*, const void*, std::int32_t), nullptr)           \
  X(LOADED, std::int32_t, PR_Recv, (NsprFileDesc*, void*, std::int32_t, int, std::uint32_t),       \
    nullptr)                                                                                       \
  X(LOADED, std::int32_t, PR_Send, (NsprFileDesc*, const void*, std::int32_t, int, std::uint32_t), \
    nullptr)                                                                                       \
  X(LOADED, int, SSL_SetNextProtoNego, (NsprFileDesc*, const unsigned char*, unsigned), nullptr)   \
  X(LOADED, int, SSL_ForceHandshake, (NsprFileDesc*), nullptr)                                    \
  X(LOADED, int, PR_FileDesc2NativeHandle, (NsprFileDesc*), nullptr)                               \
  X(LOADED, const char*, PR_GetNameForIdentity, (int), nullptr)                                    \
  X(LOADED, int, PR_GetSocketOption, (NsprFileDesc*, void*), nullptr)                              \
  X(LOADED, std::int32_t, PR_GetError, (), nullptr)                                                \
  X(LOADED, void, PR_SetError, (std::int32_t, std::int32_t), nullptr)

// A hook: an exported function of the C library's or a TLS library's name.
#define WINSOCK_EXPORT extern "C" __attribute__((visibility("default")))
#define INTERCEPTOR(ret, name, ...) WINSOCK_EXPORT ret name(__VA_ARGS__)
// The code that called the hook (in which this stands).
#define CALLER __builtin_return_address(0)
// The real function behind a hook, for a call made from the hook itself
// (the TLS libraries' depend on who calls).
#define REAL(name) (::lumarkin::winsock::real::name(CALLER))

namespace lumarkin::winsock {

template <class Function>
using Pointer = Function*;

// ---- NEXT: the C library's functions, found at load ---------------------------
#define WINSOCK_NEXT_SLOT_NEXT(result, name, parameters) Pointer<result parameters> name;
#define WINSOCK_NEXT_SLOT_LOADED(result, name, parameters)
#define WINSOCK_NEXT_SLOT(where, result, name, parameters, standIn) \
  WINSOCK_NEXT_SLOT_##where(result, name, parameters)
struct CLibraryFunctions {
  WINSOCK_REAL_FUNCTIONS(WINSOCK_NEXT_SLOT)
};
#undef WINSOCK_NEXT_SLOT
#undef WINSOCK_NEXT_SLOT_NEXT
#undef WINSOCK_NEXT_SLOT_LOADED

extern CLibraryFunctions cLibraryFunctions;
extern std::atomic<bool> cLibraryFound;
void FindCLibraryFunctions();
// Inline: every call of the program pays for it.
inline const CLibraryFunctions& CLibrary() {
  if (!cLibraryFound.load(std::memory_order_acquire)) FindCLibraryFunctions();
  return cLibraryFunctions;
}

// ---- LOADED: the TLS libraries' functions, found at the call ------------------
// Constant-initialised, so that it is usable before the module's
// constructors ran.
struct LoadedFunction {
  constexpr explicit LoadedFunction(const char* functionName) : name(functionName) {}
  const char* name;
  std::atomic<void*> unique{nullptr};  // the one definition, when only one
  std::atomic<int> state{0};           // kUnresolved, kUnique, kAmbiguous
  struct {
    std::atomic<const void*> callerBase{nullptr};
    std::atomic<void*> function{nullptr};
  } byCaller[8];
  std::atomic<unsigned> nextCaller{0};
};
// The definition of `function` for a call from `caller`, or nullptr.
void* FindInLoadedObjects(LoadedFunction& function, const void* caller);
// Whether `definition` is the only definition of `function` loaded, the one
// the module's hook calls whoever calls it (tls_by_name.cpp).
bool IsOnlyDefinition(LoadedFunction& function, void* definition, const void* caller);

#define WINSOCK_LOADED_SLOT_NEXT(result, name, parameters)
#define WINSOCK_LOADED_SLOT_LOADED(result, name, parameters) extern LoadedFunction name;
#define WINSOCK_LOADED_SLOT(where, result, name, parameters, standIn) \
  WINSOCK_LOADED_SLOT_##where(result, name, parameters)
namespace loaded {
WINSOCK_REAL_FUNCTIONS(WINSOCK_LOADED_SLOT)
}  // namespace loaded
#undef WINSOCK_LOADED_SLOT
#undef WINSOCK_LOADED_SLOT_NEXT
#undef WINSOCK_LOADED_SLOT_LOADED

// ---- REAL(name) ----------------------------------------------------------------
// real::name(caller): the real function for a call from `caller`.
#define WINSOCK_REAL_NEXT(result, name, parameters) \
  inline Pointer<result parameters> name(const void*) { return CLibrary().name; }
#define WINSOCK_REAL_LOADED(result, name, parameters)          \
  inline Pointer<result parameters> name(const void* caller) { \
    return reinterpret_cast<Pointer<result parameters>>(       \
        FindInLoadedObjects(loaded::name, caller));            \
  }
#define WINSOCK_REAL(where, result, name, parameters, standIn) \
  WINSOCK_REAL_##where(result, name, parameters)
namespace real {
WINSOCK_REAL_FUNCTIONS(WINSOCK_REAL)
}  // namespace real
#undef WINSOCK_REAL
#undef WINSOCK_REAL_NEXT
#undef WINSOCK_REAL_LOADED

}  // namespace lumarkin::winsock
