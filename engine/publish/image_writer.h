// Compiling the options into a filter image (format/image.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/schedule.h"
#include "options/varnosk.h"

namespace lumarkin::filter {

struct ImageBuild {
  std::vector<std::uint8_t> bytes;    // the whole image, checksum set
  std::vector<std::string> problems;  // one line per entry left out, and why
};

// What the image's schedule section holds (format/schedule.h). As made
// here: every level at every hour, Internet at every hour, the local time
// UTC.
struct ScheduleTable {
  HourMask levels[3] = {HourMask::Every(), HourMask::Every(), HourMask::Every()};
  HourMask noInternet = HourMask::None();
  // The local time's offsets from UTC, in order; none: UTC.
  std::vector<ZoneTransition> transitions;
  std::int64_t tableEnd = INT64_MAX;
  std::int64_t clockOffset = 0;
};

// The image for `options` and its three lists (null lists count as empty),
// stamped with `generation`. Switches are folded in: with EnableSystem off
// the image filters nothing; a kind whose switch is off has no entries;
// Log counts only with EnableLogging, Email only with EnableNotification;
// entries whose level has no action left, or whose level is not 1..3, are
// left out. Entries that cannot be used (a host that is no host name, a
// phrase the automaton cannot take) are left out and named in `problems`.
// The schedule goes in as it is; a refusal for "no Internet" is logged when
// EnableLogging is on. `safeSearch` (kSafeSearch* of format/image.h) names
// the search services answered with their SafeSearch addresses; the image
// also carries each level's actions, and whether the subscribed lists' host
// set counts (EnableDomainScanning).
ImageBuild BuildImage(const OptionsRecord& options, const ScanList* phrases,
                      const ScanList* domains, const ScanList* newsGroups, std::uint64_t generation,
                      const ScheduleTable& schedule = {}, std::uint16_t safeSearch = 0);

// A host entry as typed, made into what the image keeps
// (format/host_entry.h): lower case, with blanks, a "scheme://" in front, a
// "*." in front, a path, a port and a trailing dot taken off. Empty when
// nothing usable is left.
std::string NormaliseHostEntry(const std::string& text);

}  // namespace lumarkin::filter
