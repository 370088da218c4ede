// The C library's calls that move a stream's data, interposed: every read
// and write of the program passes here, and leaves at once unless its
// descriptor is a watched TCP connection, whose data is then inspected and
// perhaps changed or refused (transfer.h). A datagram that the filter
// refuses (hook_datagrams.cpp) is not sent.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "winsock/connections.h"
#include "winsock/held_reads.h"
#include "winsock/hooks.h"
#include "winsock/image_mapping.h"
#include "winsock/real_functions.h"
#include "winsock/tls.h"
#include "winsock/transfer.h"

using namespace lumarkin::winsock;

namespace {

// ---- Receiving ---------------------------------------------------------------

ssize_t ReceivedParts(int fd, const iovec* parts, int partCount, ssize_t count, int flags) {
  if (count <= 0 || parts == nullptr) return count;
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp) {
    return count;
  }
  if (t_tlsObject != nullptr) BindTlsObject(t_tlsObject, fd, *connection);
  std::size_t left = static_cast<std::size_t>(count);
  for (int i = 0; i < partCount && left > 0; ++i) {
    std::size_t length = parts[i].iov_len < left ? parts[i].iov_len : left;
    if (ReceiveOnLayer(CurrentImage(), fd, *connection, connection->raw, true,
                       static_cast<std::uint8_t*>(parts[i].iov_base), static_cast<ssize_t>(length),
                       (flags & MSG_PEEK) != 0) < 0) {
      return -1;
    }
    left -= length;
  }
  return count;
}

// The real calls behind ReadHolding (held_reads.h): a flag it adds
// (MSG_DONTWAIT) turns a read into the recv it is on a socket.
ssize_t RealReadCall(void*, int fd, void* buffer, std::size_t size, int flags) {
  if (flags == 0) return REAL(read)(fd, buffer, size);
  return REAL(recv)(fd, buffer, size, flags);
}
ssize_t RealRecv(void*, int fd, void* buffer, std::size_t size, int flags) {
  return REAL(recv)(fd, buffer, size, flags);
}
struct From {
  sockaddr* address;
  socklen_t* length;
};
ssize_t RealRecvfrom(void* context, int fd, void* buffer, std::size_t size, int flags) {
  auto* from = static_cast<From*>(context);
  return REAL(recvfrom)(fd, buffer, size, flags, from->address, from->length);
}

// ---- Sending -----------------------------------------------------------------

template <class Emit>
ssize_t SendOnRawLayer(int fd, const void* data, std::size_t size, int flags, Emit&& emit) {
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp) {
    return emit(data, size);
  }
  if (t_tlsObject != nullptr) BindTlsObject(t_tlsObject, fd, *connection);
  return SendOnLayer(CurrentImage(), fd, *connection, connection->raw, true, data, size,
                     (flags & MSG_DONTWAIT) != 0, emit);
}

// writev and sendmsg with more than one part: inspected part by part; when
// anything is to change, the parts are sent as one buffer.
template <class EmitParts, class EmitOne>
ssize_t SendPartsOnRawLayer(int fd, const iovec* parts, int partCount, int flags,
                            EmitParts&& emitParts, EmitOne&& emitOne) {
  Connection* connection = Watched(fd);
  if (connection == nullptr || connection->kind.load(std::memory_order_relaxed) != kTcp ||
      parts == nullptr || partCount <= 0) {
    return emitParts();
  }
  if (t_tlsObject != nullptr) BindTlsObject(t_tlsObject, fd, *connection);
  if (partCount == 1) {
    return SendOnLayer(CurrentImage(), fd, *connection, connection->raw, true, parts[0].iov_base,
                       parts[0].iov_len, (flags & MSG_DONTWAIT) != 0, emitOne);
  }
  return SendPartsOnLayer(CurrentImage(), fd, *connection, connection->raw, true, parts, partCount,
                          (flags & MSG_DONTWAIT) != 0, emitParts, emitOne);
}

// TCP Fast Open: a sendto or sendmsg with MSG_FASTOPEN and an address on a
// stream socket connects and sends in one call, without a connect the
// module would see. It is made the connect and the send it stands for, so
// that the connection is watched and judged as any other: the module's
// own connect, then the data on the connected socket. A connect still
// under way (a non-blocking socket) fails with EINPROGRESS and nothing
// sent, as a Fast Open without a cookie does: the program sends again once
// the socket is connected.
bool IsFastOpen(int fd, int flags, const sockaddr* destination) {
  return (flags & MSG_FASTOPEN) != 0 && destination != nullptr && !ModuleOff() &&
         IsInternet(destination->sa_family) && SocketType(fd) == SOCK_STREAM;
}

template <class Send>
ssize_t FastOpen(int fd, const sockaddr* destination, socklen_t length, Send&& sendConnected) {
  if (connect(fd, destination, length) != 0 && errno != EISCONN) return -1;
  return sendConnected();
}

}  // namespace

// ---- Receiving -----------------------------------------------------------------

// A watched connection's reads go through ReadHolding (held_reads.h), which
// may hold back the beginning of a phrase until what follows it comes.
INTERCEPTOR(ssize_t, read, int fd, void* buffer, size_t size) {
  // Every read of the program passes here: files and pipes leave at once.
  if (Watched(fd) == nullptr) return REAL(read)(fd, buffer, size);
  return ReadHolding(fd, false, buffer, size, 0, {RealReadCall, nullptr, nullptr});
}

INTERCEPTOR(ssize_t, __read_chk, int fd, void* buffer, size_t size, size_t bufferSize) {
  if (Watched(fd) == nullptr || size > bufferSize) {
    return REAL(__read_chk)(fd, buffer, size, bufferSize);
  }
  return ReadHolding(fd, false, buffer, size, 0, {RealReadCall, nullptr, nullptr});
}

