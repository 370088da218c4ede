// zanderyl.dll, the filter engine. The launcher drives it through the three
// entry points of launcher/engine.h:
//  - Start loads the options as last saved, compiles them into a filter
//    image and publishes it in the runtime folder, where every filtered
//    program (each with the sockets module winsock.dll) takes it up at its
//    next socket call; the first Start also opens the socket on which those
//    programs report violations.
//  - Poll logs the reports: each becomes a line of FILT.LOG when its level
//    says Log, and goes to the supervisor's mail (engine/mail/mail.h, kept
//    pending in MAIL.SPL of the Windows directory) when it says Email.
//  - Stop takes in the reports that have come. It does not end filtering:
//    see Session below.
// For the machine-wide service of supervised accounts (engine/service.h) it
// also answers their DNS (engine/dns/resolver.h).
// A save of the options reaches the engine one way: in a user's session as
// the configuration program's reload message (the launcher's Stop and
// Start); in the machine-wide service, which cannot receive that message
// (the supervisors' configuration programs run as other users), by Poll's
// watch of the stored options and of the schedules in the settings file
// LUMARKIN.INI, which applies them when they changed. The subscribed lists
// and SafeSearch switches of that file (engine/lists/service.h) are taken
// up the same ways, and by the same watch in both (engine/settings_watch.h:
// the engine's one read and one watch of the file); the lists' host set is
// compiled and published by a worker thread of its own, kept for the
// session like the rest. Poll also applies the options anew when the
// machine's zone file changed, and before the image's table of the zone's
// offsets runs out (engine/publish/schedule_table.h); a schedule's edge
// needs nothing new.
// What it has in force it leaves in the Windows directory's filter.status
// (engine/publish/status_file.h), for the Status page. The service also
// keeps its Windows directory's settings to the policy root placed for it
// (engine/policy_watch.h), which Poll looks at before the watches above.
// While loaded it keeps its module name ZANDERYL in the module list.
// A supervised account's own engine does not start (SupervisedAccountsOwn).
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "engine/dns/resolver.h"
#include "engine/file_stamp.h"
#include "engine/gateway/gateway.h"
#include "engine/lists/service.h"
#include "engine/mail/mail.h"
#include "engine/mail/status.h"
#include "engine/policy_watch.h"
#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "engine/publish/schedule_table.h"
#include "engine/publish/status_file.h"
#include "engine/reports/journal.h"
#include "engine/reports/log_writer.h"
#include "engine/reports/notices.h"
#include "engine/reports/receiver.h"
#include "engine/reports/violation.h"
#include "engine/service.h"
#include "engine/settings_watch.h"
#include "format/image.h"
#include "format/image_view.h"
#include "format/supervised_list.h"
#include "launcher/engine.h"
#include "options/varnosk.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "schedule/zone.h"
#include "settings/lists.h"

