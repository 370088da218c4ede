// The hours with no Internet of a weekly mask as spans of absolute time,
// for the network rules of supervised accounts (lumarkin-rules.sh through
// lumarkin-supervised): the kernel's firewall compares the clock with
// seconds since 1970, and knows nothing of the machine's time zone, so the
// local hours are turned into UTC here, each change of offset (daylight
// saving) in the time they cover included.
#pragma once

#include <cstdint>
#include <vector>

#include "format/schedule.h"
#include "schedule/zone.h"

namespace lumarkin::schedule {

struct TimeSpan {
  std::int64_t start;  // seconds since 1970, UTC
  std::int64_t end;    // the first second after it
  bool operator==(const TimeSpan&) const = default;
};

// The spans between `from` and `to` in which the local time of `zone` falls
// in an hour of `mask`, in order, neighbours joined, cut at `from` and `to`.
std::vector<TimeSpan> MaskSpans(const filter::HourMask& mask, const Zone& zone, std::int64_t from,
                                std::int64_t to);

}  // namespace lumarkin::schedule
