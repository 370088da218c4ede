#include "config/filter_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/mail/mail.h"
#include "format/image.h"
#include "platform/kernel.h"
#include "platform/socketsusers.h"
#include "platform/toolhelp.h"

namespace lumarkin::config {

namespace {

// What scripts/session-entries.sh writes; see there.
constexpr char kEnvironmentEntry[] = "environment.d/99-lumarkin.conf";
constexpr char kBlockBegin[] = "# >>> Lumarkin sockets module >>>";
// The programs shown by name; the rest are counted.
constexpr qsizetype kProgramsNamed = 4;

QString FromLocal(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

QByteArray ReadSmallFile(const QString& path, qint64 limit = 1 << 20) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(limit);
}

bool ModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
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
    if (line.startsWith("btime ")) return line.mid(6).trimmed().toLongLong();
  }
  return 0;
}

// A process's start (seconds since 1970) and command name, from /proc.
bool DescribeProcess(pid_t pid, qint64 bootTime, ModuleUser& user) {
  const QString folder = QString("/proc/%1/").arg(pid);
  const QByteArray stat = ReadSmallFile(folder + "stat", 4096);
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0) return false;
  // The fields after the command's name, from the third (the state) on; the
  // start time is the 22nd.
  const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
  if (fields.size() < 20) return false;
  const long ticks = sysconf(_SC_CLK_TCK);
  user.pid = pid;
  user.started = ticks > 0 && bootTime > 0 ? bootTime + fields[19].toLongLong() / ticks : 0;
  user.name = QString::fromLocal8Bit(ReadSmallFile(folder + "comm", 64).trimmed());
  return true;
}

// The processes of this user that have one of `paths` open, by path.
std::vector<std::vector<pid_t>> ProcessesHolding(const std::vector<std::string>& paths) {
  std::vector<std::vector<pid_t>> holders(paths.size());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const uid_t self = getuid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    struct stat owner {};
    if (stat(fdFolder.c_str(), &owner) != 0 || owner.st_uid != self) continue;
    DIR* fds = opendir(fdFolder.c_str());
    if (fds == nullptr) continue;
    std::vector<bool> found(paths.size(), false);
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t length = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      for (std::size_t i = 0; i < paths.size(); ++i) {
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

// The control block and the image in force.
void ReadRules(const std::string& folder, FilterStatus& status) {
  const std::string controlPath = folder + "/" + filter::kControlFileName;
  int fd = open(controlPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(filter::kControlFileSize))
    mapped = mmap(nullptr, filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return;
  const auto* control = static_cast<const filter::ControlBlock*>(mapped);
  if (std::memcmp(control->magic, filter::kControlMagic, sizeof filter::kControlMagic) == 0) {
    const std::uint32_t state = control->state.load(std::memory_order_acquire);
    status.generation = control->generation.load(std::memory_order_acquire);
    const pid_t engine = static_cast<pid_t>(control->enginePid);
    status.rulesEngineAlive = engine > 0 && kill(engine, 0) == 0;
    status.rules = state == filter::kControlPublished   ? FilterStatus::Rules::kPublished
                   : state == filter::kControlWithdrawn ? FilterStatus::Rules::kWithdrawn
                                                        : FilterStatus::Rules::kNone;
  }
  munmap(mapped, filter::kControlFileSize);
  if (status.rules != FilterStatus::Rules::kPublished) return;

  status.rulesSince =
      QFileInfo(FromLocal(folder + "/" + filter::kImageFileName)).lastModified().toSecsSinceEpoch();
  std::vector<std::uint64_t> storage;
  filter::ImageView view;
  if (!AttachImageInForce(folder, storage, view)) return;
  status.imageReadable = true;
  status.filtering = view.Filtering();
  const auto* header = reinterpret_cast<const filter::ImageHeader*>(storage.data());
  status.phrases = header->phraseCount;
  status.hosts = header->hostCount;
  status.newsGroups = header->groupCount;
}

QString ConfigHome() {
  const QByteArray configured = qgetenv("XDG_CONFIG_HOME");
  if (configured.startsWith('/')) return QString::fromLocal8Bit(configured);
  return QString::fromLocal8Bit(qgetenv("HOME")) + "/.config";
}

void ReadSessionEntries(FilterStatus& status) {
  const QByteArray environment = ReadSmallFile(ConfigHome() + "/" + kEnvironmentEntry);
  for (const QByteArray& line : environment.split('\n')) {
    if (!line.startsWith("LD_PRELOAD=")) continue;
    QByteArray value = line.mid(11);
    value.truncate(value.indexOf("${") >= 0 ? value.indexOf("${") : value.size());
    status.sessionModule = QString::fromLocal8Bit(value);
    status.environmentEntry = !value.isEmpty();
  }
  const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
  status.profileEntry = ReadSmallFile(home + "/.profile").contains(kBlockBegin);
  status.xsessionEntry = ReadSmallFile(home + "/.xsessionrc").contains(kBlockBegin);
  status.machinePreload = ReadSmallFile("/etc/ld.so.preload").contains("/lumarkin/winsock.dll");

  // The programs that started this one, nearest first, as long as they are
  // this user's: a shell or the desktop that carries the session's
  // environment. This program itself is started without the module.
  pid_t pid = getppid();
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    const QString folder = QString("/proc/%1/").arg(pid);
    if (QFileInfo(folder).ownerId() != getuid()) break;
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
    pid = fields.size() > 1 ? static_cast<pid_t>(fields[1].toInt()) : 0;
  }
}

QString Count(std::uint32_t count, const char* one, const char* many) {
  return QString("%1 %2").arg(count).arg(count == 1 ? one : many);
}

}  // namespace

bool AttachImageInForce(const std::string& folder, std::vector<std::uint64_t>& storage,
                        filter::ImageView& view) {
  const QByteArray bytes =
      ReadSmallFile(FromLocal(folder + "/" + filter::kImageFileName), filter::kImageSizeLimit);
  if (bytes.isEmpty()) return false;
  storage.assign((static_cast<std::size_t>(bytes.size()) + 7) / 8, 0);
  std::memcpy(storage.data(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return view.Attach(storage.data(), static_cast<std::size_t>(bytes.size()));
}

QString ShownTime(qint64 secondsSince1970) {
  return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(secondsSince1970), "MMM d hh:mm");
}

FilterStatus ReadFilterStatus() {
  FilterStatus status;
  status.windowsDirectory = FromLocal(platform::WindowsDirectory());
  const std::string folder = platform::RuntimeDirectory();
  status.runtimeFolder = FromLocal(folder);
  if (!folder.empty()) {
    const std::string launcherLock = folder + "/TIMBRELO.instance";
    status.launcherRunning = platform::RecordLockHeld(launcherLock.c_str());
    const qint64 bootTime = BootTime();
    const auto holders =
        ProcessesHolding({launcherLock, folder + "/" + platform::kSocketsUsersFile});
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
                       return a.started != b.started ? a.started > b.started : a.pid > b.pid;
                     });
    status.engineLoaded = status.launcherRunning && ModuleListed("ZANDERYL");
    ReadRules(folder, status);
    status.mail = filter::ReadMailStatus(folder + "/" + filter::kMailStatusFileName);
  }
  ReadSessionEntries(status);
  return status;
}

