// Host names against the subscribed lists and SafeSearch (host_lists.h).
#include "winsock/host_lists.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "format/safe_search.h"
#include "platform/fnv.h"
#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/host_set_mapping.h"
#include "winsock/image_mapping.h"
#include "winsock/reports.h"
#include "winsock/wall_clock.h"

namespace lumarkin::winsock {
namespace {

// Whether the hit on this listed name of this list was reported in the last
// few seconds; notes it when not.
bool ReportedLately(std::uint64_t key) {
  static std::atomic<std::uint64_t> recentKeys[8];
  static std::atomic<std::uint64_t> recentTimes[8];
  static std::atomic<unsigned> next{0};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto seconds = static_cast<std::uint64_t>(now.tv_sec) + 1;
  for (int i = 0; i < 8; ++i) {
    // A key counts as reported when it was noted less than five seconds ago: noted at second 100
    // and hit again at 104 gives 4 < 5, so no report; at 105 it is reported again.
    if (recentKeys[i].load(std::memory_order_relaxed) == key &&
        seconds - recentTimes[i].load(std::memory_order_relaxed) < 5) {
      return true;
    }
  }
  // Slots are taken in turn, the oldest overwritten, so with more than eight keys hit in turn a
  // key may be reported again within the five seconds.
  unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % 8;
  recentKeys[slot].store(key, std::memory_order_relaxed);
  recentTimes[slot].store(seconds, std::memory_order_relaxed);
  return false;
}

// The report of a list's hit (format/report.h): the engine looks the name
// up again in its own copy of the set.
void ReportHit(const filter::ImageView& image, const filter::HostSetView& set,
               const filter::HostVerdict& verdict, const char* name, std::size_t length) {
  if (!verdict.Reports()) return;
  // The listed name's hash is joined with the list's number, so one name held by two lists is
  // reported once for each list.
  std::uint64_t key = platform::Fnv1a(verdict.Listed(), verdict.ListedLength()) ^ verdict.list;
  if (ReportedLately(key)) return;
  SendHostListReport(image, set.Generation(), verdict.list, name, length);
}

}  // namespace

filter::HostVerdict JudgeHostName(const filter::ImageView& image, const char* name,
                                  std::size_t length, ListedHit* listed) {
  ErrnoGuard guard;
  const filter::HostSetView* set = nullptr;
  // The set is fetched only when JudgeHost asks for it, and kept here so that the report and the
  // list's name come from that same set and its generation.
  auto hostSet = [&set] { return set = CurrentHostSet(); };
  filter::HostVerdict verdict = filter::JudgeHost(image, hostSet, name, length, WallClockSeconds);
  if (verdict.by == filter::HostVerdict::kList && set != nullptr) {
    ReportHit(image, *set, verdict, name, length);
  }
  if (verdict.by == filter::HostVerdict::kList && set != nullptr && listed != nullptr) {
    const char* list = set->ListName(verdict.list);
    // Bounded by the 64-byte field, so a longer list name is cut and its length always fits the
    // byte.
    std::size_t listLength = strnlen(list, sizeof listed->name);
    std::memcpy(listed->name, list, listLength);
    listed->nameLength = static_cast<std::uint8_t>(listLength);
    listed->level = verdict.level;
  }
  return verdict;
}

const char* SafeSearchName(const char* name) {
  if (name == nullptr || ModuleOff()) return nullptr;
  ErrnoGuard guard;
  const filter::ImageView* image = CurrentImage();
  if (image == nullptr || image->SafeSearch() == 0) return nullptr;
  // A name is read for at most 256 bytes.
  return filter::SafeSearchTarget(name, strnlen(name, 256), image->SafeSearch());
}

}  // namespace lumarkin::winsock
