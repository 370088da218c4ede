// The tick count: GetTickCount.
// Where it differs from the old platform, and why: docs/platform.md.
#include <cstdint>

#include "platform/clock.h"
#include "platform/kernel.h"

DWORD GetTickCount() {
  std::uint64_t milliseconds = lumarkin::platform::MonotonicNanoseconds() / 1000000u;
  return static_cast<DWORD>(milliseconds);
}
