// What the Status page tells about the filter, gathered without widgets:
// whether the launcher and its engine run (the launcher's instance lock in
// the runtime folder, the module list, /proc), the rules in force (the
// runtime folder's filter.control and filter.image, format/image.h), whether
// the user's sessions load the sockets module (the session entries that
// scripts/session-entries.sh writes, the environment of the programs that
// started this one, the programs using the module now), the mail's last
// outcome (mail.status, engine/mail/status.h), and whether violations reach
// the log at all. ReadFilterStatus gathers; the *Text functions word it.
#pragma once

#include <sys/types.h>

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/status.h"
#include "format/image_view.h"
#include "options/varnosk.h"

namespace lumarkin::config {

// A program that uses the sockets module (holds its users' lock).
struct ModuleUser {
  pid_t pid = 0;
  QString name;        // its command name
  qint64 started = 0;  // seconds since 1970
};

struct FilterStatus {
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

// Everything above, for the Windows directory of this program's
// environment. Reads /proc, so it takes a few milliseconds.
FilterStatus ReadFilterStatus();

// The image in force in the runtime folder `folder`, read whole into
// `storage` (aligned as the view wants it) and attached to `view`; false
// when there is none or it does not check out.
bool AttachImageInForce(const std::string& folder, std::vector<std::uint64_t>& storage,
                        filter::ImageView& view);

// The module this Windows directory installs (<windir>/winsock.dll).
QString InstalledModule(const FilterStatus& status);

// The lines of the page, one a field; each a sentence or two.
QString LauncherText(const FilterStatus& status);
QString RulesText(const FilterStatus& status);
QString NewSessionsText(const FilterStatus& status);
QString ThisSessionText(const FilterStatus& status);
QString ProgramsText(const FilterStatus& status);
// The mail's state by the window's record (notification, address, server)
// and the last outcome.
QString MailText(const FilterStatus& status, const OptionsRecord& options);

// Why violations do not reach the log with these options (the filter, or
// logging, switched off, or no level that logs); empty when they do.
QString LoggingOffText(const OptionsRecord& options);

// A time as the page shows it: "Dec 13 06:12".
QString ShownTime(qint64 secondsSince1970);

}  // namespace lumarkin::config