namespace {

using namespace lumarkin::filter;

constexpr char kModuleName[] = "ZANDERYL";
// How often Poll looks whether the Status page's file has something new to
// say (the hour, the lists' counts).
constexpr std::chrono::seconds kStatusEvery{5};

void AppendLogLine(const std::string& line) { VARNOSK_AddLineToLogFile(line.c_str()); }

// The engine's own lines, each with its time (engine/reports/log_writer.h).
void Log(const std::string& line) {
  AppendLogLine(LogTimePrefix(static_cast<std::int64_t>(std::time(nullptr))) + line);
}

// An engine's line for FILT.LOG and for the journal (engine/reports/
// journal.h), which is told its kind; nothing more when the writer is off.
void Tell(JournalWriter& journal, EngineNews news, const std::string& line) {
  Log(line);
  journal.Tell(news, line);
}

// A sink of lines that are all of one kind of news, for a part that logs
// (the mailer, the gateway, the report receiver, the lists' worker).
std::function<void(const std::string&)> Teller(JournalWriter& journal, EngineNews news) {
  return [&journal, news](const std::string& line) { Tell(journal, news, line); };
}

// What the image is made from besides the settings file (SettingsWatch):
// the stored options and the machine's zone file (a link, usually, that a
// change of zone points elsewhere).
struct SourceStamps {
  FileStamp options, zone, zoneLink;
};

SourceStamps CurrentStamps() {
  return {StampOf(lumarkin::platform::WindowsFile("VARNOSK.DAT")),
          StampOf(lumarkin::schedule::kSystemZoneFile),
          StampOf(lumarkin::schedule::kSystemZoneFile, false)};
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One run of the engine, from the first Start until the library is
// unloaded: the control block and the image in force, the report and notice
// sockets, the TLS gateway, the name resolver, the mailer, the schedules
// with the zone's offsets that the image carries, and the subscribed lists'
// worker with its host set. A reload (the launcher's Stop, then at once its
// Start) leaves every one of them up: Start replaces the image in one step
// (programs switch at their next call; there is no moment without an image
// in force), the sockets keep taking reports, the gateway and the resolver
// keep their sockets and take up the new image, the mailer keeps what it
// holds (it starts anew only when the mail settings changed), and the lists'
// worker keeps the host set in force and is handed the lists only when they
// changed. Only the end of the session stops the rest and, per user,
// withdraws the image (EndSession).
//
// Why Stop does not end it: the launcher calls Stop before a reload's Start
// as well as before it unloads the engine, and cannot tell the engine which
// one it is. A Stop that withdrew the image and closed the sockets would
// leave every program unfiltered, and the supervised accounts' DNS to
// whoever binds the port first, until the Start that follows. So Stop only
// takes in what has come, and the session ends where the launcher's end
// shows itself: at the unload (the library's destructor, run when the
// launcher frees the library, or at its exit if it never does), or at a
// Poll that finds a Stop with no Start after it (which the launcher does
// not do, but which then must not leave filtering on with nobody to log).
// The binding's rule "on return from Stop, filtering has ended" is broken
// here on purpose.
struct Session {
  // First, so that it outlives every part that tells it something.
  JournalWriter journal;
  bool open = false;     // begun: service settings read, sockets taken
  bool stopped = false;  // a Stop came, and no Start yet
  bool refused = false;  // a supervised account's own: never begins
  ServiceSettings service;
  SourceStamps stamps;     // of what the image in force was built from
  SettingsWatch settingsFile;  // LUMARKIN.INI as last put in force, and its watch
  PolicyWatch policy;          // the service's policy folder (engine/policy_watch.h)
  ScheduleTable schedule;  // the image in force's schedules and zone offsets
  Publisher publisher;
  ReportReceiver receiver;
  NoticeReceiver notices;
  GatewaySupervisor gateway;
  // Handed over by socket activation, until the resolver takes them.
  ResolverSockets resolverSockets;
  Resolver resolver;
  bool resolverFailing = false;  // its port could not be used; said once
  bool runtimeFailing = false;   // the runtime folder could not be used; said once
  std::shared_ptr<const std::vector<std::uint8_t>> image;  // the image in force
  Mailer mailer{Teller(journal, EngineNews::kMail)};
  LogWriter violationLog{AppendLogLine};     // violations, repeats folded
  std::optional<MailSettings> mailSettings;  // the mailer's, while started
  std::uint64_t overloadSeen = 0;            // the resolver's count, when last told
  std::chrono::steady_clock::time_point overloadQuietSince;
  // The subscribed lists' worker and the host set it keeps in force.
  lists::HostListsService hostLists;
  bool logging = false;  // the options in force log (the lists' problems)
  // The Status page's file as last written, when the session began, and
  // when the file was last made anew.
  FilterStatusFile statusWritten;
  std::int64_t since = 0;
  std::chrono::steady_clock::time_point statusMade;
};

// Made on first use; the library's destructor ends the session and frees
// it before the library goes.
Session*& SessionInstance() {
  static Session* session = nullptr;
  return session;
}

Session& TheSession() {
  Session*& session = SessionInstance();
  if (session == nullptr) session = new Session;
  return *session;
}

// The policy watch's lines, in FILT.LOG and the journal: a refusal as a
// problem, so that a room's collected journal shows which machines refused.
PolicyWatch::Log PolicyTeller(Session& session) {
  return [&session](const std::string& line, bool problem) {
    Tell(session.journal, problem ? EngineNews::kPolicyProblem : EngineNews::kPolicy, line);
  };
}

// Whether this engine runs for a supervised account of the machine's list.
// The service filters such an account; an engine of its own (the launcher
// run with a Windows directory of the account's) would filter nothing of it
// (its programs take the service's image) and would write violations under
// its uid to the journal, which the room's report counts as forged. The
// list is read at its fixed path, never one the environment names: the
// account chooses its environment.
bool SupervisedAccountsOwn() {
  std::ifstream file(kSupervisedListPath);
  if (!file) return false;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return SupervisedList(text.data(), text.size()).Supervises(static_cast<std::uint32_t>(getuid()));
}

void DrainReports(Session& session) {
  // What is logged goes to the journal too, handed to its writer in one go.
  std::vector<Violation> journal;
  auto deliver = [&session, &journal](const Violation& violation) {
    if ((violation.actions & kActionLog) != 0) {
      session.violationLog.Add(violation);
      if (session.journal.IsOn()) journal.push_back(violation);
    }
    if ((violation.actions & kActionEmail) != 0) session.mailer.Submit(violation);
  };
  session.receiver.Drain(deliver, Teller(session.journal, EngineNews::kOverload));
  session.journal.Add(std::move(journal));
  session.gateway.Drain(Teller(session.journal, EngineNews::kGateway));
  session.notices.Drain(Teller(session.journal, EngineNews::kUnfiltered));
  session.violationLog.Flush();
}

// Who may report: the user's own programs (the runtime folder is private,
// and the kernel tells who sent each report), or, for the service, the
// supervised uids. Called on the receiver's thread; the settings stay as
// they are for the whole session.
bool MayReport(const Session& session, uid_t sender) {
  if (!session.service.service) return sender == geteuid();
  return session.service.supervised.count(sender) != 0;
}

const ScanList* List(std::uint32_t farPointer) {
  return static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(farPointer));
}

// The mail's last outcome goes to the runtime folder, for the Status page.
MailSettings MailStatusIn(const std::string& folder, MailSettings settings) {
  if (!folder.empty()) settings.statusPath = folder + "/" + kMailStatusFileName;
  return settings;
}

void BeginSession(Session& session) {
  session.service = ReadServiceSettings();
  session.since = Now();
  if (session.journal.Start(session.service.profile)) {
    session.journal.Tell(EngineNews::kStarted,
                   std::string("The filter engine started") +
                       (session.service.service ? " for the supervised accounts" : "") +
                       (session.service.profile.empty()
                            ? std::string()
                            : " of profile \"" + session.service.profile + "\""));
  }
  const std::string& profile = session.service.profile;
  if (session.service.service &&
      (profile.empty() || IsProfileName(profile.c_str(), profile.size()))) {
    session.policy.Begin(lumarkin::policy::PolicyFolder(profile));
  }
  if (session.service.resolverPort > 0) {
    session.resolverSockets = TakeActivatedSockets(session.service.resolverPort);
  }
  session.open = true;
}

// The control block and the report and notice sockets in the runtime
// folder; false while the folder cannot be used (tried again at the next
// Start or Poll).
bool OpenRuntime(Session& session) {
  std::string folder = lumarkin::platform::RuntimeDirectory();
  if (!session.publisher.IsOpen() && (folder.empty() || !session.publisher.Open(folder))) {
    if (!session.runtimeFailing) {
      Tell(session.journal, EngineNews::kFailed, "The filter engine cannot publish its rules in the runtime folder \"" +
                                    folder + "\": nothing is filtered");
    }
    session.runtimeFailing = true;
    return false;
  }
  session.runtimeFailing = false;
  auto mayReport = [&session](uid_t sender) { return MayReport(session, sender); };
  if (!session.receiver.IsOpen()) session.receiver.Open(folder, mayReport, session.service.service);
  if (!session.notices.IsOpen()) session.notices.Open(folder, mayReport, session.service.service);
  return true;
}

// The service's resolver, when it is not answering yet: on the sockets
// socket activation handed over, else on sockets of its own. A port it
// cannot use is said once, and tried again at every Poll.
void StartResolver(Session& session) {
  if (session.service.resolverPort <= 0 || session.resolver.Running()) return;
  ResolverSettings settings;
  settings.port = session.service.resolverPort;
  settings.sockets = session.resolverSockets;
  session.resolverSockets = ResolverSockets{};
  session.resolver.SetImage(session.image);
  if (session.resolver.Start(settings)) {
    if (session.resolverFailing) {
      Tell(session.journal, EngineNews::kRecovered, "The name resolver for supervised accounts answers on port " +
          std::to_string(settings.port) + " again");
    }
    session.resolverFailing = false;
    return;
  }
  if (!session.resolverFailing) {
    Tell(session.journal, EngineNews::kFailed, "The name resolver for supervised accounts could not use port " +
        std::to_string(settings.port) + " (" + std::strerror(errno) +
        "): their names are not looked up; trying again");
  }
  session.resolverFailing = true;
}

// Says once that the resolver is overloaded (it refuses queries beyond what
// it can wait for), and again only after a quiet minute.
void TellResolverOverload(Session& session) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t refused = session.resolver.RefusedForOverload();
  if (refused == session.overloadSeen) return;
  if (session.overloadSeen == 0 || now - session.overloadQuietSince >= std::chrono::minutes(1)) {
    Tell(session.journal, EngineNews::kOverload,
         "The name resolver for supervised accounts is overloaded: it refuses queries beyond the " +
        std::to_string(kMaxInFlight) + " it can wait for upstream at once");
  }
  session.overloadSeen = refused;
  session.overloadQuietSince = now;
}

