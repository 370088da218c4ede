// Benchmarks of the launcher as a real process with the stand-in engine:
//  - the reload round trip, from SendMessage in this process until the
//    launcher's Stop and Start of the engine have returned, Start loading
//    stored options (target: median at most 1 ms);
//  - the launcher's CPU use over 60 s, waiting for WINSOCK and bound to the
//    engine (target: at most 0.05 % of a core each), from utime + stime in
//    /proc/<pid>/stat.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options/varnosk.h"
#include "platform/user.h"
#include "tests/launcher/fixture.h"

namespace {

using namespace launcher_test;

const std::string kBin = LUMARKIN_BIN_DIR;

// The launcher installed with the stand-in engine in a temporary Windows
// directory, not yet bound. `error` tells what failed, if anything.
struct InstalledLauncher {
  InstalledLauncher() {
    windows.Install(kBin + "/timbrelo.exe", "timbrelo.exe");
    windows.Install(kBin + "/varnosk.dll", "varnosk.dll");
    windows.Install(kBin + "/zanderyl.dll", "zanderyl.dll");
    // Stored options, as after a save in the configuration program: each
    // Start of the engine loads them.
    if (OptionsRecord* record = VARNOSK_Alloc()) {
      VARNOSK_Load(record);
      if (VARNOSK_Save(record) == 0) error = "the options could not be saved";
      VARNOSK_Free(record);
    }
    launcher = windows.StartLauncher();
    window = WaitForLauncherWindow();
    if (window == 0 && error == nullptr) error = "the launcher's window never appeared";
  }
  // A program with the sockets module loaded appears (this benchmark run as
  // a peer); the launcher then binds the engine.
  bool Bind() {
    windows.Start({"/proc/self/exe", "--sockets-peer", kBin + "/winsock.dll"});
    if (!WaitUntil([] { return ModuleListed("ZANDERYL"); }, 10s)) {
      error = "the engine was never loaded";
      return false;
    }
    return true;
  }

  TemporaryWindows windows;
  pid_t launcher = 0;
  HWND window = 0;
  const char* error = nullptr;
};

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long userTicks = 0, systemTicks = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) userTicks = std::stoull(field);
    if (index == 15) {
      systemTicks = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_ReloadRoundTrip(benchmark::State& state) {
  InstalledLauncher installed;
  if (installed.error != nullptr || !installed.Bind()) {
    state.SkipWithError(installed.error);
    return;
  }
  std::vector<double> microseconds;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    LRESULT result = SendMessage(installed.window, WM_USER, 0, 0);
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result);
    double elapsed = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(elapsed);
    microseconds.push_back(elapsed * 1e6);
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}
BENCHMARK(BM_ReloadRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void MeasureCpu(benchmark::State& state, bool bound) {
  InstalledLauncher installed;
  if (installed.error != nullptr || (bound && !installed.Bind())) {
    state.SkipWithError(installed.error);
    return;
  }
  for (auto _ : state) {
    double cpuBefore = CpuSeconds(installed.launcher);
    auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double cpu = CpuSeconds(installed.launcher) - cpuBefore;
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  }
}
void BM_LauncherCpuWaiting(benchmark::State& state) { MeasureCpu(state, false); }
void BM_LauncherCpuBound(benchmark::State& state) { MeasureCpu(state, true); }
BENCHMARK(BM_LauncherCpuWaiting)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LauncherCpuBound)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sockets-peer") {
    // The peer: an Internet program as far as the launcher can tell.
    void* module = dlopen(argv[2], RTLD_NOW);
    if (module == nullptr) return 3;
    auto openSocket = reinterpret_cast<int (*)(int, int, int)>(dlsym(module, "socket"));
    if (openSocket == nullptr || openSocket(AF_INET, SOCK_STREAM, 0) < 0) return 4;
    for (;;) pause();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
