// The launcher's hot paths: one walk of the module list (every 500 ms), a
// SendMessage round trip to another program, and the CPU an idle message loop
// with one 500 ms timer costs.
//
// The binary is also the peer: "--peer window" runs a program with one window
// that answers WM_USER; "--peer idle SECONDS FILE" runs an idle loop with one
// 500 ms timer for SECONDS and writes the process's CPU seconds to FILE.
// LUMARKIN_IDLE_SECONDS shortens the idle measurement (default 60).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "platform/user.h"

// environ is handed to posix_spawn in StartPeer, so the peer inherits the WINDIR that
// TemporaryWindowsDirectory set.
extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Peer programs.

LRESULT AnswerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_USER is answered with lParam + 1, which lets BM_SendMessageRoundTrip tell a real reply from
  // any other return value.
  if (message == WM_USER) return lParam + 1;
  if (message == WM_DESTROY) {
    // Posting quit makes GetMessage in the peer's loop return false, so the peer's main returns 0.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

// main overwrites both values from argv[3] and argv[4] before IdlePeerMain runs. atoi gives 0 for
// a non-number, and then the loop stops after the first dispatched message.
int idleSeconds = 60;
std::string idleResultFile;

double ProcessCpuSeconds() {
  timespec used{};
  // Reads the CPU time of the whole process. For example, tv_sec 1 and tv_nsec 250000000 give
  // 1.25.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

double MonotonicSeconds() {
  timespec now{};
  // A monotonic clock, so the elapsed time never goes backwards if the wall clock is changed.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int WindowPeerMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = AnswerProcedure;
  windowClass.lpszClassName = "BenchClass";
  RegisterClass(&windowClass);
  // If the peer exits here, FindWindow never succeeds, and the benchmark gives up after
  // PollUntil's 20 s.
  if (CreateWindow("BenchClass", "Bench", 0, 0, 0, 1, 1, 0, 0, 0, nullptr) == 0) return 1;
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) DispatchMessage(&message);
  return 0;
}

// The launcher's loop: a hidden window and one 500 ms timer of no window.
int IdlePeerMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS windowClass{};
  windowClass.lpfnWndProc = AnswerProcedure;
  windowClass.lpszClassName = "IdleClass";
  RegisterClass(&windowClass);
  HWND window = CreateWindow("IdleClass", "Idle", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
  UINT timer = SetTimer(0, 0, 500, nullptr);
  // Both results are checked together; either failure exits with 1, which BM_IdleLoopCpu reports
  // as a failed peer.
  if (window == 0 || timer == 0) return 1;
  double startWall = MonotonicSeconds();
  double startCpu = ProcessCpuSeconds();
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) {
    DispatchMessage(&message);
    // The time limit is checked only after a message is dispatched, so the run can overrun
    // idleSeconds by up to the wait for the next message.
    if (MonotonicSeconds() - startWall >= idleSeconds) break;
  }
  double cpu = ProcessCpuSeconds() - startCpu;
  double wall = MonotonicSeconds() - startWall;
  // Writes "cpu wall" separated by a space, in the order BM_IdleLoopCpu reads them back, for
  // example "0.3 60.01".
  std::ofstream(idleResultFile) << cpu << " " << wall << "\n";
  KillTimer(0, timer);
  return 0;
}

// ---------------------------------------------------------------------------
// The benchmarks' own set-up.

struct TemporaryWindowsDirectory {
  std::string folder;
  TemporaryWindowsDirectory() {
    char pattern[] = "/tmp/lumarkin-user-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place.
    folder = mkdtemp(pattern);
    setenv("WINDIR", folder.c_str(), 1);
  }
  ~TemporaryWindowsDirectory() {
    // The runtime directory is emptied and removed too. Its path is taken first, while WINDIR
    // still points at folder, since unsetenv comes last.
    std::string runtime = lumarkin::platform::RuntimeDirectory();
    for (const std::string& dir : {runtime, folder}) {
      if (DIR* handle = opendir(dir.c_str())) {
        while (dirent* entry = readdir(handle)) {
          // Skipping every name that starts with '.' covers "." and "..". Only direct entries are
          // unlinked, so rmdir fails if a subdirectory remains.
          if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
        }
        closedir(handle);
      }
      rmdir(dir.c_str());
    }
    unsetenv("WINDIR");
  }
};

