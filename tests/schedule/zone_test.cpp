// Time zones from TZif files and POSIX rules, each compared with the C
// library's own reading of the same zone (localtime_r with TZ naming the
// file or the rule): the plain reference the filter's hours must agree with.
#include "schedule/zone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumarkin::schedule {
namespace {

constexpr char kZoneFolder[] = "/usr/share/zoneinfo/";

// The C library's offset at `utc` in the zone TZ names.
class LibraryZone {
 public:
  explicit LibraryZone(const std::string& tz) {
    const char* previous = std::getenv("TZ");
    if (previous != nullptr) previous_ = previous;
    hadPrevious_ = previous != nullptr;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~LibraryZone() {
    if (hadPrevious_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static long OffsetAt(std::int64_t utc) {
    time_t time = static_cast<time_t>(utc);
    tm local{};
    localtime_r(&time, &local);
    return local.tm_gmtoff;
  }

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

std::int64_t Utc(int year, int month, int day, int hour = 0) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600;
}

// Every few hours from 2000 to 2060 (the files' own changes end in 2037,
// the rule takes over after), and a second either side of each change the
// zone's table finds: the zone's offset is the C library's.
void ExpectSameAsLibrary(const Zone& zone, const std::string& tz) {
  LibraryZone library(tz);
  int differences = 0;
  auto check = [&](std::int64_t utc) {
    if (zone.OffsetAt(utc) != LibraryZone::OffsetAt(utc) && ++differences <= 5) {
      ADD_FAILURE() << tz << " at " << utc << ": " << zone.OffsetAt(utc) << " instead of "
                    << LibraryZone::OffsetAt(utc);
    }
  };
  for (std::int64_t utc = Utc(2000, 1, 1); utc < Utc(2060, 1, 1); utc += 11 * 3600 + 13 * 60) {
    check(utc);
  }
  for (const ZoneTransition& change : zone.Table(Utc(2000, 1, 1), Utc(2060, 1, 1))) {
    check(change.start - 1);
    check(change.start);
  }
}

TEST(Zone, FilesReadAsTheCLibraryReadsThem) {
  // North and south, half and quarter hours, daylight time below standard
  // time (Dublin), changes at 24:00 and at negative hours (Santiago, Nuuk),
  // a country's many one-off changes (Casablanca), no changes at all.
  const char* const zones[] = {"Europe/Berlin",       "America/New_York",   "Australia/Sydney",
                               "Australia/Lord_Howe", "Europe/Dublin",      "America/Santiago",
                               "America/Nuuk",        "Africa/Casablanca",  "Pacific/Chatham",
                               "Asia/Kolkata",        "America/St_Johns",   "Asia/Tehran",
                               "America/Sao_Paulo",   "Pacific/Kiritimati", "Etc/UTC"};
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    std::string path = std::string(kZoneFolder) + name;
    std::string problem;
    std::optional<Zone> zone = Zone::FromFile(path, &problem);
    ASSERT_TRUE(zone.has_value()) << problem;
    ExpectSameAsLibrary(*zone, ":" + path);
  }
}

// A version-2 file with no changes of its own: the footer's rule does all.
std::string RuleOnlyFile(const std::string& rule) {
  auto word = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  // No transitions, one type (offset 0), four bytes of abbreviation.
  std::string header =
      "TZif2" + std::string(15, '\0') + word(0) + word(0) + word(0) + word(0) + word(1) + word(4);
  std::string data = word(0) + std::string{'\0', '\0'} + std::string("UTC", 4);
  return header + data + header + data + "\n" + rule + "\n";
}

TEST(Zone, RulesReadAsTheCLibraryReadsThem) {
  const char* const rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",            // Europe
      "EST5EDT,M3.2.0,M11.1.0",                // North America
      "AEST-10AEDT,M10.1.0,M4.1.0/3",          // south: daylight time across the new year
      "IST-1GMT0,M10.5.0,M3.5.0/1",            // "daylight" time below standard time
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",       // changes at 24:00
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",       // a change at a negative hour
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // half an hour of daylight saving
      "XXX3XXY,J60/2,J300/2",                  // Julian days without 29 February
      "XXX-5:45XXY,59/2,299/2",                // Julian days with it
      "<+0330>-3:30",                          // no daylight time
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    std::string problem;
    std::optional<Zone> zone = Zone::FromBytes(RuleOnlyFile(rule), &problem);
    ASSERT_TRUE(zone.has_value()) << problem;
    ExpectSameAsLibrary(*zone, rule);
  }
}

// Daylight time all year round, written as a change on 1 January at 00:00
// and one on 31 December at 25:00: no hour of standard time, the turn of the
// year included. (The C library finds standard time in the first hours of
// each year by UTC: it reckons the year's changes by the UTC year.)
TEST(Zone, DaylightTimeAllYearRound) {
  std::optional<Zone> zone = Zone::FromBytes(RuleOnlyFile("EST5EDT,0/0,J365/25"));
  ASSERT_TRUE(zone.has_value());
  for (std::int64_t utc = Utc(2023, 12, 31); utc < Utc(2026, 1, 2); utc += 3600) {
    ASSERT_EQ(zone->OffsetAt(utc), -4 * 3600) << utc;
  }
  EXPECT_EQ(zone->Table(Utc(2024, 1, 1), Utc(2026, 1, 1)).size(), 1u);
}

TEST(Zone, WhatIsNoZoneIsRefused) {
  std::string good = RuleOnlyFile("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(Zone::FromBytes(good).has_value());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another magic", "TZix" + good.substr(4)},
      {"cut in the header", good.substr(0, 30)},
      {"cut in the data", good.substr(0, 50)},
      {"a rule that is none", RuleOnlyFile("CET-1CEST,M13.5.0,M10.5.0/3")},
      {"an offset no zone has", RuleOnlyFile("XXX-30")},
      {"a rule without its end", RuleOnlyFile("CET-1CEST,M3.5.0")},
      {"a footer without its line end", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(Zone::FromBytes(c.bytes, &problem).has_value()) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

TEST(Zone, ATableHoldsEachChangeOnceInOrder) {
  std::optional<Zone> berlin = Zone::FromFile(std::string(kZoneFolder) + "Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // 2025: summer time from 30 March 01:00 UTC to 26 October 01:00 UTC.
  std::vector<ZoneTransition> table = berlin->Table(Utc(2025, 1, 1), Utc(2026, 1, 1));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].start, Utc(2025, 1, 1));
  EXPECT_EQ(table[0].offset, 3600);
  EXPECT_EQ(table[1].start, Utc(2025, 3, 30, 1));
  EXPECT_EQ(table[1].offset, 7200);
  EXPECT_EQ(table[2].start, Utc(2025, 10, 26, 1));
  EXPECT_EQ(table[2].offset, 3600);
  // Beyond the file's own changes, from the rule: 2040's.
  table = berlin->Table(Utc(2040, 1, 1), Utc(2041, 1, 1));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].start, Utc(2040, 3, 25, 1));
  EXPECT_EQ(table[2].start, Utc(2040, 10, 28, 1));
  // A zone without changes: one offset.
  std::optional<Zone> kolkata = Zone::FromFile(std::string(kZoneFolder) + "Asia/Kolkata");
  ASSERT_TRUE(kolkata.has_value());
  table = kolkata->Table(Utc(2025, 1, 1), Utc(2026, 1, 1));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].offset, 19800);
}

}  // namespace
}  // namespace lumarkin::schedule
