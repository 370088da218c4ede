// Moving data through a watched connection's layer: inspect it
// (inspection.h), then let the real call move either the program's own
// bytes (nothing to change: the common case, one pass over the data) or a
// changed copy, and bring the layer's state up to what really moved. Shared
// by the C library's calls (hook_streams.cpp) and the TLS libraries'
// (tls.h); the caller hands in the image in force, so that a test can drive
// these with an image of its own. The program's errno is kept across the
// module's own work: a call ends with the errno of its real call, or with
// the module's own failure. In hours with no Internet, a connection to the
// Internet is shut at its next read or write (schedules.h).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "winsock/block_page.h"
#include "winsock/connections.h"
#include "winsock/errno_guard.h"
#include "winsock/gateway_redirect.h"
#include "winsock/inspection.h"
#include "winsock/real_functions.h"
#include "winsock/refused_names.h"
#include "winsock/reports.h"
#include "winsock/schedules.h"

namespace lumarkin::winsock {

// A copy of data to be changed: on the stack when small, else mapped
// (never from the program's allocator, which the module may not use here).
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) : size_(size) {
    if (size <= sizeof small_) {
      data_ = small_;
    } else {
      ErrnoGuard guard;
      void* mapped =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data_ = mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
      mapped_ = data_ != nullptr;
    }
  }
  ~CopyBuffer() {
    if (mapped_) KeepingErrno([this] { return munmap(data_, size_); });
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }

 private:
  // Small: a hook may run on a signal handler's own small stack.
  std::uint8_t small_[2048];
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
  bool mapped_ = false;
};

// Stores a layer's send state as it is after data moved, and reports what
// that data held.
inline void RecordSent(const filter::ImageView& image, Connection& connection, Layer& layer,
                       const SendSide& side, std::uint8_t protocol, const Inspection& inspection) {
  layer.send = side;
  // The received bytes may have moved the layer on meanwhile (a server's
  // greeting, a 101 to WebSocket): a send that only kept what it found is
  // not to undo that.
  const auto now = static_cast<Protocol>(layer.protocol.load(std::memory_order_relaxed));
  const auto sent = static_cast<Protocol>(protocol);
  if (sent != now && sent != Protocol::kFresh &&
      !(now == Protocol::kWebSocket && sent == Protocol::kHttp)) {
    layer.protocol.store(protocol, std::memory_order_relaxed);
    // A line protocol turned to TLS (STARTTLS): the same protocol inside.
    if (&layer == &connection.raw && sent == Protocol::kTls && IsLineProtocol(now)) {
      auto fresh = static_cast<std::uint8_t>(Protocol::kFresh);
      connection.plain.protocol.compare_exchange_strong(fresh, static_cast<std::uint8_t>(now),
                                                        std::memory_order_relaxed);
    }
  }
  layer.sentAny.store(1, std::memory_order_relaxed);
  ReportFindings(image, connection, inspection);
}

// After `sent` of `size` inspected bytes moved: the state as inspected when
// all of them did, else inspected again over the part that moved (the rest
// comes again).
inline void CommitSent(const filter::ImageView& image, Connection& connection, Layer& layer,
                       bool raw, const std::uint8_t* data, std::size_t size, std::size_t sent,
                       const SendSide& side, std::uint8_t protocol, const Inspection& inspection) {
  if (sent == size) {
    RecordSent(image, connection, layer, side, protocol, inspection);
    return;
  }
  SendSide partSide = layer.send;
  std::uint8_t partProtocol = layer.protocol.load(std::memory_order_relaxed);
  Inspection partInspection;
  InspectSend(image, raw, partSide, partProtocol, data, sent, nullptr, partInspection);
  RecordSent(image, connection, layer, partSide, partProtocol, partInspection);
}

// The data refused: the connection is shut down (never closed: the
// descriptor stays the program's), and the call fails as a reset would.
inline ssize_t RefuseConnection(int fd, const filter::ImageView& image, Connection& connection,
                                const Inspection& inspection) {
  ReportFindings(image, connection, inspection);
  REAL(shutdown)(fd, SHUT_RDWR);
  errno = ECONNRESET;
  return -1;
}

// Sent data refused: an HTTP request for a refused host is answered with
// the block page (the call says all `size` bytes went), anything else
// refused as above.
inline ssize_t RefuseSent(int fd, const filter::ImageView& image, Connection& connection, bool raw,
                          const Inspection& inspection, std::size_t size) {
  if (AnswerWithBlockPage(fd, connection, !raw, image, inspection)) {
    KeepingErrno([&] { ReportFindings(image, connection, inspection); });
    return static_cast<ssize_t>(size);
  }
  return RefuseConnection(fd, image, connection, inspection);
}