pid_t StartPeer(std::vector<std::string> arguments) {
  char self[4096];
  // readlink does not add a terminator, so one byte is held back for the '\0' written below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  // The argument vector becomes the program's own path, "--peer", then the given arguments, which
  // is the shape main checks for.
  arguments.insert(arguments.begin(), {self, "--peer"});
  std::vector<char*> argv;
  for (std::string& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

template <typename Condition>
bool PollUntil(Condition condition, std::chrono::seconds deadline) {
  // The condition is tested before any sleep, so a condition that already holds returns true at
  // once. Otherwise it is polled every 2 ms, and false comes back once the deadline has passed.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BM_ModuleListWalk100(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("MOD" + std::to_string(i));
  for (const std::string& name : names) RegisterModule(name.c_str());
  int seen = 0;
  for (auto _ : state) {
    // The launcher's IsModuleLoaded("WINSOCK") when it is absent: a full walk.
    MODULEENTRY entry{};
    entry.dwSize = sizeof entry;
    seen = 0;
    // None of the MOD names is WINSOCK, so the walk runs through the whole list and seen counts
    // every entry.
    for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
      ++seen;
      if (std::strcmp(entry.szModule, "WINSOCK") == 0) break;
    }
    benchmark::DoNotOptimize(seen);
  }
  // Reports the count from the last iteration.
  state.counters["modules"] = seen;
  for (const std::string& name : names) UnregisterModule(name.c_str());
  // Checked after unregistering, so the modules are removed either way. Any count other than 100
  // means the list held other modules or some registrations failed.
  if (seen != 100) state.SkipWithError("the walk did not see the 100 modules");
}
BENCHMARK(BM_ModuleListWalk100);

void BM_SendMessageRoundTrip(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  pid_t peer = StartPeer({"window"});
  HWND window = 0;
  // The lambda stores what FindWindow returns into window as a side effect, so on success window
  // holds the peer's window.
  if (peer < 0 || !PollUntil([&] { return (window = FindWindow("BenchClass", "Bench")) != 0; },
                             std::chrono::seconds(20))) {
    state.SkipWithError("the peer's window did not appear");
  } else {
    LPARAM value = 0;
    for (auto _ : state) {
      LRESULT result = SendMessage(window, WM_USER, 0, value);
      if (result != value + 1) {
        state.SkipWithError("wrong answer");
        break;
      }
      // value grows each round, so every expected answer is new; for example, sending 41 expects
      // 42.
      ++value;
    }
  }
  // peer > 0 excludes StartPeer's -1. The waitpid after SIGTERM reaps the peer so no zombie
  // remains.
  if (peer > 0) {
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
  }
}
BENCHMARK(BM_SendMessageRoundTrip);

// The share of one core that the idle loop used, in percent.
void BM_IdleLoopCpu(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  const char* seconds = std::getenv("LUMARKIN_IDLE_SECONDS");
  // The duration stays a string and is passed through unchanged as the peer's argv[3].
  std::string duration = seconds != nullptr ? seconds : "60";
  std::string resultFile = windir.folder + "/idle.txt";
  double percent = 0;
  for (auto _ : state) {
    pid_t peer = StartPeer({"idle", duration, resultFile});
    int status = 0;
    waitpid(peer, &status, 0);
    double cpu = 0;
    double wall = 0;
    std::ifstream(resultFile) >> cpu >> wall;
    // wall <= 0 also catches a missing or unreadable result file, because cpu and wall stay 0 when
    // the read fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || wall <= 0) {
      state.SkipWithError("the idle peer failed");
      break;
    }
    // For example, 0.3 CPU seconds over 60 wall seconds gives 0.5 percent.
    percent = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent"] = percent;
}
// The single iteration spans the peer's whole run, hence seconds and real time.
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Peer mode needs at least "--peer MODE". An unknown mode, or idle with fewer than two further
  // arguments, returns 100.
  if (argc > 2 && std::strcmp(argv[1], "--peer") == 0) {
    std::string mode = argv[2];
    if (mode == "window") return RunWinMain("BENCHWIN", WindowPeerMain, 0, nullptr);
    if (mode == "idle" && argc > 4) {
      idleSeconds = std::atoi(argv[3]);
      idleResultFile = argv[4];
      return RunWinMain("BENCHIDL", IdlePeerMain, 0, nullptr);
    }
    return 100;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
