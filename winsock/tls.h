// The TLS libraries' plain text, for their hooks (tls_openssl.cpp,
// tls_gnutls.cpp, tls_nspr.cpp): a program's text is seen before it is
// encrypted and after it is decrypted, on the plain layer of the connection
// the TLS object runs over. Their protocol setters (ALPN) pass on the list
// without the protocols the filter cannot read (HTTP/2 and later).
//
// A TLS object is tied to its socket by the library when it can tell
// (SSL_get_fd, gnutls_transport_get_int, PR_FileDesc2NativeHandle), else by
// watching which socket the library's own reads and writes use during its
// calls on this thread (t_tlsObject, TlsCall).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsock/activation.h"
#include "winsock/connections.h"
#include "winsock/held_reads.h"
#include "winsock/image_mapping.h"
#include "winsock/protocols.h"
#include "winsock/transfer.h"

namespace lumarkin::winsock {

// The TLS object (SSL*, gnutls session) whose call is running on this thread,
// so that the raw I/O it makes can be tied to its connection.
extern __thread void* t_tlsObject __attribute__((tls_model("initial-exec")));

// Ties a TLS object to the connection of `fd`. Cheap when already tied:
// one load.
void BindTlsObject(void* object, int fd, Connection& connection);

// The watched TCP connection of a TLS object: its socket as the library
// tells (`hintFd`), or as the module saw it used; nullptr when none.
Connection* TlsConnection(const void* object, int hintFd, int* fd);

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

// A ClientHello the program sends on the raw socket `fd` itself: its client
// random ties the TLS object that made it to the socket, for a program
// whose TLS object reads and writes memory buffers and never the socket
// (Qt's network classes, Python's SSLObject).
void NoteClientHello(int fd, const std::uint8_t* data, std::size_t size);
// The socket whose ClientHello carried this client random (32 bytes), or -1.
int ClientRandomSocket(const std::uint8_t* random, std::size_t size);

// Plain text received through a TLS object.
ssize_t PlainReceived(const void* object, int hintFd, void* buffer, ssize_t count);
// A read of plain text through a TLS object, by `reader` (held_reads.h):
// the beginning of a phrase at its end may be held back.
ssize_t PlainRead(const void* object, int hintFd, void* buffer, std::size_t size,
                  const HeldReader& reader);
// Held plain-text bytes of a TLS object now due, for its pending count.
std::size_t PlainHeldDue(const void* object, int hintFd);

// Plain text sent through a TLS object: `emit(data, length)` is the real
// call, giving the bytes taken or a value <= 0 on failure.
template <class Emit>
ssize_t PlainSend(const void* object, int hintFd, const void* buffer, std::size_t size,
                  Emit&& emit) {
  int fd = -1;
  Connection* connection = buffer == nullptr ? nullptr : TlsConnection(object, hintFd, &fd);
  if (connection == nullptr) return emit(buffer, size);
  return SendOnLayer(CurrentImage(), fd, *connection, connection->plain, false, buffer, size, true,
                     emit);
}

// An ALPN list in wire format without the protocols the filter cannot read,
// when a filter is in force; `call(list, length)` makes the real call.
template <class Call>
auto WithReadableProtocols(const unsigned char* list, unsigned length, Call&& call) {
  if (list == nullptr || length == 0 || ModuleOff() || ImageForNewActivity() == nullptr) {
    return call(list, length);
  }
  std::uint8_t filtered[512];
  long kept = FilterAlpnList(list, length, filtered, sizeof filtered);
  if (kept < 0 || static_cast<unsigned long>(kept) == length) return call(list, length);
  return call(kept > 0 ? filtered : nullptr, static_cast<unsigned>(kept));
}

}  // namespace lumarkin::winsock
