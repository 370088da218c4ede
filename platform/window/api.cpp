// Windows and messages (the old platform's USER), the services of user.h:
// window classes, windows, the message loop, timers, icons and cursors, and
// FindWindow/SendMessage between the programs of one user and one Windows
// directory. How the pieces beneath work together: internal.h.
//
// Where it differs from the old platform, and why: docs/platform.md.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/sharedtable.h"
#include "platform/user.h"
#include "platform/window/internal.h"

namespace lumarkin::platform::windowing {
namespace {

// Resource names are integers below 65536 or texts.
bool IsIntegerResource(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Integer names become "#" plus the decimal number, so name 101 gives the key "#101". Text names
// are copied unchanged, so an icon registered by number 101 and one registered by the text "#101"
// share one key.
std::string ResourceName(LPCSTR name) {
  if (IsIntegerResource(name)) {
    return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
  }
  return name;
}

}  // namespace
}  // namespace lumarkin::platform::windowing

using namespace lumarkin::platform;
using namespace lumarkin::platform::windowing;

// Fails with 0 on a null class, a missing procedure, or an empty, integer or too-long name, or one
// equal to a known class ignoring case. Atoms count up from 0xC000: the first class gets 0xC000
// and the third gets 0xC002. The cap of 0x3FFF classes keeps the highest atom at 0xC000 + 0x3FFE =
// 0xFFFE.
ATOM RegisterClass(const WNDCLASS* windowClass) {
  if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || windowClass->lpszClassName[0] == '\0' ||
      IsIntegerResource(windowClass->lpszClassName) ||
      std::strlen(windowClass->lpszClassName) >= kNameBytes) {
    return 0;
  }
  State& self = OwnState();
  for (const WindowClass& known : self.classes) {
    if (strcasecmp(known.name.c_str(), windowClass->lpszClassName) == 0) return 0;
  }
  if (self.classes.size() >= 0x3FFF) return 0;
  WindowClass added{windowClass->lpszClassName, *windowClass};
  // The stored settings keep no pointers into the caller's strings; the class name lives on in the
  // std::string.
  added.settings.lpszClassName = nullptr;
  added.settings.lpszMenuName = nullptr;
  self.classes.push_back(std::move(added));
  return static_cast<ATOM>(0xC000 + self.classes.size() - 1);
}

HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int, int, int, int, HWND, HMENU,
                  HINSTANCE, void* param) {
  if (className == nullptr || IsIntegerResource(className)) return 0;
  State& self = OwnState();
  const WindowClass* windowClass = nullptr;
  for (const WindowClass& known : self.classes) {
    // There is no break here, but RegisterClass refuses names that differ only in case, so at most
    // one class matches.
    if (strcasecmp(known.name.c_str(), className) == 0) windowClass = &known;
  }
  if (windowClass == nullptr) return 0;
  // Procedure and name are copied out because windowClass points into a vector that a later
  // push_back can move.
  WNDPROC procedure = windowClass->settings.lpfnWndProc;
  std::string storedClass = windowClass->name;

  std::string runtime = CachedRuntimeDirectory();
  SharedTable* table = WindowTable();
  std::string socketPath;
  // Creation fails without a runtime directory, a shared table or a listener. socketPath receives
  // the listener's path, which is stored in the slot for other programs.
  if (runtime.empty() || table == nullptr || !EnsureListener(runtime, &socketPath)) return 0;
  // A negative index means no slot could be claimed.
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
  // The window is registered before WM_CREATE, so the procedure can already send to, show or
  // destroy its own handle.
  self.windows[handle] = Window{procedure, style, false, false, table};

  // A procedure that answers -1 aborts creation: the window gets WM_DESTROY, its slot is released,
  // and the caller gets 0.
  if (procedure(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    DestroyWindow(handle);
    return 0;
  }
  // If the procedure destroyed the window itself, DestroyWindow has already released the slot, so
  // it must not be published.
  if (LocalWindow(handle) == nullptr) return 0;  // destroyed during WM_CREATE
  // Publishing comes only after WM_CREATE succeeded, so a failed creation is never published.
  table->Publish(static_cast<std::size_t>(index));
  // A new window starts hidden, so this sends WM_SHOWWINDOW with wParam 1.
  if ((style & WS_VISIBLE) != 0) ShowWindow(handle, SW_SHOW);
  return handle;
}

BOOL DestroyWindow(HWND window) {
  Window* found = LocalWindow(window);
  // The destroying flag stops re-entry: a DestroyWindow called from inside WM_DESTROY returns
  // FALSE instead of recursing.
  if (found == nullptr || found->destroying) return FALSE;
  found->destroying = true;
  WNDPROC procedure = found->procedure;
  procedure(window, WM_DESTROY, 0, 0);

  State& self = OwnState();
  // The entry is looked up again because the procedure may have changed self.windows, which can
  // leave found dangling.
  found = LocalWindow(window);
  if (found == nullptr) return TRUE;
  SharedTable* table = found->table;
  self.windows.erase(window);
  // Timers and queued posted messages of the window are dropped, so none reach the dead handle
  // later.
  std::erase_if(self.timers, [window](const Timer& timer) { return timer.window == window; });
  std::erase_if(self.posted, [window](const MSG& message) { return message.hwnd == window; });
  table->Release(SlotOf(window));
  return TRUE;
}

BOOL IsWindow(HWND window) {
  if (LocalWindow(window) != nullptr) return TRUE;
  // If the window is not one of this process's, any live slot in the shared table counts, so
  // windows of other programs are windows too.
  return LiveSlot(WindowTable(), window) != nullptr ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int showCommand) {
  Window* found = LocalWindow(window);
  if (found == nullptr) return FALSE;
  bool wasVisible = found->visible;
  // Only SW_HIDE hides; every other command shows.
  bool visible = showCommand != SW_HIDE;
  found->visible = visible;
  // WM_SHOWWINDOW is sent only on a change, so showing a window that is already shown sends
  // nothing. The return value is the earlier visibility.
  if (visible != wasVisible) SendMessage(window, WM_SHOWWINDOW, visible ? 1 : 0, 0);
  return wasVisible ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of wParam are masked off before comparing with SC_CLOSE.
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(window, WM_CLOSE, 0, 0);
      return 0;
    default:
      return 0;
  }
}

// Search order: the oldest matching posted message, then the quit flag, then the earliest overdue
// timer; otherwise it waits and scans again. A null message returns -1.
BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  if (message == nullptr) return -1;
  State& self = OwnState();
  for (;;) {
    for (auto it = self.posted.begin(); it != self.posted.end(); ++it) {
      if (Matches(*it, window, filterMin, filterMax)) {
        *message = *it;
        self.posted.erase(it);
        return TRUE;
      }
    }
    // WM_QUIT ignores the filters and is returned only after the matching posted messages.
    // Clearing the flag delivers it once.
    if (self.quitPosted) {
      self.quitPosted = false;
      *message = MSG{};
      message->message = WM_QUIT;
      message->wParam = static_cast<WPARAM>(self.quitCode);
      message->time = MessageTime();
      return FALSE;
    }
    std::uint64_t now = MonotonicNanoseconds();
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
      // The timer is rearmed from now, not from its old due time, so a late timer fires once
      // rather than in a burst. For example, a 50 ms interval becomes now + 50,000,000 ns.
      due->due = now + static_cast<std::uint64_t>(due->interval) * 1000000ull;
      *message = MSG{};
      message->hwnd = due->window;
      message->message = WM_TIMER;
      message->wParam = due->id;
      // lParam carries the callback; DispatchMessage calls it instead of the window procedure. A
      // timer without a callback leaves lParam 0 and goes to the window procedure.
      message->lParam = reinterpret_cast<LPARAM>(due->callback);
      message->time = MessageTime();
      return TRUE;
    }
    // When this returns, the loop scans the queue, the quit flag and the timers again.
    WaitForSources(-1, -1, true);
  }
}

// Nothing is translated; the call always returns FALSE.
BOOL TranslateMessage(const MSG*) { return FALSE; }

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
  // Messages for windows that are not this process's, or are already destroyed, are dropped and
  // return 0.
  if (found == nullptr) return 0;
  return found->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Handle 0 queues a message for the loop itself; a window of this process is queued locally;
  // anything else goes to the program that owns the slot.
  if (window == 0 || LocalWindow(window) != nullptr) {
    Enqueue(window, message, wParam, lParam);
    return TRUE;
  }
  return PostToOtherProgram(WindowTable(), window, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  State& self = OwnState();
  // Only the flag is set. A second call before GetMessage sees the flag replaces the exit code.
  self.quitPosted = true;
  self.quitCode = exitCode;
}

