// A time zone as schedules need it: the local time's offset from UTC at
// any moment, read from a zone file in the TZif format (RFC 8536, versions
// 1 to 4, as the tzdata package installs them under /usr/share/zoneinfo).
// A file's explicit changes are used while they last; after the last one,
// the rule of its footer (a POSIX TZ string such as
// "CET-1CEST,M3.5.0,M10.5.0/3") gives the changes of every later year, as
// the C library does. Leap seconds are left out: the clock that schedules
// read counts none.
//
// The machine's zone is that of /etc/localtime, whatever TZ a program has:
// the filter's hours are the machine's, not a program's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/schedule.h"

namespace lumarkin::schedule {

using filter::ZoneTransition;

inline constexpr char kSystemZoneFile[] = "/etc/localtime";

// A POSIX TZ rule's day: Jn (1..365, 29 February never counted), n (0..365,
// counted), or Mm.w.d (weekday d, 0 Sunday, of week w, 5 the last, of month
// m), and the local time of day of the change, in seconds (RFC 8536 lets it
// run from -167 to 167 hours).
struct RuleDay {
  enum class Kind { kJulianNoLeap, kJulian, kMonthWeekDay } kind = Kind::kMonthWeekDay;
  int day = 0;
  int week = 0;
  int month = 0;
  std::int32_t time = 7200;
};

// A footer's rule: standard time, and daylight-saving time between `start`
// and `end` when the zone has it. Offsets are seconds east of UTC (the TZ
// string writes them west).
struct PosixRule {
  std::int32_t standardOffset = 0;
  bool daylight = false;
  std::int32_t daylightOffset = 0;
  RuleDay start;
  RuleDay end;
};

// Reads a POSIX TZ string; nothing when it is not one.
std::optional<PosixRule> ParsePosixRule(std::string_view text);

class Zone {
 public:
  // UTC.
  Zone() = default;

  // The zone of a TZif file's bytes; nothing, with the reason in `problem`,
  // when they are not one.
  static std::optional<Zone> FromBytes(std::string_view bytes, std::string* problem = nullptr);
  static std::optional<Zone> FromFile(const std::string& path, std::string* problem = nullptr);

  // The offset east of UTC in force at `utc` (seconds since 1970).
  std::int32_t OffsetAt(std::int64_t utc) const;

  // The offsets in force from `from` to `to`: the one in force at `from`
  // (starting there), then every change up to `to`, in order.
  std::vector<ZoneTransition> Table(std::int64_t from, std::int64_t to) const;

 private:
  std::int32_t RuleOffsetAt(std::int64_t utc) const;
  // The rule's changes of the years `first` to `last`, in order; of two at
  // one instant, the later-made one is in force.
  std::vector<ZoneTransition> RuleChanges(std::int64_t first, std::int64_t last) const;
  std::int64_t YearOf(std::int64_t utc) const;

  // The file's changes of offset, in order; before the first, `initial_`.
  std::vector<ZoneTransition> changes_;
  std::int32_t initial_ = 0;
  std::optional<PosixRule> rule_;
};

// The machine's zone (kSystemZoneFile); UTC when there is none (as the C
// library takes it), and UTC with the reason in `problem` when it cannot be
// read.
Zone SystemZone(std::string* problem = nullptr);

// The days from 1 January 1970 to a date of the proleptic Gregorian calendar
// (month 1..12, day 1..31), and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);

}  // namespace lumarkin::schedule
