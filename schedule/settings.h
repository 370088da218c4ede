// The schedules as the supervisor sets them, kept in the settings file of
// the Windows directory (LUMARKIN.INI; VARNOSK.DAT keeps its own format),
// section [Schedules]:
//
//   [Schedules]
//   Level1=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF
//   Level2=000000 000000 000000 000000 000000 000000 000000
//   Level3=...
//   NoInternet=00007F 00007F 00007F 00007F 00007F 000000 000000
//
// Each mask is the week's 168 hours in 42 hexadecimal digits, six for each
// day from Monday to Sunday, read left to right as the day's hours go:
// the first digit's highest bit is 00:00-00:59, the sixth digit's lowest
// bit 23:00-23:59. Blanks between digits are ignored. Above, no Internet
// from 21:00 on Monday to Friday nights. A missing level applies at every
// hour (as before there were schedules); a missing NoInternet has no such
// hours; a mask that cannot be read counts as missing, and is named in the
// problems.
//
//   TestClockOffset=<seconds>
//
// moves the clock of a single user's filter by that much, for tests that
// need another hour than the present one; the machine-wide service of
// supervised accounts ignores it, and the configuration program never
// writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/schedule.h"

namespace lumarkin::schedule {

using filter::HourMask;

// The same file as the subscribed lists' (settings/lists.h).
inline constexpr char kSettingsFileName[] = "LUMARKIN.INI";
inline constexpr char kSchedulesSection[] = "Schedules";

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

// The schedules of the settings file in the Windows directory; a line for
// each value left unread goes to `problems`.
ScheduleSettings ReadSchedules(std::vector<std::string>* problems = nullptr);
// Writes the four masks, leaving the file's other keys alone; false when
// the file could not be written.
bool WriteSchedules(const ScheduleSettings& settings);

// ---- The settings file, by section and key ------------------------------------
// The one place where schedules meet the file that holds them.

// The value of `key` in `section`, blanks around it dropped; nothing when
// the key (or the file) is not there.
std::optional<std::string> ReadSetting(const char* section, const char* key);
// Sets `key` in `section` to `value`; false when the file could not be
// written.
bool WriteSetting(const char* section, const char* key, const std::string& value);

}  // namespace lumarkin::schedule
