/*
 * Gathers what the Status page shows into one FilterStatus and turns it into sentences.
 * ReadFilterStatus takes one of two paths. For a service folder (a named profile, a Windows
 * directory owned by another user, or a status file marked service), it reads the engine's status
 * file and the rules in the engine's runtime folder. For this user's own filter, it also searches
 * /proc for the launcher and for programs holding the sockets users file, and reads the session
 * entries. The *Text functions build their sentences from the finished FilterStatus, so
 * ReadFilterStatus is called first.
 */
#include "config/filter_status.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/mail/mail.h"
#include "engine/service.h"
#include "format/image.h"
#include "format/supervised_list.h"
#include "platform/kernel.h"
#include "platform/socketsusers.h"
#include "platform/toolhelp.h"

namespace lumarkin::config {

namespace {

// What scripts/session-entries.sh writes; see there.
constexpr char kEnvironmentEntry[] = "environment.d/99-lumarkin.conf";
// The first line of the block written into ~/.profile and ~/.xsessionrc; finding it anywhere in
// the file counts as an entry.
constexpr char kBlockBegin[] = "# >>> Lumarkin sockets module >>>";
// The programs shown by name; the rest are counted.
constexpr qsizetype kProgramsNamed = 4;

QString FromLocal(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

// Returns empty when the file cannot be opened; otherwise at most limit bytes, 1 MiB by default.
QByteArray ReadSmallFile(const QString& path, qint64 limit = 1 << 20) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(limit);
}

bool ModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  // Walks the module list the platform layer reports and compares names exactly, case included.
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
    if (std::strcmp(entry.szModule, name) == 0) return true;
  }
  return false;
}

// When the system started, in seconds since 1970, and the ticks of a
// process's start time per second.
qint64 BootTime() {
  const QByteArray stat = ReadSmallFile("/proc/stat");
  for (const QByteArray& line : stat.split('\n')) {
    // The line reads "btime N", with N in seconds since 1970. A return of 0 stands for unknown,
    // and start times then stay 0.
    if (line.startsWith("btime ")) return line.mid(6).trimmed().toLongLong();
  }
  return 0;
}

// A process's start (seconds since 1970) and command name, from /proc.
bool DescribeProcess(pid_t pid, qint64 bootTime, ModuleUser& user) {
  const QString folder = QString("/proc/%1/").arg(pid);
  const QByteArray stat = ReadSmallFile(folder + "stat", 4096);
  // The name in parentheses may itself hold blanks or ')', so the fields are taken after the last
  // ')' and the blank that follows it.
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return false;
  // The fields after the command's name, from the third (the state) on; the
  // start time is the 22nd.
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  // The third field is index 0, so the 22nd, the start time in clock ticks since boot, is index
  // 19. Example: 250000 ticks at 100 per second means a start 2500 seconds after btime.
  if (fields.size() < 20) return false;
  const long ticks = sysconf(_SC_CLK_TCK);
  user.pid = pid;
  user.started = ticks > 0 && bootTime > 0 ? bootTime + fields[19].toLongLong() / ticks : 0;
  // The command name, at most 64 bytes, without its trailing newline; empty when unreadable.
  user.name = QString::fromLocal8Bit(ReadSmallFile(folder + "comm", 64).trimmed());
  return true;
}

// The processes of this user that have one of `paths` open, by path.
std::vector<std::vector<pid_t>> ProcessesHolding(const std::vector<std::string>& paths) {
  // One list of pids per path, in the same order as paths; all lists stay empty when /proc cannot
  // be opened.
  std::vector<std::vector<pid_t>> holders(paths.size());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const uid_t self = getuid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries whose whole name is a positive number are processes.
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    struct stat owner {};
    // The fd folder's owner is compared with this user, so other users' processes are skipped
    // before their descriptors are read.
    if (stat(fdFolder.c_str(), &owner) != 0 || owner.st_uid != self) continue;
    DIR* fds = opendir(fdFolder.c_str());
    if (fds == nullptr) continue;
    std::vector<bool> found(paths.size(), false);
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[PATH_MAX];
      // A link target comes without a terminator, so one byte is kept free for the zero added
      // next. An empty or failed read is skipped.
      const ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // found keeps a process that holds one path on several descriptors from being listed twice
        // for that path.
        if (!found[i] && paths[i] == target) {
          found[i] = true;
          holders[i].push_back(static_cast<pid_t>(pid));
        }
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return holders;
}

