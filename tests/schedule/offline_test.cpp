// The hours of a mask as spans of absolute time, compared with a plain
// reference: the C library's local time (TZ naming the same zone file),
// read every five minutes across the span.
#include "schedule/offline.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "schedule/settings.h"

namespace lumarkin::schedule {
namespace {

constexpr std::int64_t kStep = 300;

}  // namespace

void PrintTo(const TimeSpan& span, std::ostream* out) { *out << span.start << "-" << span.end; }

namespace {

std::vector<TimeSpan> ReferenceSpans(const filter::HourMask& mask, const std::string& zoneFile,
                                     std::int64_t from, std::int64_t to) {
  setenv("TZ", (":" + zoneFile).c_str(), 1);
  tzset();
  std::vector<TimeSpan> spans;
  for (std::int64_t at = from; at < to; at += kStep) {
    time_t time = static_cast<time_t>(at);
    tm local{};
    localtime_r(&time, &local);
    int weekday = (local.tm_wday + 6) % 7;  // Monday first, as the masks go
    if (!mask.Has(weekday * 24 + local.tm_hour)) continue;
    if (!spans.empty() && spans.back().end == at) {
      spans.back().end = at + kStep;
    } else {
      spans.push_back({at, at + kStep});
    }
  }
  unsetenv("TZ");
  tzset();
  return spans;
}

TEST(MaskSpans, AgreeWithTheCLibraryAcrossDaylightSavingAndTheWeeksWrap) {
  const char* const masks[] = {
      "FE0007 FE0007 FE0007 FE0007 FE0000 000000 000007",  // school nights, as the README's
      "FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF",  // every hour
      "000000 000000 000000 000000 000000 000000 000000",  // none
      "800000 000000 000000 000000 000000 000000 000001",  // Sunday 23:00 into Monday 01:00
      "300000 300000 300000 300000 300000 300000 300000",  // 02:00-03:59, the hours DST skips
      "A5A5A5 5A5A5A 0F0F0F F0F0F0 123456 789ABC DEF012",  // anything
  };
  const char* const zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                               "Asia/Kathmandu", "UTC"};
  // Weeks around Europe's and America's changes of 2024, and one without.
  const std::int64_t starts[] = {
      1711234800 /* 2024-03-23 23:00 UTC */, 1729810800 /* 2024-10-24 23:00 UTC */,
      1709856000 /* 2024-03-08 00:00 UTC */, 1717200000 /* 2024-06-01 00:00 UTC */};
  for (const char* zoneName : zones) {
    std::string file = std::string("/usr/share/zoneinfo/") + zoneName;
    std::optional<Zone> zone = Zone::FromFile(file);
    ASSERT_TRUE(zone.has_value()) << file;
    for (const char* text : masks) {
      std::optional<filter::HourMask> mask = ParseMaskText(text);
      ASSERT_TRUE(mask.has_value()) << text;
      for (std::int64_t from : starts) {
        std::int64_t to = from + 8 * 86400;
        SCOPED_TRACE(std::string(zoneName) + " " + text + " from " + std::to_string(from));
        EXPECT_EQ(MaskSpans(*mask, *zone, from, to), ReferenceSpans(*mask, file, from, to));
      }
    }
  }
}

TEST(MaskSpans, CutAtBothEnds) {
  Zone utc;
  filter::HourMask every = filter::HourMask::Every();
  EXPECT_EQ(MaskSpans(every, utc, 1000, 5000), (std::vector<TimeSpan>{{1000, 5000}}));
  EXPECT_TRUE(MaskSpans(every, utc, 5000, 5000).empty());
  // 1970-01-01 was a Thursday: Thursday 01:00 is the first hour's second.
  filter::HourMask one = filter::HourMask::None();
  one.Set(3 * 24 + 1, true);
  EXPECT_EQ(MaskSpans(one, utc, 1800, 7200 + 7 * 86400 + 600),
            (std::vector<TimeSpan>{{3600, 7200}, {3600 + 7 * 86400, 7200 + 7 * 86400}}));
}

}  // namespace
}  // namespace lumarkin::schedule