// A send on a connection made in place of an Internet host in an hour with
// none (schedules.h): a request is answered with the page that says so (the
// call says all `size` bytes went); anything else, or with no image in
// force, the connection is shut and the call fails as a reset would.
inline ssize_t SendForNoInternet(int fd, const filter::ImageView* image, Connection& connection,
                                 bool raw, const void* buffer, std::size_t size) {
  if (image != nullptr && raw &&
      AnswerForNoInternet(fd, connection, *image, static_cast<const std::uint8_t*>(buffer),
                          size)) {
    return static_cast<ssize_t>(size);
  }
  KeepingErrno([&] { REAL(shutdown)(fd, SHUT_RDWR); });
  errno = ECONNRESET;
  return -1;
}

// The bytes sent on a connection to an address a look-up of a refused name
// found (refused_names.h), as the inspection left the layer: a web protocol
// must name its host. A TLS ClientHello must carry a server name; an HTTP
// request is read until its head names its host, or ends without; anything
// else is no web protocol and passes. True when the data may go (the rule
// is done with once the host is named, or the protocol is none of the
// web's); else the connection is shut, errno is ECONNRESET and false is
// returned.
inline bool SentBytesNameTheirHost(int fd, Connection& connection, std::uint8_t protocol,
                                   const SendSide& side, const std::uint8_t* data,
                                   std::size_t size) {
  bool named = true;
  bool notYet = false;
  switch (static_cast<Protocol>(protocol)) {
    case Protocol::kTls: {
      Span name;
      named = FindServerName(data, size, &name) && name.length > 0;
      break;
    }
    case Protocol::kHttp:
      named = side.http.hostNamed != 0;
      notYet = !named && side.http.heads == 0;
      break;
    case Protocol::kFresh:
      notYet = true;  // too few bytes to tell what they are
      break;
    default:
      break;
  }
  if (notYet) return true;
  if (named) {
    connection.mustNameHost.store(0, std::memory_order_relaxed);
    return true;
  }
  KeepingErrno([&] { REAL(shutdown)(fd, SHUT_RDWR); });
  errno = ECONNRESET;
  return false;
}

// What a layer's sent data meets besides its own inspection: on the raw
// layer, a ClientHello's server name is the gateway's to judge when the
// connection goes there, and when the module reads the TLS in process a
// refused one is judged by the plain text instead (an HTTP request for it
// gets the block page there); on the plain layer of such a connection,
// everything is refused but that request.
inline void JudgeServerName(Connection& connection, bool raw, Inspection& inspection) {
  if (raw) {
    if (!inspection.byServerName || !inspection.refuse) return;
    if (connection.tlsObject.load(std::memory_order_relaxed) == 0) return;
    connection.serverNameRefused.store(1, std::memory_order_relaxed);
    inspection.refuse = false;
    return;
  }
  if (connection.serverNameRefused.load(std::memory_order_relaxed) != 0) inspection.refuse = true;
}

// The changed copy of data that SendOnLayer found something to change in.
// Apart, so that the common path's stack frame stays small.
template <class Emit>
__attribute__((noinline)) ssize_t SendChangedCopy(int fd, Connection& connection, Layer& layer,
                                                  bool raw, const filter::ImageView& image,
                                                  const std::uint8_t* data, std::size_t size,
                                                  bool dontWait, Emit& emit) {
  CopyBuffer copy(size);
  if (copy.Data() == nullptr) {
    // No memory for a copy: the program's data goes as it is rather than the
    // program failing.
    return emit(data, size);
  }
  SendSide side = layer.send;
  std::uint8_t protocol = layer.protocol.load(std::memory_order_relaxed);
  Inspection changes;
  bool whole = KeepingErrno([&] {
    std::memcpy(copy.Data(), data, size);
    InspectSend(image, raw, side, protocol, data, size, copy.Data(), changes);
    return raw && !dontWait && (REAL(fcntl)(fd, F_GETFL) & O_NONBLOCK) == 0;
  });
  std::size_t sent = 0;
  ssize_t result = 0;
  while (sent < size) {
    result = emit(copy.Data() + sent, size - sent);
    if (result <= 0) break;
    sent += static_cast<std::size_t>(result);
    if (!whole) break;
  }
  if (sent == 0) return result;
  KeepingErrno([&] {
    CommitSent(image, connection, layer, raw, data, size, sent, side, protocol, changes);
  });
  return static_cast<ssize_t>(sent);
}

