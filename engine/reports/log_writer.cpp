// FILT.LOG lines with their time, repeats folded (log_writer.h).
#include "engine/reports/log_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lumarkin::filter {

namespace {

bool SameViolation(const Violation& a, const Violation& b) {
  return a.uid == b.uid && a.pid == b.pid && a.program == b.program && a.kind == b.kind &&
         a.entry == b.entry && a.level == b.level && a.actions == b.actions;
}

// The zone file the C library reads when TZ is not set. localtime_r reads
// the zone once in a process's life, so after a change of the machine's
// zone (timedatectl set-timezone) the log's times would stay in the old one
// until a restart. Before each line the file's identity is looked at (one
// stat, through the link that usually stands there), and tzset told to
// read the zone again when it changed; tzset itself reads the file again
// only when its identity changed.
constexpr char kZoneFile[] = "/etc/localtime";

void FollowZoneChanges() {
  struct stat info {};
  const bool present = stat(kZoneFile, &info) == 0;
  static std::mutex mutex;
  static bool looked = false;
  static struct stat seen {};
  static bool seenPresent = false;
  std::lock_guard<std::mutex> lock(mutex);
  const bool same = looked && present == seenPresent &&
                    (!present || (info.st_dev == seen.st_dev && info.st_ino == seen.st_ino &&
                                  info.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
                                  info.st_mtim.tv_nsec == seen.st_mtim.tv_nsec &&
                                  info.st_size == seen.st_size));
  if (same) return;
  tzset();
  looked = true;
  seenPresent = present;
  seen = info;
}

}  // namespace

std::string LogTimePrefix(std::int64_t seconds) {
  FollowZoneChanges();
  // English names whatever the locale: as the library's time header and the
  // configuration program's lines write them.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
      local.tm_mon < 0 || local.tm_mon > 11) {
    return {};
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d ", kDays[local.tm_wday],
                kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  return text;
}

void LogWriter::Line(const std::string& line, std::int64_t now) {
  sink_(LogTimePrefix(now) + line);
}

void LogWriter::Add(const Violation& violation, Clock::time_point now) {
  for (Held& held : held_) {
    if (SameViolation(held.first, violation) && now - held.since < foldWindow_) {
      ++held.count;
      return;
    }
  }
  held_.push_back({violation, 1, now});
}

void LogWriter::Flush(Clock::time_point now) {
  auto closed = [&](const Held& held) { return now - held.since >= foldWindow_; };
  for (const Held& held : held_) {
    if (closed(held)) Write(held);
  }
  std::erase_if(held_, closed);
}

void LogWriter::Finish() {
  for (const Held& held : held_) Write(held);
  held_.clear();
}

void LogWriter::Write(const Held& held) {
  std::string line = LogTimePrefix(held.first.time) + LogLine(held.first);
  if (held.count > 1) line += " (" + std::to_string(held.count) + " times)";
  sink_(line);
}

}  // namespace lumarkin::filter