// The owner of the runtime folder `folder`: the engine that publishes
// there made it.
uid_t FolderOwner(const std::string& folder) {
  struct stat info {};
  // Returns uid_t(-1) when the folder cannot be stat'ed. This owner is what MapControlBlock and
  // the image's Map are handed.
  return stat(folder.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// The control block and the image in force.
void ReadRules(const std::string& folder, FilterStatus& status) {
  const filter::ControlBlock* control = filter::MapControlBlock(
      (folder + "/" + filter::kControlFileName).c_str(), FolderOwner(folder));
  // No control block leaves the status as constructed: rules kNone, engine not alive.
  if (control == nullptr) return;
  const std::uint32_t state = control->state.load(std::memory_order_acquire);
  status.generation = control->generation.load(std::memory_order_acquire);
  const pid_t engine = static_cast<pid_t>(control->enginePid);
  // The service's engine runs as another user: there, being refused the
  // signal says it is there.
  status.rulesEngineAlive = engine > 0 && (kill(engine, 0) == 0 || errno == EPERM);
  status.rules = state == filter::kControlPublished   ? FilterStatus::Rules::kPublished
                 : state == filter::kControlWithdrawn ? FilterStatus::Rules::kWithdrawn
                                                      : FilterStatus::Rules::kNone;
  // The block is unmapped before the image is read; only published rules go on.
  filter::UnmapControlBlock(control);
  if (status.rules != FilterStatus::Rules::kPublished) return;

  status.rulesSince =
      QFileInfo(FromLocal(folder + "/" + filter::kImageFileName)).lastModified().toSecsSinceEpoch();
  filter::Published<filter::ImageView> image;
  // An image that cannot be mapped leaves imageReadable false and the counts at 0, and RulesText
  // then says the rules are unreadable.
  if (!AttachImageInForce(folder, image)) return;
  status.imageReadable = true;
  status.filtering = image.View().Filtering();
  const auto* header = static_cast<const filter::ImageHeader*>(image.Data());
  status.phrases = header->phraseCount;
  status.hosts = header->hostCount;
  status.newsGroups = header->groupCount;
}

QString ConfigHome() {
  const QByteArray configured = qgetenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; otherwise $HOME/.config.
  if (configured.startsWith('/')) return QString::fromLocal8Bit(configured);
  return QString::fromLocal8Bit(qgetenv("HOME")) + "/.config";
}

void ReadSessionEntries(FilterStatus& status) {
  const QByteArray environment = ReadSmallFile(ConfigHome() + "/" + kEnvironmentEntry);
  for (const QByteArray& line : environment.split('\n')) {
    // When the file holds several LD_PRELOAD= lines, the last one wins.
    if (!line.startsWith("LD_PRELOAD=")) continue;
    QByteArray value = line.mid(11);
    // mid(11) skips "LD_PRELOAD=". The value is then cut at the first "${", so
    // "/w/winsock.dll${X}" gives "/w/winsock.dll".
    value.truncate(value.indexOf("${") >= 0 ? value.indexOf("${") : value.size());
    status.sessionModule = QString::fromLocal8Bit(value);
    status.environmentEntry = !value.isEmpty();
  }
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  status.profileEntry = ReadSmallFile(home + "/.profile").contains(kBlockBegin);
  status.xsessionEntry = ReadSmallFile(home + "/.xsessionrc").contains(kBlockBegin);
  // Tells only whether the machine-wide preload file names the installed module's path.
  status.machinePreload = ReadSmallFile("/etc/ld.so.preload").contains("/lumarkin/winsock.dll");

  // The programs that started this one, nearest first, as long as they are
  // this user's: a shell or the desktop that carries the session's
  // environment. This program itself is started without the module.
  pid_t pid = getppid();
  // Looks at most 16 ancestors up. It stops at pid 1, at pid 0 from an unreadable stat, or at the
  // first process another user owns.
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    const QString folder = QString("/proc/%1/").arg(pid);
    if (QFileInfo(folder).ownerId() != getuid()) break;
    // environ separates its variables with zero bytes. The nearest ancestor whose LD_PRELOAD
    // mentions winsock.dll gives sessionPreload and ends the walk.
    for (const QByteArray& variable : ReadSmallFile(folder + "environ").split('\0')) {
      if (variable.startsWith("LD_PRELOAD=") && variable.contains("winsock.dll")) {
        status.sessionPreload = QString::fromLocal8Bit(variable.mid(11));
        return;
      }
    }
    const QByteArray stat = ReadSmallFile(folder + "stat", 4096);
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields =
        close >= 0 ? stat.mid(close + 2).split(' ') : QList<QByteArray>();
    // fields[0] is the state and fields[1] the parent's pid.
    pid = fields.size() > 1 ? static_cast<pid_t>(fields[1].toInt()) : 0;
  }
}

QString Count(std::uint32_t count, const char* one, const char* many) {
  // 1 gives "1 phrase"; 0 and 3 give "0 phrases" and "3 phrases".
  return QString("%1 %2").arg(count).arg(count == 1 ? one : many);
}

QString AccountName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // Returns empty on a look-up error, on a buffer too small for the entry, or for a uid with no
  // entry.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return QString::fromLocal8Bit(found->pw_name);
}