// The subscribed lists' worker, started with the session's first image and
// handed the lists anew when they changed; the set stays in force meanwhile.
// Each set it publishes goes to the resolver and the report receiver before
// the programs are told of it.
void StartHostLists(Session& session) {
  session.hostLists.Start(
      lumarkin::platform::RuntimeDirectory(), session.publisher,
      [&session](std::shared_ptr<const lists::MappedHostSet> set) {
        if (set != nullptr) {
          session.receiver.AddHostSet(std::shared_ptr<const HostSetView>(set, &set->View()));
        }
        session.resolver.SetHostSet(std::move(set));
      });
}

// The login name of `uid`, empty when it has none.
std::string AccountName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// The Status page's file: made anew from what is in force, written when it
// says something new (a new image, the next hour, a list read, the session's
// end).
void WriteStatus(Session& session) {
  FilterStatusFile status;
  status.service = session.service.service;
  status.profile = session.service.profile;
  if (session.open) {
    status.pid = getpid();
    status.started = ProcessStartTicks(getpid());
    status.since = session.since;
    status.runtime = lumarkin::platform::RuntimeDirectory();
  }
  ImageView view;
  if (session.open && session.image != nullptr &&
      view.Attach(session.image->data(), session.image->size())) {
    const auto* header = reinterpret_cast<const ImageHeader*>(session.image->data());
    status.generation = view.Generation();
    status.filtering = view.Filtering();
    status.phrases = header->phraseCount;
    status.hosts = header->hostCount;
    status.groups = header->groupCount;
    status.safeSearch = view.SafeSearch();
    const std::int64_t now = Now();
    auto clock = [now] { return now; };
    status.hour = view.HourAt(now);
    status.noInternet = view.Filtering() && view.NoInternetNow(clock);
    for (int level = 0; level < 3; ++level)
      status.levels[level] = view.LevelInForce(level + 1, clock);
  }
  if (session.open) {
    for (const lumarkin::settings::HostListSetting& list :
         session.settingsFile.InForce().lists.lists) {
      status.lists.push_back({lumarkin::settings::ReadListStatus(list).names, list.name});
    }
  }
  for (uid_t uid : session.service.supervised)
    status.accounts.push_back({static_cast<std::uint32_t>(uid), AccountName(uid)});
  session.statusMade = std::chrono::steady_clock::now();
  if (status == session.statusWritten) return;
  if (WriteFilterStatus(lumarkin::platform::WindowsFile(kFilterStatusFileName), status))
    session.statusWritten = status;
}

