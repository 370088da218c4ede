// The monotonic clock (CLOCK_MONOTONIC) in nanoseconds, read the same way by
// the layer's timers and tick count and by anything else that links nothing
// but the C library: no allocation, no lock.
#pragma once

#include <time.h>

#include <cstdint>

namespace lumarkin::platform {

inline std::uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace lumarkin::platform
