// The settings file by section and key (settings.h): LUMARKIN.INI in the
// Windows directory, read and written through the layer's private profile
// functions (platform/kernel.h), as the subscribed lists' settings in the
// same file are (settings/lists.h).
#include <cstring>

#include "platform/kernel.h"
#include "schedule/settings.h"

namespace lumarkin::schedule {
namespace {

// What a missing key reads as: no value in a profile file holds a line
// break.
constexpr char kMissing[] = "\n";

}  // namespace

std::optional<std::string> ReadSetting(const char* section, const char* key) {
  char value[512];
  GetPrivateProfileString(section, key, kMissing, value, sizeof value, kSettingsFileName);
  if (std::strcmp(value, kMissing) == 0) return std::nullopt;
  return std::string(value);
}

bool WriteSetting(const char* section, const char* key, const std::string& value) {
  return WritePrivateProfileString(section, key, value.c_str(), kSettingsFileName) != FALSE;
}

}  // namespace lumarkin::schedule
