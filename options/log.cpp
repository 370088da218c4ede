// The violation log "FILT.LOG" in the Windows directory: appending lines
// under time headers, clearing, and reading it back line by line.
//
// The time of the last append and the one reading stream are kept per
// process (each process has its own copy of a library's data here), so two
// appending processes may each write a header. The last time is 64-bit.
// Each append, header included, is composed first (LF written as CR LF, as
// the text stream of the old run time did) and reaches the file in one
// write on a descriptor opened for appending, so appends from several
// processes at once neither interleave nor get lost. Anything but a regular
// file under the log's name (a pipe, a folder) is treated as no log.
//
// Unlike the old platform's log, which grew without bound, the log is
// rotated: an append that would take FILT.LOG past kRotationSize first
// renames it to FILT.LOG.1 (replacing the older one) and starts a new
// FILT.LOG, so the two together never hold much more than twice that. The
// appender that rotates holds an exclusive lock on the file while it
// checks and renames, and an appender that finds the file it opened
// renamed meanwhile appends to the new one instead. A reading reads
// FILT.LOG.1 and then FILT.LOG, as one log; clearing deletes both.
//
// In a Windows directory that its group may write in (the supervised
// accounts' folders, 2770: the service's account and the supervisors'
// group) every program appends to the same log: the service the
// violations, the configuration program a wrong password. Whichever of them
// makes the log makes it 0660, whatever its umask; a supervisor's desktop
// runs with 022, which used to leave a log the service could not write.
// In any other folder a new log is 0666 less the caller's umask, as ever.
// A log in such a shared folder that the caller may not write is copied
// into a new file of the caller's, 0660, and renamed over it, once, at the
// append that found it so: the service mends a log that a supervisor's
// program made under an older version, and the append goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "options/internal.h"
#include "platform/kernel.h"
#include "platform/textio.h"

namespace lumarkin::options {
namespace {

constexpr char kLogName[] = "FILT.LOG";
constexpr char kOlderSuffix[] = ".1";  // FILT.LOG.1, the log before the last rotation
// FILT.LOG is rotated before it grows past this: at the rate a supervised
// account may report (50 lines a second, about 150 bytes each) that is
// after some twenty minutes of flooding, and some 60,000 lines of an
// ordinary log, more than the supervisor reads back.
constexpr off_t kRotationSize = 8 << 20;
std::atomic<off_t> rotationSize{kRotationSize};
constexpr int64_t kHeaderInterval = 300;  // seconds; a header needs more than this
constexpr int kReadLimit = 254;           // characters per read, terminator aside

int64_t SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<Clock> logClock{&SystemClock};

struct LogState {
  std::mutex lock;
  bool appended = false;  // an append opened the file since the library was loaded
  int64_t lastLogTime = 0;
  TextStream* reading = nullptr;
  bool readingOlder = false;  // `reading` is FILT.LOG.1; FILT.LOG comes next
};

LogState& State() {
  static auto* state = new LogState;  // never destroyed: usable while the process exits
  return *state;
}

// The log's path. Finding the Windows directory checks (and creates) its
// folders, which would cost an append more than its own write: the path is
// kept while the variables it comes from stay the same, and looked up afresh
// when opening at the kept path fails.
struct PathCache {
  std::mutex lock;
  std::string key;
  std::string path;
};

PathCache& Cache() {
  static auto* cache = new PathCache;  // never destroyed, as the log state
  return *cache;
}

// What the Windows directory is derived from: $WINDIR when set, else the
// variables of the per-user folder.
std::string CacheKey() {
  const char* windir = std::getenv("WINDIR");
  if (windir != nullptr && windir[0] != '\0') return windir;
  std::string key(1, '\0');
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) key += value;
    key += '\0';
  }
  return key;
}

std::string LogPath(bool afresh = false) {
  std::string key = CacheKey();
  PathCache& cache = Cache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (!afresh && !cache.path.empty() && cache.key == key) return cache.path;
  }
  std::string path = platform::WindowsFile(kLogName);
  const char* windir = std::getenv("WINDIR");
  bool relative = windir != nullptr && windir[0] != '\0' && windir[0] != '/';
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.key = key;
  cache.path = relative ? std::string() : path;  // a relative one follows the current directory
  return path;
}

