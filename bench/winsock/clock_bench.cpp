// The clock the sockets module reads for schedules (winsock/wall_clock.h),
// and the decision it makes on each read or write of a watched connection
// when the image has hours with no Internet:
//  - the C library's clock_gettime (what a preloaded fake-time library can
//    stand in front of), precise and coarse;
//  - the kernel's own function in the vDSO, found by the module, precise
//    and coarse (the module reads the coarse one);
//  - the system call made directly, and through the C library's syscall();
//  - WallClockSeconds, as the module calls it;
//  - the whole decision: the image's "no Internet now?" for a table of a
//    zone with daylight saving (Europe/Berlin), clock included.
// Each reports the time per call.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "engine/publish/schedule_table.h"
#include "format/image_view.h"
#include "winsock/wall_clock.h"

namespace {

using lumarkin::winsock::KernelClockFunction;

void BM_LibraryClock(benchmark::State& state) {
  auto clock = static_cast<clockid_t>(state.range(0));
  timespec now{};
  for (auto _ : state) {
    clock_gettime(clock, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_LibraryClock)->Arg(CLOCK_REALTIME)->Arg(CLOCK_REALTIME_COARSE);

void BM_VdsoClock(benchmark::State& state) {
  KernelClockFunction vdso = lumarkin::winsock::VdsoClockGettime();
  if (vdso == nullptr) {
    state.SkipWithError("no clock_gettime in this process's vDSO");
    return;
  }
  auto clock = static_cast<int>(state.range(0));
  timespec now{};
  for (auto _ : state) {
    vdso(clock, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_VdsoClock)->Arg(CLOCK_REALTIME)->Arg(CLOCK_REALTIME_COARSE);

void BM_SystemCallClock(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    lumarkin::winsock::SystemCallClockGettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_SystemCallClock);

void BM_LibrarySyscallClock(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_LibrarySyscallClock);

void BM_WallClockSeconds(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lumarkin::winsock::WallClockSeconds());
}
BENCHMARK(BM_WallClockSeconds);

void BM_NoInternetDecision(benchmark::State& state) {
  std::optional<lumarkin::schedule::Zone> berlin =
      lumarkin::schedule::Zone::FromFile("/usr/share/zoneinfo/Europe/Berlin");
  if (!berlin) {
    state.SkipWithError("no zone file Europe/Berlin (package tzdata)");
    return;
  }
  lumarkin::schedule::ScheduleSettings settings;
  // Nights from 22:00, Sunday to Thursday; most hours have Internet.
  for (int day : {0, 1, 2, 3, 6}) {
    for (int hour : {22, 23}) settings.noInternet.Set(day * 24 + hour, true);
  }
  OptionsRecord options{};
  options.EnableSystem = 1;
  lumarkin::filter::ScheduleTable table = lumarkin::filter::MakeScheduleTable(
      settings, *berlin, lumarkin::winsock::WallClockSeconds(), false);
  std::vector<std::uint8_t> bytes =
      lumarkin::filter::BuildImage(options, nullptr, nullptr, nullptr, 1, table).bytes;
  std::vector<std::uint64_t> storage(bytes.size() / 8 + 1);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  lumarkin::filter::ImageView image;
  if (!image.Attach(storage.data(), bytes.size())) {
    state.SkipWithError("the image was refused");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(image.NoInternetNow(lumarkin::winsock::WallClockSeconds));
  }
}
BENCHMARK(BM_NoInternetDecision);

}  // namespace

BENCHMARK_MAIN();
