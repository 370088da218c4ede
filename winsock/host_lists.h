// Host names by the host rule (format/host_rule.h) and SafeSearch, in the
// sockets module. A name a list holds (or one below it) acts as a host entry
// of the list's level: refused when the level censors or disconnects,
// reported to the engine when it logs or e-mails, the report naming the
// list and the listed name. A search service's name whose SafeSearch is on is looked up
// as the service's SafeSearch host (format/safe_search.h). Usable from
// inside a hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/host_rule.h"
#include "format/image_view.h"

namespace lumarkin::winsock {

// The list a hit is of, for the block page: its level and its name (cut
// to fit).
struct ListedHit {
  std::uint8_t level = 0;
  std::uint8_t nameLength = 0;
  char name[64];
};

// Judges `name` by the host rule with `image` and the host set in force
// (mapped at the first name that needs it), at the module's clock. A list's
// hit is reported here (at most once a few seconds for the same listed name
// in this process, since programs retry), and its list given in `*listed`
// when asked for; an entry's is the caller's to report, as it reports
// entries.
filter::HostVerdict JudgeHostName(const filter::ImageView& image, const char* name,
                                  std::size_t length, ListedHit* listed = nullptr);

// The SafeSearch host to look `name` up as, or nullptr: the name is no
// search service's whose SafeSearch is on, or nothing is filtered.
const char* SafeSearchName(const char* name);

}  // namespace lumarkin::winsock