// Whether `descriptor` is the file at `path` now (not one renamed away).
bool IsFileAt(int descriptor, const std::string& path) {
  struct stat open {
  }, named{};
  return fstat(descriptor, &open) == 0 && stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The folder of `path`.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the log at `path` lies in a folder its group may write in: the
// folders shared by the service of supervised accounts and the supervisors.
bool InSharedFolder(const std::string& path) {
  struct stat folder {};
  return stat(FolderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_IWGRP) != 0;
}

constexpr mode_t kSharedLogMode = 0660;

// Opens the log file at `path`, as the stored options are opened: without
// blocking, so that a pipe planted under the name cannot hang the caller, and
// only when it is a regular file (EINVAL for anything else). With O_CREAT a
// log made anew in a shared folder is made 0660, whatever the umask.
int OpenLogFile(const std::string& path, int flags) {
  const int always = O_NONBLOCK | O_CLOEXEC;
  int descriptor = open(path.c_str(), (flags & ~O_CREAT) | always);
  bool made = false;
  if (descriptor < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
    descriptor = open(path.c_str(), flags | O_EXCL | always, 0666);
    made = descriptor >= 0;
    // Made by another process in between: that one is the log.
    if (descriptor < 0 && errno == EEXIST)
      descriptor = open(path.c_str(), (flags & ~O_CREAT) | always);
  }
  if (descriptor < 0) return -1;
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    errno = EINVAL;
    return -1;
  }
  if (made && InSharedFolder(path)) fchmod(descriptor, kSharedLogMode);
  return descriptor;
}

// Copies the file open as `from`, from its start, to `to`.
bool CopyWhole(int from, int to) {
  char buffer[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!platform::WriteAll(to, buffer, static_cast<std::size_t>(got))) return false;
    at += got;
  }
}

// A log in a shared folder that this process may not write (EACCES) put
// right: its lines copied into a new file of this process's, 0660, renamed
// over it. The old log is opened without following a link and taken only
// when it is a regular file; the exclusive lock that rotation takes keeps
// two menders (or a mender and a rotation) from each replacing the other's
// file. True when the log at `path` is now one to append to.
bool MendUnwritableLog(const std::string& path) {
  if (!InSharedFolder(path)) return false;
  int old = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old < 0) return false;
  struct stat info {};
  bool mended = false;
  if (fstat(old, &info) == 0 && S_ISREG(info.st_mode) && flock(old, LOCK_EX) == 0) {
    // Replaced by another mender or rotated while this one waited: done.
    mended =
        !IsFileAt(old, path) ||
        platform::ReplaceFileWhole(
            path, [old](int descriptor) { return CopyWhole(old, descriptor); }, kSharedLogMode);
  }
  close(old);  // and the lock with it
  return mended;
}

// The log (or with `suffix` the older one) as a text stream for reading,
// or null.
TextStream* OpenLogForReading(const char* suffix = "") {
  int descriptor = OpenLogFile(LogPath() + suffix, O_RDONLY);
  if (descriptor < 0 && errno == ENOENT) descriptor = OpenLogFile(LogPath(true) + suffix, O_RDONLY);
  if (descriptor < 0) return nullptr;
  return StreamFromDescriptor(descriptor, "rt");
}

// Opens the log for appending, as a text stream in mode "a+t" would, but
// without a stream's buffer: an append is composed whole and written at once.
// `path` is set to the path it opened.
int OpenLogForAppending(std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND;
  {
    // The common case without building a key: an absolute $WINDIR as kept.
    const char* windir = std::getenv("WINDIR");
    PathCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (windir != nullptr && windir[0] == '/' && !cache.path.empty() && cache.key == windir) {
      path = cache.path;
      int descriptor = OpenLogFile(path, kFlags);
      if (descriptor >= 0 || errno != ENOENT) return descriptor;
    }
  }
  path = LogPath();
  int descriptor = OpenLogFile(path, kFlags);
  if (descriptor < 0 && errno == ENOENT) {
    path = LogPath(true);
    descriptor = OpenLogFile(path, kFlags);
  }
  return descriptor;
}

// The log opened at `path`, rotated first when `adding` more bytes would
// take it past the rotation size: the descriptor to append to (a new file's
// after a rotation), or -1.
int RotatedWhenFull(int descriptor, const std::string& path, size_t adding) {
  const off_t limit = rotationSize.load();
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || info.st_size == 0 ||
      info.st_size + static_cast<off_t>(adding) <= limit) {
    return descriptor;
  }
  flock(descriptor, LOCK_EX);
  if (IsFileAt(descriptor, path)) {
    // Still the log, and still full (nobody rotated it meanwhile): set it aside.
    if (fstat(descriptor, &info) == 0 && info.st_size + static_cast<off_t>(adding) > limit) {
      rename(path.c_str(), (path + kOlderSuffix).c_str());
    }
  }
  close(descriptor);  // and the lock with it
  return OpenLogFile(path, O_WRONLY | O_CREAT | O_APPEND);
}