// The profile's accounts from the supervised accounts' list itself, for a
// service whose engine has not said them yet.
std::vector<filter::FilterStatusFile::Account> ListedAccounts(const QString& profile) {
  std::vector<filter::FilterStatusFile::Account> accounts;
  const QByteArray text = ReadSmallFile(filter::kSupervisedListPath);
  // Pairs each uid the list gives for this profile with its name, which may be empty.
  for (uid_t uid : filter::ParseSupervisedUids(text.toStdString(), profile.toStdString()))
    accounts.push_back({static_cast<std::uint32_t>(uid), AccountName(uid).toStdString()});
  return accounts;
}

// The service's side of the page: its engine's status in the Windows
// directory, and the rules and the mail's outcome in its runtime folder.
void ReadServiceStatus(FilterStatus& status) {
  // Without the engine's status file, one is built from the list so the page can still name the
  // accounts. engineRuns stays false, so the service reads as stopped. With no listed accounts,
  // engine stays empty.
  if (!status.engine) {
    filter::FilterStatusFile listed;
    listed.service = true;
    listed.profile = status.profile.toStdString();
    listed.accounts = ListedAccounts(status.profile);
    if (!listed.accounts.empty()) status.engine = listed;
    return;
  }
  // A service has no launcher of its own: launcher and engine count as running exactly when the
  // engine's status says it runs.
  status.engineRuns = filter::EngineRuns(*status.engine);
  status.launcherRunning = status.engineRuns;
  status.engineLoaded = status.engineRuns;
  status.launcherPid = status.engineRuns ? static_cast<pid_t>(status.engine->pid) : 0;
  status.launcherSince = status.engine->since;
  const std::string folder = status.engine->runtime;
  status.runtimeFolder = FromLocal(folder);
  // An empty runtime folder leaves the rules at kNone and no mail outcome.
  if (folder.empty()) return;
  ReadRules(folder, status);
  status.mail = filter::ReadMailStatus(folder + "/" + filter::kMailStatusFileName);
  // A control block this user cannot read: the rules as the engine said.
  if (status.rules == FilterStatus::Rules::kNone && status.engineRuns &&
      status.engine->generation > 0) {
    status.rules = FilterStatus::Rules::kPublished;
    status.rulesEngineAlive = true;
    status.imageReadable = true;
    // In this case the counts come from the engine's status file, not from the image.
    status.generation = status.engine->generation;
    status.filtering = status.engine->filtering;
    status.phrases = status.engine->phrases;
    status.hosts = status.engine->hosts;
    status.newsGroups = status.engine->groups;
  }
}

QString Plain(const std::string& text) { return QString::fromUtf8(text.c_str()); }

}  // namespace

