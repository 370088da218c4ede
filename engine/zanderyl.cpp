// zanderyl.dll, the filter engine. The launcher drives it through the three
// entry points of launcher/engine.h:
//  - Start loads the options as last saved, compiles them into a filter
//    image and publishes it in the runtime folder, where every filtered
//    program (each with the sockets module winsock.dll) takes it up at its
//    next socket call; it also opens the socket on which those programs
//    report violations.
//  - Poll drains the reports: each becomes a line of FILT.LOG when its
//    level says Log, and goes to the supervisor's mail (engine/mail.h, kept
//    pending in MAIL.SPL of the Windows directory) when it says Email.
//  - Stop drains what is still waiting, withdraws the image (the programs
//    then pass everything through untouched) and releases what Start set up.
// While loaded it keeps its module name ZANDERYL in the module list.
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/image_writer.h"
#include "engine/mail.h"
#include "engine/publisher.h"
#include "engine/receiver.h"
#include "engine/violation.h"
#include "launcher/engine.h"
#include "options/varnosk.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"

namespace {

using namespace lumarkin::filter;

constexpr char kModuleName[] = "ZANDERYL";

void Log(const std::string& line) { VARNOSK_AddLineToLogFile(line.c_str()); }

struct Engine {
  OptionsRecord* options = nullptr;
  Publisher publisher;
  ReportReceiver receiver;
  Mailer mailer{Log};
};

// From Start to Stop; made on first use and kept (an unload frees it with
// the library's memory, the mail worker ended by then).
Engine& State() {
  static Engine engine;
  return engine;
}

void DrainReports(Engine& engine) {
  engine.receiver.Drain(
      [&engine](const Violation& violation) {
        if ((violation.actions & kActionLog) != 0) Log(LogLine(violation));
        if ((violation.actions & kActionEmail) != 0) engine.mailer.Submit(violation);
      },
      [](const std::string& note) { Log(note); });
}

const ScanList* List(std::uint32_t farPointer) {
  return static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(farPointer));
}

void ReleaseOptions(Engine& engine) {
  if (engine.options != nullptr) {
    VARNOSK_Free(engine.options);
    engine.options = nullptr;
  }
}

__attribute__((constructor)) void EnterModule() { RegisterModule(kModuleName); }
__attribute__((destructor)) void LeaveModule() { UnregisterModule(kModuleName); }

}  // namespace

extern "C" {

void ZANDERYL_Start(void) {
  Engine& engine = State();
  // A Start without a Stop before it (not one of the launcher's orders, but
  // cheap to survive) begins afresh instead of leaking the earlier record.
  ReleaseOptions(engine);
  engine.options = VARNOSK_Alloc();
  if (engine.options == nullptr) return;
  VARNOSK_Load(engine.options);
  engine.mailer.Start(
      MailSettingsFromOptions(*engine.options, lumarkin::platform::WindowsFile("MAIL.SPL")));

  std::string folder = lumarkin::platform::RuntimeDirectory();
  if (folder.empty() || !engine.publisher.Open(folder)) return;
  // Reports only from the user's own programs: the runtime folder is
  // private, and the kernel tells who sent each datagram.
  uid_t self = geteuid();
  if (!engine.receiver.IsOpen()) {
    engine.receiver.Open(folder, [self](uid_t sender) { return sender == self; });
  }
  const OptionsRecord& options = *engine.options;
  ImageBuild build = BuildImage(options, List(options.PhraseList), List(options.DomainList),
                                List(options.NewsGroupList), engine.publisher.NextGeneration());
  if (options.EnableLogging != 0) {
    for (const std::string& problem : build.problems) Log(problem);
  }
  engine.publisher.Publish(build.bytes);
}

void ZANDERYL_Stop(void) {
  Engine& engine = State();
  DrainReports(engine);
  engine.publisher.Withdraw();
  engine.publisher.Close();
  engine.receiver.Close();
  engine.mailer.Stop();
  ReleaseOptions(engine);
}

void ZANDERYL_Poll(void) {
  Engine& engine = State();
  DrainReports(engine);
  engine.mailer.Poll();
}

}  // extern "C"