// Notes a ClientHello the program sends itself (tls.h).
void NoteClientHello(int fd, const std::uint8_t* data, std::size_t size);

// Sends `size` bytes of `data` on `layer`, filtered by `image` (nullptr:
// nothing filtered). `emit(bytes, length)` makes the real call. On the raw
// layer a changed copy of a blocking socket's data is sent whole (emit
// called again for what the kernel did not take), as the program's own send
// would have been; otherwise one emit.
template <class Emit>
ssize_t SendOnLayer(const filter::ImageView* image, int fd, Connection& connection, Layer& layer,
                    bool raw, const void* buffer, std::size_t size, bool dontWait, Emit&& emit) {
  // After the block page, as if the request's server took it all (the
  // socket is shut: a real send would raise SIGPIPE).
  if (connection.pageGiven.load(std::memory_order_relaxed) != 0) return static_cast<ssize_t>(size);
  if (connection.noInternetPage.load(std::memory_order_relaxed) != 0 && size > 0 &&
      buffer != nullptr) {
    return SendForNoInternet(fd, image, connection, raw, buffer, size);
  }
  if (image == nullptr || size == 0 || buffer == nullptr) return emit(buffer, size);
  if (CutForNoInternet(*image, fd, connection)) {
    errno = ECONNRESET;
    return -1;
  }
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  SendSide side;
  std::uint8_t protocol;
  Inspection inspection;
  KeepingErrno([&] {
    if (raw) NoteClientHello(fd, data, size);
    AdoptImage(connection, *image);
    side = layer.send;
    protocol = layer.protocol.load(std::memory_order_relaxed);
    inspection.serverNameElsewhere = raw && SentToGateway(fd, connection);
    InspectSend(*image, raw, side, protocol, data, size, nullptr, inspection);
    JudgeServerName(connection, raw, inspection);
  });
  if (raw && !inspection.refuse && connection.mustNameHost.load(std::memory_order_relaxed) != 0 &&
      !SentBytesNameTheirHost(fd, connection, protocol, side, data, size)) {
    return -1;
  }
  if (!inspection.refuse && !inspection.changed) {
    ssize_t sent = emit(buffer, size);
    if (sent > 0) {
      KeepingErrno([&] {
        CommitSent(*image, connection, layer, raw, data, size, static_cast<std::size_t>(sent), side,
                   protocol, inspection);
      });
    }
    return sent;
  }
  if (!KeepingErrno([&] { return SameSocket(fd, connection); })) return emit(buffer, size);
  if (inspection.refuse) return RefuseSent(fd, *image, connection, raw, inspection, size);
  return SendChangedCopy(fd, connection, layer, raw, *image, data, size, dontWait, emit);
}

