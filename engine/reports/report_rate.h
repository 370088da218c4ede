// How fast a sender may report: the engine's receiver keeps each program
// (by its process) within a rate, so that one cannot crowd out the others'
// reports.
#pragma once

#include <cstdint>
#include <map>

namespace lumarkin::filter {

// At most `burst` reports of a sender (the engine's receiver keys it by the
// sending process) at once, refilled at `perSecond`; counts what it turns
// away, per sender.
class ReportRate {
 public:
  ReportRate(double perSecond = 50, double burst = 200) : perSecond_(perSecond), burst_(burst) {}
  // True when a report of `sender` at `now` (seconds, any steady clock) may
  // pass.
  bool Admit(std::uint32_t sender, double now);
  // The count turned away per sender since the last call, and forgets it.
  std::map<std::uint32_t, std::uint64_t> TakeRefused();

 private:
  struct Bucket {
    double tokens = 0;
    double last = 0;
    bool started = false;
  };
  double perSecond_;
  double burst_;
  std::map<std::uint32_t, Bucket> buckets_;
  std::map<std::uint32_t, std::uint64_t> refused_;
};

}  // namespace lumarkin::filter
