// The settings file's one reader and one writer (settings_file.h).
#include "settings/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "settings/ports.h"

namespace lumarkin::settings {
namespace {

using platform::ProfileChange;
using platform::ProfileText;

// Index 0 to 2 holds levels 1 to 3, and both reading and writing use this table, so the key names
// stay the same both ways.
constexpr const char* kLevelKeys[3] = {"Level1", "Level2", "Level3"};
constexpr char kNoInternetKey[] = "NoInternet";
constexpr char kTestClockKey[] = "TestClockOffset";
// Fifty years either way: far more than a test needs, far less than a
// reader's clock could overflow with.
constexpr std::int64_t kClockOffsetLimit = 50LL * 366 * 86400;
// The longest value each part takes, as the file has always been read.
constexpr std::size_t kListValueLimit = 4095;
// The open ports value is cut at this limit too.
constexpr std::size_t kScheduleValueLimit = 511;
// One byte more than the longest user WriteMailLogin accepts.
constexpr std::size_t kMailValueLimit = kMaxMailUser + 1;

std::string ListSection(int number) { return "List " + std::to_string(number); }

// Keeps the first `limit` bytes.
std::string Cut(std::string value, std::size_t limit) {
  if (value.size() > limit) value.resize(limit);
  return value;
}

// The part's value: cut at its limit; empty when missing.
std::string String(const ProfileText& text, const std::string& section, const char* key,
                   std::size_t limit) {
  // A missing key and an empty one both give "".
  return Cut(text.Value(section, key).value_or(""), limit);
}

// A number as GetPrivateProfileInt reads it, as an int; `def` when missing.
int Int(const ProfileText& text, const std::string& section, const char* key, int def) {
  std::optional<std::string> value = text.Value(section, key);
  if (!value) return def;
  return static_cast<int>(platform::ProfileNumber(*value));
}

ListsSettings ParseLists(const ProfileText& text) {
  ListsSettings settings;
  // Count is capped at kMaxHostLists; a zero or negative Count gives no lists.
  int count = Int(text, kListsSection, "Count", 0);
  if (count > kMaxHostLists) count = kMaxHostLists;
  for (int number = 1; number <= count; ++number) {
    std::string section = ListSection(number);
    HostListSetting list;
    list.source = String(text, section, "Source", kListValueLimit);
    // A section without Source is skipped and later lists move up, so Count=3 with an empty List 2
    // gives two lists, written back as List 1 and List 2.
    if (list.source.empty()) continue;
    list.name = String(text, section, "Name", kMaxListName);
    list.level = Int(text, section, "Level", 1);
    // A Level outside 1 to 3 becomes 1: Level=7 reads as 1, and a missing Level reads as 1 too.
    if (list.level < 1 || list.level > 3) list.level = 1;
    list.categories = String(text, section, "Categories", kListValueLimit);
    settings.lists.push_back(std::move(list));
  }
  SafeSearchSettings& safe = settings.safeSearch;
  safe.google = Int(text, kSafeSearchSection, "Google", 0) != 0;
  int youtube = Int(text, kSafeSearchSection, "YouTube", 0);
  // A value of 2 or more is strict and 1 is moderate; 0, negative values and a missing key are
  // off.
  safe.youtube = youtube >= 2   ? YouTubeRestriction::kStrict
                 : youtube == 1 ? YouTubeRestriction::kModerate
                                : YouTubeRestriction::kOff;
  safe.bing = Int(text, kSafeSearchSection, "Bing", 0) != 0;
  safe.duckDuckGo = Int(text, kSafeSearchSection, "DuckDuckGo", 0) != 0;
  safe.brave = Int(text, kSafeSearchSection, "Brave", 0) != 0;
  return settings;
}

std::int64_t ParseUpdateRequest(const ProfileText& text) {
  std::string value = String(text, kListsSection, "UpdateRequested", kListValueLimit);
  if (value.empty()) return 0;
  char* end = nullptr;
  long long number = std::strtoll(value.c_str(), &end, 10);
  // Any text after the digits makes the request read as none (0).
  return end != nullptr && *end == '\0' ? number : 0;
}

schedule::ScheduleSettings SchedulesOf(const ProfileText& text,
                                       std::vector<std::string>* problems) {
  schedule::ScheduleSettings settings;
  auto note = [problems](const std::string& line) {
    if (problems != nullptr) problems->push_back(line);
  };
  auto value = [&text](const char* key) -> std::optional<std::string> {
    std::optional<std::string> found = text.Value(kSchedulesSection, key);
    // A present value is cut to 511 bytes before parsing, and a missing one stays nullopt.
    if (found) return Cut(*found, kScheduleValueLimit);
    return found;
  };
  auto readMask = [&](const char* key, schedule::HourMask& mask, const char* instead) {
    std::optional<std::string> found = value(key);
    // A missing key keeps the mask ScheduleSettings starts with; only a present value that fails
    // to parse is noted.
    if (!found) return;
    if (std::optional<schedule::HourMask> parsed = schedule::ParseMaskText(*found)) {
      mask = *parsed;
    } else {
      note(std::string(kSettingsFileName) + ": [" + kSchedulesSection + "] " + key +
           " is not 42 hexadecimal digits: " + instead);
    }
  };
  for (int level = 0; level < 3; ++level) {
    readMask(kLevelKeys[level], settings.levels[level], "the level applies at every hour");
  }
  readMask(kNoInternetKey, settings.noInternet, "no hours without Internet");
  if (std::optional<std::string> found = value(kTestClockKey)) {
    char* end = nullptr;
    // errno is reset so an ERANGE from strtoll can be told from a valid result.
    errno = 0;
    long long number = std::strtoll(found->c_str(), &end, 10);
    // Refused are overflow, no digits, trailing text, and more than 50*366*86400 = 1,581,120,000
    // seconds either way.
    if (errno != 0 || end == found->c_str() || *end != '\0' || number > kClockOffsetLimit ||
        number < -kClockOffsetLimit) {
      note(std::string(kSettingsFileName) + ": [" + kSchedulesSection + "] " + kTestClockKey +
           " is not a number of seconds within fifty years: not used");
    } else {
      settings.testClockOffset = number;
    }
  }
  return settings;
}

std::vector<std::uint16_t> OpenPortsOf(const ProfileText& text,
                                       std::vector<std::string>* problems) {
  std::optional<std::string> found = text.Value(kSupervisedSection, kOpenPortsKey);
  // A missing key gives the mail ports, but a present empty value parses to no ports at all.
  if (!found) return DefaultOpenPorts();
  return ParsePortsText(Cut(*found, kScheduleValueLimit), problems);
}

MailLogin ParseMailLogin(const ProfileText& text) {
  MailLogin login;
  login.user = String(text, kMailSection, "User", kMailValueLimit);
  // Only exactly "tls" selects implicit TLS; a missing key, "starttls" or "TLS" all give STARTTLS.
  login.security = String(text, kMailSection, "Security", kMailValueLimit) == "tls"
                       ? MailSecurity::kImplicitTls
                       : MailSecurity::kStartTls;
  return login;
}

ProfileChange Set(std::string section, const char* key, std::string value) {
  return {std::move(section), std::string(key), std::move(value)};
}

}  // namespace

schedule::ScheduleSettings ParseSchedules(const ProfileText& text,
                                          std::vector<std::string>* problems) {
  return SchedulesOf(text, problems);
}

std::vector<std::uint16_t> ParseOpenPorts(const ProfileText& text,
                                          std::vector<std::string>* problems) {
  return OpenPortsOf(text, problems);
}

Settings ParseSettings(const ProfileText& text, std::vector<std::string>* problems) {
  Settings settings;
  settings.lists = ParseLists(text);
  settings.updateRequested = ParseUpdateRequest(text);
  settings.schedules = SchedulesOf(text, problems);
  // Port problems are not collected here, so a bad port word is reported only through
  // ParseOpenPorts or ReadOpenPorts.
  settings.openPorts = OpenPortsOf(text, nullptr);
  settings.mail = ParseMailLogin(text);
  return settings;
}

Settings ReadSettings(const char* file, std::vector<std::string>* problems) {
  // The file is read and parsed whole on each call; ReadListsSettings, UpdateRequestTime and
  // ReadMailLogin go through here and keep only one part.
  return ParseSettings(platform::ReadPrivateProfile(file), problems);
}

std::optional<std::string> ReadSetting(const char* section, const char* key, const char* file) {
  return platform::ReadPrivateProfile(file).Value(section, key);
}

ListsSettings ReadListsSettings(const char* file) { return ReadSettings(file).lists; }

std::int64_t UpdateRequestTime(const char* file) { return ReadSettings(file).updateRequested; }

// Only the schedule part is parsed, so its problems come without also parsing lists, ports or
// mail.
schedule::ScheduleSettings ReadSchedules(std::vector<std::string>* problems, const char* file) {
  return SchedulesOf(platform::ReadPrivateProfile(file), problems);
}

std::vector<std::uint16_t> ReadOpenPorts(std::vector<std::string>* problems, const char* file) {
  return OpenPortsOf(platform::ReadPrivateProfile(file), problems);
}

MailLogin ReadMailLogin(const char* file) { return ReadSettings(file).mail; }

bool WriteSettings(const std::vector<ProfileChange>& changes, const char* file,
                   mode_t newFileMode) {
  return platform::ChangePrivateProfile(file, changes, newFileMode);
}

std::vector<ProfileChange> ListsChanges(const ListsSettings& settings) {
  std::vector<ProfileChange> changes;
  // Lists beyond kMaxHostLists are not written.
  const int count = static_cast<int>(
      std::min<std::size_t>(settings.lists.size(), static_cast<std::size_t>(kMaxHostLists)));
  for (int number = 1; number <= count; ++number) {
    const HostListSetting& list = settings.lists[static_cast<std::size_t>(number - 1)];
    std::string section = ListSection(number);
    changes.push_back(Set(section, "Name", list.name));
    changes.push_back(Set(section, "Source", list.source));
    changes.push_back(Set(section, "Level", std::to_string(list.level)));
    if (list.categories.empty()) {
      // A list without categories gets a change with no value for Categories instead of an empty
      // value.
      changes.push_back({section, std::string("Categories"), std::nullopt});
    } else {
      changes.push_back(Set(section, "Categories", list.categories));
    }
  }
  // The sections of a longer list before (none that is not there).
  for (int number = count + 1; number <= kMaxHostLists; ++number) {
    // The sections numbered after count, up to kMaxHostLists, get a change with neither key nor
    // value: writing 2 lists emits these for List 3 onward.
    changes.push_back({ListSection(number), std::nullopt, std::nullopt});
  }
  // Count is the number of sections actually written, which ParseLists caps again when reading.
  changes.push_back(Set(kListsSection, "Count", std::to_string(count)));
  const SafeSearchSettings& safe = settings.safeSearch;
  auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  changes.push_back(Set(kSafeSearchSection, "Google", flag(safe.google)));
  changes.push_back(
      Set(kSafeSearchSection, "YouTube", std::to_string(static_cast<int>(safe.youtube))));
  changes.push_back(Set(kSafeSearchSection, "Bing", flag(safe.bing)));
  changes.push_back(Set(kSafeSearchSection, "DuckDuckGo", flag(safe.duckDuckGo)));
  changes.push_back(Set(kSafeSearchSection, "Brave", flag(safe.brave)));
  return changes;
}

std::vector<ProfileChange> SchedulesChanges(const schedule::ScheduleSettings& settings) {
  std::vector<ProfileChange> changes;
  for (int level = 0; level < 3; ++level) {
    // Only the three level masks and NoInternet are written; no change names TestClockOffset.
    changes.push_back(
        Set(kSchedulesSection, kLevelKeys[level], schedule::MaskText(settings.levels[level])));
  }
  changes.push_back(Set(kSchedulesSection, kNoInternetKey, schedule::MaskText(settings.noInternet)));
  return changes;
}

std::vector<ProfileChange> OpenPortsChanges(const std::vector<std::uint16_t>& ports) {
  // An empty vector writes an empty value, which reads back as no open ports and not as the
  // default mail ports.
  return {Set(kSupervisedSection, kOpenPortsKey, PortsText(ports))};
}

std::vector<ProfileChange> MailLoginChanges(const MailLogin& login) {
  const char* security = login.security == MailSecurity::kImplicitTls ? "tls" : "starttls";
  return {Set(kMailSection, "User", login.user), Set(kMailSection, "Security", security)};
}

bool WriteListsSettings(const ListsSettings& settings, const char* file) {
  return WriteSettings(ListsChanges(settings), file);
}

bool RequestUpdate(std::int64_t now, const char* file) {
  // The time is stored in decimal, the form ParseUpdateRequest reads back.
  return WriteSettings({Set(kListsSection, "UpdateRequested", std::to_string(now))}, file);
}

bool WriteSchedules(const schedule::ScheduleSettings& settings, const char* file) {
  return WriteSettings(SchedulesChanges(settings), file);
}

bool WriteOpenPorts(const std::vector<std::uint16_t>& ports, const char* file) {
  return WriteSettings(OpenPortsChanges(ports), file);
}

bool WriteMailLogin(const MailLogin& login, const char* file) {
  // A user name that is too long is refused before any change is written.
  if (login.user.size() > kMaxMailUser) return false;
  return WriteSettings(MailLoginChanges(login), file);
}

}  // namespace lumarkin::settings
