// timbrelo.exe, the filter launcher: an invisible program that registers
// itself to start with Windows, waits until some program has loaded the
// sockets module WINSOCK, then loads the filter engine ZANDERYL.DLL, starts
// it, gives it its periodic turn from a timer and restarts it when the
// configuration program has saved new options.
//
// Everything runs on one thread: the timer drives PollEngine from the message
// loop, and WNDPROC runs the reload and the shut-down.
//
// When the engine cannot be loaded or started, and when it is stopped at the
// launcher's end, the launcher says so in the violation log, which is where
// the supervisor looks when nothing is filtered.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "launcher/icon.h"
#include "launcher/steps.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "platform/unfiltered.h"
#include "platform/user.h"

namespace {

using EngineEntry = void (*)();

constexpr char kClassName[] = "TIMBRELOCLASS";
constexpr char kWindowTitle[] = "TIMBRELO";
constexpr DWORD kWindowStyle = WS_MINIMIZE | WS_SYSMENU;  // 0x20080000: never visible
constexpr UINT kTimerInterval = 500;
constexpr char kEngineLibrary[] = "ZANDERYL.DLL";
constexpr char kSocketsModule[] = "WINSOCK";
constexpr HINSTANCE kLastLoadError = 32;

// The launcher's state for the whole run.
struct Launcher {
  // Set at the one attempt to load the engine; never cleared.
  bool engineBound = false;
  // The loaded engine, or an error code of 32 or less; 0 again once freed.
  HINSTANCE engineLibrary = 0;
  EngineEntry engineStart = nullptr;
  EngineEntry engineStop = nullptr;
  EngineEntry enginePoll = nullptr;
};

Launcher launcher;

using LogLineEntry = int16_t (*)(const char* text);

// Appends a line to the violation log through the options library, bound by
// name as the engine is (the launcher needs it for nothing else); the line
// carries its own time and the launcher's pid. Without the library nothing
// is logged.
void LogLine(const std::string& text) {
  static LogLineEntry addLine = [] {
    HINSTANCE library = LoadLibrary("VARNOSK.DLL");
    if (library <= kLastLoadError) return LogLineEntry{nullptr};
    return reinterpret_cast<LogLineEntry>(GetProcAddress(library, "VARNOSK_AddLineToLogFile"));
  }();
  if (addLine == nullptr) return;
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y ", &local);
  addLine((when + std::string("timbrelo (pid ") + std::to_string(getpid()) + "): " + text).c_str());
}

// Why LoadLibrary refused the engine, from its error code.
const char* LoadFailure(HINSTANCE error) {
  switch (error) {
    case 2:
      return "it is not in the Windows directory";
    case 5:
      return "it cannot be read";
    case 11:
      return "it is not a library this system can load";
    default:
      return "the system refused it";
  }
}

LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

ATOM RegisterLauncherClass(HINSTANCE instance) {
  WNDCLASS windowClass{};
  windowClass.style = CS_DBLCLKS;
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIcon(instance, timbrelo::kIconName);
  windowClass.hCursor = LoadCursor(0, IDC_ARROW);
  windowClass.hbrBackground = COLOR_APPWORKSPACE + 1;
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kClassName;
  return RegisterClass(&windowClass);
}

// Adds "timbrelo" to the "load" line of WIN.INI unless it is there already.
// WIN.INI is not written when nothing changes, nor when the line has no room
// for the entry (see AppendAutostartEntry). A failed write is ignored.
BOOL RegisterAutostart() {
  char value[timbrelo::kLoadValueBufferSize];
  GetProfileString("windows", "load", "", value, sizeof value);
  value[sizeof value - 1] = '\0';
  if (!timbrelo::AppendAutostartEntry(value)) return TRUE;
  return WriteProfileString("windows", "load", value);
}

// True when a module of exactly this name (case-sensitive) is loaded.
bool IsModuleLoaded(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof(MODULEENTRY);
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
    if (std::strcmp(entry.szModule, name) == 0) return true;
  }
  return false;
}

