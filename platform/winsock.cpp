// The sockets module, WINSOCK. Internet programs of the old platform reached
// the network through it, and the launcher waits until some program has it
// loaded.
//
// Differences from the old platform: this library offers no sockets calls;
// programs use the system's own. It only keeps "WINSOCK" in the module list
// while it is loaded, whether through LD_PRELOAD or dlopen. The entry belongs
// to the thread that loaded the library (see modulelist.cpp).
#include "platform/toolhelp.h"

namespace {

__attribute__((constructor)) void RegisterWinsock() { RegisterModule("WINSOCK"); }

__attribute__((destructor)) void UnregisterWinsock() { UnregisterModule("WINSOCK"); }

}  // namespace
