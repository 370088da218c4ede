// lumarkin-settings: the settings file LUMARKIN.INI of a Windows directory
// for the scripts (scripts/supervised/supervise-common.sh), read and
// written by the same reader and writer as the engine's and the
// configuration program's (settings_file.h), so that no script writes the
// file its own way. Installed beside lumarkin-supervised in /usr/lib/lumarkin.
//
//   lumarkin-settings DIR get SECTION KEY
//       the value as the reader takes it, on one line; exit 1 when it is
//       not there
//   lumarkin-settings DIR set SECTION KEY=VALUE...
//       sets the keys, all in one write or none: each value is checked
//       first, and one that the reader would not take refuses the whole
//       command (exit 1, the file untouched)
//   lumarkin-settings DIR set-default SECTION KEY=VALUE...
//       as set, but only when the file has no such section yet: a
//       supervisor's choice stays
//
// The keys it sets, and what each takes:
//   SafeSearch  Google, Bing, DuckDuckGo, Brave: 0 or 1; YouTube: 0, 1, 2
//   Schedules   Level1, Level2, Level3, NoInternet: a mask of 42
//               hexadecimal digits (blanks between them ignored)
//   Supervised  OpenPorts: ports 1..65535 by blanks or commas, or nothing
//   Mail        User: at most 255 bytes; Security: starttls or tls
//   Lists       UpdateRequested: seconds since 1970
//
// It acts on a folder as the folder's owner: run as root on a folder that
// is not root's it refuses (the scripts run it as the folder's account).
// A settings file that is a link or no regular file is not written. A file
// made anew in a folder shared with a group (set-group-ID) is 0660, so that
// the group's supervisors read it; 0644 elsewhere. Exit codes: 0 done, 1
// refused or failed (said on standard error), 2 a wrong command.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "platform/profile.h"
#include "settings/ports.h"
#include "settings/settings_file.h"

namespace {

using lumarkin::platform::ProfileChange;
namespace settings = lumarkin::settings;

void Say(const std::string& message) {
  std::fprintf(stderr, "lumarkin-settings: %s\n", message.c_str());
}

constexpr char kUsage[] =
    "usage: lumarkin-settings DIR get SECTION KEY | DIR set SECTION KEY=VALUE... | "
    "DIR set-default SECTION KEY=VALUE...";

int Usage() {
  Say(kUsage);
  return 2;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view one : allowed) {
    if (value == one) return true;
  }
  return false;
}

// The value as the file is to hold it, or nothing (with `why`) when the
// reader would not take it or the key is none the command sets.
std::optional<std::string> Checked(std::string_view section, std::string_view key,
                                   std::string_view value, std::string* why) {
  auto is = [&](const char* wantedSection, const char* wantedKey) {
    return EqualNoCase(section, wantedSection) && EqualNoCase(key, wantedKey);
  };
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    *why = "a line break";
    return std::nullopt;
  }
  for (const char* flag : {"Google", "Bing", "DuckDuckGo", "Brave"}) {
    if (is(settings::kSafeSearchSection, flag)) {
      if (OneOf(value, {"0", "1"})) return std::string(value);
      *why = "0 or 1 expected";
      return std::nullopt;
    }
  }
  if (is(settings::kSafeSearchSection, "YouTube")) {
    if (OneOf(value, {"0", "1", "2"})) return std::string(value);
    *why = "0, 1 or 2 expected";
    return std::nullopt;
  }
  for (const char* mask : {"Level1", "Level2", "Level3", "NoInternet"}) {
    if (is(settings::kSchedulesSection, mask)) {
      if (auto parsed = lumarkin::schedule::ParseMaskText(value)) {
        return lumarkin::schedule::MaskText(*parsed);
      }
      *why = "42 hexadecimal digits expected";
      return std::nullopt;
    }
  }
  if (is(settings::kSupervisedSection, settings::kOpenPortsKey)) {
    std::vector<std::string> problems;
    std::vector<std::uint16_t> ports = settings::ParsePortsText(value, &problems);
    if (problems.empty()) return settings::PortsText(ports);
    *why = problems.front();
    return std::nullopt;
  }
  if (is(settings::kMailSection, "User")) {
    if (value.size() <= settings::kMaxMailUser) return std::string(value);
    *why = "longer than " + std::to_string(settings::kMaxMailUser) + " bytes";
    return std::nullopt;
  }
  if (is(settings::kMailSection, "Security")) {
    if (OneOf(value, {"starttls", "tls"})) return std::string(value);
    *why = "starttls or tls expected";
    return std::nullopt;
  }
  if (is(settings::kListsSection, "UpdateRequested")) {
    bool digits = !value.empty() && value.size() <= 18 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) return std::string(value);
    *why = "seconds since 1970 expected";
    return std::nullopt;
  }
  *why = "not a key this command sets";
  return std::nullopt;
}

int Get(const std::string& file, const char* section, const char* key) {
  std::optional<std::string> value = settings::ReadSetting(section, key, file.c_str());
  if (!value) return 1;
  std::printf("%s\n", value->c_str());
  return 0;
}

int Set(const std::string& folder, const std::string& file, const char* section, int count,
        char** words, bool onlyNew) {
  std::vector<ProfileChange> changes;
  for (int i = 0; i < count; ++i) {
    std::string_view word = words[i];
    std::size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) return Usage();
    std::string_view key = word.substr(0, equals);
    std::string why;
    std::optional<std::string> value = Checked(section, key, word.substr(equals + 1), &why);
    if (!value) {
      Say("[" + std::string(section) + "] " + std::string(key) + ": " + why +
          "; nothing was written");
      return 1;
    }
    changes.push_back({section, std::string(key), *value});
  }
  struct stat info {};
  if (lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    Say(file + " is no regular file (a link?): nothing was written");
    return 1;
  }
  if (onlyNew && lumarkin::platform::ReadPrivateProfile(file.c_str()).HasSection(section)) {
    return 0;
  }
  struct stat folderInfo {};
  mode_t mode =
      stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_ISGID) != 0 ? 0660 : 0644;
  if (!settings::WriteSettings(changes, file.c_str(), mode)) {
    Say(file + " could not be written: " + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (argc < 5) return Usage();
  std::string folder = argv[1];
  std::string command = argv[2];
  struct stat info {};
  if (folder.empty() || folder[0] != '/' || lstat(folder.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    Say(folder + " is no Windows directory (a folder by its absolute path, not a link)");
    return 1;
  }
  if (geteuid() == 0 && info.st_uid != 0) {
    Say(folder + " is not root's: run this as its owner");
    return 1;
  }
  // The file as the engine finds it: of that name, or of another case.
  std::string file = lumarkin::platform::FindFileNoCase(folder, settings::kSettingsFileName);
  if (file.empty()) file = folder + "/" + settings::kSettingsFileName;
  if (command == "get") return argc == 5 ? Get(file, argv[3], argv[4]) : Usage();
  if (command == "set" || command == "set-default") {
    return Set(folder, file, argv[3], argc - 4, argv + 4, command == "set-default");
  }
  return Usage();
}
