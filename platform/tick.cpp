// The tick count: GetTickCount.
//
// Differences from the old platform:
//  - The count is the monotonic clock in milliseconds, cut to 32 bits. Its
//    start is arbitrary (the old platform counted from its own start), and it
//    wraps around after about 49.7 days, as the old count did; callers compare
//    ticks by unsigned 32-bit difference.
#include <time.h>

#include <cstdint>

#include "platform/kernel.h"

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(milliseconds);
}
