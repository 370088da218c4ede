// The filter image in force in this program: the engine's control block
// and the image it announces, mapped read-only from the runtime folder
// (format/image.h) and checked whole before use. Usable from inside a read
// or write hook: no allocation, no locks, no stdio, errno left as it was.
#pragma once

#include <cstdint>

#include "format/image_view.h"

namespace lumarkin::winsock {

// The image in force, or nullptr when nothing is filtered (no engine, the
// engine stopped, or its image filters nothing). Cheap: one atomic load
// unless the engine published anew since the last call.
const filter::ImageView* CurrentImage();

// As CurrentImage, at the start of network activity (a look-up, a new
// connection, a TLS set-up): makes this program a user of the sockets
// module, and when no image is in force but a launcher runs, waits once per
// process, at most 1 s, for the engine to publish one.
const filter::ImageView* ImageForNewActivity();

// The TLS gateway's port on 127.0.0.1 that the engine announces in the
// control block, or 0 (no control block mapped yet, or no gateway).
std::uint16_t GatewayPort();

// The engine's control block, once a call above has mapped it; nullptr
// before.
const filter::ControlBlock* MappedControlBlock();

}  // namespace lumarkin::winsock
