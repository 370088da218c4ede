// GetTickCount follows the monotonic clock in milliseconds, cut to 32 bits.
#include <chrono>
#include <cstdint>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

std::uint32_t SteadyMilliseconds() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TEST(TickCountTest, IsTheMonotonicClockInMillisecondsModulo32Bits) {
  std::uint32_t before = SteadyMilliseconds();
  DWORD tick = GetTickCount();
  std::uint32_t after = SteadyMilliseconds();
  // Unsigned differences, so that a wrap between the readings still holds.
  EXPECT_LE(static_cast<std::uint32_t>(tick - before), static_cast<std::uint32_t>(after - before));
  DWORD first = GetTickCount();
  EXPECT_TRUE(WaitFor([&] { return static_cast<DWORD>(GetTickCount() - first) >= 20; }));
}

}  // namespace
}  // namespace lumarkin::platform::test
