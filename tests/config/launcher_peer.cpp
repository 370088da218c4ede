// A stand-in for the launcher in the configuration program's tests: a real
// process with a "TIMBRELOCLASS"/"TIMBRELO" window. A test may also copy it
// into the Windows directory as timbrelo.exe, for the program to start.
// For every WM_USER it is sent it appends one line to the report file named
// on its command line, if any:
// the message, both parameters, and the supervisor name of the stored
// options as it finds them at that moment, which shows whether the options
// were stored before the message came. With "--end-on-reload" after the
// report file it ends at the first WM_USER instead, without answering.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "options/varnosk.h"
#include "platform/user.h"

namespace {

std::string reportPath;
bool endOnReload = false;

void Report(UINT message, WPARAM wParam, LPARAM lParam) {
  if (reportPath.empty()) return;
  std::string name = "(no record)";
  if (OptionsRecord* record = VARNOSK_Alloc()) {
    VARNOSK_Load(record);
    name.assign(record->SupervisorName,
                strnlen(record->SupervisorName, sizeof record->SupervisorName));
    VARNOSK_Free(record);
  }
  if (FILE* file = std::fopen(reportPath.c_str(), "ab")) {
    std::fprintf(file, "%u %lu %ld %s\n", message, static_cast<unsigned long>(wParam),
                 static_cast<long>(lParam), name.c_str());
    std::fclose(file);
  }
}

LRESULT PeerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER:
      if (endOnReload) _exit(0);
      Report(message, wParam, lParam);
      return 1;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(window, message, wParam, lParam);
  }
}

int PeerMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = PeerProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = "TIMBRELOCLASS";
  if (RegisterClass(&windowClass) == 0) return 2;
  if (CreateWindow("TIMBRELOCLASS", "TIMBRELO", 0, 0, 0, 0, 0, 0, 0, instance, nullptr) == 0)
    return 3;
  MSG message;
  while (GetMessage(&message, 0, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessage(&message);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) reportPath = argv[1];
  endOnReload = argc >= 3 && std::strcmp(argv[2], "--end-on-reload") == 0;
  return RunWinMain("CFGPEER", PeerMain, argc, argv);
}
