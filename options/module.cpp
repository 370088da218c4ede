// varnosk.dll as a module: its entry at loading and its exit. From loading
// on, the library keeps its module name "VARNOSK" in the module list; the
// entry goes when the process (the thread that loaded the library) ends.
// It is not taken out when the library is unloaded earlier: at exit the
// module list's own per-thread state is gone before a library's destructors
// run, so unregistering there would touch freed memory.
#include "options/varnosk.h"

#if defined(VARNOSK_HAS_MODULE_LIST)
#include "platform/toolhelp.h"

namespace {

__attribute__((constructor)) void RegisterVarnosk() { RegisterModule("VARNOSK"); }

}  // namespace
#endif

extern "C" int16_t WEP(int16_t /*code*/) { return 1; }
