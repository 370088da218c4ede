// LUMARKIN.INI, the settings file beside the stored options in the Windows
// directory (VARNOSK.DAT keeps its own format): everything the supervisor
// sets besides the options. This is its one reader and its one writer; the
// configuration program writes it on Save, the engine reads it when it
// starts and when it changes (one watch), and the scripts go through
// lumarkin-settings (settings_tool.cpp). A profile file, in the layer's
// format (platform/profile.h):
//
//   [Lists]
//   Count=2                    ; the lists are [List 1] .. [List <Count>]
//   UpdateRequested=1767225600 ; the last "Update now", seconds since 1970
//   [List 1]
//   Name=Family
//   Source=https://lists.example/family.txt   ; or a file or folder path
//   Level=1
//   Categories=adult,gambling  ; only for a category tree
//   [SafeSearch]
//   Google=1
//   YouTube=1                  ; 0 off, 1 moderate, 2 strict
//   Bing=1
//   DuckDuckGo=1
//   Brave=1
//   [Schedules]
//   Level1=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF
//   Level2=000000 000000 000000 000000 000000 000000 000000
//   Level3=...
//   NoInternet=00007F 00007F 00007F 00007F 00007F 000000 000000
//   TestClockOffset=<seconds>
//   [Supervised]
//   OpenPorts=25 465 587 110 995 143 993
//   [Mail]
//   User=<user name>
//   Security=starttls|tls
//
// Lists: at most kMaxHostLists; a list without a source is left out, a
// level outside 1..3 reads as 1. A missing SafeSearch switch is off (the
// supervised accounts' install writes them on).
//
// Schedules: each mask is the week's 168 hours (schedule/settings.h). A
// missing level applies at every hour (as before there were schedules); a
// missing NoInternet has no such hours; a mask that cannot be read counts
// as missing, and is named in the problems. TestClockOffset moves the clock
// of a single user's filter by that much, for tests that need another hour
// than the present one; the machine-wide service of supervised accounts
// ignores it, and the configuration program never writes it.
//
// Supervised: the outbound ports a supervised profile's programs may use
// (ports.h); a missing key reads as the mail ports, an empty value opens
// none.
//
// Mail: the login to the supervisor's mail server (the password is in a
// file of its own, mail_login.h); an unknown Security reads as STARTTLS.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "schedule/settings.h"

