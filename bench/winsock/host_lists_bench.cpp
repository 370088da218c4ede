// The subscribed lists' host set in the sockets module, with 5 million names
// of the shape real lists have (bench/engine/synthetic_names.h), compiled and
// published by the engine's own pieces in a temporary Windows directory:
//  - BM_SwapDuringLookUps: the module's own look-up of a name in the set in
//    force (its mapping code, in this process, as a hook calls it), 10,000
//    times a second for 3 s, while the engine publishes a new set twice.
//    Every answer must be right (a listed name refused, another not, no
//    moment without a set); reported: look-ups, wrong answers, the median,
//    the 99.9th percentile and the slowest look-up overall, and the slowest
//    within 50 ms after each swap (that one maps the new file), and the
//    look-ups that took longer than their 100 us slot (target: none wrong,
//    none slow; on a busy machine a look-up may also wait for the processor);
//  - BM_ProgramStart: /bin/true and python3 started with the module
//    preloaded, a published 5-million-name set in the runtime folder or none,
//    alternating (target: at most 0.1 ms more: nothing is mapped before the
//    first look-up);
//  - BM_FirstLookUp: a python3 whose only network activity is one look-up,
//    with and without the set (what mapping and checking the set's first
//    blocks adds to a program's first look-up).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/synthetic_names.h"
#include "engine/lists/compiler.h"
#include "engine/lists/host_set_file.h"
#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "platform/kernel.h"
#include "winsock/host_lists.h"
#include "winsock/image_mapping.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumarkin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNames = 5000000;

// A compiled set of the synthetic names (the same names each time; a new
// seed makes new keys, as a new compile does).
std::vector<std::uint8_t> CompileSet(std::uint64_t seed) {
  filter::lists::CompileList list;
  list.name = "synthetic";
  list.level = 1;
  list.expectedNames = kNames;
  list.read = [](filter::lists::NameSink& sink) {
    bench_names::NameMaker maker(1);
    for (std::size_t i = 0; i < kNames; ++i) {
      std::string name = maker.ListedName();
      sink.Name(name, false);
    }
    return true;
  };
  filter::lists::CompileOptions options;
  options.seed = seed;
  return filter::lists::CompileHostSet({list}, options).bytes;
}

