// Window and message services of the layer (window/): window classes,
// windows, the message loop, timers, and FindWindow/SendMessage across the
// processes of one user and one Windows directory.
#pragma once

#include "platform/windows.h"

using HWND = DWORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = WORD;
using HICON = std::uintptr_t;
using HCURSOR = std::uintptr_t;
using HBRUSH = std::uintptr_t;
using HMENU = std::uintptr_t;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT, DWORD);

struct POINT {
  LONG x;
  LONG y;
};

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_LBUTTONDBLCLK 0x0203
#define WM_USER 0x0400

#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

#define CS_DBLCLKS 0x0008
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_SYSMENU 0x00080000L
#define COLOR_APPWORKSPACE 12

#define IDC_ARROW reinterpret_cast<LPCSTR>(32512)

ATOM RegisterClass(const WNDCLASS* windowClass);
// A new top-level window, or 0. WM_CREATE is sent before it returns.
HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width, int height,
                  HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Sends WM_DESTROY to the window's procedure and removes it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL ShowWindow(HWND window, int showCommand);
// WM_CLOSE destroys the window; SC_CLOSE closes it; everything else gives 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for the next posted or timer message of this process; messages sent
// from other processes are delivered to their window procedure while it
// waits. FALSE for WM_QUIT, -1 on error. A request to end the program
// (SIGTERM, SIGHUP, SIGINT) becomes WM_CLOSE to each of its windows (or a
// quit when it has none).
BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* message);
// Calls the window's procedure; a WM_TIMER with a procedure in lParam calls
// that procedure instead, but only when this process gave it to SetTimer for
// that window and id (any other such message is dropped).
LRESULT DispatchMessage(const MSG* message);
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// A timer; with no window it delivers WM_TIMER (hwnd 0, wParam = id) to the
// loop. Returns the timer's id, or 0.
UINT SetTimer(HWND window, UINT id, UINT milliseconds, TIMERPROC callback);
BOOL KillTimer(HWND window, UINT id);

// Sounds the beep: a BEL on standard error.
void MessageBeep(UINT type);

// Icons come from a small table of resources that the program fills before
// it loads them: RegisterIconResource adds (or replaces) the icon `name` with
// a copy of its bytes (a text name, matched without regard to case, or an
// integer id). TRUE on success.
BOOL RegisterIconResource(LPCSTR name, const BYTE* bytes, DWORD size);
// The registered icon `name`, or 0 when there is none.
HICON LoadIcon(HINSTANCE instance, LPCSTR name);
// The standard arrow (IDC_ARROW) gives a non-zero cursor; any other name 0.
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);

// A top-level window of this user and Windows directory with this class and
// title (a null argument matches any), or 0.
HWND FindWindow(LPCSTR className, LPCSTR title);
// Delivers the message to the window's procedure and returns its result,
// also when the window belongs to another process; 0 when the window or its
// process is gone, or when that process has not answered within 10 seconds.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// SendMessage with a limit of `timeoutMs` milliseconds on the wait for
// another process. TRUE when the window's procedure answered (its result in
// *result, when result is not null); FALSE, *result 0, when the window or its
// process is gone, the connection failed or no answer came in time. A window
// of this process is called directly, without a limit. `flags` is ignored.
#define SMTO_NORMAL 0x0000
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeoutMs, LRESULT* result);

// ---------------------------------------------------------------------------
// Program entry (instance.cpp). A program's main() hands over to this: it
// takes the program's instance lock, registers the module, arranges for end
// requests to reach the message loop and calls winMain. hPrevInstance is
// non-zero while another process of the same module runs (same user, same
// Windows directory), decided by a lock the kernel drops when its holder dies.
using WINMAIN = int (*)(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
                        int showCommand);
int RunWinMain(LPCSTR moduleName, WINMAIN winMain, int argc, char** argv);