// Puts the stored options in force: the image replaces the one in force in
// one step, for the programs, the reports and the resolver; the mailer
// starts anew only when its settings changed.
void ApplyOptions(Session& session) {
  OptionsRecord* options = VARNOSK_Alloc();
  if (options == nullptr) return;
  SourceStamps stamps = CurrentStamps();
  std::vector<std::string> scheduleProblems;
  const lumarkin::settings::Settings& saved = session.settingsFile.Read(&scheduleProblems);
  VARNOSK_Load(options);
  ScheduleTable schedule =
      MachineScheduleTable(saved.schedules, Now(), !session.service.service, scheduleProblems);
  MailSettings mail =
      MailStatusIn(lumarkin::platform::RuntimeDirectory(),
                   MailSettingsFromOptions(*options, lumarkin::platform::WindowsFile("MAIL.SPL")));
  mail.profile = session.service.profile;
  if (!session.mailSettings || !(*session.mailSettings == mail)) {
    session.mailer.Start(mail);
    session.mailSettings = mail;
  }
  if (OpenRuntime(session)) {
    session.hostLists.TakeSettings(saved.lists);
    ImageBuild build = BuildImage(*options, List(options->PhraseList), List(options->DomainList),
                                  List(options->NewsGroupList), session.publisher.NextGeneration(),
                                  schedule, session.hostLists.SafeSearchBits());
    if (options->EnableLogging != 0) {
      for (const std::string& problem : scheduleProblems) Tell(session.journal, EngineNews::kOptions, problem);
      for (const std::string& problem : build.problems) Tell(session.journal, EngineNews::kOptions, problem);
    }
    // The receiver knows the image before any program can report by it.
    auto image = std::make_shared<const std::vector<std::uint8_t>>(build.bytes);
    session.receiver.AddImage(image);
    if (session.publisher.Publish(build.bytes)) {
      session.image = image;
      session.stamps = stamps;
      session.schedule = schedule;
      session.resolver.SetImage(image);
    }
    // After the image, so that programs are filtered while the gateway's
    // authority is made and trusted and the gateway starts. Kept running
    // when its plan is the same; it takes up each image itself.
    StartGateway(session.gateway, session.service, session.publisher,
                 session.receiver.GatewayChannel(), Teller(session.journal, EngineNews::kGateway));
    session.logging = options->EnableLogging != 0;
    StartHostLists(session);
  }
  VARNOSK_Free(options);
  StartResolver(session);
  WriteStatus(session);
}

