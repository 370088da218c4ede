// LUMARKIN.INI, the settings file beside the stored options in the Windows
// directory (VARNOSK.DAT keeps its own format): the supervisor's subscribed
// host lists and the SafeSearch switches. The configuration program writes
// it on Save; the engine reads it when it starts and when it changes. And
// LISTSTAT.INI beside it, which only the engine writes: what it found of each
// list (names taken, lines it could not take, when it last read it, what
// went wrong), for the configuration program to show.
//
// Both are profile files, read and written through the layer's private
// profile functions (platform/kernel.h):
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
//
// A missing key reads as its default: no lists, every SafeSearch switch off
// (the supervised accounts' install writes them on).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumarkin::settings {

inline constexpr char kSettingsFileName[] = "LUMARKIN.INI";
inline constexpr char kListStatusFileName[] = "LISTSTAT.INI";
inline constexpr int kMaxHostLists = 64;
inline constexpr std::size_t kMaxListName = 127;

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

// The settings in `file` (a profile file name: bare, in the Windows
// directory). At most kMaxHostLists lists; a list without a source is left
// out, a level outside 1..3 reads as 1.
ListsSettings ReadListsSettings(const char* file = kSettingsFileName);
// Writes the lists and the switches, leaving the file's other keys alone;
// false when a write failed (a value with a line break in it, a file that
// cannot be written).
bool WriteListsSettings(const ListsSettings& settings, const char* file = kSettingsFileName);

// The time of the last "Update now" (seconds since 1970), 0 when none.
std::int64_t UpdateRequestTime(const char* file = kSettingsFileName);
// Asks the engine to read every list again now, downloads included.
bool RequestUpdate(std::int64_t now, const char* file = kSettingsFileName);

// What the engine found of one list when it last read it.
struct HostListStatus {
  std::int64_t names = -1;        // distinct names taken; -1 while never read
  std::int64_t exceptions = 0;    // exceptions (allow entries) taken
  std::int64_t refusedLines = 0;  // lines that could not be taken
  std::string firstRefused;       // the first of them, with its line number
  std::int64_t updated = 0;       // when the content in use was read or downloaded
  std::int64_t checked = 0;       // when the engine last looked (and downloaded)
  std::string problem;            // why the last look failed; empty when it did not
  bool operator==(const HostListStatus&) const = default;
};

// The status the engine last wrote for `list` (found by its source and
// categories); a fresh status when there is none.
HostListStatus ReadListStatus(const HostListSetting& list, const char* file = kListStatusFileName);
// Replaces `file` whole with the statuses of `lists` and the time of the
// last "Update now" the engine took up. Texts from outside (a download's
// error, a line of a list) are made safe for the file (platform/safe_text.h)
// and cut to 200 bytes.
bool WriteListStatuses(const std::vector<std::pair<HostListSetting, HostListStatus>>& lists,
                       std::int64_t updateHandled, const char* file = kListStatusFileName);
// The last "Update now" the engine took up (0: none).
std::int64_t UpdateHandledTime(const char* file = kListStatusFileName);

}  // namespace lumarkin::settings