QString ProfileName() {
  // A lowercase letter followed by up to 31 more of a-z, 0-9, _ and -. "kids" passes; "Kids" or an
  // unset variable gives an empty name.
  static const QRegularExpression kProfileName("^[a-z][a-z0-9_-]{0,31}$");
  const QString profile = qEnvironmentVariable("LUMARKIN_PROFILE");
  return kProfileName.match(profile).hasMatch() ? profile : QString();
}

bool OpensServiceFolder() {
  // A service folder is opened when a profile is named, when the Windows directory belongs to
  // another user, or when the status file there says service. An empty Windows directory meets
  // none of these.
  if (!ProfileName().isEmpty()) return true;
  const std::string windir = platform::WindowsDirectory();
  if (windir.empty()) return false;
  struct stat info {};
  if (stat(windir.c_str(), &info) == 0 && info.st_uid != getuid()) return true;
  const auto engine = filter::ReadFilterStatusFile(windir + "/" + filter::kFilterStatusFileName);
  return engine && engine->service;
}

int ProfilePlace() {
  const QString profile = ProfileName();
  // Returns 0 for no profile. Otherwise it gives the profile's place, from 1, among the folders
  // beside the Windows directory sorted by name: with adults, kids and teens, kids is 2. A missing
  // parent folder or profile folder gives 1.
  if (profile.isEmpty()) return 0;
  QDir parent(FromLocal(platform::WindowsDirectory()));
  if (!parent.cdUp()) return 1;
  const QStringList siblings = parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  const qsizetype place = siblings.indexOf(profile);
  return place >= 0 ? static_cast<int>(place) + 1 : 1;
}

bool AttachImageInForce(const std::string& folder, filter::Published<filter::ImageView>& image) {
  // The folder's owner goes with the image path, as it does for the control block.
  return image.Map((folder + "/" + filter::kImageFileName).c_str(), FolderOwner(folder));
}

QString ShownTime(qint64 secondsSince1970) {
  // The C locale keeps month names English whatever the user's locale, as in "Mar 5 14:07".
  return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(secondsSince1970), "MMM d hh:mm");
}

FilterStatus ReadFilterStatus() {
  FilterStatus status;
  status.windowsDirectory = FromLocal(platform::WindowsDirectory());
  status.engine = filter::ReadFilterStatusFile(platform::WindowsDirectory() + "/" +
                                               filter::kFilterStatusFileName);
  // engineSaid separates a service that ended from one that never wrote its status file.
  status.engineSaid = status.engine.has_value();
  // The service path returns early, with no /proc search and no session entries; those belong to
  // this user's own filter.
  if (OpensServiceFolder()) {
    status.service = true;
    status.profile = ProfileName();
    if (status.engine && !status.engine->profile.empty())
      status.profile = Plain(status.engine->profile);
    ReadServiceStatus(status);
    return status;
  }
  if (status.engine) status.engineRuns = filter::EngineRuns(*status.engine);
  const std::string folder = platform::RuntimeDirectory();
  status.runtimeFolder = FromLocal(folder);
  if (!folder.empty()) {
    const std::string launcherLock = folder + "/TIMBRELO.instance";
    // The launcher counts as running while its lock on TIMBRELO.instance is held.
    status.launcherRunning = platform::RecordLockHeld(launcherLock.c_str());
    const qint64 bootTime = BootTime();
    // holders[0] are the processes holding the lock; holders[1] are those holding the sockets
    // users file.
    const auto holders =
        ProcessesHolding({launcherLock, folder + "/" + platform::kSocketsUsersFile});
    // The first holder of the lock is taken as the launcher. Its pid and start stay 0 when /proc
    // cannot describe it.
    if (status.launcherRunning && !holders[0].empty()) {
      ModuleUser launcher;
      if (DescribeProcess(holders[0].front(), bootTime, launcher)) {
        status.launcherPid = launcher.pid;
        status.launcherSince = launcher.started;
      }
    }
    for (pid_t pid : holders[1]) {
      ModuleUser user;
      if (DescribeProcess(pid, bootTime, user)) status.moduleUsers.append(user);
    }
    std::stable_sort(status.moduleUsers.begin(), status.moduleUsers.end(),
                     [](const ModuleUser& a, const ModuleUser& b) {
                       // Newest first; programs started in the same second go by higher pid first.
                       return a.started != b.started ? a.started > b.started : a.pid > b.pid;
                     });
    // The engine counts as loaded only while the launcher runs and ZANDERYL is in the module list.
    status.engineLoaded = status.launcherRunning && ModuleListed("ZANDERYL");
    ReadRules(folder, status);
    status.mail = filter::ReadMailStatus(folder + "/" + filter::kMailStatusFileName);
  }
  // Session entries are read even when the runtime folder is unknown.
  ReadSessionEntries(status);
  return status;
}

