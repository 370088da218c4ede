// The violation log "FILT.LOG" in the Windows directory: appending lines
// under time headers, clearing, and reading it back line by line.
//
// The time of the last append and the one reading stream are kept per
// process (each process has its own copy of a library's data here), so two
// appending processes may each write a header. The last time is 64-bit.
// Each append, header included, is composed first and reaches the file in
// one write on a stream opened for appending, so appends from several
// processes at once neither interleave nor get lost.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "options/internal.h"
#include "platform/kernel.h"

namespace lumarkin::options {
namespace {

constexpr char kLogName[] = "FILT.LOG";
constexpr int64_t kHeaderInterval = 300;  // seconds; a header needs more than this
constexpr int kReadLimit = 254;           // characters per read, terminator aside

int64_t SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<Clock> logClock{&SystemClock};

struct LogState {
  std::mutex lock;
  bool appended = false;  // an append opened the file since the library was loaded
  int64_t lastLogTime = 0;
  TextStream* reading = nullptr;
};

LogState& State() {
  static auto* state = new LogState;
  return *state;
}

std::string LogPath() { return platform::WindowsFile(kLogName); }

// Reads one line into buffer as the old run time's fgets with a 255-byte
// buffer did, without its LF. Ends the reading when nothing was left.
int16_t ReadLine(LogState& state, char* buffer) {
  if (state.reading == nullptr) return 0;
  if (StreamGets(buffer, kReadLimit + 1, state.reading) == nullptr) {
    StreamClose(state.reading);
    state.reading = nullptr;
    return 0;
  }
  size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return 1;
}

}  // namespace

void SetLogClock(Clock clock) { logClock.store(clock != nullptr ? clock : &SystemClock); }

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
  std::string path = LogPath();
  if (path.empty()) return 0;
  TextStream* stream = StreamOpen(path.c_str(), "a+t");
  if (stream == nullptr) return 0;
  std::string append;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    int64_t now = logClock.load()();
    // A clock set back gives a negative difference: no header.
    if (!state.appended || now - state.lastLogTime > kHeaderInterval) {
      append = "\n" + FormatTimeLine(now) + "\n\n";
    }
    state.appended = true;
    state.lastLogTime = now;
  }
  append += text;
  append += '\n';
  StreamWrite(append.data(), 1, append.size(), stream);
  StreamClose(stream);
  return 1;
}

int16_t VARNOSK_ClearLogFile(void) {
  std::string path = LogPath();
  if (!path.empty()) unlink(path.c_str());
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
  std::string path = LogPath();
  if (path.empty()) return 0;
  state.reading = StreamOpen(path.c_str(), "rt");
  return ReadLine(state, buffer);
}

int16_t VARNOSK_ReadNextLogLine(char* buffer) {
  if (buffer == nullptr) return 0;
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return ReadLine(state, buffer);
}

}  // extern "C"
