// The hours of a mask as spans of absolute time (offline.h).
#include "schedule/offline.h"

#include <algorithm>

namespace lumarkin::schedule {

std::vector<TimeSpan> MaskSpans(const filter::HourMask& mask, const Zone& zone, std::int64_t from,
                                std::int64_t to) {
  std::vector<TimeSpan> spans;
  if (from >= to) return spans;
  std::vector<ZoneTransition> changes = zone.Table(from, to);
  std::size_t next = 1;  // the first change after the one in force at `from`
  std::int32_t offset = changes.empty() ? zone.OffsetAt(from) : changes.front().offset;
  std::int64_t at = from;
  while (at < to) {
    // Up to the next local hour, or to the next change of offset: the local
    // hour stays the same in between.
    std::int64_t local = at + offset;
    std::int64_t hourEnd = (filter::FloorDivide(local, 3600) + 1) * 3600 - offset;
    std::int64_t end = std::min(hourEnd, to);
    bool changeFirst = next < changes.size() && changes[next].start <= end;
    if (changeFirst) end = changes[next].start;
    if (end > at && mask.Has(filter::LocalHourOfWeek(local))) {
      if (!spans.empty() && spans.back().end == at) {
        spans.back().end = end;
      } else {
        spans.push_back({at, end});
      }
    }
    if (changeFirst) offset = changes[next++].offset;
    at = end;
  }
  return spans;
}

}  // namespace lumarkin::schedule