QString InstalledModule(const FilterStatus& status) {
  // NewSessionsText compares the session's module path with this one.
  return status.windowsDirectory + "/winsock.dll";
}

QString LauncherText(const FilterStatus& status) {
  // The launcher's state is checked first. Without the engine, an empty program list means nothing
  // has needed it yet, while programs using the module mean it did not start.
  if (!status.launcherRunning) return "Not running: nothing is filtered.";
  QString text = "Running";
  if (status.launcherSince > 0) text += " since " + ShownTime(status.launcherSince);
  if (status.launcherPid > 0) text += QString(" (pid %1)").arg(status.launcherPid);
  if (status.engineLoaded) return text + ", with the filter engine.";
  if (status.moduleUsers.isEmpty())
    return text + "; the engine starts with the first filtered program.";
  return text + ", without the engine: the Access Log tells why.";
}

QString RulesText(const FilterStatus& status) {
  switch (status.rules) {
    case FilterStatus::Rules::kNone:
      return "None published yet.";
    case FilterStatus::Rules::kWithdrawn:
      return "None: withdrawn when the engine stopped.";
    case FilterStatus::Rules::kPublished:
      // kPublished breaks out of the switch to the details below; the other two states end here.
      break;
  }
  if (!status.imageReadable) return "Published, but unreadable here.";
  QString text = status.rulesSince > 0 ? "Since " + ShownTime(status.rulesSince) : "Published";
  text += QString(", image %1").arg(status.generation);
  if (!status.filtering) {
    text += ": the filter is switched off (Options page).";
  } else {
    text += ": " + Count(status.phrases, "phrase", "phrases") + ", " +
            Count(status.hosts, "host", "hosts") + ", " +
            Count(status.newsGroups, "news group", "news groups") + ".";
  }
  // Published rules outlive their engine, so this sentence is added to their line.
  if (!status.rulesEngineAlive) text += " Their engine has ended.";
  // A user's own filter has no lines of its own for these.
  if (!status.service && status.engineRuns && status.filtering)
    text += " " + ListsText(status) + " This hour: " + PresentHourText(status);
  return text;
}

QString ShownFilterText(const FilterStatus& status) {
  if (!status.service) return "The filter now: your own (this account's sessions)";
  QString text = "The filter now: the filter of the supervised accounts (service)";
  if (!status.profile.isEmpty()) text += ", profile " + status.profile;
  return text;
}

QString ServiceUnit(const FilterStatus& status) {
  return status.profile.isEmpty() ? QString("lumarkin.service")
                                  : QString("lumarkin@%1.service").arg(status.profile);
}

// Only a service can be stopped here; the own filter's launcher has its own line.
bool ServiceStopped(const FilterStatus& status) { return status.service && !status.engineRuns; }

namespace {

// The profile's accounts by name, as a sentence lists them: "mia",
// "mia and leo", "mia, leo and ann"; "uid N" for one without a name.
QString AccountNames(const FilterStatus& status) {
  QStringList names;
  if (status.engine) {
    for (const filter::FilterStatusFile::Account& account : status.engine->accounts)
      names << (account.name.empty() ? QString("uid %1").arg(account.uid) : Plain(account.name));
  }
  // With no engine status or no accounts, the sentence says "its accounts".
  if (names.isEmpty()) return "its accounts";
  const QString last = names.takeLast();
  return names.isEmpty() ? last : names.join(", ") + " and " + last;
}

}  // namespace

