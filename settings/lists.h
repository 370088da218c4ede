// LISTSTAT.INI beside the settings file in the Windows directory, which
// only the engine writes: what it found of each subscribed list (names
// taken, lines it could not take, when it last read it, what went wrong),
// for the configuration program to show. The lists themselves and the
// SafeSearch switches are the settings file's (settings_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_file.h"

namespace lumarkin::settings {

inline constexpr char kListStatusFileName[] = "LISTSTAT.INI";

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
