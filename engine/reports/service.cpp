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

bool ReportRate::Admit(uid_t uid, double now) {
  Bucket& bucket = buckets_[uid];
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
  ++refused_[uid];
  return false;
}

std::map<uid_t, std::uint64_t> ReportRate::TakeRefused() {
  std::map<uid_t, std::uint64_t> taken;
  taken.swap(refused_);
  return taken;
}

}  // namespace lumarkin::filter
