// What the Status page tells about the filter, gathered without widgets:
// whether the launcher and its engine run (the launcher's instance lock in
// the runtime folder, the module list, /proc), the rules in force (the
// runtime folder's filter.control and filter.image, format/image.h), whether
// the user's sessions load the sockets module (the session entries that
// scripts/session-entries.sh writes, the environment of the programs that
// started this one, the programs using the module now), the mail's last
// outcome (mail.status, engine/mail/status.h), and whether violations reach
// the log at all. ReadFilterStatus gathers; the *Text functions word it.
//
// A window opened on the Windows directory of the machine-wide service of
// supervised accounts (a profile's or the shared one: OpensServiceFolder)
// shows the service instead: the service runs as another user, so the page
// goes by what its engine leaves in the Windows directory
// (engine/publish/status_file.h) and by the rules and the mail's outcome
// in the runtime folder that file names. Such a window never starts a
// launcher of its own.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/status.h"
#include "engine/publish/status_file.h"
#include "format/published.h"
#include "options/varnosk.h"

namespace lumarkin::config {

// A program that uses the sockets module (holds its users' lock).
struct ModuleUser {
  pid_t pid = 0;
  QString name;        // its command name
  qint64 started = 0;  // seconds since 1970
};

struct FilterStatus {
  // The window shows the machine-wide service's filter (of its profile
  // `profile`, empty for the shared one), not its user's own.
  bool service = false;
  QString profile;
  // What the engine of this Windows directory last left there (for a
  // service whose engine never ran there, only the accounts of its list),
  // whether it left anything, and whether that engine still runs.
  std::optional<filter::FilterStatusFile> engine;
  bool engineSaid = false;
  bool engineRuns = false;

  QString windowsDirectory;
  QString runtimeFolder;  // empty when there is none

  bool launcherRunning = false;
  pid_t launcherPid = 0;      // 0 when not found
  qint64 launcherSince = 0;   // seconds since 1970; 0 when not known
  bool engineLoaded = false;  // ZANDERYL in the module list

  enum class Rules { kNone, kPublished, kWithdrawn };
  Rules rules = Rules::kNone;
  bool rulesEngineAlive = false;  // the engine that published them still runs
  qint64 rulesSince = 0;          // when the image in force was published
  std::uint64_t generation = 0;
  bool imageReadable = false;  // the image in force checked out
  bool filtering = false;      // EnableSystem was on
  std::uint32_t phrases = 0, hosts = 0, newsGroups = 0;

  // The session entries: the module they name ("" for none), and in which.
  QString sessionModule;
  bool environmentEntry = false;  // systemd's user environment
  bool profileEntry = false;      // ~/.profile
  bool xsessionEntry = false;     // ~/.xsessionrc
  bool machinePreload = false;    // /etc/ld.so.preload names a Lumarkin module
  // This session: the preload list of the nearest program above this one
  // that has one naming winsock.dll ("" when none does).
  QString sessionPreload;

  QList<ModuleUser> moduleUsers;  // newest first

  std::optional<filter::MailStatus> mail;
};

// Whether this program was opened on a Windows directory of the
// machine-wide service: the menu entry of a profile names it in
// LUMARKIN_PROFILE, the folder belongs to another account (the service's),
// or the service's engine left its status there.
bool OpensServiceFolder();
// The profile's name LUMARKIN_PROFILE gives, empty when none (or none that
// is a profile's name).
QString ProfileName();
// How far a profile's window opens from the place of the others: 0 for the
// shared profile and a user's own, else 1 + the place of the profile's
// folder among its siblings' (the profiles' folders), by name.
int ProfilePlace();

// Everything above, for the Windows directory of this program's
// environment. Reads /proc, so it takes a few milliseconds.
FilterStatus ReadFilterStatus();

// The image in force in the runtime folder `folder`, mapped into `image`
// (format/published.h) as the engine that owns the folder published it;
// false when there is none or it does not check out.
bool AttachImageInForce(const std::string& folder, filter::Published<filter::ImageView>& image);

// The module this Windows directory installs (<windir>/winsock.dll).
QString InstalledModule(const FilterStatus& status);

// The lines of the page, one a field; each a sentence or two.
// Which filter the page shows (the group's title).
QString ShownFilterText(const FilterStatus& status);
// The service's unit: lumarkin.service, or lumarkin@PROFILE.service.
QString ServiceUnit(const FilterStatus& status);
// Whether the window shows a service that is stopped (or never ran on its
// folder). Its accounts then have no Internet at all: the network rules
// stay in force and send them to the service's resolver and gateway, which
// are not there.
bool ServiceStopped(const FilterStatus& status);
// The service's engine, in place of the launcher's line; for a stopped one
// what its accounts get: "No Internet for mia and leo while the filter is
// stopped: ...".
QString ServiceText(const FilterStatus& status);
// The supervised accounts of the profile: "alice (uid 1001), ...".
QString AccountsText(const FilterStatus& status);
// The subscribed lists and SafeSearch in force.
QString ListsText(const FilterStatus& status);
// What this hour's rules say: no Internet, or which levels count.
QString PresentHourText(const FilterStatus& status);
// The window's title after its own: the profile and its accounts; empty for
// a user's own filter.
QString ProfileTitle(const FilterStatus& status);
QString LauncherText(const FilterStatus& status);
QString RulesText(const FilterStatus& status);
QString NewSessionsText(const FilterStatus& status);
QString ThisSessionText(const FilterStatus& status);
QString ProgramsText(const FilterStatus& status);
// The mail's state by the window's record (notification, address, server)
// and the last outcome.
QString MailText(const FilterStatus& status, const OptionsRecord& options);

// Why violations do not reach the log with these options (the filter, or
// logging, switched off, or no level that logs), and whether nothing is
// recorded at all (no e-mail either); empty when they reach the log.
QString LoggingOffText(const OptionsRecord& options);

// A time as the page shows it: "Dec 13 06:12".
QString ShownTime(qint64 secondsSince1970);

}  // namespace lumarkin::config
