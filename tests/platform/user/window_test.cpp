// Windows, messages and timers within one process.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/user.h"
#include "tests/platform/user/support.h"

namespace lumarkin::platform::test {
namespace {

// One call to RecordingProcedure, kept in `seen` in call order.
struct Seen {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Shared by every WindowTest test. SetUp clears it, and some tests clear it again between cases.
std::vector<Seen> seen;
// What RecordingProcedure answers to WM_CREATE; -1 makes CreateWindow return 0. It is reset to 0
// in each SetUp.
LRESULT createResult = 0;

LRESULT RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  seen.push_back({window, message, wParam, lParam});
  if (message == WM_CREATE) return createResult;
  // Lets tests check a result: SendMessage(window, WM_USER, 5, 0) gives 15.
  if (message == WM_USER) return static_cast<LRESULT>(wParam) * 3;
  return DefWindowProc(window, message, wParam, lParam);
}

// Scans every call recorded since `seen` was last cleared.
bool SawMessage(HWND window, UINT message) {
  for (const Seen& entry : seen) {
    if (entry.window == window && entry.message == message) return true;
  }
  return false;
}

class WindowTest : public WindowsDirectoryTest {
 protected:
  void SetUp() override {
    WindowsDirectoryTest::SetUp();
    seen.clear();
    createResult = 0;
    // The class is registered once per process because it outlives each test, and registering the
    // same name again returns 0, as the duplicate case shows.
    static bool registered = false;
    if (!registered) {
      WNDCLASS windowClass{};
      windowClass.style = CS_DBLCLKS;
      windowClass.lpfnWndProc = RecordingProcedure;
      windowClass.lpszClassName = "RecordingClass";
      ASSERT_NE(RegisterClass(&windowClass), 0);
      registered = true;
    }
  }
  void TearDown() override {
    // Only windows still alive are destroyed. Tests destroy some themselves, and DestroyWindow on
    // a dead handle returns false.
    for (HWND window : created_) {
      if (IsWindow(window)) DestroyWindow(window);
    }
    WindowsDirectoryTest::TearDown();
  }
  // No parent, menu or instance. A window whose creation failed is not tracked.
  HWND Create(const char* title = "Recorder") {
    HWND window = CreateWindow("RecordingClass", title, WS_MINIMIZE | WS_SYSMENU, 0, 0, 200, 100, 0,
                               0, 0, nullptr);
    if (window != 0) created_.push_back(window);
    return window;
  }

 private:
  std::vector<HWND> created_;
};

TEST_F(WindowTest, CreateSendsCreateAndDestroySendsDestroy) {
  HWND window = Create();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(SawMessage(window, WM_CREATE));
  EXPECT_TRUE(IsWindow(window));
  // FindWindow matches class and title regardless of case.
  EXPECT_EQ(FindWindow("recordingclass", "RECORDER"), window);
  EXPECT_EQ(SendMessage(window, WM_USER, 5, 0), 15);  // same process: straight to the procedure

  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(SawMessage(window, WM_DESTROY));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindow("RecordingClass", "Recorder"), 0u);
  EXPECT_FALSE(DestroyWindow(window));
  // A dead handle gets 0 instead of reaching the procedure.
  EXPECT_EQ(SendMessage(window, WM_USER, 5, 0), 0);