QString InstalledModule(const FilterStatus& status) {
  return status.windowsDirectory + "/winsock.dll";
}

QString LauncherText(const FilterStatus& status) {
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
  if (!status.rulesEngineAlive) text += " Their engine has ended.";
  return text;
}

QString NewSessionsText(const FilterStatus& status) {
  QStringList where;
  if (status.environmentEntry) where << "systemd";
  if (status.profileEntry) where << "~/.profile";
  if (status.xsessionEntry) where << "~/.xsessionrc";
  if (where.isEmpty()) {
    if (status.machinePreload)
      return "The machine preloads the sockets module for its supervised accounts; this "
             "account has no session entries of its own.";
    return "Do not load the sockets module: no session entries (scripts/run.sh writes them).";
  }
  QString text = "Load the sockets module (" + where.join(", ") + ")";
  const QString module = status.sessionModule;
  if (!module.isEmpty() && module != InstalledModule(status)) {
    text += QString(", but from %1, not from this Windows directory").arg(module);
  }
  if (!module.isEmpty() && !QFileInfo::exists(module)) text += ", which is missing";
  return text + ".";
}

QString ThisSessionText(const FilterStatus& status) {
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
  if (options.EnableNotification == 0)
    return "Off (Options page: supervisor notification via e-mail).";
  const filter::MailSettings settings = filter::MailSettingsFromOptions(options, "");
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
  if (options.EnableLogging == 0)
    return "Violation logging is off (Options page): violations are not written to the log.";
  const bool someLevelLogs = std::any_of(std::begin(options.Levels), std::end(options.Levels),
                                         [](const LevelActions& level) { return level.Log != 0; });
  if (!someLevelLogs)
    return "No violation level logs (Violation Levels page): violations are not written to the "
           "log.";
  return {};
}

}  // namespace lumarkin::config
