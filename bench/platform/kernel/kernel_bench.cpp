// Benchmarks of the kernel services, each in a fresh temporary Windows
// directory (WINDIR) that is removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kernel.h"

namespace {

// A WIN.INI of a lived-in size: a dozen sections of ten keys each.
class TemporaryWindowsDirectory {
 public:
  // The constructor makes a unique folder under the system temp directory, points WINDIR at it and
  // writes WIN.INI with CRLF line ends. mkdtemp replaces the trailing XXXXXX in place, which is
  // why it gets pattern.data(). If no folder can be made, the process aborts, because every
  // benchmark needs it.
  TemporaryWindowsDirectory() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/lumarkin-kernel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    setenv("WINDIR", folder_.c_str(), 1);
    std::ofstream ini(folder_ + "/WIN.INI", std::ios::binary);
    for (int section = 0; section < 12; ++section) {
      ini << "[section" << section << "]\r\n";
      for (int key = 0; key < 10; ++key) ini << "key" << key << "=some value " << key << "\r\n";
      ini << "\r\n";
    }
    // The [windows] section is written after the twelve filler sections, so it is the thirteenth
    // section in the file.
    ini << "[windows]\r\nload=timbrelo\r\n";
  }
  ~TemporaryWindowsDirectory() {
    // The error_code overload keeps remove_all from throwing in a destructor; if removal fails,
    // the folder is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    unsetenv("WINDIR");
  }

 private:
  std::string folder_;
};

void BM_GetProfileString(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  char buffer[256];
  for (auto _ : state) {
    // The section and key are asked for in a different case than the file spells them
    // ("[windows]", "load").
    benchmark::DoNotOptimize(GetProfileString("Windows", "LOAD", "", buffer, sizeof buffer));
  }
}
BENCHMARK(BM_GetProfileString);

void BM_WriteProfileStringUnchanged(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  // Writes the value the file already holds, so no iteration asks for a change.
  for (auto _ : state) benchmark::DoNotOptimize(WriteProfileString("windows", "load", "timbrelo"));
}
BENCHMARK(BM_WriteProfileStringUnchanged);

// A real change each time: temporary file, two flushes to disk, rename.
void BM_WriteProfileStringChanged(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  // flip starts false and is toggled before each call. The first write is therefore "a timbrelo",
  // which differs from the file's "timbrelo", and after that every write differs from the one
  // before.
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(
        WriteProfileString("windows", "load", flip ? "a timbrelo" : "timbrelo"));
  }
}
BENCHMARK(BM_WriteProfileStringChanged)->Unit(benchmark::kMicrosecond);

void BM_WinExec(benchmark::State& state) {
  TemporaryWindowsDirectory windir;
  // Each iteration launches a new /bin/true process.
  for (auto _ : state) benchmark::DoNotOptimize(WinExec("/bin/true", SW_SHOW));
}
BENCHMARK(BM_WinExec)->Unit(benchmark::kMicrosecond);

void BM_GetProcAddressWithoutRegardToCase(benchmark::State& state) {
  HINSTANCE library = LoadLibrary("/lib/x86_64-linux-gnu/libz.so.1");
  // A handle of 32 or less counts as a failed load.
  if (library <= 32) {
    state.SkipWithError("libz.so.1 not found");
    return;
  }
  // The name is upper case while zlib exports inflateEnd, which is what the benchmark's name
  // refers to.
  for (auto _ : state) benchmark::DoNotOptimize(GetProcAddress(library, "INFLATEEND"));
  FreeLibrary(library);
}
BENCHMARK(BM_GetProcAddressWithoutRegardToCase);

void BM_GetTickCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickCount());
}
BENCHMARK(BM_GetTickCount);

}  // namespace

BENCHMARK_MAIN();