INTERCEPTOR(ssize_t, recv, int fd, void* buffer, size_t size, int flags) {
  if (Watched(fd) == nullptr) return REAL(recv)(fd, buffer, size, flags);
  return ReadHolding(fd, false, buffer, size, flags, {RealRecv, nullptr, nullptr});
}

INTERCEPTOR(ssize_t, __recv_chk, int fd, void* buffer, size_t size, size_t bufferSize, int flags) {
  if (Watched(fd) == nullptr || size > bufferSize) {
    return REAL(__recv_chk)(fd, buffer, size, bufferSize, flags);
  }
  return ReadHolding(fd, false, buffer, size, flags, {RealRecv, nullptr, nullptr});
}

INTERCEPTOR(ssize_t, recvfrom, int fd, void* buffer, size_t size, int flags, sockaddr* from,
            socklen_t* fromLength) {
  if (Watched(fd) == nullptr) return REAL(recvfrom)(fd, buffer, size, flags, from, fromLength);
  From context{from, fromLength};
  return ReadHolding(fd, false, buffer, size, flags, {RealRecvfrom, nullptr, &context});
}

INTERCEPTOR(ssize_t, __recvfrom_chk, int fd, void* buffer, size_t size, size_t bufferSize,
            int flags, sockaddr* from, socklen_t* fromLength) {
  if (Watched(fd) == nullptr || size > bufferSize) {
    return REAL(__recvfrom_chk)(fd, buffer, size, bufferSize, flags, from, fromLength);
  }
  From context{from, fromLength};
  return ReadHolding(fd, false, buffer, size, flags, {RealRecvfrom, nullptr, &context});
}

// Several parts: held bytes are handed over on their own; nothing is held.
INTERCEPTOR(ssize_t, readv, int fd, const iovec* parts, int partCount) {
  if (ssize_t held = TakeHeldIntoParts(fd, parts, partCount, 0); held != -2) return held;
  return ReceivedParts(fd, parts, partCount, REAL(readv)(fd, parts, partCount), 0);
}

INTERCEPTOR(ssize_t, recvmsg, int fd, msghdr* message, int flags) {
  if (message != nullptr) {
    ssize_t held =
        TakeHeldIntoParts(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), flags);
    if (held != -2) return held;
  }
  ssize_t count = REAL(recvmsg)(fd, message, flags);
  if (message == nullptr) return count;
  return ReceivedParts(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), count, flags);
}

// ---- Sending -------------------------------------------------------------------

INTERCEPTOR(ssize_t, write, int fd, const void* buffer, size_t size) {
  if (Watched(fd) == nullptr) return REAL(write)(fd, buffer, size);
  return SendOnRawLayer(fd, buffer, size, 0, [fd](const void* data, std::size_t length) {
    return REAL(write)(fd, data, length);
  });
}

INTERCEPTOR(ssize_t, send, int fd, const void* buffer, size_t size, int flags) {
  if (Watched(fd) == nullptr) return REAL(send)(fd, buffer, size, flags);
  return SendOnRawLayer(fd, buffer, size, flags, [fd, flags](const void* data, std::size_t length) {
    return REAL(send)(fd, data, length, flags);
  });
}

INTERCEPTOR(ssize_t, sendto, int fd, const void* buffer, size_t size, int flags,
            const sockaddr* destination, socklen_t destinationLength) {
  if (IsFastOpen(fd, flags, destination)) {
    return FastOpen(fd, destination, destinationLength,
                    [&] { return send(fd, buffer, size, flags & ~MSG_FASTOPEN); });
  }
  if (DatagramRefused(fd, destination, destinationLength, buffer, size)) return -1;
  if (Watched(fd) == nullptr) {
    return REAL(sendto)(fd, buffer, size, flags, destination, destinationLength);
  }
  return SendOnRawLayer(fd, buffer, size, flags, [&](const void* data, std::size_t length) {
    return REAL(sendto)(fd, data, length, flags, destination, destinationLength);
  });
}

INTERCEPTOR(ssize_t, writev, int fd, const iovec* parts, int partCount) {
  if (Watched(fd) == nullptr) return REAL(writev)(fd, parts, partCount);
  return SendPartsOnRawLayer(
      fd, parts, partCount, 0, [&] { return REAL(writev)(fd, parts, partCount); },
      [fd](const void* data, std::size_t length) { return REAL(write)(fd, data, length); });
}

INTERCEPTOR(ssize_t, sendmsg, int fd, const msghdr* message, int flags) {
  if (message != nullptr &&
      IsFastOpen(fd, flags, static_cast<const sockaddr*>(message->msg_name))) {
    return FastOpen(fd, static_cast<const sockaddr*>(message->msg_name), message->msg_namelen, [&] {
      msghdr connected = *message;
      connected.msg_name = nullptr;
      connected.msg_namelen = 0;
      return sendmsg(fd, &connected, flags & ~MSG_FASTOPEN);
    });
  }
  if (MessageRefused(fd, message)) return -1;
  if (Watched(fd) == nullptr || message == nullptr) return REAL(sendmsg)(fd, message, flags);
  return SendPartsOnRawLayer(
      fd, message->msg_iov, static_cast<int>(message->msg_iovlen), flags,
      [&] { return REAL(sendmsg)(fd, message, flags); },
      [&](const void* data, std::size_t length) {
        // The same message (address, control data) with the one buffer.
        msghdr single = *message;
        iovec part{const_cast<void*>(data), length};
        single.msg_iov = &part;
        single.msg_iovlen = 1;
        return REAL(sendmsg)(fd, &single, flags);
      });
}
