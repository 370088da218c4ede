// Serving the messages that other programs send to this program's windows:
// the listening socket in the runtime folder, the connections it accepts
// (from the same user only), and the requests read from them, each run in
// the window's procedure with its answer written back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/window/internal.h"

namespace lumarkin::platform::windowing {
namespace {

constexpr std::size_t kMaxConnections = 64;
// How long listening pauses after a connection could not be accepted.
constexpr std::uint64_t kAcceptPauseNs = 100'000'000;

// The socket files go when the program ends normally; after kill -9 the
// next program that meets the dead window's slot removes them.
struct SocketRemover {
  pid_t owner = getpid();
  ~SocketRemover() {
    if (ownState == nullptr || owner != getpid()) return;
    for (auto& listener : ownState->listeners) unlink(listener.path.c_str());
  }
} socketRemover;

void CloseConnection(Connection* connection) {
  auto& connections = OwnState().connections;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->get() == connection) {
      close(connection->fd);
      connections.erase(it);
      return;
    }
  }
}

// Runs one complete request; false when the connection must be closed.
bool RunRequest(Connection* connection) {
  Request request;
  std::memcpy(&request, connection->buffer, sizeof request);
  connection->filled = 0;
  if (request.magic != kRequestMagic) return false;
  if (request.kind == kPost) {
    if (LocalWindow(request.window) != nullptr) {
      Enqueue(request.window, request.message, static_cast<WPARAM>(request.wParam),
              static_cast<LPARAM>(request.lParam));
    }
    return true;
  }
  if (request.kind != kSend) return false;
  connection->busy = true;
  LRESULT result = 0;
  if (LocalWindow(request.window) != nullptr) {
    result = SendMessage(request.window, request.message, static_cast<WPARAM>(request.wParam),
                         static_cast<LPARAM>(request.lParam));
  }
  connection->busy = false;
  Reply reply{kReplyMagic, 0, static_cast<std::int64_t>(result)};
  return send(connection->fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(sizeof reply);
}

}  // namespace

bool EnsureListener(const std::string& runtime, std::string* path) {
  State& self = OwnState();
  for (const Listener& listener : self.listeners) {
    if (listener.path.rfind(runtime + "/", 0) == 0) {
      *path = listener.path;
      return true;
    }
  }
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof name, "/w%d-%08x%08x.sock", static_cast<int>(getpid()), random(),
                random());
  std::string socketPath = runtime + name;
  sockaddr_un address;
  if (!UnixSocketAddress(socketPath, &address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  self.listeners.push_back({socketPath, fd});
  *path = socketPath;
  return true;
}

bool PeerIsSameUser(int fd, pid_t expectedPid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (credentials.uid != geteuid()) return false;
  return expectedPid == 0 || credentials.pid == expectedPid;
}

void AcceptConnections(int listenFd) {
  State& self = OwnState();
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays queued and the listener readable: without a
      // pause the loop would wake at once, forever, until a descriptor is
      // free again. The sender meanwhile waits, within its own limit.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        self.acceptPausedUntil = MonotonicNanoseconds() + kAcceptPauseNs;
      }
      return;
    }
    if (!PeerIsSameUser(fd, 0) || self.connections.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->filled = 0;
    connection->busy = false;
    self.connections.push_back(std::move(connection));
  }
}

void ServeConnection(Connection* connection) {
  for (;;) {
    ssize_t got = recv(connection->fd, connection->buffer + connection->filled,
                       sizeof connection->buffer - connection->filled, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      CloseConnection(connection);  // closed by the sender; a partial request goes with it
      return;
    }
    connection->filled += static_cast<std::size_t>(got);
    if (connection->filled < sizeof connection->buffer) continue;
    if (!RunRequest(connection)) {
      CloseConnection(connection);
      return;
    }
  }
}

}  // namespace lumarkin::platform::windowing