QString ServiceText(const FilterStatus& status) {
  const QString unit = ServiceUnit(status);
  // When not stopped, engineRuns was set from the engine's status, so status.engine is present
  // below.
  if (ServiceStopped(status)) {
    return QString("No Internet for %1 while the filter is stopped: the service %2 %3.")
        .arg(AccountNames(status), unit,
             status.engineSaid ? QString("ended") : QString("has not run on this folder yet"));
  }
  QString text = "Running";
  if (status.engine->since > 0) text += " since " + ShownTime(status.engine->since);
  return text + QString(", engine pid %1 (%2).").arg(status.engine->pid).arg(unit);
}

QString AccountsText(const FilterStatus& status) {
  if (!status.engine || status.engine->accounts.empty())
    return "None: this profile supervises no account (scripts/supervise.sh adds them).";
  QStringList accounts;
  for (const filter::FilterStatusFile::Account& account : status.engine->accounts) {
    accounts << (account.name.empty()
                     ? QString("uid %1").arg(account.uid)
                     : QString("%1 (uid %2)").arg(Plain(account.name)).arg(account.uid));
  }
  return accounts.join(", ") + ".";
}

QString ListsText(const FilterStatus& status) {
  if (!status.engine || !status.engineRuns) return "Not known: the engine does not run.";
  QStringList lists;
  for (const filter::FilterStatusFile::List& list : status.engine->lists) {
    // A negative count marks a list the engine has not read yet.
    lists << (list.names < 0 ? QString("%1 (not read yet)").arg(Plain(list.name))
                             : QString("%1 (%2 names)").arg(Plain(list.name)).arg(list.names));
  }
  QStringList engines;
  const std::uint16_t bits = status.engine->safeSearch;
  if (bits & filter::kSafeSearchGoogle) engines << "Google";
  // The strict YouTube bit wins over the moderate one, so YouTube is named only once.
  if (bits & filter::kSafeSearchYouTubeStrict) {
    engines << "YouTube (strict)";
  } else if (bits & filter::kSafeSearchYouTubeModerate) {
    engines << "YouTube";
  }
  if (bits & filter::kSafeSearchBing) engines << "Bing";
  if (bits & filter::kSafeSearchDuckDuckGo) engines << "DuckDuckGo";
  if (bits & filter::kSafeSearchBrave) engines << "Brave";
  return (lists.isEmpty() ? QString("No subscribed lists") : lists.join(", ")) + "; SafeSearch " +
         (engines.isEmpty() ? QString("off") : engines.join(", ")) + ".";
}

QString PresentHourText(const FilterStatus& status) {
  // Generation 0 means the engine has published no rules.
  if (!status.engine || !status.engineRuns || status.engine->generation == 0)
    return "Not known: no rules in force.";
  if (!status.engine->filtering) return "The filter is switched off.";
  if (status.engine->noInternet) return "No Internet this hour (Schedule page).";
  QStringList levels;
  // Three flags, for violation levels 1 to 3. Levels 1 and 3 give "violation levels 1, 3 count.";
  // level 2 alone gives "violation level 2 counts.".
  for (int level = 0; level < 3; ++level) {
    if (status.engine->levels[level]) levels << QString::number(level + 1);
  }
  if (levels.isEmpty()) return "Internet open; no violation level counts this hour.";
  return QString("Internet open; violation level%1 %2 count%3.")
      .arg(levels.size() == 1 ? "" : "s", levels.join(", "), levels.size() == 1 ? "s" : "");
}

QString ProfileTitle(const FilterStatus& status) {
  // Empty for the own filter: only a service's page carries a profile title.
  if (!status.service) return {};
  QString text = status.profile.isEmpty() ? QString("supervised accounts")
                                          : QString("profile %1").arg(status.profile);
  QStringList names;
  if (status.engine) {
    for (const filter::FilterStatusFile::Account& account : status.engine->accounts)
      names << (account.name.empty() ? QString("uid %1").arg(account.uid) : Plain(account.name));
  }
  return text + (names.isEmpty() ? QString(" (no accounts)") : ": " + names.join(", "));
}

