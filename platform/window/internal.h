// Internal to the window and message services (platform/window/): what their
// pieces share. The API of user.h is in api.cpp; beneath it
//   table.cpp   the window table shared by the programs of one user and one
//               Windows directory;
//   queue.cpp   this copy of the layer's state, its message queue, timers
//               and end signals, and the one wait over every source;
//   server.cpp  serving the messages that other programs send to this one's
//               windows;
//   client.cpp  sending and posting to the windows of another program.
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
// Every copy of the layer (a program and each library that links its own)
// has its own state: nothing here is exported from a program or library.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/sharedtable.h"
#include "platform/user.h"

namespace lumarkin::platform::windowing {

// ---------------------------------------------------------------------------
// The shared window table (table.cpp).

constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kSocketPathBytes = sizeof(sockaddr_un::sun_path);

struct WindowSlot {
  SlotHeader header;
  char className[kNameBytes];
  char title[kNameBytes];
  char socketPath[kSocketPathBytes];
};

// The table of this Windows directory, or nullptr.
SharedTable* WindowTable();
WindowSlot* WindowAt(SharedTable* table, std::size_t index);
HWND EncodeHandle(std::size_t index, std::uint32_t generation);
std::size_t SlotOf(HWND window);
// The slot of a live window anywhere (this process or another), or nullptr.
WindowSlot* LiveSlot(SharedTable* table, HWND window);
// Whether a stored text (at most `storedSize` bytes, maybe unterminated)
// equals `wanted` without regard to case.
bool SameText(const char* stored, std::size_t storedSize, const char* wanted);
// Stores `text` (null for none) cut to size - 1 bytes, the rest zeroed.
void CopyText(char* target, std::size_t size, const char* text);

// ---------------------------------------------------------------------------
// The wire between programs: fixed-size records (server.cpp, client.cpp).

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
// This copy of the layer's own state (queue.cpp).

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

// How long SendMessage waits for a live window of another program.
constexpr UINT kSendMessageTimeoutMs = 10'000;

// This copy of the layer's state: null until it is first needed (the
// destructors that run at exit look at it without making it).
extern State* ownState;
// This copy of the layer's state, made on first use.
State& OwnState();

// A message's time stamp: milliseconds of the same clock.
DWORD MessageTime();
// A window of this copy of the layer, or nullptr.
Window* LocalWindow(HWND window);
// Whether a message passes GetMessage's window and range filters.
bool Matches(const MSG& message, HWND window, UINT filterMin, UINT filterMax);
// Appends a message to this program's queue.
void Enqueue(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The procedure this process gave SetTimer for the timer (window, id), when
// it is `lParam`; else null.
TIMERPROC RegisteredTimerProcedure(HWND window, WPARAM id, LPARAM lParam);

// The signals that ask a program to end (SIGTERM, SIGHUP, SIGINT): RunWinMain
// blocks them (instance.cpp), so that the loop reads them from a signalfd.
sigset_t EndSignals();

// One wait over every source: the end signals, the listening sockets, the
// connections and, for the message loop, the nearest timer. Also waits for
// `extraFd` (-1 for none) and returns whether it became readable.
// `timeoutMs` -1 waits without end (or until the timer).
bool WaitForSources(int extraFd, int timeoutMs, bool withTimers);

// ---------------------------------------------------------------------------
// Serving messages that other programs send (server.cpp).

// This program's listening socket in `runtime`, made on first use; its path
// in *path. False when it cannot be made.
bool EnsureListener(const std::string& runtime, std::string* path);
// `path` as the address of a Unix socket; false when it does not fit.
inline bool UnixSocketAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}
// Whether the peer of a connected socket runs as this user (and, unless
// `expectedPid` is 0, is that process).
bool PeerIsSameUser(int fd, pid_t expectedPid);
// Takes the waiting connections of a listening socket.
void AcceptConnections(int listenFd);
// Reads what a connection has sent and runs each complete request.
void ServeConnection(Connection* connection);

// ---------------------------------------------------------------------------
// Sending to another program (client.cpp).

// Sends to a window of another program and waits at most `timeoutMs` for
// its answer. True with the answer in *result; false when the window or its
// program is gone, the connection failed or no answer came in time.
bool SendToOtherProgram(SharedTable* table, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        UINT timeoutMs, LRESULT* result);
// Posts to a window of another program; FALSE when it cannot be reached.
BOOL PostToOtherProgram(SharedTable* table, HWND window, UINT message, WPARAM wParam,
                        LPARAM lParam);

}  // namespace lumarkin::platform::windowing
