// The subscribed lists' host set in force in this program (format/host_set.h):
// mapped read-only from the runtime folder at the first look-up that needs
// it (nothing at the program's start), and mapped anew when the engine
// announces another in the control block. Its data are checked block by
// block as look-ups first read them, so that no look-up waits for the whole
// file to be read, also not the one that meets a new set; a block that fails
// its check retires the set until the engine announces the next. Usable from
// inside a hook: no allocation, no locks, no stdio, errno left as it was.
#pragma once

#include "format/host_set_view.h"

namespace lumarkin::winsock {

// The host set in force, or nullptr (none announced, none usable, or the
// control block not mapped yet: call after ImageForNewActivity).
const filter::HostSetView* CurrentHostSet();

}  // namespace lumarkin::winsock
