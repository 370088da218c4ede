// zanderyl.dll, the filter engine. The launcher drives it through the three
// entry points of launcher/engine.h:
//  - Start loads the options as last saved, compiles them into a filter
//    image and publishes it in the runtime folder, where every filtered
//    program (each with the sockets module winsock.dll) takes it up at its
//    next socket call; it also opens the socket on which those programs
//    report violations.
//  - Poll drains the reports: each becomes a line of FILT.LOG when its
//    level says Log, and goes to the supervisor's mail (engine/mail/mail.h, kept
//    pending in MAIL.SPL of the Windows directory) when it says Email.
//  - Stop drains what is still waiting, withdraws the image (the programs
//    then pass everything through untouched) and releases what Start set up.
// For the machine-wide service of supervised accounts (engine/reports/service.h) it
// also answers their DNS (engine/dns/resolver.h).
// A save of the options that no reload message announced (the machine-wide
// service cannot receive the configuration program's message) is taken up
// by Poll: it starts the engine anew when the stored options, the settings
// file or the machine's zone file changed, and before the image's table of
// the zone's offsets runs out (engine/publish/schedule_table.h).
// While loaded it keeps its module name ZANDERYL in the module list.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "engine/dns/resolver.h"
#include "engine/gateway/gateway.h"
#include "engine/gateway/notices.h"
#include "engine/mail/mail.h"
#include "engine/mail/status.h"
#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "engine/publish/schedule_table.h"
#include "engine/reports/receiver.h"
#include "engine/reports/service.h"
#include "engine/reports/violation.h"
#include "launcher/engine.h"
#include "options/varnosk.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "schedule/settings.h"
#include "schedule/zone.h"

namespace {

using namespace lumarkin::filter;

constexpr char kModuleName[] = "ZANDERYL";

void Log(const std::string& line) { VARNOSK_AddLineToLogFile(line.c_str()); }

// What identifies one saved state of the stored options.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path, bool followLink = true) {
  FileStamp stamp;
  struct stat info {};
  if ((followLink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) == 0) {
    stamp = {info.st_dev, info.st_ino, info.st_size,
             static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  return stamp;
}

// What the image is made from: the stored options, the settings file, and
// the machine's zone file (a link, usually, that a change of zone points
// elsewhere).
struct SourceStamps {
  FileStamp options, settings, zone, zoneLink;
  bool operator==(const SourceStamps&) const = default;
};

SourceStamps CurrentStamps() {
  return {StampOf(lumarkin::platform::WindowsFile("VARNOSK.DAT")),
          StampOf(lumarkin::platform::WindowsFile(lumarkin::schedule::kSettingsFileName)),
          StampOf(lumarkin::schedule::kSystemZoneFile),
          StampOf(lumarkin::schedule::kSystemZoneFile, false)};
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Engine {
  OptionsRecord* options = nullptr;
  SourceStamps stamps;
  ScheduleTable schedule;
  bool started = false;
  ServiceSettings service;
  ReportRate rate;
  Publisher publisher;
  ReportReceiver receiver;
  Resolver resolver;
  Mailer mailer{Log};
  // Kept across reloads; ended when the library is unloaded.
  GatewaySupervisor gateway;
  NoticeReceiver notices;
};

// From Start to Stop; made on first use and kept (an unload frees it with
// the library's memory, the mail worker ended by then).
Engine& State() {
  static Engine engine;
  return engine;
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DrainReports(Engine& engine) {
  auto deliver = [&engine](const Violation& violation) {
    if ((violation.actions & kActionLog) != 0) Log(LogLine(violation));
    if ((violation.actions & kActionEmail) != 0) engine.mailer.Submit(violation);
  };
  engine.receiver.Drain(deliver, Log);
  engine.gateway.Drain(deliver, Log);
  engine.notices.Drain(Log);
  for (const auto& [uid, count] : engine.rate.TakeRefused()) {
    Log("uid " + std::to_string(uid) + ": " + std::to_string(count) +
        " violation report(s) over the rate a program may send were not logged");
  }
}

// Who may report: the user's own programs (the runtime folder is private,
// and the kernel tells who sent each datagram), or, for the service, the
// supervised uids, each within its rate.
bool MayReport(Engine& engine, uid_t sender) {
  if (!engine.service.service) return sender == geteuid();
  if (engine.service.supervised.count(sender) == 0) return false;
  return engine.rate.Admit(sender, Seconds());
}

const ScanList* List(std::uint32_t farPointer) {
  return static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(farPointer));
}

// The mail's last outcome goes to the runtime folder, for the Status page.
MailSettings MailStatusIn(const std::string& folder, MailSettings settings) {
  if (!folder.empty()) settings.statusPath = folder + "/" + kMailStatusFileName;
  return settings;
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
  engine.started = true;
  engine.service = ReadServiceSettings();
  engine.stamps = CurrentStamps();
  VARNOSK_Load(engine.options);
  std::vector<std::string> scheduleProblems;
  engine.schedule = MachineScheduleTable(Now(), !engine.service.service, scheduleProblems);
  std::string folder = lumarkin::platform::RuntimeDirectory();
  engine.mailer.Start(MailStatusIn(
      folder,
      MailSettingsFromOptions(*engine.options, lumarkin::platform::WindowsFile("MAIL.SPL"))));

  if (folder.empty() || !engine.publisher.Open(folder)) {
    Log("The filter engine cannot publish its rules in the runtime folder \"" + folder +
        "\": nothing is filtered");
    return;
  }
  if (!engine.receiver.IsOpen()) {
    engine.receiver.Open(
        folder, [&engine](uid_t sender) { return MayReport(engine, sender); },
        engine.service.service);
  }
  if (!engine.notices.IsOpen()) {
    engine.notices.Open(
        folder, [&engine](uid_t sender) { return MayReport(engine, sender); },
        engine.service.service);
  }
  const OptionsRecord& options = *engine.options;
  ImageBuild build =
      BuildImage(options, List(options.PhraseList), List(options.DomainList),
                 List(options.NewsGroupList), engine.publisher.NextGeneration(), engine.schedule);
  if (options.EnableLogging != 0) {
    for (const std::string& problem : scheduleProblems) Log(problem);
    for (const std::string& problem : build.problems) Log(problem);
  }
  StartGateway(engine.gateway, engine.service, engine.publisher, Log);
  engine.publisher.Publish(build.bytes);
  // The service answers DNS for the supervised accounts by the same image.
  if (engine.service.resolverPort > 0) {
    if (!engine.resolver.Running()) {
      ResolverSettings settings;
      settings.port = engine.service.resolverPort;
      if (!engine.resolver.Start(settings)) {
        Log("The name resolver for supervised accounts could not use port " +
            std::to_string(settings.port) + ": their names are not looked up");
      }
    }
    engine.resolver.SetImage(std::make_shared<const std::vector<std::uint8_t>>(build.bytes));
  }
}

void ZANDERYL_Stop(void) {
  Engine& engine = State();
  engine.started = false;
  DrainReports(engine);
  engine.publisher.Withdraw();
  engine.publisher.Close();
  engine.receiver.Close();
  engine.notices.Close();
  engine.resolver.Stop();
  engine.mailer.Stop();
  ReleaseOptions(engine);
}

void ZANDERYL_Poll(void) {
  Engine& engine = State();
  DrainReports(engine);
  engine.mailer.Poll();
  if (engine.started &&
      (CurrentStamps() != engine.stamps || ScheduleTableDue(engine.schedule, Now()))) {
    ZANDERYL_Stop();
    ZANDERYL_Start();
  }
}

}  // extern "C"
