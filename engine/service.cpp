/*
 * Builds the service's settings from the environment: the profile, the supervised list's uids in
 * that profile, the resolver and gateway ports, and the authority folder. The list is read only
 * when its path is absolute and the profile passes IsProfileName.
 */
#include "engine/service.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "format/supervised_list.h"

namespace lumarkin::filter {

namespace {

// An unset, non-numeric or out-of-range value gives 0; for example, "70000" gives 0.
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
        // A uid already seen is skipped, so its first line alone decides its profile: with "uid 5
        // a" then "uid 5 b", uid 5 belongs to profile a only.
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
  // Only an absolute path turns service mode on.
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

}  // namespace lumarkin::filter
