#include "engine/reports/report_rate.h"

namespace lumarkin::filter {

bool ReportRate::Admit(std::uint32_t sender, double now) {
  // Senders whose buckets have filled up again are as good as new: they go,
  // so that many short-lived senders do not make the table grow.
  if (buckets_.size() > 4096) {
    std::erase_if(buckets_, [&](const auto& entry) {
      const Bucket& kept = entry.second;
      return kept.tokens + (now - kept.last) * perSecond_ >= burst_;
    });
  }
  Bucket& bucket = buckets_[sender];
  if (!bucket.started) {
    bucket.started = true;
    bucket.tokens = burst_;
    bucket.last = now;
  }
  bucket.tokens += (now - bucket.last) * perSecond_;
  if (bucket.tokens > burst_) bucket.tokens = burst_;
  bucket.last = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  ++refused_[sender];
  return false;
}

std::map<std::uint32_t, std::uint64_t> ReportRate::TakeRefused() {
  std::map<std::uint32_t, std::uint64_t> taken;
  taken.swap(refused_);
  return taken;
}

}  // namespace lumarkin::filter