  HWND again = Create();
  EXPECT_NE(again, window) << "a handle must not be reused at once";
}

TEST_F(WindowTest, CreateFailsForUnknownClassOrRefusedCreate) {
  EXPECT_EQ(CreateWindow("NoSuchClass", "x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
  createResult = -1;
  // The refused creation leaves no window behind for FindWindow to find.
  EXPECT_EQ(Create("Refused"), 0u);
  EXPECT_EQ(FindWindow(nullptr, "Refused"), 0u);

  WNDCLASS duplicate{};
  duplicate.lpfnWndProc = RecordingProcedure;
  // This name differs only in case from the registered class, so it counts as the same name.
  duplicate.lpszClassName = "RECORDINGCLASS";
  EXPECT_EQ(RegisterClass(&duplicate), 0);
  WNDCLASS withoutProcedure{};
  withoutProcedure.lpszClassName = "OtherClass";
  EXPECT_EQ(RegisterClass(&withoutProcedure), 0);
}

// The default handling of a close request destroys the window, whichever
// way the request comes.
TEST_F(WindowTest, DefaultCloseDestroysTheWindow) {
  // Both ways a close request can reach DefWindowProc.
  struct Case {
    UINT message;
    WPARAM wParam;
  } cases[] = {{WM_CLOSE, 0}, {WM_SYSCOMMAND, SC_CLOSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    seen.clear();
    HWND window = Create();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(DefWindowProc(window, c.message, c.wParam, 0), 0);
    EXPECT_TRUE(SawMessage(window, WM_DESTROY));
    EXPECT_FALSE(IsWindow(window));
  }
  HWND window = Create();
  // Neither a restore nor an unknown message closes the window; both return 0.
  EXPECT_EQ(DefWindowProc(window, WM_SYSCOMMAND, SC_RESTORE, 0), 0);
  EXPECT_EQ(DefWindowProc(window, WM_USER + 7, 1, 2), 0);
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(WindowTest, ShowWindowRecordsTheStateOnly) {
  HWND window = Create();
  ASSERT_NE(window, 0u);
  // ShowWindow returns whether the window was visible before. A new window is hidden, so the first
  // call gives false.
  EXPECT_FALSE(ShowWindow(window, SW_SHOW));
  EXPECT_TRUE(ShowWindow(window, SW_SHOW));
  EXPECT_TRUE(ShowWindow(window, SW_HIDE));
  int shows = 0;
  for (const Seen& entry : seen) shows += entry.message == WM_SHOWWINDOW;
  // The two changes are hidden to shown, then shown to hidden; the second SW_SHOW changes nothing.
  EXPECT_EQ(shows, 2);  // on each change only
  EXPECT_FALSE(ShowWindow(0, SW_SHOW));
}

TEST_F(WindowTest, PostedMessagesComeInOrderThenTheQuit) {
  HWND window = Create();
  ASSERT_NE(window, 0u);
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessage(window, WM_USER, i, 0));
  // Posted after the three messages, so the quit is read last, and GetMessage returns false for
  // it.
  PostQuitMessage(7);
  MSG message;
  for (WPARAM i = 1; i <= 3; ++i) {
    ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.wParam, i);
    EXPECT_EQ(DispatchMessage(&message), static_cast<LRESULT>(i) * 3);
  }
  EXPECT_FALSE(GetMessage(&message, 0, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 7u);
  // A null MSG gives -1, unlike the false returned for WM_QUIT.
  EXPECT_EQ(GetMessage(nullptr, 0, 0, 0), -1);
}

TEST_F(WindowTest, TimerWithoutWindowDeliversItsId) {
  // With no window, the id argument 0 lets SetTimer pick the ids. The 5 ms timer fires long before
  // the 1000 ms one, so its tick is the first message.
  UINT first = SetTimer(0, 0, 5, nullptr);
  UINT second = SetTimer(0, 0, 1000, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  MSG message;
  ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(message.hwnd, 0u);
  EXPECT_EQ(message.wParam, first);
  EXPECT_TRUE(KillTimer(0, first));
  // A timer already killed is gone, so killing it again gives false.
  EXPECT_FALSE(KillTimer(0, first));
  EXPECT_TRUE(KillTimer(0, second));
}

// The ids TimerCallback was called with, in call order.
std::vector<UINT> callbackIds;
void TimerCallback(HWND, UINT, UINT id, DWORD) { callbackIds.push_back(id); }

TEST_F(WindowTest, WindowTimerGoesToItsWindowOrCallback) {
  HWND window = Create();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(SetTimer(window, 0, 5, nullptr), 0u);  // a window's timer needs an id
  ASSERT_EQ(SetTimer(window, 42, 5, nullptr), 42u);
  MSG message;
  ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
  EXPECT_EQ(message.hwnd, window);
  EXPECT_EQ(message.wParam, 42u);
  DispatchMessage(&message);
  EXPECT_TRUE(SawMessage(window, WM_TIMER));

  callbackIds.clear();
  // Same window and same id: the old timer is replaced, and its ticks now go to TimerCallback.
  ASSERT_EQ(SetTimer(window, 42, 5, TimerCallback), 42u);  // replaces the timer
  ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
  DispatchMessage(&message);
  EXPECT_EQ(callbackIds, std::vector<UINT>{42});

  DestroyWindow(window);
  // The timer ended with its window, so nothing is left to kill.
  EXPECT_FALSE(KillTimer(window, 42)) << "a window's timers end with it";
}

std::vector<UINT> strangerIds;
void StrangerProcedure(HWND, UINT, UINT id, DWORD) { strangerIds.push_back(id); }

// A WM_TIMER carries its procedure in lParam; anyone who can post to the
// window chooses that value. Only a procedure this process gave SetTimer for
// that very timer is called: other such messages reach nothing at all.
TEST_F(WindowTest, ATimerMessageCallsOnlyTheProcedureOfItsTimer) {
  HWND window = Create();
  ASSERT_NE(window, 0u);
  callbackIds.clear();
  strangerIds.clear();
  // A one-minute interval keeps the real timer from firing during the test, so only the posted
  // messages arrive.
  ASSERT_EQ(SetTimer(window, 42, 60000, TimerCallback), 42u);
  struct Case {
    const char* name;
    WPARAM id;
    LPARAM procedure;
    std::vector<UINT> called;
  } cases[] = {
      {"a procedure never given to SetTimer", 42, reinterpret_cast<LPARAM>(&StrangerProcedure), {}},
      {"a registered procedure under another id", 7, reinterpret_cast<LPARAM>(&TimerCallback), {}},
      {"the timer's own procedure and id", 42, reinterpret_cast<LPARAM>(&TimerCallback), {42}},
  };
  // Each case posts a WM_TIMER with a chosen id and procedure, then checks which procedure, if
  // any, ran.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callbackIds.clear();
    seen.clear();
    ASSERT_TRUE(PostMessage(window, WM_TIMER, c.id, c.procedure));
    MSG message;
    ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
    ASSERT_EQ(message.message, static_cast<UINT>(WM_TIMER));
    DispatchMessage(&message);
    EXPECT_EQ(callbackIds, c.called);
    EXPECT_TRUE(strangerIds.empty());
    EXPECT_FALSE(SawMessage(window, WM_TIMER)) << "nor does it go to the window procedure";
  }
  EXPECT_TRUE(KillTimer(window, 42));
}

TEST_F(WindowTest, EndRequestWithoutWindowQuits) {
  sigset_t endSignal;
  sigemptyset(&endSignal);
  sigaddset(&endSignal, SIGTERM);
  sigset_t previous;
  // SIGTERM is blocked before it is raised so its default action does not end the test binary. It
  // stays pending for GetMessage, which reports WM_QUIT because no window exists.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &endSignal, &previous), 0);
  raise(SIGTERM);
  MSG message;
  EXPECT_FALSE(GetMessage(&message, 0, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(WindowTest, EndRequestClosesEachWindow) {
  HWND first = Create("One");
  HWND second = Create("Two");
  sigset_t endSignal;
  sigemptyset(&endSignal);
  sigaddset(&endSignal, SIGHUP);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &endSignal, &previous), 0);
  raise(SIGHUP);
  MSG message;
  std::vector<HWND> closed;
  // One WM_CLOSE arrives per window. Dispatching it reaches DefWindowProc through
  // RecordingProcedure, and that destroys the window.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(GetMessage(&message, 0, 0, 0));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_CLOSE));
    closed.push_back(message.hwnd);
    DispatchMessage(&message);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_FALSE(IsWindow(second));
  EXPECT_TRUE(SawMessage(first, WM_DESTROY));
  EXPECT_TRUE(SawMessage(second, WM_DESTROY));
}

// Not a WindowsDirectoryTest, so no WINDIR is set for it.
TEST(ResourceTest, IconsComeFromTheProgramsTable) {
  // Before registration the name is unknown, so the result is 0.
  EXPECT_EQ(LoadIcon(0, "ICON_MISSING"), 0u);
  const BYTE picture[] = {0, 0, 1, 0};
  ASSERT_TRUE(RegisterIconResource("ICON_1", picture, sizeof picture));
  HICON icon = LoadIcon(0, "ICON_1");
  EXPECT_NE(icon, 0u);
  // Lookup ignores case and gives the same handle.
  EXPECT_EQ(LoadIcon(0, "icon_1"), icon);
  EXPECT_EQ(LoadIcon(0, "ICON_MISSING"), 0u);
  // The arrow cursor is available without registering anything.
  EXPECT_NE(LoadCursor(0, IDC_ARROW), 0u);
}

TEST(BeepTest, BeepIsABellOnStandardError) {
  ::testing::internal::CaptureStderr();
  // The expected output is exactly one bell character and nothing else.
  MessageBeep(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\a");
}

}  // namespace
}  // namespace lumarkin::platform::test