// Text mode's translation: every LF reaches the file as CR LF.
void AppendTranslated(std::string& out, const char* text) {
  for (const char* next = text; *next != '\0'; ++next) {
    if (*next == '\n') out += '\r';
    out += *next;
  }
}

// Reads one line into buffer as the old run time's fgets with a 255-byte
// buffer did, without its LF. At the end of FILT.LOG.1 the reading goes on
// in FILT.LOG; ends the reading when nothing was left.
int16_t ReadLine(LogState& state, char* buffer) {
  if (state.reading == nullptr) return 0;
  while (StreamGets(buffer, kReadLimit + 1, state.reading) == nullptr) {
    StreamClose(state.reading);
    state.reading = nullptr;
    if (!state.readingOlder) return 0;
    state.readingOlder = false;
    state.reading = OpenLogForReading();
    if (state.reading == nullptr) return 0;
  }
  size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return 1;
}

}  // namespace

void SetLogClock(Clock clock) { logClock.store(clock != nullptr ? clock : &SystemClock); }

void SetLogRotationSize(int64_t bytes) {
  rotationSize.store(bytes > 0 ? static_cast<off_t>(bytes) : kRotationSize);
}

void ResetLogState() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.appended = false;
  state.lastLogTime = 0;
  if (state.reading != nullptr) StreamClose(state.reading);
  state.reading = nullptr;
}

std::string FormatTimeLine(int64_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = static_cast<std::time_t>(when);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "??? ??? 00 00:00:00 0000";
  char line[64];
  std::snprintf(line, sizeof line, "%s %s %02d %02d:%02d:%02d %4d", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return line;
}

}  // namespace lumarkin::options

using namespace lumarkin::options;

extern "C" {

int16_t VARNOSK_AddLineToLogFile(const char* text) {
  if (text == nullptr) return 0;
  std::string path;
  int descriptor = OpenLogForAppending(path);
  if (descriptor < 0 && errno == EACCES && MendUnwritableLog(path)) {
    descriptor = OpenLogFile(path, O_WRONLY | O_CREAT | O_APPEND);
  }
  if (descriptor < 0) return 0;
  thread_local std::string append;  // kept between appends: no allocation each time
  append.clear();
  {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    int64_t now = logClock.load()();
    // A clock set back gives a negative difference: no header.
    if (!state.appended || now - state.lastLogTime > kHeaderInterval) {
      append += "\r\n";
      append += FormatTimeLine(now);
      append += "\r\n\r\n";
    }
    state.appended = true;
    state.lastLogTime = now;
  }
  AppendTranslated(append, text);
  append += "\r\n";
  descriptor = RotatedWhenFull(descriptor, path, append.size());
  if (descriptor < 0) return 0;
  // One write: appends of other processes cannot come in between its parts.
  // As before, a failed or short write is not reported.
  ssize_t written;
  do {
    written = write(descriptor, append.data(), append.size());
  } while (written < 0 && errno == EINTR);
  close(descriptor);
  return 1;
}

int16_t VARNOSK_ClearLogFile(void) {
  for (const char* suffix : {kOlderSuffix, ""}) {
    std::string path = LogPath() + suffix;
    if (unlink(path.c_str()) != 0 && errno == ENOENT) unlink((LogPath(true) + suffix).c_str());
  }
  return 1;
}

void* VARNOSK_GetLogFileData(void) { return nullptr; }

int16_t VARNOSK_ReadFirstLogLine(char* buffer) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.reading != nullptr) {
    StreamClose(state.reading);
    state.reading = nullptr;
  }
  if (buffer == nullptr) return 0;
  state.reading = OpenLogForReading(kOlderSuffix);
  state.readingOlder = state.reading != nullptr;
  if (state.reading == nullptr) state.reading = OpenLogForReading();
  return ReadLine(state, buffer);
}

int16_t VARNOSK_ReadNextLogLine(char* buffer) {
  if (buffer == nullptr) return 0;
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return ReadLine(state, buffer);
}

}  // extern "C"