UINT SetTimer(HWND window, UINT id, UINT milliseconds, TIMERPROC callback) {
  State& self = OwnState();
  // Fails for unknown windows and for window timers with id 0. An interval of 0 ms becomes 1 ms.
  if (window != 0 && LocalWindow(window) == nullptr) return 0;
  if (window != 0 && id == 0) return 0;
  if (milliseconds == 0) milliseconds = 1;
  std::uint64_t due =
      MonotonicNanoseconds() + static_cast<std::uint64_t>(milliseconds) * 1000000ull;
  for (Timer& timer : self.timers) {
    // A timer with the same window and id is reset in place: new interval, callback and due time,
    // same id.
    if (timer.window == window && timer.id == id) {
      timer.interval = milliseconds;
      timer.callback = callback;
      timer.due = due;
      return id;
    }
  }
  // For a loop timer whose id is not in use, the passed id is ignored and a new one is chosen.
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
      // Ids cycle through 1..0x7FFF: after handing out 0x7FFF, the counter wraps to 1, and 0 is
      // always skipped.
      if (self.nextSystemTimerId > 0x7FFF) self.nextSystemTimerId = 1;
    } while (id == 0 || inUse(id));
  }
  self.timers.push_back({window, id, milliseconds, callback, due});
  return id;
}

BOOL KillTimer(HWND window, UINT id) {
  State& self = OwnState();
  // Only the exact pair of window and id matches; TRUE means at least one timer was removed.
  auto removed = std::erase_if(self.timers, [window, id](const Timer& timer) {
    return timer.window == window && timer.id == id;
  });
  return removed > 0 ? TRUE : FALSE;
}

void MessageBeep(UINT) {
  // The beep type is ignored; every beep is a BEL byte on standard error.
  if (write(STDERR_FILENO, "\a", 1) < 0) {
    // Nowhere to sound it: nothing else to do.
  }
}

BOOL RegisterIconResource(LPCSTR name, const BYTE* bytes, DWORD size) {
  if (name == nullptr || (bytes == nullptr && size > 0)) return FALSE;
  std::string key = ResourceName(name);
  State& self = OwnState();
  for (IconResource& icon : self.icons) {
    // Registering a name again, ignoring case, replaces the bytes of that icon.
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
  State& self = OwnState();
  for (std::size_t i = 0; i < self.icons.size(); ++i) {
    // Handles are indexes plus 1, so 0 still means failure; the third icon gets handle 3.
    if (strcasecmp(self.icons[i].name.c_str(), key.c_str()) == 0) return i + 1;
  }
  return 0;
}

HCURSOR LoadCursor(HINSTANCE, LPCSTR name) {
  // Only IDC_ARROW loads, and its handle is the resource's integer value; every other cursor gives
  // 0.
  return name == IDC_ARROW ? static_cast<HCURSOR>(reinterpret_cast<std::uintptr_t>(IDC_ARROW)) : 0;
}

HWND FindWindow(LPCSTR className, LPCSTR title) {
  SharedTable* table = WindowTable();
  if (table == nullptr) return 0;
  // A null class or title matches any window; integer class names never match.
  if (className != nullptr && IsIntegerResource(className)) return 0;
  std::size_t used = table->Used();
  for (std::size_t i = 0; i < used; ++i) {
    if (!table->IsLive(i)) continue;
    WindowSlot* slot = WindowAt(table, i);
    // The generation is read before the texts, so the handle names the owner the texts were read
    // from.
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
  // Windows of this process are called directly; the flags and the timeout then play no part, and
  // the call always counts as answered.
  if (Window* found = LocalWindow(window)) {
    answer = found->procedure(window, message, wParam, lParam);
  } else {
    answered =
        SendToOtherProgram(WindowTable(), window, message, wParam, lParam, timeoutMs, &answer);
  }
  if (result != nullptr) *result = answer;
  return answered ? TRUE : FALSE;
}

// The answered flag is dropped, so a failed send returns answer, which starts at 0.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  SendMessageTimeout(window, message, wParam, lParam, SMTO_NORMAL, kSendMessageTimeoutMs, &result);
  return result;
}
