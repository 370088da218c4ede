// Sending and posting to the windows of another program: a connection to
// the socket its window's slot names (kept for the next message while
// free), checked to be the same user's, and the wait for the answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/window/internal.h"

namespace lumarkin::platform::windowing {
namespace {

int ConnectTo(const std::string& path, pid_t owner) {
  sockaddr_un address;
  if (path.empty() || !UnixSocketAddress(path, &address)) return -1;
  // Non-blocking from the start: a program that has stopped taking
  // connections (its queue is full) refuses at once instead of holding the
  // sender in connect().
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !PeerIsSameUser(fd, owner)) {
    close(fd);
    return -1;
  }
  return fd;
}

void DropLink(int fd) {
  auto& peers = OwnState().peers;
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if (it->fd == fd) {
      peers.erase(it);
      break;
    }
  }
  close(fd);
}

struct Target {
  std::size_t index;
  std::string socketPath;
  pid_t owner;
};

bool FindTarget(SharedTable* table, HWND window, Target* target) {
  WindowSlot* slot = LiveSlot(table, window);
  if (slot == nullptr) return false;
  char path[kSocketPathBytes];
  std::memcpy(path, slot->socketPath, sizeof path);
  path[sizeof path - 1] = '\0';
  target->index = SlotOf(window);
  target->socketPath = path;
  target->owner = slot->header.pid;
  return LiveSlot(table, window) != nullptr;
}

// Writes a request on a link to the target's program, reusing a kept
// connection when it is free. Returns the descriptor, -1 on failure;
// *kept tells whether the link is one of the kept ones.
int SendRequest(const Target& target, const Request& request, bool* kept) {
  State& self = OwnState();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    *kept = false;
    for (PeerLink& link : self.peers) {
      if (link.path == target.socketPath && !link.inUse && attempt == 0) {
        fd = link.fd;
        *kept = true;
        break;
      }
    }
    if (fd < 0) {
      fd = ConnectTo(target.socketPath, target.owner);
      if (fd < 0) return -1;
      bool pathKept = false;
      for (const PeerLink& link : self.peers) pathKept |= link.path == target.socketPath;
      if (!pathKept) {
        self.peers.push_back({target.socketPath, fd, false});
        *kept = true;
      }
    }
    ssize_t sent = send(fd, &request, sizeof request, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof request)) return fd;
    if (*kept) {
      DropLink(fd);
    } else {
      close(fd);
    }
  }
  return -1;
}

void MarkLink(int fd, bool inUse) {
  for (PeerLink& link : OwnState().peers) {
    if (link.fd == fd) link.inUse = inUse;
  }
}

Request MakeRequest(std::uint32_t kind, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Request{kRequestMagic,
                 kind,
                 window,
                 message,
                 static_cast<std::uint64_t>(wParam),
                 static_cast<std::int64_t>(lParam)};
}

}  // namespace

bool SendToOtherProgram(SharedTable* table, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        UINT timeoutMs, LRESULT* result) {
  Target target;
  if (!FindTarget(table, window, &target)) return false;
  // A window of another copy of the layer in this process: nothing would run
  // it while this thread waits.
  if (target.owner == getpid()) return false;
  const std::uint64_t deadline =
      MonotonicNanoseconds() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  Request request = MakeRequest(kSend, window, message, wParam, lParam);
  bool kept = false;
  int fd = SendRequest(target, request, &kept);
  if (fd < 0) return false;
  if (kept) MarkLink(fd, true);

  Reply reply{};
  std::size_t filled = 0;
  bool failed = false;
  while (filled < sizeof reply && !failed) {
    std::uint64_t now = MonotonicNanoseconds();
    if (now >= deadline) {
      // A live program that does not answer: its late answer goes nowhere,
      // since the connection is closed below.
      failed = true;
      break;
    }
    int waitMs = static_cast<int>(std::min<std::uint64_t>(100, (deadline - now) / 1000000ull + 1));
    bool readable = WaitForSources(fd, waitMs, false);
    if (!readable) {
      // The owner may have died without its socket closing (a child kept it).
      if (LiveSlot(table, window) == nullptr) failed = true;
      continue;
    }
    ssize_t got =
        recv(fd, reinterpret_cast<char*>(&reply) + filled, sizeof reply - filled, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      failed = true;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (failed || reply.magic != kReplyMagic) {
    if (kept) {
      DropLink(fd);
    } else {
      close(fd);
    }
    return false;
  }
  if (kept) {
    MarkLink(fd, false);
  } else {
    close(fd);
  }
  *result = static_cast<LRESULT>(reply.result);
  return true;
}

BOOL PostToOtherProgram(SharedTable* table, HWND window, UINT message, WPARAM wParam,
                        LPARAM lParam) {
  Target target;
  if (!FindTarget(table, window, &target) || target.owner == getpid()) return FALSE;
  Request request = MakeRequest(kPost, window, message, wParam, lParam);
  bool kept = false;
  int fd = SendRequest(target, request, &kept);
  if (fd < 0) return FALSE;
  if (!kept) close(fd);
  return TRUE;
}

}  // namespace lumarkin::platform::windowing