// One step: once bound, the engine's Poll; before, a look for WINSOCK and,
// when it is there, the one attempt to load and start the engine.
void PollEngine() {
  if (launcher.engineBound) {
    if (launcher.engineLibrary > kLastLoadError && launcher.enginePoll != nullptr) {
      launcher.enginePoll();
    }
    return;
  }
  if (!IsModuleLoaded(kSocketsModule)) return;
  launcher.engineBound = true;
  SetErrorMode(SEM_NOOPENFILEERRORBOX);
  launcher.engineLibrary = LoadLibrary(kEngineLibrary);
  if (launcher.engineLibrary <= kLastLoadError) {
    LogLine(std::string("the filter engine ") + kEngineLibrary +
            " could not be loaded: " + LoadFailure(launcher.engineLibrary) +
            ". Nothing is filtered until the launcher starts again.");
    return;
  }
  launcher.engineStart = GetProcAddress(launcher.engineLibrary, "ZANDERYL_Start");
  launcher.engineStop = GetProcAddress(launcher.engineLibrary, "ZANDERYL_Stop");
  launcher.enginePoll = GetProcAddress(launcher.engineLibrary, "ZANDERYL_Poll");
  if (launcher.engineStart != nullptr) {
    launcher.engineStart();
  } else {
    LogLine(std::string("the filter engine ") + kEngineLibrary +
            " has no ZANDERYL_Start, so it cannot start. Nothing is filtered.");
  }
}

// Stops the engine and frees its library. The entry points are cleared with
// it, so that a timer message still on its way calls nothing.
void UnloadEngine() {
  launcher.engineStop();
  // An engine that could not start has been told of already.
  if (launcher.engineStart != nullptr) {
    LogLine(
        "the filter engine stopped: the launcher is ending. Nothing is filtered until it "
        "starts again.");
  }
  FreeLibrary(launcher.engineLibrary);
  launcher.engineLibrary = 0;
  launcher.engineStart = nullptr;
  launcher.engineStop = nullptr;
  launcher.enginePoll = nullptr;
}

LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER:  // reload: the configuration program has saved new options
      if (launcher.engineBound && launcher.engineStop != nullptr) {
        launcher.engineStop();
        if (launcher.engineStart != nullptr) launcher.engineStart();
      }
      return 0;
    case WM_DESTROY:
      if (launcher.engineBound && launcher.engineStop != nullptr) UnloadEngine();
      PostQuitMessage(0);
      return 0;
    case WM_SHOWWINDOW:
      if (wParam != 0) return 0;  // the window is never shown
      break;
    case WM_SYSCOMMAND:
      if (wParam == SC_RESTORE) return 0;  // it stays minimised
      break;
    case WM_LBUTTONDBLCLK:
      return 0;
    default:
      break;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR /*commandLine*/,
            int /*showCommand*/) {
  if (previousInstance != 0) return 0;

  RegisterLauncherClass(instance);
  RegisterAutostart();

  HWND window =
      CreateWindow(kClassName, kWindowTitle, kWindowStyle, 0, 0, 200, 100, 0, 0, instance, nullptr);
  if (window == 0) {
    MessageBeep(0);
    return 1;
  }

  UINT timer = SetTimer(0, 0, kTimerInterval, nullptr);
  if (timer == 0) return 0;

  DWORD lastStepTime = 0;
  MSG message{};
  // GetMessage gives -1 on an error of the loop itself; that ends the loop
  // as the quit message does, rather than spinning on the error.
  while (GetMessage(&message, 0, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessage(&message);
    if (message.message == WM_TIMER && message.wParam == timer) {
      DWORD now = GetTickCount();
      if (timbrelo::StepDue(now, lastStepTime)) {
        lastStepTime = now;
        PollEngine();
      }
    }
  }
  KillTimer(0, timer);
  return 0;
}

}  // namespace

LUMARKIN_UNFILTERED_PROGRAM();

int main(int argc, char** argv) {
  // The program's resources: the icon that RegisterLauncherClass loads.
  RegisterIconResource(timbrelo::kIconName, timbrelo::kIconFile,
                       static_cast<DWORD>(timbrelo::kIconFileSize));
  return RunWinMain("TIMBRELO", WinMain, argc, argv);
}
