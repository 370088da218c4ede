// Benchmarks of the launcher as a real process with the stand-in engine:
//  - the reload round trip, from SendMessage in this process until the
//    launcher's Stop and Start of the engine have returned (target: median at
//    most 1 ms);
//  - the launcher's CPU use over 60 s, waiting for WINSOCK and bound to the
//    engine (target: at most 0.05 % of a core each), from utime + stime in
//    /proc/<pid>/stat.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/user.h"
#include "tests/launcher/fixture.h"

namespace {

using namespace launcher_test;

const std::string kBin = LUMARKIN_BIN_DIR;

// The launcher installed with the stand-in engine in a temporary Windows
// directory, not yet bound.
struct InstalledLauncher {
  InstalledLauncher() {
    windows.Install(kBin + "/timbrelo.exe", "timbrelo.exe");
    windows.Install(kBin + "/varnosk.dll", "varnosk.dll");
    windows.Install(kBin + "/zanderyl.dll", "zanderyl.dll");
    launcher = windows.StartLauncher();
    window = WaitForLauncherWindow();
    if (window == 0) throw std::runtime_error("the launcher's window never appeared");
  }
  ~InstalledLauncher() {
    windows.Terminate(launcher);
    if (sockets != nullptr) dlclose(sockets);
  }
  // This process loads the sockets module; the launcher then binds the engine.
  void Bind() {
    sockets = dlopen((kBin + "/winsock.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (sockets == nullptr) throw std::runtime_error(dlerror());
    if (!WaitUntil([] { return ModuleListed("ZANDERYL"); }, 10s))
      throw std::runtime_error("the engine was never loaded");
  }

  TemporaryWindows windows;
  pid_t launcher = 0;
  HWND window = 0;
  void* sockets = nullptr;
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
  installed.Bind();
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
  if (bound) installed.Bind();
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

BENCHMARK_MAIN();
