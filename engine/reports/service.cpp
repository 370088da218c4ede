/*
 * Reads the engine's service settings from its environment: service mode when LUMARKIN_SUPERVISED
 * names an absolute file, the profile and the uids that file gives it, two ports and the gateway's
 * authority folder. ReportRate keeps one token bucket per sender, admitting reports within its
 * rate and counting refusals until TakeRefused takes them.
 */
#include "engine/reports/service.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "format/supervised_list.h"

namespace lumarkin::filter {

namespace {

// A port from the environment variable `name`: 0 when it is unset, not a number, or outside 1 to
// 65535; atoi reads the leading digits, so "8080x" gives 8080.
int PortOf(const char* name) {
  const char* text = std::getenv(name);
  int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 && value < 65536 ? value : 0;
}

}  // namespace

std::set<uid_t> ParseSupervisedUids(const std::string& text, const std::string& profile) {
  std::set<uid_t> uids;
  std::set<uid_t> seen;
  SupervisedList(text.data(), text.size())
      .ForEachSupervisedProfile([&](std::uint32_t uid, const char* name, std::size_t length) {
        // Only the first line of a uid counts: if uid 1000 is listed for profile "a" and then for
        // "b", it serves "a" alone.
        if (!seen.insert(static_cast<uid_t>(uid)).second) return;
        if (std::string(name != nullptr ? name : "", length) == profile) {
          uids.insert(static_cast<uid_t>(uid));
        }
      });
  return uids;
}

ServiceSettings ReadServiceSettings() {
  ServiceSettings settings;
  const char* list = std::getenv("LUMARKIN_SUPERVISED");
  const char* profile = std::getenv("LUMARKIN_PROFILE");
  if (profile != nullptr && profile[0] != '\0') settings.profile = profile;
  // A profile that is no name serves nobody rather than the shared profile.
  bool named = settings.profile.empty() || IsProfileName(profile, settings.profile.size());
  // Service mode needs an absolute path; the file is read only for a valid profile name, so an
  // invalid one leaves `supervised` empty.
  if (list != nullptr && list[0] == '/') settings.service = true;
  if (settings.service && named) {
    std::ifstream file(list);
    settings.supervised = ParseSupervisedUids(
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()),
        settings.profile);
  }
  settings.resolverPort = PortOf("LUMARKIN_RESOLVER_PORT");
  settings.gatewayPort = PortOf("LUMARKIN_GATEWAY_PORT");
  if (const char* folder = std::getenv("LUMARKIN_GATEWAY_AUTHORITY");
      folder != nullptr && folder[0] == '/') {
    settings.authorityFolder = folder;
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
  // A new sender starts with a full bucket: with the defaults 50 and 200 it may send 200 at once,
  // then one every 20 ms.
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
