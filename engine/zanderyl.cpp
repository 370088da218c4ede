// zanderyl.dll, the stand-in filter engine. The real engine (hooking the
// sockets traffic and scanning it) is not part of this system; this one does
// what the launcher relies on and nothing more: Start loads the options as
// last saved, Stop releases them, Poll returns at once. While loaded it keeps
// its module name ZANDERYL in the module list.
#include "launcher/engine.h"
#include "options/varnosk.h"
#include "platform/toolhelp.h"

namespace {

constexpr char kModuleName[] = "ZANDERYL";

// The options the engine filters by, from Start to Stop.
OptionsRecord* options = nullptr;

void ReleaseOptions() {
  if (options != nullptr) {
    VARNOSK_Free(options);
    options = nullptr;
  }
}

__attribute__((constructor)) void EnterModule() { RegisterModule(kModuleName); }
__attribute__((destructor)) void LeaveModule() { UnregisterModule(kModuleName); }

}  // namespace

extern "C" {

void ZANDERYL_Start(void) {
  // A Start without a Stop before it (not one of the launcher's orders, but
  // cheap to survive) begins afresh instead of leaking the earlier record.
  ReleaseOptions();
  options = VARNOSK_Alloc();
  if (options != nullptr) VARNOSK_Load(options);
}

void ZANDERYL_Stop(void) { ReleaseOptions(); }

void ZANDERYL_Poll(void) {}

}  // extern "C"
