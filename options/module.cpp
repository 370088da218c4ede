// varnosk.dll as a module: its entry at loading and its exit. While loaded
// the library keeps its module name "VARNOSK" in the module list; the entry
// also goes when the process ends, even by kill -9.
#include "options/varnosk.h"

#include "platform/toolhelp.h"

namespace {

__attribute__((constructor)) void RegisterVarnosk() { RegisterModule("VARNOSK"); }
__attribute__((destructor)) void UnregisterVarnosk() { UnregisterModule("VARNOSK"); }

}  // namespace

extern "C" int16_t WEP(int16_t /*code*/) { return 1; }
