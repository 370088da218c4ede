#include "engine/reports/service.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "format/supervised_list.h"

namespace lumarkin::filter {

std::set<uid_t> ParseSupervisedUids(const std::string& text) {
  std::set<uid_t> uids;
  SupervisedList(text.data(), text.size()).ForEachSupervised([&uids](std::uint32_t uid) {
    uids.insert(static_cast<uid_t>(uid));
  });
  return uids;
}

ServiceSettings ReadServiceSettings() {
  ServiceSettings settings;
  const char* list = std::getenv("LUMARKIN_SUPERVISED");
  if (list != nullptr && list[0] == '/') {
    settings.service = true;
    std::ifstream file(list);
    settings.supervised = ParseSupervisedUids(
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  }
  if (const char* port = std::getenv("LUMARKIN_RESOLVER_PORT")) {
    int value = std::atoi(port);
    if (value > 0 && value < 65536) settings.resolverPort = value;
  }
  return settings;
}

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
