// Schedules in the filter image: for each violation level, the hours of the
// week in which its entries count as violations, and the hours in which the
// filtered programs have no Internet at all; and what a program needs to
// tell the machine's local hour by itself, from the time in UTC: the local
// time's offsets from UTC (a table of the zone's changes, daylight saving
// included) from shortly before the image was published to a year or more
// after. The engine reads the machine's zone file once for the table; no
// program parses a zone, and none follows its own TZ.
//
// The section (ImageHeader::schedule, format/image.h):
//   ScheduleHeader                      at the section's start
//   ZoneTransition[transitionCount]     in order of their start, strictly
// The first transition's offset holds before its start too; the last one's
// holds after `tableEnd` too (the engine publishes anew well before then).
//
// An hour of the week is counted from Monday 00:00 local time: hour 0 is
// Monday 00:00-00:59, hour 24 Tuesday 00:00, hour 167 Sunday 23:00-23:59.
// Freestanding (no allocation, no libstdc++), for the sockets module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::filter {

inline constexpr int kHoursPerWeek = 7 * 24;
inline constexpr std::size_t kHourMaskBytes = kHoursPerWeek / 8;  // 21

// The hours of a week, one bit each: hour h is bit h % 8 of byte h / 8.
struct HourMask {
  std::uint8_t bits[kHourMaskBytes];

  bool Has(int hour) const {
    return hour >= 0 && hour < kHoursPerWeek && (bits[hour / 8] & (1u << (hour % 8))) != 0;
  }
  void Set(int hour, bool on) {
    if (hour < 0 || hour >= kHoursPerWeek) return;
    auto bit = static_cast<std::uint8_t>(1u << (hour % 8));
    bits[hour / 8] = static_cast<std::uint8_t>(on ? bits[hour / 8] | bit : bits[hour / 8] & ~bit);
  }
  bool Full() const {
    for (std::uint8_t byte : bits) {
      if (byte != 0xFF) return false;
    }
    return true;
  }
  bool Empty() const {
    for (std::uint8_t byte : bits) {
      if (byte != 0) return false;
    }
    return true;
  }
  static HourMask Every() {
    HourMask mask{};
    for (std::uint8_t& byte : mask.bits) byte = 0xFF;
    return mask;
  }
  static HourMask None() { return HourMask{}; }
  bool operator==(const HourMask& other) const {
    for (std::size_t i = 0; i < kHourMaskBytes; ++i) {
      if (bits[i] != other.bits[i]) return false;
    }
    return true;
  }
};
static_assert(sizeof(HourMask) == kHourMaskBytes);

// From `start` (seconds since 1970, UTC) on, local time is UTC + `offset`.
struct ZoneTransition {
  std::int64_t start;
  std::int32_t offset;  // seconds east of UTC
  std::uint32_t reserved;
};
static_assert(sizeof(ZoneTransition) == 16);

// Zone offsets beyond a day and more are no zone's.
inline constexpr std::int32_t kMaxZoneOffset = 26 * 3600;
// A year's changes, a few times over: what a table may hold.
inline constexpr std::uint32_t kMaxZoneTransitions = 256;

enum : std::uint32_t {
  kScheduleLevels = 1,      // some level's mask leaves hours out
  kScheduleNoInternet = 2,  // the no-Internet mask has hours
  kScheduleLogged = 4,      // a refusal for "no Internet" is to be logged
};

struct ScheduleHeader {
  std::uint32_t flags;  // kSchedule*
  std::uint32_t transitionCount;
  // Added to the clock by every reader before it asks for an hour: 0, but
  // for the tests of a single user's filter, which set a time of their own.
  std::int64_t clockOffset;
  // The table's changes are known up to here (UTC); the engine publishes
  // anew before.
  std::int64_t tableEnd;
  HourMask levelHours[3];  // levels 1..3
  HourMask noInternetHours;
  std::uint8_t reserved[4];  // zero
};
static_assert(sizeof(ScheduleHeader) == 112);
static_assert(offsetof(ScheduleHeader, levelHours) == 24);
static_assert(offsetof(ScheduleHeader, noInternetHours) == 87);

// Floor division and remainder, for times before 1970 and negative offsets.
inline std::int64_t FloorDivide(std::int64_t value, std::int64_t by) {
  std::int64_t quotient = value / by;
  return (value % by != 0 && (value < 0) != (by < 0)) ? quotient - 1 : quotient;
}

// The offset in force at `utc`: that of the last transition started by then
// (the first one's before it starts).
inline std::int32_t ZoneOffsetAt(const ZoneTransition* transitions, std::uint32_t count,
                                 std::int64_t utc) {
  if (count == 0) return 0;
  std::uint32_t low = 0;
  std::uint32_t high = count;  // the answer lies in [low, high)
  while (high - low > 1) {
    std::uint32_t middle = low + (high - low) / 2;
    if (transitions[middle].start <= utc) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return transitions[low].offset;
}

// The hour of the week (0..167) that a local time (seconds since 1970 in
// local time) falls in. 1 January 1970 was a Thursday, the week's day 3.
inline int LocalHourOfWeek(std::int64_t local) {
  std::int64_t days = FloorDivide(local, 86400);
  std::int64_t second = local - days * 86400;
  std::int64_t weekday = days - FloorDivide(days + 3, 7) * 7 + 3;
  return static_cast<int>(weekday * 24 + second / 3600);
}

// The local hour of the week at `utc` by a table of transitions.
inline int HourOfWeekAt(const ZoneTransition* transitions, std::uint32_t count, std::int64_t utc) {
  return LocalHourOfWeek(utc + ZoneOffsetAt(transitions, count, utc));
}

}  // namespace lumarkin::filter
