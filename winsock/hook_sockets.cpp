// The C library's calls that make, connect, copy and close sockets,
// interposed: the module starts watching a program's Internet sockets when
// they are made or connected, follows their copies, and forgets them when
// they close. A connect to a listed host's address that the filter refuses
// fails as a refused connection would, and so does any connection to the
// Internet in hours with none (schedules.h; QUIC is refused when a datagram
// is sent, not at a UDP connect: Chromium probes routes with data-less UDP
// connects). In Chromium's network service a TCP connect goes to the TLS
// gateway instead (gateway_redirect.h), and getpeername answers the
// original destination.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "format/host_rule.h"
#include "winsock/activation.h"
#include "winsock/connections.h"
#include "winsock/errno_guard.h"
#include "winsock/gateway_redirect.h"
#include "winsock/hooks.h"
#include "winsock/image_mapping.h"
#include "winsock/notices.h"
#include "winsock/real_functions.h"
#include "winsock/refused_names.h"
#include "winsock/reports.h"
#include "winsock/schedules.h"

using namespace lumarkin::winsock;
namespace filter = lumarkin::filter;

namespace {

// A connection's address judged by the host rule (format/host_rule.h), at
// the module's clock.
filter::HostVerdict JudgeConnection(const filter::ImageView& image, const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return filter::JudgeAddress(image, 4, reinterpret_cast<const std::uint8_t*>(&v4->sin_addr),
                                WallClockSeconds);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return filter::JudgeAddress(image, 6, v6->sin6_addr.s6_addr, WallClockSeconds);
}

}  // namespace

INTERCEPTOR(int, socket, int domain, int type, int protocol) {
  int fd = REAL(socket)(domain, type, protocol);
  if (fd < 0 || !IsInternet(domain) || ModuleOff()) return fd;
  ErrnoGuard guard;
  ImageForNewActivity();
  if (ModuleOff()) return fd;
  int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (kind == SOCK_STREAM) {
    Track(fd, kTcp);
  } else if (kind == SOCK_DGRAM) {
    Track(fd, kUdp);
  } else {
    Forget(fd);
  }
  return fd;
}

INTERCEPTOR(int, connect, int fd, const sockaddr* address, socklen_t length) {
  if (address == nullptr || !IsInternet(address->sa_family) || ModuleOff() ||
      length < static_cast<socklen_t>(address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                    : sizeof(sockaddr_in6))) {
    return REAL(connect)(fd, address, length);
  }
  {
    ErrnoGuard guard;
    const filter::ImageView* image = ImageForNewActivity();
    Connection* connection = Watched(fd);
    std::uint32_t kind = connection != nullptr ? connection->kind.load() : 0;
    if (kind == kFree) {
      int type = SocketType(fd);
      kind = type == SOCK_STREAM ? kTcp : type == SOCK_DGRAM ? kUdp : kFree;
    }
    if (kind != kFree && !ModuleOff()) {
      connection = Track(fd, kind);
      if (connection != nullptr) {
        SameSocket(fd, *connection);
        connection->remotePort.store(PortOf(address), std::memory_order_relaxed);
        connection->internet.store(IsInternetAddress(address, length) ? 1 : 0,
                                   std::memory_order_relaxed);
      }
    }
    if (image != nullptr) {
      // In an hour with no Internet a supervised account's HTTPS to the
      // block page's address goes on: the network rules take it to the
      // gateway, which shows the page that says so.
      const bool toGateway = kind == kTcp && ReachesGatewayForNoInternet(address, length);
      if (toGateway && connection != nullptr && SameSocket(fd, *connection)) {
        connection->internet.store(0, std::memory_order_relaxed);
      }
      if (!toGateway && RefusedForNoInternet(*image, address, length)) {
        // A request to port 80 gets the page that says why, and so does
        // the TLS the gateway opens (which connects nowhere in such an
        // hour); every other connection is refused.
        int result = 0;
        const bool web = kind == kTcp && connection != nullptr && SameSocket(fd, *connection);
        if (web && PortOf(address) == 80 &&
            ConnectForNoInternetPage(fd, address->sa_family, *connection, &result)) {
          if (result != 0) guard.Set(errno);
          return result;
        }
        if (web && PortOf(address) == 443 && RedirectsToGateway() &&
            ConnectThroughGateway(fd, address, length, &result)) {
          connection->internet.store(0, std::memory_order_relaxed);
          if (result != 0) guard.Set(errno);
          return result;
        }
        guard.Set(ECONNREFUSED);
        return -1;
      }
      const filter::HostVerdict verdict = JudgeConnection(*image, address);
      if (verdict.by == filter::HostVerdict::kEntry) {
        char text[64] = "";
        if (address->sa_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
        } else {
          inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
        }
        ReportHost(*image, verdict.entry, text, std::strlen(text));
        if (verdict.refused) {
          guard.Set(ECONNREFUSED);
          return -1;
        }
      }
      // Found by the look-up of a refused name: TCP must name its host in
      // its first bytes; anything else is refused.
      if (FoundForRefusedName(address)) {
        if (kind != kTcp || connection == nullptr || !SameSocket(fd, *connection)) {
          guard.Set(ECONNREFUSED);
          return -1;
        }
        connection->mustNameHost.store(1, std::memory_order_relaxed);
      }
    }
    int result = 0;
    if (image != nullptr && kind == kTcp && ConnectThroughGateway(fd, address, length, &result)) {
      if (result != 0) guard.Set(errno);
      return result;
    }
  }
  return REAL(connect)(fd, address, length);
}