// Whether a supervisor saved the options since the image in force was made
// (the service's watch; in a user's session the reload message tells).
bool OptionsSavedAnew(const Session& session) {
  return CurrentStamps().options != session.stamps.options;
}

// The settings file's watch: new lists or switches are put in force as new
// options are, in both kinds of session; new schedules in the service (a
// user's session hears of them by the reload message, as of the options);
// an "Update now" alone goes to the lists' worker.
bool SettingsSavedAnew(Session& session) {
  std::optional<SettingsWatch::Saved> saved = session.settingsFile.Changed();
  if (!saved) return false;
  if (saved->lists) return true;
  session.hostLists.Wake();
  return session.service.service && saved->schedules;
}

// Whether the machine's zone changed since the image in force was made.
bool ZoneChanged(const Session& session) {
  SourceStamps now = CurrentStamps();
  return now.zone != session.stamps.zone || now.zoneLink != session.stamps.zoneLink;
}

void EndSession(Session& session) {
  if (!session.open) return;
  DrainReports(session);
  session.violationLog.Finish();
  session.hostLists.Stop();
  // A user's launcher that ends takes its filter with it. The machine-wide
  // service's engine ends only to be started again (an upgrade, a restart)
  // or after its accounts' preload line is gone (removal): its image stays
  // in force, so the supervised accounts' programs go on masking and
  // refusing by it until the next engine replaces it in one step.
  if (!session.service.service) session.publisher.Withdraw();
  session.gateway.Stop();
  session.publisher.Close();
  session.receiver.Close();
  session.notices.Close();
  session.resolver.Stop();
  for (int fd : session.resolverSockets.udp) close(fd);
  for (int fd : session.resolverSockets.tcp) close(fd);
  session.resolverSockets = ResolverSockets{};
  session.mailer.Stop();
  session.mailSettings.reset();
  session.image.reset();
  session.stamps = SourceStamps{};
  session.schedule = ScheduleTable{};
  session.open = false;
  session.stopped = false;
  WriteStatus(session);
  session.journal.Tell(EngineNews::kStopped, "The filter engine stopped");
  session.journal.Stop();
}

__attribute__((constructor)) void EnterModule() { RegisterModule(kModuleName); }
__attribute__((destructor)) void LeaveModule() {
  Session*& session = SessionInstance();
  if (session != nullptr) {
    EndSession(*session);
    delete session;
    session = nullptr;
  }
  UnregisterModule(kModuleName);
}

}  // namespace

extern "C" {

void ZANDERYL_Start(void) {
  Session& session = TheSession();
  if (session.refused) return;
  if (!session.open && SupervisedAccountsOwn()) {
    session.refused = true;
    Log("The filter engine does not start for a supervised account: the filter's service filters "
        "it");
    return;
  }
  session.stopped = false;
  if (!session.open) BeginSession(session);
  session.policy.Check(PolicyTeller(session), true);
  ApplyOptions(session);
}

void ZANDERYL_Stop(void) {
  Session& session = TheSession();
  if (session.refused) return;
  DrainReports(session);
  session.stopped = true;
}

void ZANDERYL_Poll(void) {
  Session& session = TheSession();
  if (session.refused) return;
  if (session.stopped) {
    EndSession(session);
    return;
  }
  DrainReports(session);
  session.mailer.Poll();
  if (!session.open) return;
  StartResolver(session);
  TellResolverOverload(session);
  // The policy first: what it writes is applied below with the rest.
  bool changed = session.policy.Check(PolicyTeller(session));
  changed = (session.service.service && OptionsSavedAnew(session)) || changed;
  changed = SettingsSavedAnew(session) || changed;
  changed = changed || ZoneChanged(session) || ScheduleTableDue(session.schedule, Now());
  session.hostLists.Poll([&session](const std::string& line) {
    if (session.logging) Tell(session.journal, EngineNews::kLists, line);
  });
  if (changed || !session.publisher.IsOpen()) {
    ApplyOptions(session);
  } else if (std::chrono::steady_clock::now() - session.statusMade >= kStatusEvery) {
    WriteStatus(session);
  }
}

}  // extern "C"
