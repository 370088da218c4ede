// Benchmarks of the host set (format/host_set.h) with 5 million made-up
// names of the shape real lists have (synthetic_names.h), written to a list
// file as a download would be:
//  - BM_CompileHostSet: the engine's compiler reading that file (twice, as
//    it does) and writing the set, in a process of its own on one core: wall
//    time and processor time (the machine may be busy with others), peak
//    memory (its maximum resident size) and the file's size;
//  - BM_LookUp: a look-up of a host name and each of its parents in the
//    mapped set, warm (the file in memory, not in the cache): a fresh name
//    each time from a million, 40 % listed, 30 % below a listed name, 30 %
//    on no list; median and 99th percentile, from the time stamp counter,
//    of all and of hits and misses apart.
// Targets: at most 11 bytes a name, 5 s and 400 MB to compile, 100 ns
// median and 500 ns 99th percentile a look-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/engine/synthetic_names.h"
#include "engine/lists/compiler.h"
#include "engine/lists/sources.h"
#include "format/host_set_view.h"

namespace {

namespace fs = std::filesystem;
using namespace lumarkin::filter;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNames = 5000000;
constexpr std::uint64_t kListSeed = 1;

std::string selfPath;

struct Files {
  Files() {
    std::string pattern = (fs::temp_directory_path() / "host-set-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    list = folder + "/list.txt";
    set = folder + "/filter.hosts";
    std::ofstream out(list, std::ios::binary);
    bench_names::NameMaker maker(kListSeed);
    for (std::size_t i = 0; i < kNames; ++i) out << maker.ListedName() << '\n';
  }
  ~Files() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  std::string folder, list, set;
};

Files& TheFiles() {
  static Files files;
  return files;
}

// The child: compiles the list into the set, on one core.
int CompileChild(const std::string& list, const std::string& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  lists::ListContent content;
  content.path = list;
  lists::CompileList input;
  input.name = "synthetic";
  input.level = 1;
  input.read = [&](lists::NameSink& sink) {
    lists::ReadCounts counts;
    return lists::ReadListContent(content, sink, counts);
  };
  struct stat info {};
  if (stat(list.c_str(), &info) == 0)
    input.expectedNames = static_cast<std::uint64_t>(info.st_size) / 20;
  lists::CompileResult result = lists::CompileHostSet({input}, {});
  if (!result.ok) {
    std::fprintf(stderr, "compile failed: %s\n", result.problem.c_str());
    return 1;
  }
  std::ofstream out(set, std::ios::binary);
  out.write(reinterpret_cast<const char*>(result.bytes.data()),
            static_cast<std::streamsize>(result.bytes.size()));
  return out ? 0 : 1;
}

void BM_CompileHostSet(benchmark::State& state) {
  Files& files = TheFiles();
  if (files.folder.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  double seconds = 0, cpuSeconds = 0, peakMegabytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
      execl(selfPath.c_str(), selfPath.c_str(), "--compile", files.list.c_str(), files.set.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the compile failed");
      return;
    }
    peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto toSeconds = [](const timeval& time) {
      return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    state.SetIterationTime(seconds);
  }
  struct stat info {};
  stat(files.set.c_str(), &info);
  state.counters["names"] = static_cast<double>(kNames);
  state.counters["seconds"] = seconds;
  state.counters["cpu_seconds"] = cpuSeconds;
  state.counters["peak_MB"] = peakMegabytes;
  state.counters["file_MB"] = static_cast<double>(info.st_size) / 1e6;
  state.counters["bytes_per_name"] = static_cast<double>(info.st_size) / kNames;
}
BENCHMARK(BM_CompileHostSet)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Time stamp counter ticks a nanosecond.
double TicksPerNanosecond() {
  auto start = Clock::now();
  std::uint64_t ticks = __rdtsc();
  while (Clock::now() - start < std::chrono::milliseconds(200)) {
  }
  std::uint64_t elapsedTicks = __rdtsc() - ticks;
  double nanoseconds = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return static_cast<double>(elapsedTicks) / nanoseconds;
}

void BM_LookUp(benchmark::State& state) {
  Files& files = TheFiles();
  if (!fs::exists(files.set)) {
    int code = CompileChild(files.list, files.set);
    if (code != 0) {
      state.SkipWithError("no host set");
      return;
    }
  }
  int fd = open(files.set.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  fstat(fd, &info);
  auto size = static_cast<std::size_t>(info.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  static HostSetView view;
  if (mapping == MAP_FAILED || !view.Attach(mapping, size) || !view.VerifyAll()) {
    state.SkipWithError("the host set does not check out");
    return;
  }
  // A million look-ups, each of a name not looked up before.
  std::vector<std::string> queries;
  {
    bench_names::NameMaker listed(kListSeed);
    bench_names::NameMaker other(99);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kNames; ++i) names.push_back(listed.ListedName());
    const auto distinct = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < distinct; ++i) {
      std::uint64_t kind = other.Below(10);
      const std::string& name = names[other.Below(kNames)];
      if (kind < 4) {
        queries.push_back(name);
      } else if (kind < 7) {
        queries.push_back("x" + std::to_string(other.Below(100)) + "." + name);
      } else {
        queries.push_back(other.Label() + "." + other.ListedName());
      }
    }
  }
  const std::uint16_t levels[3] = {kActionCensor | kActionLog, kActionLog, kActionDisconnect};
  std::vector<std::uint32_t> ticks, hitTicks, missTicks;
  ticks.reserve(static_cast<std::size_t>(state.max_iterations));
  hitTicks.reserve(static_cast<std::size_t>(state.max_iterations));
  missTicks.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t listed = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& name = queries[next];
    next = (next + 1) % queries.size();
    HostSetMatch match;
    _mm_lfence();
    std::uint64_t start = __rdtsc();
    _mm_lfence();
    HostSetResult result = view.Find(name.data(), name.size(), levels, match);
    _mm_lfence();
    std::uint64_t end = __rdtsc();
    benchmark::DoNotOptimize(result);
    if (result == HostSetResult::kListed) ++listed;
    if (ticks.size() < ticks.capacity()) {
      auto elapsed = static_cast<std::uint32_t>(end - start);
      ticks.push_back(elapsed);
      (result == HostSetResult::kListed ? hitTicks : missTicks).push_back(elapsed);
    }
  }
  // What the timing itself costs.
  std::vector<std::uint32_t> empty(10000);
  for (auto& sample : empty) {
    _mm_lfence();
    std::uint64_t start = __rdtsc();
    _mm_lfence();
    _mm_lfence();
    sample = static_cast<std::uint32_t>(__rdtsc() - start);
  }
  std::sort(empty.begin(), empty.end());
  for (auto* samples : {&ticks, &hitTicks, &missTicks}) std::sort(samples->begin(), samples->end());
  double perNanosecond = TicksPerNanosecond();
  auto nanoseconds = [&](const std::vector<std::uint32_t>& samples, double fraction) {
    if (samples.empty()) return 0.0;
    double raw =
        samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
    return (raw - empty[empty.size() / 2]) / perNanosecond;
  };
  state.counters["median_ns"] = nanoseconds(ticks, 0.5);
  state.counters["p99_ns"] = nanoseconds(ticks, 0.99);
  // Apart: a name listed (or below one), and a name on no list.
  state.counters["hit_median_ns"] = nanoseconds(hitTicks, 0.5);
  state.counters["hit_p99_ns"] = nanoseconds(hitTicks, 0.99);
  state.counters["miss_median_ns"] = nanoseconds(missTicks, 0.5);
  state.counters["miss_p99_ns"] = nanoseconds(missTicks, 0.99);
  state.counters["listed_share"] =
      static_cast<double>(listed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookUp)->ArgName("distinct")->Arg(1000)->Arg(1000000)->Iterations(1000000);

}  // namespace

int main(int argc, char** argv) {
  selfPath = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--compile") == 0) return CompileChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
