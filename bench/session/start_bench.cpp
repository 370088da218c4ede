// The start cost that the sockets module adds to every program of the
// session: /bin/true and `python3 -c pass` started with posix_spawn and
// waited for, without and with winsock.dll in LD_PRELOAD, side by side
// (target: at most 0.3 ms more with the module). The module loads from a
// temporary Windows directory, so its module list is the benchmark's own.
//
// BM_Start/<program>/<module> times one start; BM_AddedStartCost alternates
// the two starts within each iteration, so slow drifts of the machine fall
// on both alike, and reports the mean difference as "added_ms".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

extern "C" char** environ;

const std::vector<std::vector<std::string>> kPrograms = {{"/bin/true"},
                                                         {"/usr/bin/python3", "-c", "pass"}};

// The Windows directory with the module in it, for the whole run.
struct Windows {
  Windows() {
    std::string pattern = (fs::temp_directory_path() / "start-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    module = folder + "/winsock.dll";
    std::error_code error;
    fs::copy_file(LUMARKIN_BIN_DIR "/winsock.dll", module, error);
    if (error) module.clear();
  }
  ~Windows() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  std::string folder, module;
};

Windows& TheWindows() {
  static Windows windows;
  return windows;
}

// Environment of a started program: PATH, HOME, WINDIR and, with the
// module, LD_PRELOAD.
std::vector<std::string> Environment(bool withModule) {
  std::vector<std::string> variables = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                        "HOME=" + TheWindows().folder,
                                        "WINDIR=" + TheWindows().folder};
  if (withModule) variables.push_back("LD_PRELOAD=" + TheWindows().module);
  return variables;
}

// Starts the program, waits for it; false when it could not start or failed.
bool StartAndWait(const std::vector<std::string>& argv, std::vector<std::string>& environment) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  for (std::string& variable : environment) variables.push_back(variable.data());
  variables.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), variables.data()) != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Start(benchmark::State& state) {
  if (TheWindows().module.empty()) {
    state.SkipWithError("winsock.dll is not built (or could not be copied)");
    return;
  }
  const auto& program = kPrograms.at(static_cast<size_t>(state.range(0)));
  std::vector<std::string> environment = Environment(state.range(1) != 0);
  state.SetLabel(program.back() + (state.range(1) != 0 ? ", with the module" : ", without"));
  for (auto _ : state) {
    if (!StartAndWait(program, environment)) {
      state.SkipWithError("the program did not run to a clean end");
      return;
    }
  }
}
BENCHMARK(BM_Start)
    ->ArgNames({"program", "module"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_AddedStartCost(benchmark::State& state) {
  if (TheWindows().module.empty()) {
    state.SkipWithError("winsock.dll is not built (or could not be copied)");
    return;
  }
  const auto& program = kPrograms.at(static_cast<size_t>(state.range(0)));
  std::vector<std::string> without = Environment(false);
  std::vector<std::string> with = Environment(true);
  using Clock = std::chrono::steady_clock;
  Clock::duration withoutTotal{}, withTotal{};
  for (auto _ : state) {
    auto start = Clock::now();
    bool ran = StartAndWait(program, without);
    auto middle = Clock::now();
    ran = StartAndWait(program, with) && ran;
    auto end = Clock::now();
    if (!ran) {
      state.SkipWithError("the program did not run to a clean end");
      return;
    }
    withoutTotal += middle - start;
    withTotal += end - middle;
  }
  auto perRun = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.SetLabel(program.back());
  state.counters["without_ms"] = perRun(withoutTotal);
  state.counters["with_ms"] = perRun(withTotal);
  state.counters["added_ms"] = perRun(withTotal) - perRun(withoutTotal);
}
BENCHMARK(BM_AddedStartCost)
    ->ArgName("program")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