QString NewSessionsText(const FilterStatus& status) {
  QStringList where;
  if (status.environmentEntry) where << "systemd";
  if (status.profileEntry) where << "~/.profile";
  if (status.xsessionEntry) where << "~/.xsessionrc";
  if (where.isEmpty()) {
    // With no entries of this user, the machine-wide preload is the remaining way the module gets
    // loaded.
    if (status.machinePreload)
      return "The machine preloads the sockets module for its supervised accounts; this "
             "account has no session entries of its own.";
    return "Do not load the sockets module: no session entries (scripts/run.sh writes them).";
  }
  QString text = "Load the sockets module (" + where.join(", ") + ")";
  const QString module = status.sessionModule;
  // A module path from the entries that differs from this Windows directory's winsock.dll is
  // named; a path missing on disk is flagged next.
  if (!module.isEmpty() && module != InstalledModule(status)) {
    text += QString(", but from %1, not from this Windows directory").arg(module);
  }
  if (!module.isEmpty() && !QFileInfo::exists(module)) text += ", which is missing";
  return text + ".";
}

QString ThisSessionText(const FilterStatus& status) {
  // Checks in order: programs using the module now, then the preload this window inherited, then
  // entries that take effect only at the next login.
  if (!status.moduleUsers.isEmpty()) return "Loads it: programs use it now.";
  if (!status.sessionPreload.isEmpty())
    return "Loads it (LD_PRELOAD of the programs that started this window: " +
           status.sessionPreload + ").";
  if (status.environmentEntry || status.profileEntry || status.xsessionEntry)
    return "Does not load it yet: log out and log in again.";
  return "Does not load it.";
}

QString ProgramsText(const FilterStatus& status) {
  if (status.moduleUsers.isEmpty()) return "None use the sockets module now.";
  QStringList named;
  // Only the first four are named: with six users, four are listed and "and 2 more" follows.
  for (const ModuleUser& user : status.moduleUsers.mid(0, kProgramsNamed)) {
    QString text = QString("%1 (pid %2").arg(user.name.isEmpty() ? "?" : user.name).arg(user.pid);
    if (user.started > 0) text += ", " + ShownTime(user.started);
    named << text + ")";
  }
  QString text = named.join(", ");
  const qsizetype more = status.moduleUsers.size() - named.size();
  if (more > 0) text += QString(" and %1 more").arg(more);
  return text + ".";
}

QString MailText(const FilterStatus& status, const OptionsRecord& options) {
  // With mail off in the options, the text ends here before any settings are checked.
  if (options.EnableNotification == 0)
    return "Off (Options page: supervisor notification via e-mail).";
  const filter::MailSettings settings = filter::MailSettingsFromOptions(options, "");
  // A problem in the mail settings is reported ahead of any recorded outcome.
  if (const std::string problem = filter::MailSettingsProblem(settings); !problem.empty())
    return "Not sent: " + QString::fromStdString(problem) + ".";
  if (!status.mail) return "None sent yet.";
  if (status.mail->delivered) return "Delivered " + ShownTime(status.mail->time) + ".";
  return "Failed " + ShownTime(status.mail->time) + ": " +
         QString::fromStdString(status.mail->reason) + "; tried again until it goes through.";
}

QString LoggingOffText(const OptionsRecord& options) {
  if (options.EnableSystem == 0)
    return "The filter is switched off (Options page): nothing is filtered or logged.";
  // Tells whether any level in Levels has the given action set, the action chosen by pointer to
  // member.
  auto someLevel = [&options](uint16_t LevelActions::*action) {
    return std::any_of(std::begin(options.Levels), std::end(options.Levels),
                       [action](const LevelActions& level) { return level.*action != 0; });
  };
  // An empty log then looks like a month without violations: say so plainly
  // when the mail does not tell the supervisor either.
  const bool mailed = options.EnableNotification != 0 && someLevel(&LevelActions::Email);
  // Each branch is worded by whether mail still reaches the supervisor.
  if (options.EnableLogging == 0)
    return mailed ? "Violation logging is off (Options page): violations are not written to the "
                    "log."
                  : "Nothing is recorded: logging is off (Options page) and no e-mail is sent.";
  if (!someLevel(&LevelActions::Log))
    return mailed ? "No violation level logs (Violation Levels page): violations are not written "
                    "to the log."
                  : "Nothing is recorded: no level logs (Violation Levels page) and no e-mail is "
                    "sent.";
  // An empty text means violations are being recorded.
  return {};
}

}  // namespace lumarkin::config
