// varnosk.dll as a module: its entry at loading and its exit. While loaded
// the library keeps its module name "VARNOSK" in the module list.
#include "options/varnosk.h"

#if defined(VARNOSK_HAS_MODULE_LIST)
#include "platform/toolhelp.h"

namespace {

constexpr char kModuleName[] = "VARNOSK";

__attribute__((constructor)) void EnterModule() { RegisterModule(kModuleName); }
__attribute__((destructor)) void LeaveModule() { UnregisterModule(kModuleName); }

}  // namespace
#endif

extern "C" int16_t WEP(int16_t /*code*/) { return 1; }
