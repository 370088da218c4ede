// The image's schedule section as the engine makes it (format/schedule.h):
// the supervisor's masks from the settings file, the machine's zone's
// offsets from a little before now to more than a year after, and, for a
// single user's filter only, the test clock of the settings file. The
// engine makes it anew (and publishes) when the settings file or the zone
// file changes, and before the table runs out; a schedule's edge itself
// needs nothing new: each program reads its clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "schedule/settings.h"
#include "schedule/zone.h"

namespace lumarkin::filter {

// How far the table reaches, and how long before its end it is made anew.
inline constexpr std::int64_t kZoneTableSpan = 400LL * 86400;
inline constexpr std::int64_t kZoneTableMargin = 30LL * 86400;
// How far back it starts: a program's clock a little behind the engine's
// still finds its offset.
inline constexpr std::int64_t kZoneTableLead = 2LL * 86400;

// The section for `settings` in `zone` at `now` (seconds since 1970, UTC).
// The test clock counts only when `testClockAllowed` (a single user's
// filter); the machine-wide service ignores it.
ScheduleTable MakeScheduleTable(const schedule::ScheduleSettings& settings,
                                const schedule::Zone& zone, std::int64_t now,
                                bool testClockAllowed);

// The section for `settings` (the settings file's, as the engine read it)
// and the machine's zone (schedule/zone.h's SystemZone); a zone that could
// not be read goes to `problems`.
ScheduleTable MachineScheduleTable(const schedule::ScheduleSettings& settings, std::int64_t now,
                                   bool testClockAllowed, std::vector<std::string>& problems);

// True once `now` is within kZoneTableMargin of the table's end.
bool ScheduleTableDue(const ScheduleTable& table, std::int64_t now);

}  // namespace lumarkin::filter