namespace lumarkin::settings {

inline constexpr char kSettingsFileName[] = "LUMARKIN.INI";
inline constexpr int kMaxHostLists = 64;
inline constexpr std::size_t kMaxListName = 127;
inline constexpr std::size_t kMaxMailUser = 255;

inline constexpr char kListsSection[] = "Lists";
inline constexpr char kSafeSearchSection[] = "SafeSearch";
inline constexpr char kSchedulesSection[] = "Schedules";
inline constexpr char kSupervisedSection[] = "Supervised";
inline constexpr char kOpenPortsKey[] = "OpenPorts";
inline constexpr char kMailSection[] = "Mail";

struct HostListSetting {
  std::string name;        // shown on the page and in the violation log
  std::string source;      // a file or folder path, or an https:// address
  int level = 1;           // the violation level, 1..3
  std::string categories;  // for a category tree: the categories taken, by commas
  bool operator==(const HostListSetting&) const = default;
};

enum class YouTubeRestriction { kOff = 0, kModerate = 1, kStrict = 2 };

struct SafeSearchSettings {
  bool google = false;
  YouTubeRestriction youtube = YouTubeRestriction::kOff;
  bool bing = false;
  bool duckDuckGo = false;
  bool brave = false;
  bool operator==(const SafeSearchSettings&) const = default;
};

struct ListsSettings {
  std::vector<HostListSetting> lists;
  SafeSearchSettings safeSearch;
  bool operator==(const ListsSettings&) const = default;
};

// How the connection to the mail server is secured: STARTTLS after the
// greeting (port 587, or 25), or TLS from the first byte (port 465).
enum class MailSecurity { kStartTls = 0, kImplicitTls = 1 };

struct MailLogin {
  std::string user;  // empty: no login
  MailSecurity security = MailSecurity::kStartTls;
  bool operator==(const MailLogin&) const = default;
};

// Everything the file holds, as read at one moment.
struct Settings {
  ListsSettings lists;                   // [Lists], [List n], [SafeSearch]
  std::int64_t updateRequested = 0;      // the last "Update now"; 0: none
  schedule::ScheduleSettings schedules;  // [Schedules]
  std::vector<std::uint16_t> openPorts;  // [Supervised]
  MailLogin mail;                        // [Mail]
  bool operator==(const Settings&) const = default;
};

// ---- The one reader ------------------------------------------------------------

// The settings of a profile file's text; a line for each schedule's value
// left unread goes to `problems` (the ports' are ReadOpenPorts's: the
// engine does not take them).
Settings ParseSettings(const platform::ProfileText& text,
                       std::vector<std::string>* problems = nullptr);
// The schedules and the open ports of a text alone, each value left unread
// named in `problems`.
schedule::ScheduleSettings ParseSchedules(const platform::ProfileText& text,
                                          std::vector<std::string>* problems = nullptr);
std::vector<std::uint16_t> ParseOpenPorts(const platform::ProfileText& text,
                                          std::vector<std::string>* problems = nullptr);
// The settings in `file` (a profile file name: bare, in the Windows
// directory); the defaults when it is absent or cannot be read.
Settings ReadSettings(const char* file = kSettingsFileName,
                      std::vector<std::string>* problems = nullptr);

// The value of one key as the file holds it (blanks around it dropped);
// nothing when the key or the file is not there.
std::optional<std::string> ReadSetting(const char* section, const char* key,
                                       const char* file = kSettingsFileName);

// The parts, each as ReadSettings reads it.
ListsSettings ReadListsSettings(const char* file = kSettingsFileName);
std::int64_t UpdateRequestTime(const char* file = kSettingsFileName);
schedule::ScheduleSettings ReadSchedules(std::vector<std::string>* problems = nullptr,
                                         const char* file = kSettingsFileName);
std::vector<std::uint16_t> ReadOpenPorts(std::vector<std::string>* problems = nullptr,
                                         const char* file = kSettingsFileName);
MailLogin ReadMailLogin(const char* file = kSettingsFileName);

// ---- The one writer ------------------------------------------------------------

// Makes `changes` to `file` in one write, leaving its other keys alone;
// refused whole (nothing written) when one of them cannot be written: a
// value with a line break, a file that cannot be read or written. A file
// made anew gets `newFileMode`.
bool WriteSettings(const std::vector<platform::ProfileChange>& changes,
                   const char* file = kSettingsFileName, mode_t newFileMode = 0644);

// The changes that write each part whole.
std::vector<platform::ProfileChange> ListsChanges(const ListsSettings& settings);
std::vector<platform::ProfileChange> SchedulesChanges(const schedule::ScheduleSettings& settings);
std::vector<platform::ProfileChange> OpenPortsChanges(const std::vector<std::uint16_t>& ports);
std::vector<platform::ProfileChange> MailLoginChanges(const MailLogin& login);

// The parts, each written through WriteSettings. The lists' sections left
// over from a longer list go; WriteMailLogin refuses a user name longer
// than kMaxMailUser.
bool WriteListsSettings(const ListsSettings& settings, const char* file = kSettingsFileName);
// Asks the engine to read every list again now, downloads included.
bool RequestUpdate(std::int64_t now, const char* file = kSettingsFileName);
bool WriteSchedules(const schedule::ScheduleSettings& settings,
                    const char* file = kSettingsFileName);
bool WriteOpenPorts(const std::vector<std::uint16_t>& ports, const char* file = kSettingsFileName);
bool WriteMailLogin(const MailLogin& login, const char* file = kSettingsFileName);

}  // namespace lumarkin::settings
