// What the engine has in force, left in the Windows directory for the
// configuration program's Status page: above all for the supervisors of the
// machine-wide service, whose configuration program runs as another user
// and cannot ask the service's launcher or look at its processes. The
// engine rewrites it whole whenever what it says changes (written beside
// it, renamed over it, mode 0644: the service's Windows directory is open
// to its supervisors' group only). Lines of "key value":
//
//   lumarkin-filter-status 1
//   service 0|1               the machine-wide service of supervised accounts
//   profile NAME              its profile; absent for the shared one
//   pid N                     the engine's process; 0 once its session ended
//   started N                 that process's start, in clock ticks since boot
//   since N                   when the session began (seconds since 1970)
//   runtime PATH              the runtime folder with the image in force
//   generation N              the image in force (0: none)
//   filtering 0|1             the filter is switched on
//   entries P H G             its phrases, hosts and news groups
//   safesearch N              the image's kSafeSearch* bits
//   hour N                    the local hour of the week it was written for
//   nointernet 0|1            this hour has no Internet
//   levels A B C              whether each level counts this hour
//   list NAMES NAME           a subscribed list and the names taken from it
//                             (-1 while never read); one line each
//   account UID NAME          a supervised account of the profile; one each
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumarkin::filter {

inline constexpr char kFilterStatusFileName[] = "filter.status";

struct FilterStatusFile {
  struct List {
    std::int64_t names = -1;
    std::string name;
    bool operator==(const List&) const = default;
  };
  struct Account {
    std::uint32_t uid = 0;
    std::string name;  // the login name, or empty when it has none
    bool operator==(const Account&) const = default;
  };
  bool service = false;
  std::string profile;
  std::int64_t pid = 0;
  std::uint64_t started = 0;
  std::int64_t since = 0;
  std::string runtime;
  std::uint64_t generation = 0;
  bool filtering = false;
  std::uint32_t phrases = 0, hosts = 0, groups = 0;
  std::uint16_t safeSearch = 0;
  int hour = -1;
  bool noInternet = false;
  bool levels[3] = {true, true, true};
  std::vector<List> lists;
  std::vector<Account> accounts;
  bool operator==(const FilterStatusFile&) const = default;
};

// The file's text for `status`.
std::string FilterStatusText(const FilterStatusFile& status);
// Replaces the file at `path` whole; false when it could not.
bool WriteFilterStatus(const std::string& path, const FilterStatusFile& status);
// The status in the file at `path`; nothing when there is none, or it does
// not read as one.
std::optional<FilterStatusFile> ReadFilterStatusFile(const std::string& path);

// The start of process `pid` in clock ticks since boot (/proc), 0 when it
// is not there; with `started` from the file, tells whether the engine that
// wrote it still runs (a pid can be used again).
std::uint64_t ProcessStartTicks(pid_t pid);
bool EngineRuns(const FilterStatusFile& status);

}  // namespace lumarkin::filter