// Several parts (writev, sendmsg): inspected one after another; when
// anything is to change, they are gathered into one copy and sent by
// `emitOne`, else the parts go as they are by `emitParts`.
template <class EmitParts, class EmitOne>
ssize_t SendPartsOnLayer(const filter::ImageView* image, int fd, Connection& connection,
                         Layer& layer, bool raw, const iovec* parts, int partCount, bool dontWait,
                         EmitParts&& emitParts, EmitOne&& emitOne) {
  if (connection.pageGiven.load(std::memory_order_relaxed) != 0) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i) total += parts[i].iov_len;
    return static_cast<ssize_t>(total);
  }
  if (connection.noInternetPage.load(std::memory_order_relaxed) != 0) {
    // The request's head is in its first part as any client writes it.
    for (int i = 0; i < partCount; ++i) {
      if (parts[i].iov_base == nullptr || parts[i].iov_len == 0) continue;
      ssize_t taken = SendForNoInternet(fd, image, connection, raw, parts[i].iov_base,
                                        parts[i].iov_len);
      if (taken < 0) return taken;
      std::size_t total = 0;
      for (int k = 0; k < partCount; ++k) total += parts[k].iov_len;
      return static_cast<ssize_t>(total);
    }
    return emitParts();
  }
  if (image == nullptr) return emitParts();
  if (CutForNoInternet(*image, fd, connection)) {
    errno = ECONNRESET;
    return -1;
  }
  SendSide side;
  std::uint8_t protocol;
  Inspection inspection;
  std::size_t total = 0;
  KeepingErrno([&] {
    AdoptImage(connection, *image);
    side = layer.send;
    protocol = layer.protocol.load(std::memory_order_relaxed);
    inspection.serverNameElsewhere = raw && SentToGateway(fd, connection);
    for (int i = 0; i < partCount; ++i) {
      if (parts[i].iov_base == nullptr || parts[i].iov_len == 0) continue;
      InspectSend(*image, raw, side, protocol, static_cast<const std::uint8_t*>(parts[i].iov_base),
                  parts[i].iov_len, nullptr, inspection);
      total += parts[i].iov_len;
    }
    JudgeServerName(connection, raw, inspection);
  });
  if (raw && !inspection.refuse && connection.mustNameHost.load(std::memory_order_relaxed) != 0) {
    // A ClientHello is in the first part as any client writes it.
    int first = 0;
    while (first < partCount && (parts[first].iov_base == nullptr || parts[first].iov_len == 0)) {
      ++first;
    }
    if (first < partCount &&
        !SentBytesNameTheirHost(fd, connection, protocol, side,
                                static_cast<const std::uint8_t*>(parts[first].iov_base),
                                parts[first].iov_len)) {
      return -1;
    }
  }
  if (!inspection.refuse && !inspection.changed) {
    ssize_t sent = emitParts();
    if (sent <= 0) return sent;
    KeepingErrno([&] {
      if (static_cast<std::size_t>(sent) == total) {
        RecordSent(*image, connection, layer, side, protocol, inspection);
        return;
      }
      // Part of it moved: the state follows what did.
      SendSide partSide = layer.send;
      std::uint8_t partProtocol = layer.protocol.load(std::memory_order_relaxed);
      Inspection partInspection;
      std::size_t left = static_cast<std::size_t>(sent);
      for (int i = 0; i < partCount && left > 0; ++i) {
        if (parts[i].iov_base == nullptr) continue;
        std::size_t length = parts[i].iov_len < left ? parts[i].iov_len : left;
        InspectSend(*image, raw, partSide, partProtocol,
                    static_cast<const std::uint8_t*>(parts[i].iov_base), length, nullptr,
                    partInspection);
        left -= length;
      }
      RecordSent(*image, connection, layer, partSide, partProtocol, partInspection);
    });
    return sent;
  }
  if (!KeepingErrno([&] { return SameSocket(fd, connection); })) return emitParts();
  if (inspection.refuse) return RefuseSent(fd, *image, connection, raw, inspection, total);
  CopyBuffer gathered(total);
  if (gathered.Data() == nullptr) return emitParts();
  std::size_t at = 0;
  for (int i = 0; i < partCount; ++i) {
    if (parts[i].iov_base == nullptr || parts[i].iov_len == 0) continue;
    std::memcpy(gathered.Data() + at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  return SendOnLayer(image, fd, connection, layer, raw, gathered.Data(), total, dontWait, emitOne);
}

// Data received on `layer` (`count` bytes in buffer), filtered by `image`
// (nullptr: nothing filtered): inspected and changed in place; -1 with
// ECONNRESET when the filter refuses it. With `holdFrom`, bytes at the end
// that a match could still complete from (at most `holdLimit`) are left
// as they came and uninspected, from *holdFrom on (held_reads.h); else
// *holdFrom is `count`.
inline ssize_t ReceiveOnLayer(const filter::ImageView* image, int fd, Connection& connection,
                              Layer& layer, bool raw, std::uint8_t* buffer, ssize_t count,
                              bool peek, std::size_t* holdFrom = nullptr,
                              std::size_t holdLimit = 0) {
  if (holdFrom != nullptr) *holdFrom = count > 0 ? static_cast<std::size_t>(count) : 0;
  if (count <= 0 || image == nullptr) return count;
  if (raw && connection.mustNameHost.load(std::memory_order_relaxed) != 0 &&
      connection.raw.sentAny.load(std::memory_order_relaxed) == 0) {
    // A server that speaks first speaks no web protocol: a shared address's
    // other services (mail, SSH, a database) go on.
    connection.mustNameHost.store(0, std::memory_order_relaxed);
  }
  if (CutForNoInternet(*image, fd, connection)) {
    errno = ECONNRESET;
    return -1;
  }
  Inspection inspection;
  KeepingErrno([&] {
    AdoptImage(connection, *image);
    InspectReceive(
        *image, raw, layer, buffer, static_cast<std::size_t>(count), peek,
        [&] { return SameSocket(fd, connection); }, inspection, holdFrom, holdLimit);
    if (!inspection.refuse && !peek) ReportFindings(*image, connection, inspection);
  });
  // A refused server name whose plain text is read here: what the server
  // says is no more taken than what the program would send it.
  if (!raw && connection.serverNameRefused.load(std::memory_order_relaxed) != 0) {
    inspection.refuse = true;
  }
  if (inspection.refuse) return RefuseConnection(fd, *image, connection, inspection);
  return count;
}

}  // namespace lumarkin::winsock
