// The peer programs the cross-process tests start: the test binary run as
// "--peer MODE ARGS...".
//   window DIR            a program with one window (kPeerClass, kPeerTitle);
//                         writes DIR/ready once the window exists,
//                         DIR/answered before kSlowAnswer returns, DIR/inside
//                         when kHang begins, DIR/destroyed on WM_DESTROY.
//   instance MODULE MODE  RunWinMain of MODULE; MODE "probe" ends at once
//                         with 10 + (previous instance given), "hold" keeps
//                         running its loop (20 when another instance runs).
//   module NAME           registers NAME in the module list and stays.
//   sockets PATH          loads the sockets module PATH, opens an Internet
//                         socket through it and stays.
//   stay                  does nothing and stays (for LD_PRELOAD).
//   socket FAMILY         opens a socket of FAMILY ("inet" or "unix") and
//                         stays (for LD_PRELOAD).
//   exec NAME DIR         registers NAME, waits for DIR/go, then becomes
//                         /bin/sleep.
//   crowded DIR           the window program, out of descriptors for a while:
//                         it takes every free descriptor, writes DIR/crowded,
//                         lets 20 timer ticks of 50 ms pass, writes the
//                         processor time it used meanwhile (milliseconds)
//                         into DIR/cpu, gives the descriptors back and goes
//                         on serving.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/toolhelp.h"
#include "platform/user.h"
#include "tests/platform/user/support.h"

namespace lumarkin::platform::test {
namespace {

std::string peerFolder;
std::string instanceMode;

void Touch(const std::string& name) {
  int fd = open((peerFolder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

[[noreturn]] void StayForever() {
  for (;;) pause();
}

LRESULT PeerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kSlowAnswer:
      usleep(static_cast<useconds_t>(wParam) * 1000);  // the work the sender waits for
      Touch("answered");
      return 2 * lParam + 1;
    case kHang:
      Touch("inside");
      StayForever();
    case WM_DESTROY:
      Touch("destroyed");
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(window, message, wParam, lParam);
  }
}

int WindowMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = PeerProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kPeerClass;
  if (RegisterClass(&windowClass) == 0) return 2;
  HWND window = CreateWindow(kPeerClass, kPeerTitle, 0, 0, 0, 10, 10, 0, 0, instance, nullptr);
  if (window == 0) return 3;
  Touch("ready");
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessage(&message);
  }
  return static_cast<int>(message.wParam);
}

long ProcessorMilliseconds() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return used.tv_sec * 1000 + used.tv_nsec / 1000000;
}

int CrowdedMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = PeerProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kPeerClass;
  if (RegisterClass(&windowClass) == 0) return 2;
  if (CreateWindow(kPeerClass, kPeerTitle, 0, 0, 0, 10, 10, 0, 0, instance, nullptr) == 0) return 3;
  UINT timer = SetTimer(0, 0, 50, nullptr);
  if (timer == 0) return 4;

  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (taken.empty()) return 5;
  close(taken.back());  // one for the marker, taken again at once
  Touch("crowded");
  if (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0) taken.push_back(fd);

  const long start = ProcessorMilliseconds();
  int ticks = 0;
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) {
    if (message.message == WM_TIMER && message.wParam == timer && ++ticks == 20) {
      long used = ProcessorMilliseconds() - start;
      for (int fd : taken) close(fd);
      taken.clear();
      KillTimer(0, timer);
      std::string text = std::to_string(used) + "\n";
      int fd = open((peerFolder + "/cpu").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0) return 6;
        close(fd);
      }
    }
    DispatchMessage(&message);
  }
  return 0;
}

int InstanceMain(HINSTANCE, HINSTANCE previous, LPSTR, int) {
  if (instanceMode == "probe") return previous != 0 ? 11 : 10;
  if (previous != 0) return 20;
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) DispatchMessage(&message);
  return 0;
}

}  // namespace

int RunPeer(int argc, char** argv) {
  if (argc < 3) return 100;
  std::string mode = argv[2];
  if (mode == "stay") StayForever();
  if (argc < 4) return 100;
  if (mode == "window") {
    peerFolder = argv[3];
    return RunWinMain("PEERWIN", WindowMain, argc - 3, argv + 3);
  }
  if (mode == "crowded") {
    peerFolder = argv[3];
    return RunWinMain("PEERCROWD", CrowdedMain, argc - 3, argv + 3);
  }
  if (mode == "instance" && argc >= 5) {
    instanceMode = argv[4];
    return RunWinMain(argv[3], InstanceMain, 0, nullptr);
  }
  if (mode == "module") {
    if (!RegisterModule(argv[3])) return 101;
    StayForever();
  }
  if (mode == "exec" && argc >= 5) {
    if (!RegisterModule(argv[3])) return 101;
    std::string go = std::string(argv[4]) + "/go";
    while (access(go.c_str(), F_OK) != 0) usleep(1000);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    return 103;
  }
  if (mode == "sockets") {
    void* module = dlopen(argv[3], RTLD_NOW);
    if (module == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 102;
    }
    auto openSocket = reinterpret_cast<int (*)(int, int, int)>(dlsym(module, "socket"));
    if (openSocket == nullptr || openSocket(AF_INET, SOCK_STREAM, 0) < 0) return 104;
    StayForever();
  }
  if (mode == "socket" && argc >= 4) {
    int family = std::string(argv[3]) == "unix" ? AF_UNIX : AF_INET;
    if (socket(family, SOCK_STREAM, 0) < 0) return 105;
    StayForever();
  }
  return 100;
}

}  // namespace lumarkin::platform::test
