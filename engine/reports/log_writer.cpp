// FILT.LOG lines with their time, repeats folded (log_writer.h).
#include "engine/reports/log_writer.h"

#include <algorithm>
#include <ctime>

namespace lumarkin::filter {

namespace {

bool SameViolation(const Violation& a, const Violation& b) {
  return a.uid == b.uid && a.pid == b.pid && a.program == b.program && a.kind == b.kind &&
         a.entry == b.entry && a.level == b.level && a.actions == b.actions;
}

}  // namespace

std::string LogTimePrefix(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return {};
  char text[32];
  std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
  return std::string(text, size);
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
