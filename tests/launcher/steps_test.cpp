// The launcher's pure decisions: the 400 ms gate between steps and the
// composition of the "load" value.
#include "launcher/steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(LauncherStepGate, OpensAfter400MillisecondsAlsoAcrossTheWrap) {
  struct Case {
    DWORD now;
    DWORD lastStep;
    bool due;
  };
  const Case cases[] = {
      {500, 0, true},                  // the first tick passes: lastStepTime starts at 0
      {400, 0, true},                  // exactly 400
      {399, 0, false},                 //
      {1000, 601, false},              // 399 since the last step
      {1001, 601, true},               //
      {0xFFFFFFFF, 0xFFFFFE6F, true},  // 400 just below the wrap
      {144, 0xFFFFFF00, true},         // wrapped: 256 + 144 = 400 ms gone
      {143, 0xFFFFFF00, false},        // wrapped: 399 ms gone
      {10, 0xFFFFFFF0, false},         // wrapped: 26 ms gone
      {0xFFFFFFF0, 0xFFFFFFF0, false},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(timbrelo::StepDue(each.now, each.lastStep), each.due)
        << "now " << each.now << ", last step " << each.lastStep;
  }
}

TEST(LauncherAutostartValue, AppendsOnlyWhenMissingAndWhenItFits) {
  struct Case {
    std::string value;
    bool written;
    std::string result;  // the buffer afterwards
  };
  const std::string fits(246, 'x');
  const std::string tooLong(247, 'x');
  const std::string cutShort(255, 'x');  // what a read of a longer value leaves
  const Case cases[] = {
      {"", true, " timbrelo"},
      {"clock", true, "clock timbrelo"},
      {"TIMBRELO", true, "TIMBRELO timbrelo"},
      {"Timbrelo.exe", true, "Timbrelo.exe timbrelo"},
      {"timbrelo", false, "timbrelo"},
      {"c:/windows/timbrelo.exe clock", false, "c:/windows/timbrelo.exe clock"},
      {"nottimbrelos", false, "nottimbrelos"},
      {fits, true, fits + " timbrelo"},
      {tooLong, false, tooLong},
      {cutShort, false, cutShort},
  };
  for (const Case& each : cases) {
    char buffer[timbrelo::kLoadValueBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    std::memcpy(buffer, each.value.c_str(), each.value.size() + 1);
    EXPECT_EQ(timbrelo::AppendAutostartEntry(buffer), each.written) << each.value;
    EXPECT_EQ(std::string(buffer), each.result) << each.value;
    EXPECT_LT(std::string(buffer).size(), sizeof buffer);
  }
}

}  // namespace
