// This copy of the layer's state and its message loop's sources: the queue
// of posted messages, the timers, the end signals (SIGTERM, SIGHUP, SIGINT,
// through a signalfd) and the one wait over all of them and the server's
// sockets.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/window/internal.h"

namespace lumarkin::platform::windowing {

State* ownState = nullptr;

namespace {

// After fork the child holds copies of its parent's descriptors and windows:
// none of them are its own.
void ForgetParentsState() {
  if (ownState == nullptr) return;
  for (auto& listener : ownState->listeners) close(listener.fd);
  for (auto& connection : ownState->connections) close(connection->fd);
  for (auto& link : ownState->peers) close(link.fd);
  if (ownState->signalFd >= 0) close(ownState->signalFd);
  std::vector<IconResource> icons = std::move(ownState->icons);
  std::vector<WindowClass> classes = std::move(ownState->classes);
  *ownState = State{};
  ownState->icons = std::move(icons);
  ownState->classes = std::move(classes);
}

// A request to end the program closes its windows, or quits without any.
void RequestEnd() {
  State& self = OwnState();
  if (self.windows.empty()) {
    PostQuitMessage(0);
    return;
  }
  for (auto& [handle, window] : self.windows) Enqueue(handle, WM_CLOSE, 0, 0);
}

bool EnsureSignalSource() {
  State& self = OwnState();
  if (self.signalFd >= 0) return true;
  sigset_t endSignals = EndSignals();
  self.signalFd = signalfd(-1, &endSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  return self.signalFd >= 0;
}

void DrainSignals() {
  signalfd_siginfo info[4];
  bool any = false;
  while (read(OwnState().signalFd, info, sizeof info) > 0) any = true;
  if (any) RequestEnd();
}

// The nearest timer's deadline, 0 for none.
std::uint64_t NearestDeadline() {
  std::uint64_t nearest = 0;
  for (const Timer& timer : OwnState().timers) {
    if (nearest == 0 || timer.due < nearest) nearest = timer.due;
  }
  return nearest;
}

}  // namespace

State& OwnState() {
  if (ownState == nullptr) {
    ownState = new State;
    pthread_atfork(nullptr, nullptr, ForgetParentsState);
  }
  return *ownState;
}

sigset_t EndSignals() {
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGHUP);
  sigaddset(&endSignals, SIGINT);
  return endSignals;
}

DWORD MessageTime() { return static_cast<DWORD>(MonotonicNanoseconds() / 1000000ull); }

Window* LocalWindow(HWND window) {
  if (ownState == nullptr) return nullptr;
  auto found = ownState->windows.find(window);
  return found == ownState->windows.end() ? nullptr : &found->second;
}

bool Matches(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
  if (window != 0 && message.hwnd != window) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return message.message >= filterMin && message.message <= filterMax;
}

void Enqueue(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG entry{};
  entry.hwnd = window;
  entry.message = message;
  entry.wParam = wParam;
  entry.lParam = lParam;
  entry.time = MessageTime();
  OwnState().posted.push_back(entry);
}

TIMERPROC RegisteredTimerProcedure(HWND window, WPARAM id, LPARAM lParam) {
  for (const Timer& timer : OwnState().timers) {
    if (timer.window == window && timer.id == id && timer.callback != nullptr &&
        reinterpret_cast<LPARAM>(timer.callback) == lParam) {
      return timer.callback;
    }
  }
  return nullptr;
}

bool WaitForSources(int extraFd, int timeoutMs, bool withTimers) {
  State& self = OwnState();
  // Kept between waits so that an idle tick allocates nothing. A nested wait
  // (a window procedure that sends) reuses them only after this wait is done
  // reading them.
  std::vector<pollfd>& fds = self.pollFds;
  std::vector<std::pair<WaitSource, void*>>& sources = self.pollSources;
  fds.clear();
  sources.clear();
  using Source = WaitSource;
  auto add = [&](int fd, Source source, void* what) {
    fds.push_back({fd, POLLIN, 0});
    sources.emplace_back(source, what);
  };
  if (extraFd >= 0) add(extraFd, Source::kExtra, nullptr);
  if (EnsureSignalSource()) add(self.signalFd, Source::kSignal, nullptr);
  const std::uint64_t start = MonotonicNanoseconds();
  const bool listening = start >= self.acceptPausedUntil;
  if (listening) {
    for (Listener& listener : self.listeners) add(listener.fd, Source::kListener, &listener.fd);
  }
  for (auto& connection : self.connections) {
    if (!connection->busy) add(connection->fd, Source::kConnection, connection.get());
  }
  std::uint64_t waitNs =
      timeoutMs < 0 ? UINT64_MAX : static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  if (withTimers) {
    if (std::uint64_t deadline = NearestDeadline(); deadline != 0) {
      std::uint64_t untilTimer = deadline > start ? deadline - start : 0;
      if (untilTimer < waitNs) waitNs = untilTimer;
    }
  }
  if (!listening && self.acceptPausedUntil - start < waitNs) {
    waitNs = self.acceptPausedUntil - start;
  }
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(waitNs / 1000000000ull);
  wait.tv_nsec = static_cast<long>(waitNs % 1000000000ull);
  int ready = ppoll(fds.data(), fds.size(), waitNs == UINT64_MAX ? nullptr : &wait, nullptr);
  if (ready <= 0) return false;

  bool extraReady = false;
  std::vector<int> listenFds;
  std::vector<int> connectionFds;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    switch (sources[i].first) {
      case Source::kExtra:
        extraReady = true;
        break;
      case Source::kSignal:
        DrainSignals();
        break;
      case Source::kListener:
        listenFds.push_back(fds[i].fd);
        break;
      case Source::kConnection:
        connectionFds.push_back(fds[i].fd);
        break;
    }
  }
  for (int fd : listenFds) AcceptConnections(fd);
  // A window procedure run for one request may open or close others: look
  // each connection up again before serving it.
  for (int fd : connectionFds) {
    for (auto& connection : self.connections) {
      if (connection->fd == fd && !connection->busy) {
        ServeConnection(connection.get());
        break;
      }
    }
  }
  return extraReady;
}

}  // namespace lumarkin::platform::windowing
