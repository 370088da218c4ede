// Time zones from TZif files (zone.h).
#include "schedule/zone.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace lumarkin::schedule {
namespace {

using filter::FloorDivide;
using filter::kMaxZoneOffset;

// The magic "TZif" (4 bytes), version (1), 15 reserved bytes and six 32-bit counts (24) make 44
// bytes, checked whole before any is read.
constexpr std::size_t kHeaderSize = 44;
// Far more than any zone file holds; a file claiming more is damaged.
constexpr std::uint32_t kMaxCount = 1u << 16;

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// ---- Reading a TZif file -------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Byte, Word and Time do no bounds check, so callers ask Has for a whole block first; each Skip
  // stays inside a range already checked, which keeps at_ within the bytes and this subtraction
  // from wrapping.
  bool Has(std::size_t count) const { return count <= bytes_.size() - at_; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(bytes_[at_++]); }
  std::uint32_t Word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }
  // Version-1 times are 32-bit signed and are sign-extended through the int32_t cast; wide ones
  // are two big-endian words, high first.
  std::int64_t Time(bool wide) {
    if (!wide) return static_cast<std::int32_t>(Word());
    std::uint64_t high = Word();
    return static_cast<std::int64_t>(high << 32 | Word());
  }
  void Skip(std::size_t count) { at_ += count; }
  std::size_t At() const { return at_; }
  std::string_view Rest() const { return bytes_.substr(at_); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct Counts {
  std::uint32_t utIndicators, standardIndicators, leaps, times, types, characters;
};

// The version byte is 0 for version 1, otherwise '2' and up. The counts are refused when they are
// absurd, when there is no type, when there are more types than a byte index can name, or when an
// indicator count is neither zero nor the type count.
bool ReadHeader(Reader& reader, char& version, Counts& counts) {
  if (!reader.Has(kHeaderSize)) return false;
  if (reader.Byte() != 'T' || reader.Byte() != 'Z' || reader.Byte() != 'i' ||
      reader.Byte() != 'f') {
    return false;
  }
  version = static_cast<char>(reader.Byte());
  reader.Skip(15);
  counts = {reader.Word(), reader.Word(), reader.Word(),
            reader.Word(), reader.Word(), reader.Word()};
  return counts.times < kMaxCount && counts.types >= 1 && counts.types <= 256 &&
         counts.leaps < kMaxCount && counts.characters < kMaxCount &&
         (counts.utIndicators == 0 || counts.utIndicators == counts.types) &&
         (counts.standardIndicators == 0 || counts.standardIndicators == counts.types);
}

// Each change takes its time plus a one-byte type index, each type 6 bytes, each leap record its
// time plus 4. For a version-1 block with 10 changes, 2 types and 8 characters: 10*5 + 2*6 + 8 =
// 70.
std::size_t DataSize(const Counts& counts, bool wide) {
  std::size_t time = wide ? 8 : 4;
  return counts.times * (time + 1) + counts.types * 6 + counts.characters +
         counts.leaps * (time + 4) + counts.standardIndicators + counts.utIndicators;
}

// ---- POSIX TZ strings -------------------------------------------------------------

class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool PeekNameStart() const {
    return at_ < text_.size() && (text_[at_] == '<' || IsLetter(text_[at_]));
  }

  // A zone abbreviation: three or more letters, or <...> of letters, digits,
  // '+' and '-'.
  bool Name() {
    // In the bracketed form, at least three allowed characters must come before '>', and any other
    // character fails.
    if (Take('<')) {
      std::size_t start = at_;
      while (at_ < text_.size() && text_[at_] != '>') {
        char c = text_[at_];
        if (!IsLetter(c) && !IsDigit(c) && c != '+' && c != '-') return false;
        ++at_;
      }
      return at_ - start >= 3 && Take('>');
    }
    // In the plain form, a run of letters: "CEST" in "CEST,M3.5.0" stops at the comma.
    std::size_t start = at_;
    while (at_ < text_.size() && IsLetter(text_[at_])) ++at_;
    return at_ - start >= 3;
  }

  // [+-]hh[:mm[:ss]], hours up to 167, in seconds.
  bool Duration(std::int32_t& seconds) {
    // "-1" gives -3600 and "5:30" gives 19800; a leading '+' is accepted.
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int hours = 0;
    int minutes = 0;
    int secs = 0;
    if (!Number(hours, 0, 167)) return false;
    if (Take(':')) {
      if (!Number(minutes, 0, 59)) return false;
      if (Take(':') && !Number(secs, 0, 59)) return false;
    }
    seconds = sign * (hours * 3600 + minutes * 60 + secs);
    return true;
  }

  // A day without "/time" changes at 2:00 local time (7200 s).
  bool Day(RuleDay& day) {
    if (Take('J')) {
      day.kind = RuleDay::Kind::kJulianNoLeap;
      if (!Number(day.day, 1, 365)) return false;
    } else if (Take('M')) {
      day.kind = RuleDay::Kind::kMonthWeekDay;
      if (!Number(day.month, 1, 12) || !Take('.') || !Number(day.week, 1, 5) || !Take('.') ||
          !Number(day.day, 0, 6)) {
        return false;
      }
    } else {
      day.kind = RuleDay::Kind::kJulian;
      if (!Number(day.day, 0, 365)) return false;
    }
    day.time = 7200;
    if (Take('/') && !Duration(day.time)) return false;
    return true;
  }

 private:
  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Reads one to three digits; it fails when no digit is read or the value lies outside low..high.
  bool Number(int& value, int low, int high) {
    std::size_t start = at_;
    value = 0;
    while (at_ < text_.size() && IsDigit(text_[at_]) && at_ - start < 3) {
      value = value * 10 + (text_[at_] - '0');
      ++at_;
    }
    return at_ > start && value >= low && value <= high;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool OffsetFits(std::int32_t offset) {
  return offset <= kMaxZoneOffset && offset >= -kMaxZoneOffset;
}

// The day of the year (0 for 1 January) a rule's day falls on in `year`.
int DayOfYear(const RuleDay& day, std::int64_t year) {
  switch (day.kind) {
    // Jn skips 29 February, so in a leap year J60 gives 60 and otherwise 59, both 1 March.
    case RuleDay::Kind::kJulianNoLeap:
      return day.day - 1 + (IsLeapYear(year) && day.day >= 60 ? 1 : 0);
    case RuleDay::Kind::kJulian:
      return day.day;
    case RuleDay::Kind::kMonthWeekDay:
      break;
  }
  std::int64_t first = DaysFromCivil(year, day.month, 1);
  // Day 0 was a Thursday, so (first + 4) mod 7, floored for days before 1970, is the weekday, with
  // 0 for Sunday.
  int firstWeekday = static_cast<int>(first - FloorDivide(first + 4, 7) * 7 + 4);  // 0 Sunday
  // When the 1st is a Friday (5), Sunday (0) first falls on 1 + (0 - 5 + 7) % 7 = 3, and week 5
  // gives 31: this is kept in a 31-day month and stepped back to 24 in a 30-day one.
  int date = 1 + (day.day - firstWeekday + 7) % 7 + 7 * (day.week - 1);
  while (date > DaysInMonth(year, day.month)) date -= 7;
  return static_cast<int>(DaysFromCivil(year, day.month, date) - DaysFromCivil(year, 1, 1));
}

// The instant (UTC) of a rule's change in `year`, the local time before it
// being UTC + `offsetBefore`.
std::int64_t ChangeInstant(const RuleDay& day, std::int64_t year, std::int32_t offsetBefore) {
  // The change's time is local, so the offset before it is taken off. A start at 02:00 under +3600
  // falls at 01:00 UTC, and an end at 03:00 under +7200 also falls at 01:00 UTC.
  std::int64_t days = DaysFromCivil(year, 1, 1) + DayOfYear(day, year);
  return days * 86400 + day.time - offsetBefore;
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from 1 March so that the leap day ends each year, and (153*m+2)/5 gives the
  // days from 1 March to the month's start. An era of 400 years is 146097 days, and 719468 moves
  // the origin to 1970.
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = FloorDivide(year, 400);
  std::int64_t yearOfEra = year - era * 400;
  std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  // This is the inverse: the day is shifted to 1 March of year 0, split into eras, and the year
  // found by removing leap days. Month indexes 10 and 11 (January and February) belong to the next
  // year.
  days += 719468;
  std::int64_t era = FloorDivide(days, 146097);
  std::int64_t dayOfEra = days - era * 146097;
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<PosixRule> ParsePosixRule(std::string_view text) {
  RuleParser parser(text);
  PosixRule rule;
  std::int32_t west = 0;
  // "EST5EDT" gives a standard offset of -18000 and, with no daylight offset written, a daylight
  // offset of -14400.
  if (!parser.Name() || !parser.Duration(west)) return std::nullopt;
  rule.standardOffset = -west;
  if (!parser.AtEnd()) {
    if (!parser.PeekNameStart() || !parser.Name()) return std::nullopt;
    rule.daylight = true;
    rule.daylightOffset = rule.standardOffset + 3600;
    if (!parser.AtEnd() && !parser.Peek(',')) {
      if (!parser.Duration(west)) return std::nullopt;
      rule.daylightOffset = -west;
    }
    // "M3.5.0,M10.5.0/3" gives the last Sunday of March at 02:00 and the last Sunday of October at
    // 03:00.
    if (parser.Take(',')) {
      if (!parser.Day(rule.start) || !parser.Take(',') || !parser.Day(rule.end)) {
        return std::nullopt;
      }
    } else {
      // No rule given: the C library's own, the United States' since 2007.
      rule.start = {RuleDay::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      rule.end = {RuleDay::Kind::kMonthWeekDay, 0, 1, 11, 7200};
    }
  }
  // Trailing text or an offset out of bounds refuses the whole string.
  if (!parser.AtEnd() || !OffsetFits(rule.standardOffset) ||
      (rule.daylight && !OffsetFits(rule.daylightOffset))) {
    return std::nullopt;
  }
  return rule;
}

std::optional<Zone> Zone::FromBytes(std::string_view bytes, std::string* problem) {
  auto fail = [problem](const char* why) -> std::optional<Zone> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  Reader reader(bytes);
  char version = 0;
  Counts counts{};
  if (!ReadHeader(reader, version, counts)) return fail("not a TZif zone file");
  bool wide = false;
  if (version >= '2') {
    // The 32-bit data first, then a second header and the 64-bit data,
    // which are the ones to read.
    if (!reader.Has(DataSize(counts, false))) return fail("the zone file is cut short");
    reader.Skip(DataSize(counts, false));
    char secondVersion = 0;
    if (!ReadHeader(reader, secondVersion, counts)) return fail("the zone file is damaged");
    wide = true;
  }
  if (!reader.Has(DataSize(counts, wide))) return fail("the zone file is cut short");
  std::vector<std::int64_t> times(counts.times);
  for (std::int64_t& time : times) time = reader.Time(wide);
  std::vector<std::uint8_t> typeOf(counts.times);
  for (std::uint8_t& type : typeOf) {
    // Each index must name a type that exists, which keeps offsets[typeOf[i]] in range.
    type = reader.Byte();
    if (type >= counts.types) return fail("the zone file names a time type it lacks");
  }
  std::vector<std::int32_t> offsets(counts.types);
  for (std::int32_t& offset : offsets) {
    offset = static_cast<std::int32_t>(reader.Word());
    reader.Skip(2);  // is-DST and the abbreviation's index: not needed
    if (!OffsetFits(offset)) return fail("the zone file has an offset no zone has");
  }
  // Abbreviations, leap-second records and indicators are passed over unread, so the footer comes
  // next.
  reader.Skip(counts.characters + counts.leaps * (wide ? 12 : 8) + counts.standardIndicators +
              counts.utIndicators);

  Zone zone;
  // Type 0 holds before the first change; ReadHeader ensures it exists.
  zone.initial_ = offsets[0];
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Strictly rising times are what OffsetAt's binary search needs.
    if (i > 0 && times[i] <= times[i - 1]) return fail("the zone file's changes are out of order");
    // Recorded even when the offset stays (only the abbreviation changed),
    // so that the last one marks where the footer's rule takes over.
    zone.changes_.push_back(ZoneTransition{times[i], offsets[typeOf[i]], 0});
  }
  if (wide) {
    std::string_view rest = reader.Rest();
    // The footer is a line between two newlines; with no leading newline, or with an empty line,
    // there is no rule.
    if (rest.size() >= 2 && rest[0] == '\n') {
      std::size_t end = rest.find('\n', 1);
      if (end == std::string_view::npos) return fail("the zone file's rule is not terminated");
      std::string_view footer = rest.substr(1, end - 1);
      if (!footer.empty()) {
        zone.rule_ = ParsePosixRule(footer);
        if (!zone.rule_) return fail("the zone file's rule cannot be read");
      }
    }
  }
  return zone;
}

std::optional<Zone> Zone::FromFile(const std::string& path, std::string* problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (problem != nullptr) *problem = "cannot be read";
    return std::nullopt;
  }
  // A zone file is a few kilobytes; a larger one is not one.
  std::string bytes;
  // At most 1 << 20 bytes are read, and gcount trims the string to what was read.
  bytes.resize(1 << 20);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return FromBytes(bytes, problem);
}

std::int64_t Zone::YearOf(std::int64_t utc) const {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  // Local standard time's year, or UTC's without a rule; it only picks which years' changes to
  // compute, and callers take a year either side.
  CivilFromDays(FloorDivide(utc + (rule_ ? rule_->standardOffset : 0), 86400), year, month, day);
  return year;
}

std::vector<ZoneTransition> Zone::RuleChanges(std::int64_t first, std::int64_t last) const {
  std::vector<ZoneTransition> changes;
  if (!rule_ || !rule_->daylight) return changes;
  for (std::int64_t year = first; year <= last; ++year) {
    // The start is reached from standard time and the end from daylight time, so each converts
    // with that offset. In a southern zone the end comes first in the year, hence the sort.
    changes.push_back(ZoneTransition{ChangeInstant(rule_->start, year, rule_->standardOffset),
                                     rule_->daylightOffset, 0});
    changes.push_back(ZoneTransition{ChangeInstant(rule_->end, year, rule_->daylightOffset),
                                     rule_->standardOffset, 0});
  }
  // A year's changes in the order made, the years in turn: of two at one
  // instant (daylight time all year round), the later stays in force.
  std::stable_sort(
      changes.begin(), changes.end(),
      [](const ZoneTransition& a, const ZoneTransition& b) { return a.start < b.start; });
  return changes;
}

// Needs rule_. It applies every change up to `utc` from the year before through the year after, so
// a southern zone's January daylight time comes from the previous year's start.
std::int32_t Zone::RuleOffsetAt(std::int64_t utc) const {
  if (!rule_->daylight) return rule_->standardOffset;
  std::int64_t year = YearOf(utc);
  std::int32_t offset = rule_->standardOffset;
  for (const ZoneTransition& change : RuleChanges(year - 1, year + 1)) {
    if (change.start > utc) break;
    offset = change.offset;
  }
  return offset;
}

std::int32_t Zone::OffsetAt(std::int64_t utc) const {
  // With no changes, the rule decides if there is one, otherwise initial_ (0 for the default
  // zone); before the first change, initial_ holds even when there is a rule.
  if (changes_.empty() || utc < changes_.front().start) {
    return changes_.empty() && rule_ ? RuleOffsetAt(utc) : initial_;
  }
  if (rule_ && utc >= changes_.back().start) return RuleOffsetAt(utc);
  // upper_bound finds the first change after `utc`; the one before it exists, because utc is at or
  // after the first change.
  auto after = std::upper_bound(
      changes_.begin(), changes_.end(), utc,
      [](std::int64_t time, const ZoneTransition& change) { return time < change.start; });
  return std::prev(after)->offset;
}

std::vector<ZoneTransition> Zone::Table(std::int64_t from, std::int64_t to) const {
  // Instants are gathered strictly after `from`, because the table's first entry covers `from`
  // itself.
  std::vector<std::int64_t> instants;
  for (const ZoneTransition& change : changes_) {
    if (change.start > from && change.start <= to) instants.push_back(change.start);
  }
  if (rule_) {
    std::int64_t ruleFrom = changes_.empty() ? from : std::max(from, changes_.back().start);
    for (const ZoneTransition& change : RuleChanges(YearOf(ruleFrom) - 1, YearOf(to) + 1)) {
      if (change.start > ruleFrom && change.start <= to) instants.push_back(change.start);
    }
  }
  std::sort(instants.begin(), instants.end());
  // Each instant is valued by OffsetAt, so the file and the rule agree, and an instant that keeps
  // the offset is dropped. The table always has its first entry at `from`.
  std::vector<ZoneTransition> table{ZoneTransition{from, OffsetAt(from), 0}};
  for (std::int64_t instant : instants) {
    std::int32_t offset = OffsetAt(instant);
    if (offset != table.back().offset) table.push_back(ZoneTransition{instant, offset, 0});
  }
  return table;
}

Zone SystemZone(std::string* problem) {
  // No zone file: UTC, as the C library takes it, and nothing wrong.
  if (access(kSystemZoneFile, F_OK) != 0) return Zone();
  std::string why;
  std::optional<Zone> zone = Zone::FromFile(kSystemZoneFile, &why);
  if (zone) return *zone;
  if (problem != nullptr) {
    *problem = std::string("The machine's time zone ") + kSystemZoneFile + " " + why +
               ": schedules follow UTC";
  }
  return Zone();
}

}  // namespace lumarkin::schedule
