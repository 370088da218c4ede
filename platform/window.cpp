// Windows and messages (the old platform's USER): window classes, windows,
// the message loop, timers, icons and cursors, and FindWindow/SendMessage
// between the programs of one user and one Windows directory.
//
// How it works: every window has a slot in a shared table in the runtime
// folder (class, title, owner, the owner's message socket); the HWND is the
// slot number and the slot's generation, so a handle is not reused at once.
// A process that owns windows listens on one Unix stream socket in the runtime
// folder; its GetMessage waits in one poll over that socket, its connections
// and a signalfd, with the poll's own timeout set to the nearest timer's
// deadline, and runs messages sent from other processes in the window
// procedure while it waits, writing the result back. (A timerfd would cost
// two more system calls per tick, to read and to re-arm it; an idle loop
// ticking every 500 ms pays one.)
//
// Where it differs from the old platform, and why: docs/platform.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/sharedtable.h"
#include "platform/user.h"

namespace lumarkin::platform {
namespace {

// ---------------------------------------------------------------------------
// The shared window registry.

constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kSocketPathBytes = sizeof(sockaddr_un::sun_path);

struct WindowSlot {
  SlotHeader header;
  char className[kNameBytes];
  char title[kNameBytes];
  char socketPath[kSocketPathBytes];
};

constexpr std::uint32_t kWindowMagic = 0x4C57494E;  // "LWIN"
constexpr std::size_t kWindowSlots = 256;
constexpr unsigned kSlotBits = 8;
static_assert(kWindowSlots == (1u << kSlotBits));

// A dead owner's socket file goes with its slot. Only a file of the runtime
// folder is ever removed, whatever the slot says.
void RemoveDeadOwnersSocket(SlotHeader* header) {
  auto* slot = reinterpret_cast<WindowSlot*>(header);
  char path[kSocketPathBytes];
  std::memcpy(path, slot->socketPath, sizeof path);
  path[sizeof path - 1] = '\0';
  std::string runtime = CachedRuntimeDirectory();
  std::string text(path);
  if (runtime.empty() || text.rfind(runtime + "/w", 0) != 0) return;
  if (text.find('/', runtime.size() + 1) != std::string::npos) return;
  unlink(path);
}

SharedTable* WindowTable() {
  return SharedTable::Open("windows.table", kWindowMagic, sizeof(WindowSlot), kWindowSlots,
                           RemoveDeadOwnersSocket);
}

WindowSlot* WindowAt(SharedTable* table, std::size_t index) {
  return reinterpret_cast<WindowSlot*>(table->Slot(index));
}

HWND EncodeHandle(std::size_t index, std::uint32_t generation) {
  std::uint32_t tag = (generation - 1) % ((1u << (32 - kSlotBits)) - 1) + 1;
  return (tag << kSlotBits) | static_cast<HWND>(index);
}

std::size_t SlotOf(HWND window) { return window & (kWindowSlots - 1); }

// The slot of a live window anywhere (this process or another), or nullptr.
WindowSlot* LiveSlot(SharedTable* table, HWND window) {
  if (table == nullptr || window == 0) return nullptr;
  std::size_t index = SlotOf(window);
  WindowSlot* slot = WindowAt(table, index);
  if (EncodeHandle(index, slot->header.generation.load(std::memory_order_acquire)) != window) {
    return nullptr;
  }
  if (!table->IsLive(index)) return nullptr;
  if (EncodeHandle(index, slot->header.generation.load(std::memory_order_acquire)) != window) {
    return nullptr;
  }
  return slot;
}

bool SameText(const char* stored, std::size_t storedSize, const char* wanted) {
  char copy[kNameBytes];
  std::size_t length = strnlen(stored, storedSize - 1);
  std::memcpy(copy, stored, length);
  copy[length] = '\0';
  return strcasecmp(copy, wanted) == 0;
}

void CopyText(char* target, std::size_t size, const char* text) {
  std::memset(target, 0, size);
  if (text != nullptr) std::strncpy(target, text, size - 1);
}

// ---------------------------------------------------------------------------
// The wire between programs: fixed-size records.

constexpr std::uint32_t kRequestMagic = 0x4C4D5347;  // "LMSG"
constexpr std::uint32_t kReplyMagic = 0x4C524553;    // "LRES"
enum RequestKind : std::uint32_t { kSend = 1, kPost = 2 };

struct Request {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t window;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
};
static_assert(sizeof(Request) == 32);

struct Reply {
  std::uint32_t magic;
  std::uint32_t reserved;
  std::int64_t result;
};
static_assert(sizeof(Reply) == 16);

// ---------------------------------------------------------------------------
// This copy of the layer's own state.

struct Window {
  WNDPROC procedure;
  DWORD style;
  bool visible;
  bool destroying;
  SharedTable* table;
};

struct WindowClass {
  std::string name;
  WNDCLASS settings;
};

struct Timer {
  HWND window;
  UINT id;
  UINT interval;
  TIMERPROC callback;
  std::uint64_t due;  // CLOCK_MONOTONIC, nanoseconds
};

struct Connection {
  int fd;
  unsigned char buffer[sizeof(Request)];
  std::size_t filled;
  bool busy;  // a request of it is running: it is neither read nor closed
};

// A connection this process keeps to another program's socket.
struct PeerLink {
  std::string path;
  int fd;
  bool inUse;
};

struct Listener {
  std::string path;
  int fd;
};

struct IconResource {
  std::string name;
  std::vector<BYTE> bytes;
};

enum class WaitSource { kExtra, kSignal, kListener, kConnection };

struct State {
  std::vector<WindowClass> classes;
  std::map<HWND, Window> windows;
  std::deque<MSG> posted;
  bool quitPosted = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  UINT nextSystemTimerId = 1;
  int signalFd = -1;
  std::vector<Listener> listeners;  // one per runtime folder
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<PeerLink> peers;
  std::vector<IconResource> icons;
  std::vector<pollfd> pollFds;
  std::vector<std::pair<WaitSource, void*>> pollSources;
  std::uint64_t acceptPausedUntil = 0;  // CLOCK_MONOTONIC ns; listeners rest until then
};

constexpr std::size_t kMaxConnections = 64;
// How long listening pauses after a connection could not be accepted.
constexpr std::uint64_t kAcceptPauseNs = 100'000'000;
// How long SendMessage waits for a live window of another program.
constexpr UINT kSendMessageTimeoutMs = 10'000;

State* state = nullptr;

// After fork the child holds copies of its parent's descriptors and windows:
// none of them are its own.
void ForgetParentsState() {
  if (state == nullptr) return;
  for (auto& listener : state->listeners) close(listener.fd);
  for (auto& connection : state->connections) close(connection->fd);
  for (auto& link : state->peers) close(link.fd);
  if (state->signalFd >= 0) close(state->signalFd);
  std::vector<IconResource> icons = std::move(state->icons);
  std::vector<WindowClass> classes = std::move(state->classes);
  *state = State{};
  state->icons = std::move(icons);
  state->classes = std::move(classes);
}

State& Self() {
  if (state == nullptr) {
    state = new State;
    pthread_atfork(nullptr, nullptr, ForgetParentsState);
  }
  return *state;
}

// The socket files go when the program ends normally; after kill -9 the
// next program that meets the dead window's slot removes them.
struct SocketRemover {
  pid_t owner = getpid();
  ~SocketRemover() {
    if (state == nullptr || owner != getpid()) return;
    for (auto& listener : state->listeners) unlink(listener.path.c_str());
  }
} socketRemover;

std::uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

DWORD MessageTime() { return static_cast<DWORD>(Now() / 1000000ull); }

Window* LocalWindow(HWND window) {
  if (state == nullptr) return nullptr;
  auto found = state->windows.find(window);
  return found == state->windows.end() ? nullptr : &found->second;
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
  Self().posted.push_back(entry);
}

// A request to end the program closes its windows, or quits without any.
void RequestEnd() {
  State& self = Self();
  if (self.windows.empty()) {
    PostQuitMessage(0);
    return;
  }
  for (auto& [handle, window] : self.windows) Enqueue(handle, WM_CLOSE, 0, 0);
}

bool EnsureSignalSource() {
  State& self = Self();
  if (self.signalFd >= 0) return true;
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGHUP);
  sigaddset(&endSignals, SIGINT);
  self.signalFd = signalfd(-1, &endSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  return self.signalFd >= 0;
}

void DrainSignals() {
  signalfd_siginfo info[4];
  bool any = false;
  while (read(Self().signalFd, info, sizeof info) > 0) any = true;
  if (any) RequestEnd();
}

// The nearest timer's deadline, 0 for none.
std::uint64_t NearestDeadline() {
  std::uint64_t nearest = 0;
  for (const Timer& timer : Self().timers) {
    if (nearest == 0 || timer.due < nearest) nearest = timer.due;
  }
  return nearest;
}

// ---------------------------------------------------------------------------
// Serving messages that other programs send.

bool EnsureListener(const std::string& runtime, std::string* path) {
  State& self = Self();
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
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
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
  State& self = Self();
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays queued and the listener readable: without a
      // pause the loop would wake at once, forever, until a descriptor is
      // free again. The sender meanwhile waits, within its own limit.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        self.acceptPausedUntil = Now() + kAcceptPauseNs;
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

void CloseConnection(Connection* connection) {
  auto& connections = Self().connections;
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

// One wait over every source: the end signals, the listening sockets, the
// connections and, for the message loop, the nearest timer. Also waits for
// `extraFd` (-1 for none) and returns whether it became readable.
// `timeoutMs` -1 waits without end (or until the timer).
bool WaitForSources(int extraFd, int timeoutMs, bool withTimers) {
  State& self = Self();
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
  const std::uint64_t start = Now();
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

// ---------------------------------------------------------------------------
// Sending to another program.

int ConnectTo(const std::string& path, pid_t owner) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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
  auto& peers = Self().peers;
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
  State& self = Self();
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
  for (PeerLink& link : Self().peers) {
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

// Sends to a window of another program and waits at most `timeoutMs` for
// its answer. True with the answer in *result; false when the window or its
// program is gone, the connection failed or no answer came in time.
bool SendToOtherProgram(SharedTable* table, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        UINT timeoutMs, LRESULT* result) {
  Target target;
  if (!FindTarget(table, window, &target)) return false;
  // A window of another copy of the layer in this process: nothing would run
  // it while this thread waits.
  if (target.owner == getpid()) return false;
  const std::uint64_t deadline = Now() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  Request request = MakeRequest(kSend, window, message, wParam, lParam);
  bool kept = false;
  int fd = SendRequest(target, request, &kept);
  if (fd < 0) return false;
  if (kept) MarkLink(fd, true);

  Reply reply{};
  std::size_t filled = 0;
  bool failed = false;
  while (filled < sizeof reply && !failed) {
    std::uint64_t now = Now();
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

// Resource names are integers below 65536 or texts.
bool IsIntegerResource(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

std::string ResourceName(LPCSTR name) {
  if (IsIntegerResource(name)) {
    return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
  }
  return name;
}

}  // namespace
}  // namespace lumarkin::platform

using namespace lumarkin::platform;

ATOM RegisterClass(const WNDCLASS* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || windowClass->lpszClassName[0] == '\0' ||
      IsIntegerResource(windowClass->lpszClassName) ||
      std::strlen(windowClass->lpszClassName) >= kNameBytes) {
    return 0;
  }
  State& self = Self();
  for (const WindowClass& known : self.classes) {
    if (strcasecmp(known.name.c_str(), windowClass->lpszClassName) == 0) return 0;
  }
  if (self.classes.size() >= 0x3FFF) return 0;
  WindowClass added{windowClass->lpszClassName, *windowClass};
  added.settings.lpszClassName = nullptr;
  added.settings.lpszMenuName = nullptr;
  self.classes.push_back(std::move(added));
  return static_cast<ATOM>(0xC000 + self.classes.size() - 1);
}

HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int, int, int, int, HWND, HMENU,
                  HINSTANCE, void* param) {
  if (className == nullptr || IsIntegerResource(className)) return 0;
  State& self = Self();
  const WindowClass* windowClass = nullptr;
  for (const WindowClass& known : self.classes) {
    if (strcasecmp(known.name.c_str(), className) == 0) windowClass = &known;
  }
  if (windowClass == nullptr) return 0;
  WNDPROC procedure = windowClass->settings.lpfnWndProc;
  std::string storedClass = windowClass->name;

  std::string runtime = CachedRuntimeDirectory();
  SharedTable* table = WindowTable();
  std::string socketPath;
  if (runtime.empty() || table == nullptr || !EnsureListener(runtime, &socketPath)) return 0;
  long index = table->Claim();
  if (index < 0) return 0;
  WindowSlot* slot = WindowAt(table, static_cast<std::size_t>(index));
  CopyText(slot->className, sizeof slot->className, storedClass.c_str());
  CopyText(slot->title, sizeof slot->title, title);
  CopyText(slot->socketPath, sizeof slot->socketPath, socketPath.c_str());
  HWND handle = EncodeHandle(static_cast<std::size_t>(index), slot->header.generation.load());
  if (self.windows.count(handle) != 0) {
    // A window of this process with the same handle lives in the table of
    // another Windows directory.
    table->Release(static_cast<std::size_t>(index));
    return 0;
  }
  self.windows[handle] = Window{procedure, style, false, false, table};

  if (procedure(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    DestroyWindow(handle);
    return 0;
  }
  if (LocalWindow(handle) == nullptr) return 0;  // destroyed during WM_CREATE
  table->Publish(static_cast<std::size_t>(index));
  if ((style & WS_VISIBLE) != 0) ShowWindow(handle, SW_SHOW);
  return handle;
}

BOOL DestroyWindow(HWND window) {
  Window* found = LocalWindow(window);
  if (found == nullptr || found->destroying) return FALSE;
  found->destroying = true;
  WNDPROC procedure = found->procedure;
  procedure(window, WM_DESTROY, 0, 0);

  State& self = Self();
  found = LocalWindow(window);
  if (found == nullptr) return TRUE;
  SharedTable* table = found->table;
  self.windows.erase(window);
  std::erase_if(self.timers, [window](const Timer& timer) { return timer.window == window; });
  std::erase_if(self.posted, [window](const MSG& message) { return message.hwnd == window; });
  table->Release(SlotOf(window));
  return TRUE;
}

BOOL IsWindow(HWND window) {
  if (LocalWindow(window) != nullptr) return TRUE;
  return LiveSlot(WindowTable(), window) != nullptr ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int showCommand) {
  Window* found = LocalWindow(window);
  if (found == nullptr) return FALSE;
  bool wasVisible = found->visible;
  bool visible = showCommand != SW_HIDE;
  found->visible = visible;
  if (visible != wasVisible) SendMessage(window, WM_SHOWWINDOW, visible ? 1 : 0, 0);
  return wasVisible ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(window, WM_CLOSE, 0, 0);
      return 0;
    default:
      return 0;
  }
}

BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr) return -1;
  State& self = Self();
  for (;;) {
    for (auto it = self.posted.begin(); it != self.posted.end(); ++it) {
      if (Matches(*it, window, filterMin, filterMax)) {
        *message = *it;
        self.posted.erase(it);
        return TRUE;
      }
    }
    if (self.quitPosted) {
      self.quitPosted = false;
      *message = MSG{};
      message->message = WM_QUIT;
      message->wParam = static_cast<WPARAM>(self.quitCode);
      message->time = MessageTime();
      return FALSE;
    }
    std::uint64_t now = Now();
    Timer* due = nullptr;
    for (Timer& timer : self.timers) {
      MSG probe{};
      probe.hwnd = timer.window;
      probe.message = WM_TIMER;
      if (timer.due <= now && Matches(probe, window, filterMin, filterMax) &&
          (due == nullptr || timer.due < due->due)) {
        due = &timer;
      }
    }
    if (due != nullptr) {
      due->due = now + static_cast<std::uint64_t>(due->interval) * 1000000ull;
      *message = MSG{};
      message->hwnd = due->window;
      message->message = WM_TIMER;
      message->wParam = due->id;
      message->lParam = reinterpret_cast<LPARAM>(due->callback);
      message->time = MessageTime();
      return TRUE;
    }
    WaitForSources(-1, -1, true);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// The procedure this process gave SetTimer for the timer (window, id), when
// it is `lParam`; else null.
TIMERPROC RegisteredTimerProcedure(HWND window, WPARAM id, LPARAM lParam) {
  for (const Timer& timer : Self().timers) {
    if (timer.window == window && timer.id == id && timer.callback != nullptr &&
        reinterpret_cast<LPARAM>(timer.callback) == lParam) {
      return timer.callback;
    }
  }
  return nullptr;
}

LRESULT DispatchMessage(const MSG* message) {
  if (message == nullptr) return 0;
  if (message->message == WM_TIMER && message->lParam != 0) {
    // lParam of a posted message is the sender's choice: only a procedure
    // this process registered is ever called, anything else is dropped.
    TIMERPROC callback = RegisteredTimerProcedure(message->hwnd, message->wParam, message->lParam);
    if (callback != nullptr) {
      callback(message->hwnd, WM_TIMER, static_cast<UINT>(message->wParam), message->time);
    }
    return 0;
  }
  Window* found = LocalWindow(message->hwnd);
  if (found == nullptr) return 0;
  return found->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == 0 || LocalWindow(window) != nullptr) {
    Enqueue(window, message, wParam, lParam);
    return TRUE;
  }
  return PostToOtherProgram(WindowTable(), window, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  State& self = Self();
  self.quitPosted = true;
  self.quitCode = exitCode;
}

UINT SetTimer(HWND window, UINT id, UINT milliseconds, TIMERPROC callback) {
  State& self = Self();
  if (window != 0 && LocalWindow(window) == nullptr) return 0;
  if (window != 0 && id == 0) return 0;
  if (milliseconds == 0) milliseconds = 1;
  std::uint64_t due = Now() + static_cast<std::uint64_t>(milliseconds) * 1000000ull;
  for (Timer& timer : self.timers) {
    if (timer.window == window && timer.id == id) {
      timer.interval = milliseconds;
      timer.callback = callback;
      timer.due = due;
      return id;
    }
  }
  if (window == 0) {
    // The system chooses: the next id that no timer of the loop uses.
    auto inUse = [&self](UINT candidate) {
      for (const Timer& timer : self.timers) {
        if (timer.window == 0 && timer.id == candidate) return true;
      }
      return false;
    };
    do {
      id = self.nextSystemTimerId++;
      if (self.nextSystemTimerId > 0x7FFF) self.nextSystemTimerId = 1;
    } while (id == 0 || inUse(id));
  }
  self.timers.push_back({window, id, milliseconds, callback, due});
  return id;
}

BOOL KillTimer(HWND window, UINT id) {
  State& self = Self();
  auto removed = std::erase_if(self.timers, [window, id](const Timer& timer) {
    return timer.window == window && timer.id == id;
  });
  return removed > 0 ? TRUE : FALSE;
}

void MessageBeep(UINT) {
  if (write(STDERR_FILENO, "\a", 1) < 0) {
    // Nowhere to sound it: nothing else to do.
  }
}

BOOL RegisterIconResource(LPCSTR name, const BYTE* bytes, DWORD size) {
  if (name == nullptr || (bytes == nullptr && size > 0)) return FALSE;
  std::string key = ResourceName(name);
  State& self = Self();
  for (IconResource& icon : self.icons) {
    if (strcasecmp(icon.name.c_str(), key.c_str()) == 0) {
      icon.bytes.assign(bytes, bytes + size);
      return TRUE;
    }
  }
  self.icons.push_back({key, std::vector<BYTE>(bytes, bytes + size)});
  return TRUE;
}

HICON LoadIcon(HINSTANCE, LPCSTR name) {
  if (name == nullptr) return 0;
  std::string key = ResourceName(name);
  State& self = Self();
  for (std::size_t i = 0; i < self.icons.size(); ++i) {
    if (strcasecmp(self.icons[i].name.c_str(), key.c_str()) == 0) return i + 1;
  }
  return 0;
}

HCURSOR LoadCursor(HINSTANCE, LPCSTR name) {
  return name == IDC_ARROW ? static_cast<HCURSOR>(reinterpret_cast<std::uintptr_t>(IDC_ARROW)) : 0;
}

HWND FindWindow(LPCSTR className, LPCSTR title) {
  SharedTable* table = WindowTable();
  if (table == nullptr) return 0;
  if (className != nullptr && IsIntegerResource(className)) return 0;
  std::size_t used = table->Used();
  for (std::size_t i = 0; i < used; ++i) {
    if (!table->IsLive(i)) continue;
    WindowSlot* slot = WindowAt(table, i);
    HWND handle = EncodeHandle(i, slot->header.generation.load(std::memory_order_acquire));
    if (className != nullptr && !SameText(slot->className, sizeof slot->className, className)) {
      continue;
    }
    if (title != nullptr && !SameText(slot->title, sizeof slot->title, title)) continue;
    // The slot may have changed hands while it was read.
    if (LiveSlot(table, handle) != nullptr) return handle;
  }
  return 0;
}

LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT,
                           UINT timeoutMs, LRESULT* result) {
  LRESULT answer = 0;
  bool answered = true;
  if (Window* found = LocalWindow(window)) {
    answer = found->procedure(window, message, wParam, lParam);
  } else {
    answered =
        SendToOtherProgram(WindowTable(), window, message, wParam, lParam, timeoutMs, &answer);
  }
  if (result != nullptr) *result = answer;
  return answered ? TRUE : FALSE;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  SendMessageTimeout(window, message, wParam, lParam, SMTO_NORMAL, kSendMessageTimeoutMs, &result);
  return result;
}