// A Windows directory whose runtime folder has an image (level 1 censors,
// domain scanning on) and, when asked, a published set.
struct Windows {
  explicit Windows(bool withSet) {
    std::string pattern = (fs::temp_directory_path() / "host-lists-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    fs::copy_file(LUMARKIN_BIN_DIR "/winsock.dll", folder + "/winsock.dll");
    std::string previous = std::getenv("WINDIR") != nullptr ? std::getenv("WINDIR") : "";
    setenv("WINDIR", folder.c_str(), 1);
    runtime = platform::RuntimeDirectory();
    if (!previous.empty()) setenv("WINDIR", previous.c_str(), 1);
    if (runtime.empty() || !publisher.Open(runtime)) return;
    OptionsRecord options{};
    ScanList empty{};
    options.EnableSystem = 1;
    options.EnableDomainScanning = 1;
    options.Levels[0] = {1, 0, 0, 0};
    filter::ImageBuild image = filter::BuildImage(options, &empty, &empty, &empty, 1);
    if (!publisher.Publish(image.bytes)) return;
    if (withSet) {
      std::vector<std::uint8_t> set = CompileSet(1);
      if (!publisher.PublishHostSet(set)) return;
    }
    ready = true;
  }
  ~Windows() {
    publisher.Close();
    std::error_code ignored;
    if (!runtime.empty()) fs::remove_all(runtime, ignored);
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  std::string folder, runtime;
  filter::Publisher publisher;
  bool ready = false;
};

void BM_SwapDuringLookUps(benchmark::State& state) {
  Windows windows(true);
  if (!windows.ready) {
    state.SkipWithError("could not publish an image and a set");
    return;
  }
  setenv("WINDIR", windows.folder.c_str(), 1);
  std::vector<std::uint8_t> next = CompileSet(2);
  std::vector<std::uint8_t> again = CompileSet(3);
  // Names to look up: listed, below a listed name, on no list.
  std::vector<std::pair<std::string, bool>> queries;
  {
    bench_names::NameMaker listed(1), other(77);
    for (int i = 0; i < 20000; ++i) {
      std::string name = listed.ListedName();
      if (i % 3 == 0) queries.emplace_back(name, true);
      if (i % 3 == 1) queries.emplace_back("x" + std::to_string(i) + "." + name, true);
      if (i % 3 == 2) queries.emplace_back("unlisted-" + other.Label() + ".invalid", false);
    }
  }
  const filter::ImageView* image = winsock::ImageForNewActivity();
  if (image == nullptr) {
    state.SkipWithError("the module does not see the image");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<double> micros;
    std::vector<Clock::time_point> ends;
    std::size_t wrong = 0, slow = 0;
    std::thread lookUps([&] {
      auto slot = Clock::now();
      std::size_t at = 0;
      while (!done.load()) {
        const auto& [name, listed] = queries[at++ % queries.size()];
        auto start = Clock::now();
        const filter::ImageView* current = winsock::CurrentImage();
        bool refused =
            current != nullptr && winsock::JudgeHostName(*current, name.data(), name.size()).refused;
        auto end = Clock::now();
        if (refused != listed) ++wrong;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        ends.push_back(end);
        if (end - start > std::chrono::microseconds(100)) ++slow;
        slot += std::chrono::microseconds(100);
        std::this_thread::sleep_until(slot);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Clock::time_point swaps[2];
    swaps[0] = Clock::now();
    bool published = windows.publisher.PublishHostSet(next);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    swaps[1] = Clock::now();
    published = windows.publisher.PublishHostSet(again) && published;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    lookUps.join();
    if (!published) {
      state.SkipWithError("a new set could not be published");
      return;
    }
    double afterSwap = 0;
    for (std::size_t i = 0; i < micros.size(); ++i) {
      for (const Clock::time_point& swap : swaps) {
        if (ends[i] >= swap && ends[i] < swap + std::chrono::milliseconds(50)) {
          afterSwap = std::max(afterSwap, micros[i]);
        }
      }
    }
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double fraction) {
      return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
    };
    state.counters["lookups"] = static_cast<double>(micros.size());
    state.counters["wrong"] = static_cast<double>(wrong);
    state.counters["slow"] = static_cast<double>(slow);
    state.counters["median_us"] = at(0.5);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = sorted.back();
    state.counters["max_after_swap_us"] = afterSwap;
  }
}
BENCHMARK(BM_SwapDuringLookUps)->Iterations(1)->Unit(benchmark::kSecond);

bool StartAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& variables) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& variable : variables) {
    environment.push_back(const_cast<char*>(variable.c_str()));
  }
  environment.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), environment.data()) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Alternates a program's start in a Windows directory without a set and in
// one with the 5-million-name set; reports the mean of each and the
// difference.
void Alternate(benchmark::State& state, const std::vector<std::string>& argv) {
  static Windows without(false);
  static Windows with(true);
  if (!without.ready || !with.ready) {
    state.SkipWithError("could not publish an image and a set");
    return;
  }
  auto environment = [](const Windows& windows) {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + windows.folder,
                                    "WINDIR=" + windows.folder,
                                    "LD_PRELOAD=" + windows.folder + "/winsock.dll"};
  };
  std::vector<std::string> plain = environment(without), listed = environment(with);
  Clock::duration withoutTotal{}, withTotal{};
  bool first = true;
  for (auto _ : state) {
    auto start = Clock::now();
    bool ran = StartAndWait(argv, first ? plain : listed);
    auto middle = Clock::now();
    ran = StartAndWait(argv, first ? listed : plain) && ran;
    auto end = Clock::now();
    if (!ran) {
      state.SkipWithError("the program did not run to a clean end");
      return;
    }
    withoutTotal += first ? middle - start : end - middle;
    withTotal += first ? end - middle : middle - start;
    first = !first;
  }
  auto perRun = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["without_set_ms"] = perRun(withoutTotal);
  state.counters["with_set_ms"] = perRun(withTotal);
  state.counters["added_ms"] = perRun(withTotal) - perRun(withoutTotal);
}

void BM_ProgramStart(benchmark::State& state) {
  const std::vector<std::vector<std::string>> programs = {{"/bin/true"},
                                                          {"/usr/bin/python3", "-c", "pass"}};
  const auto& program = programs.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(program.back());
  Alternate(state, program);
}
BENCHMARK(BM_ProgramStart)->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirstLookUp(benchmark::State& state) {
  Alternate(state, {"/usr/bin/python3", "-c",
                    "import socket\n"
                    "try:\n"
                    "    socket.getaddrinfo('localhost', 80)\n"
                    "except socket.gaierror:\n"
                    "    pass\n"});
}
BENCHMARK(BM_FirstLookUp)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