INTERCEPTOR(int, getpeername, int fd, sockaddr* address, socklen_t* length) {
  if (Watched(fd) != nullptr && KeepingErrno([&] { return OriginalPeer(fd, address, length); })) {
    return 0;
  }
  return REAL(getpeername)(fd, address, length);
}

namespace {

// The program closed `fd`, or is about to replace it: the module forgets
// the connection it stood for and lets go of the users lock it held. A child
// in its parent's memory leaves both as they are: they are its parent's.
void NoteClosed(int fd) {
  if (Watched(fd) == nullptr && !HoldsUsersLock(fd)) return;
  ErrnoGuard guard;
  if (InParentsMemory()) return;
  NoteClosedConnection(fd);
  Forget(fd);
  ProgramClosed(fd);
}

// `copy` now stands for what `fd` stands for (dup and its kin).
void NoteCopied(int fd, int copy) {
  if (Watched(fd) == nullptr && Watched(copy) == nullptr && !HoldsUsersLock(copy)) return;
  ErrnoGuard guard;
  if (InParentsMemory()) return;
  ProgramClosed(copy);
  TrackCopy(fd, copy);
}

}  // namespace

INTERCEPTOR(int, close, int fd) {
  NoteClosed(fd);
  return REAL(close)(fd);
}

INTERCEPTOR(int, close_range, unsigned first, unsigned last, int flags) {
  int result = REAL(close_range)(first, last, flags);
  if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0) {
    ErrnoGuard guard;
    if (!InParentsMemory()) {
      ForgetRange(first, last);
      ProgramClosedRange(first, last);
    }
  }
  return result;
}

INTERCEPTOR(int, dup, int fd) {
  int copy = REAL(dup)(fd);
  if (copy >= 0) NoteCopied(fd, copy);
  return copy;
}

INTERCEPTOR(int, dup2, int fd, int target) {
  int copy = REAL(dup2)(fd, target);
  if (copy >= 0 && copy != fd) NoteCopied(fd, copy);
  return copy;
}

INTERCEPTOR(int, dup3, int fd, int target, int flags) {
  int copy = REAL(dup3)(fd, target, flags);
  if (copy >= 0) NoteCopied(fd, copy);
  return copy;
}

namespace {

// A descriptor fcntl duplicated stands for the same connection.
int AfterFcntl(int fd, int command, int result) {
  if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) NoteCopied(fd, result);
  return result;
}

}  // namespace

// fcntl and its large-file twin fcntl64: the same hook in front of each
// one's own real function. The argument, when there is one, is a word (an
// int or a pointer), passed on as it came.
#define FCNTL_INTERCEPTOR(name)                                        \
  INTERCEPTOR(int, name, int fd, int command, ...) {                   \
    va_list arguments;                                                 \
    va_start(arguments, command);                                      \
    void* argument = va_arg(arguments, void*);                         \
    va_end(arguments);                                                 \
    return AfterFcntl(fd, command, REAL(name)(fd, command, argument)); \
  }
FCNTL_INTERCEPTOR(fcntl)
FCNTL_INTERCEPTOR(fcntl64)

INTERCEPTOR(int, shutdown, int fd, int how) { return REAL(shutdown)(fd, how); }
