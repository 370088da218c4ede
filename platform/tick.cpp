// The tick count: GetTickCount.
// Where it differs from the old platform, and why: docs/platform.md.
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
