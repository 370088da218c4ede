// The schedules in the gateway (format/schedule.h): a list entry that
// matches counts only at its level's hours, by the system's clock (a host,
// or a name of a subscribed list, by the host rule at the same clock). (Hours with no Internet are the sockets module's:
// it refuses a program's connection before it would come here, and shuts
// one that is open.)
#pragma once

#include <cstdint>
#include <ctime>

#include "format/image_view.h"

namespace lumarkin::gateway {

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline bool InForce(const filter::ImageView& image, int entry) {
  return image.EntryInForce(image.Entry(static_cast<std::uint32_t>(entry)), Now);
}

}  // namespace lumarkin::gateway
