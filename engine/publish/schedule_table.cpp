// The image's schedule section as the engine makes it (schedule_table.h).
#include "engine/publish/schedule_table.h"

namespace lumarkin::filter {

ScheduleTable MakeScheduleTable(const schedule::ScheduleSettings& settings,
                                const schedule::Zone& zone, std::int64_t now,
                                bool testClockAllowed) {
  ScheduleTable table;
  for (int level = 0; level < 3; ++level) table.levels[level] = settings.levels[level];
  table.noInternet = settings.noInternet;
  // Without testClockAllowed, the settings' test clock is ignored and the offset is 0.
  table.clockOffset = testClockAllowed ? settings.testClockOffset : 0;
  // The table follows the programs' clock, test clock included.
  std::int64_t clock = now + table.clockOffset;
  // The window runs from 2 days before to 400 days after the programs' clock: at clock T it covers
  // T - 172800 to T + 34560000, and tableEnd marks the far end.
  table.transitions = zone.Table(clock - kZoneTableLead, clock + kZoneTableSpan);
  table.tableEnd = clock + kZoneTableSpan;
  return table;
}

ScheduleTable MachineScheduleTable(const schedule::ScheduleSettings& settings, std::int64_t now,
                                   bool testClockAllowed, std::vector<std::string>& problems) {
  std::string zoneProblem;
  schedule::Zone zone = schedule::SystemZone(&zoneProblem);
  // A zone problem is only reported; the table is still made from whatever SystemZone returned.
  if (!zoneProblem.empty()) problems.push_back(zoneProblem);
  return MakeScheduleTable(settings, zone, now, testClockAllowed);
}

bool ScheduleTableDue(const ScheduleTable& table, std::int64_t now) {
  // The clock is shifted by the same offset and compared against the end less 30 days. A table
  // made at clock T, with an unchanged offset, falls due at T + 370 days.
  return now + table.clockOffset >= table.tableEnd - kZoneTableMargin;
}

}  // namespace lumarkin::filter
