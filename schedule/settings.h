// The schedules as the supervisor sets them: three levels' weekly masks and
// the hours without Internet, each the week's 168 hours in 42 hexadecimal
// digits, six for each day from Monday to Sunday, read left to right as the
// day's hours go: the first digit's highest bit is 00:00-00:59, the sixth
// digit's lowest bit 23:00-23:59. Blanks between digits are ignored:
//
//   FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF   every hour
//   00007F 00007F 00007F 00007F 00007F 000000 000000   from 21:00 on Monday
//                                                      to Friday nights
//
// The settings file keeps them (settings/settings_file.h, [Schedules]); the
// values and their text are this computation's alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/schedule.h"

namespace lumarkin::schedule {

using filter::HourMask;

struct ScheduleSettings {
  HourMask levels[3] = {HourMask::Every(), HourMask::Every(), HourMask::Every()};
  HourMask noInternet = HourMask::None();
  std::int64_t testClockOffset = 0;
  bool operator==(const ScheduleSettings&) const = default;
};

// A mask as the settings file writes it, and read back; nothing when the
// text is not 42 hexadecimal digits (blanks aside).
std::string MaskText(const HourMask& mask);
std::optional<HourMask> ParseMaskText(std::string_view text);

}  // namespace lumarkin::schedule
