// The host rule: whether the filter refuses a host, and by what. Written
// once, here, and applied by every program that judges a host: the sockets
// module (a look-up, a connection's server name or Host), the TLS gateway
// (a ClientHello's server name, a request's Host), the engine's resolver (a
// question and every name and address its answer leads to), the engine's
// report receiver (a program's report of a list's hit) and the
// configuration program's status and test. Freestanding (no allocation, no
// libstdc++), for the sockets module.
//
// The rule, for one name (format/host_name.h normalises it):
//  1. Nothing is refused while the image filters nothing.
//  2. A host entry of the image that matches the name (or the address) and
//     is in force at this hour decides: the name is refused when its level
//     censors or disconnects, and reported when it logs or mails. An entry
//     whose level is outside its hours leaves the name to the lists.
//  3. Otherwise the subscribed lists decide (format/host_set_view.h tells
//     which list wins), at the levels in force at this hour: a level outside
//     its hours does nothing, so a name listed only at such levels is no
//     hit. An address is listed by no list.
// "This hour" is the reader's clock, read at most once for one judgement,
// so that the entry and the lists are judged at the same hour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "format/host_name.h"
#include "format/host_set_view.h"
#include "format/image.h"
#include "format/image_view.h"

namespace lumarkin::filter {

// What judged a host, and what its level does.
struct HostVerdict {
  enum By : std::uint8_t {
    kNothing,  // neither an entry nor a list: the host passes
    kEntry,    // a host entry of the image, `entry`
    kList,     // the subscribed list `list` of the host set, by its `Listed()` name
  };
  By by = kNothing;
  bool refused = false;     // the level censors or disconnects
  std::uint8_t level = 0;   // 1..3 when by is not kNothing
  std::uint16_t actions = 0;  // the level's actions (kAction*, switches folded in)
  int entry = -1;
  std::uint32_t list = 0;
  HostName name;                // the name as judged: normalised
  std::size_t listedStart = 0;  // kList: where the listed name starts in name.text

  bool Hit() const { return by != kNothing; }
  // Whether the hit is to be reported (logged or mailed).
  bool Reports() const { return (actions & (kActionLog | kActionEmail)) != 0; }
  // kList: the listed name, as the list has it (lower case, no trailing
  // dot), for the log.
  const char* Listed() const { return name.text + listedStart; }
  std::size_t ListedLength() const { return name.length - listedStart; }
};

namespace host_rule_detail {

// The reader's clock, read once.
template <class Clock>
class ClockOnce {
 public:
  explicit ClockOnce(Clock& now) : now_(now) {}
  std::int64_t operator()() {
    if (!read_) {
      seconds_ = static_cast<std::int64_t>(now_());
      read_ = true;
    }
    return seconds_;
  }

 private:
  Clock& now_;
  std::int64_t seconds_ = 0;
  bool read_ = false;
};

// The host set: given, or (a callable) asked for only when the lists are
// looked at.
template <class SetSource>
const HostSetView* SetOf(SetSource& set) {
  if constexpr (std::is_invocable_v<SetSource&>) {
    return set();
  } else {
    return set;
  }
}

inline void FromEntry(const ImageView& image, int entry, HostVerdict& verdict) {
  const EntryRecord& record = image.Entry(static_cast<std::uint32_t>(entry));
  verdict.by = HostVerdict::kEntry;
  verdict.entry = entry;
  verdict.level = record.level;
  verdict.actions = record.actions;
  verdict.refused = RefusesHost(record.actions);
}

inline void FromLists(const HostSetView* set, const std::uint16_t levelActions[3],
                      HostVerdict& verdict) {
  HostSetMatch match;
  if (set == nullptr || set->Find(verdict.name, levelActions, match) != HostSetResult::kListed) {
    return;
  }
  verdict.by = HostVerdict::kList;
  verdict.list = match.list;
  verdict.level = match.level;
  verdict.actions = match.actions;
  verdict.refused = RefusesHost(match.actions);
  verdict.listedStart = match.listedStart;
}

}  // namespace host_rule_detail

// Judges the host `name` (`length` bytes: a name in any case, with a
// trailing dot, an address literal, "[...]" around an IPv6 one) by `image`
// and the host set in force, `set` (null: none; or a callable giving it,
// called only when the lists are looked at), at the hour of `now`, a
// callable giving seconds since 1970, UTC, by the reader's clock.
template <class SetSource, class Clock>
HostVerdict JudgeHost(const ImageView& image, SetSource&& set, const char* name,
                      std::size_t length, Clock&& now) {
  HostVerdict verdict;
  if (!image.Filtering() || !NormaliseHostName(name, length, verdict.name)) return verdict;
  host_rule_detail::ClockOnce<Clock> clock(now);
  const int entry = image.FindHost(verdict.name);
  if (entry >= 0 && image.EntryInForce(image.Entry(static_cast<std::uint32_t>(entry)), clock)) {
    host_rule_detail::FromEntry(image, entry, verdict);
    return verdict;
  }
  if (image.ScansHostLists()) {
    const HostSetView* hostSet = host_rule_detail::SetOf(set);
    if (hostSet != nullptr) {
      host_rule_detail::FromLists(hostSet, image.LevelActionsNow(clock).actions, verdict);
    }
  }
  return verdict;
}

// Judges an address (family 4 with 4 bytes, or 6 with 16; an IPv4-mapped
// IPv6 address as IPv4) the same way: only host entries hold addresses.
template <class Clock>
HostVerdict JudgeAddress(const ImageView& image, int family, const std::uint8_t* address,
                         Clock&& now) {
  HostVerdict verdict;
  if (!image.Filtering() || (family != 4 && family != 6)) return verdict;
  const int entry = image.FindAddress(family, address);
  if (entry >= 0 && image.EntryInForce(image.Entry(static_cast<std::uint32_t>(entry)), now)) {
    host_rule_detail::FromEntry(image, entry, verdict);
  }
  return verdict;
}

// The lists' part of the rule whatever the hour: how the engine checks a
// program's report of a list's hit, which the program judged at its own
// hour. Levels that do nothing still count for nothing.
inline HostVerdict JudgeListedHost(const ImageView& image, const HostSetView* set,
                                   const char* name, std::size_t length) {
  HostVerdict verdict;
  if (!image.ScansHostLists() || !NormaliseHostName(name, length, verdict.name)) return verdict;
  host_rule_detail::FromLists(set, image.LevelActions(), verdict);
  return verdict;
}

}  // namespace lumarkin::filter
