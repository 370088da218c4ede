// The engine's writer of FILT.LOG lines. Every line it writes begins with
// its own local time, "Sun Dec 13 17:45:03 2026 " (as the options library's
// time header and the configuration program's own lines), so that the Access
// Log page
// can show when each violation happened (the options library's time header
// comes only after five quiet minutes; lines of older engines have no time
// of their own and are shown as they are).
//
// A program that retries a refused connection reports one violation per
// attempt: a blocked page in Firefox gave ten identical lines within a
// second (its connection attempts, over IPv4 and IPv6 and again, each
// refused and each reported). So repeats of one violation (the same user,
// process, kind and entry) within `foldWindow` of the first are folded into
// its line, which then says how often: "... censor+log (10 times)". A line is
// held until its window closes, written by Flush; Finish writes what is
// held at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/reports/violation.h"

namespace lumarkin::filter {

// "Sun Dec 13 17:45:03 2026 ": the local time `seconds` (since 1970) that
// begins a line, in the machine's zone as it is now: a changed
// /etc/localtime is taken at the next line, without a restart.
std::string LogTimePrefix(std::int64_t seconds);

class LogWriter {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;  // appends one line

  explicit LogWriter(Sink sink,
                     std::chrono::milliseconds foldWindow = std::chrono::milliseconds(1500))
      : sink_(std::move(sink)), foldWindow_(foldWindow) {}

  // A line that is no violation (the engine's own news): written at once,
  // with its time.
  void Line(const std::string& line, std::int64_t now);
  // A violation to be logged: held, or folded into a held repeat of it.
  void Add(const Violation& violation, Clock::time_point now = Clock::now());
  // Writes the held lines whose window has closed.
  void Flush(Clock::time_point now = Clock::now());
  // Writes every held line.
  void Finish();

 private:
  struct Held {
    Violation first;
    int count = 1;
    Clock::time_point since;
  };
  void Write(const Held& held);

  Sink sink_;
  std::chrono::milliseconds foldWindow_;
  std::vector<Held> held_;  // in the order of their first violation
};

}  // namespace lumarkin::filter
