// Schedules through the filter image: the engine makes the schedule section
// from the supervisor's masks and a zone (the tzdata package's files), a
// reader attaches the image and asks, at given instants, which levels are in
// force and whether there is Internet. And a reader refuses a schedule
// section that is damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/publish/image_writer.h"
#include "engine/publish/schedule_table.h"
#include "format/image_view.h"
#include "phrase/checksum.h"

namespace lumarkin::filter {
namespace {

using schedule::ScheduleSettings;
using schedule::Zone;

// Zone files are read from the system's tzdata folder; each case appends its zone name.
constexpr char kZoneFolder[] = "/usr/share/zoneinfo/";

// Multiplies DaysFromCivil's day count by 86400 and adds the time of day. For example, Utc(2025,
// 1, 6, 23, 59, 59) is that day's count times 86400 plus 86399.
std::int64_t Utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return schedule::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The hours of the week `first` to `last` (inclusive) of the given days
// (bit 0 Monday .. bit 6 Sunday).
HourMask Hours(unsigned days, int first, int last) {
  // A week's hour is numbered day * 24 + hour, with Monday as day 0. So Sunday 03:00 is 6 * 24 + 3
  // = 147, within the mask's 168 hours.
  HourMask mask = HourMask::None();
  for (int day = 0; day < 7; ++day) {
    if ((days & (1u << day)) == 0) continue;
    for (int hour = first; hour <= last; ++hour) mask.Set(day * 24 + hour, true);
  }
  return mask;
}
// 0x7F sets all seven day bits and 0x1F sets Monday to Friday. The single days are single bits,
// from Monday at 1 to Sunday at 64.
constexpr unsigned kEveryDay = 0x7F;
constexpr unsigned kWeekdays = 0x1F;
constexpr unsigned kMonday = 1, kTuesday = 2, kSunday = 64;

// An image with the schedule of `settings` in `zone`, made at `now`.
class ScheduledImage {
 public:
  // Builds an image with only the system and logging switched on and no lists. The image carries a
  // schedule table made for settings in zone as of now. testClockAllowed is passed through to
  // MakeScheduleTable.
  ScheduledImage(const ScheduleSettings& settings, const Zone& zone, std::int64_t now,
                 bool testClockAllowed = true) {
    OptionsRecord options{};
    options.EnableSystem = 1;
    options.EnableLogging = 1;
    ScheduleTable table = MakeScheduleTable(settings, zone, now, testClockAllowed);
    bytes_ = BuildImage(options, nullptr, nullptr, nullptr, 1, table).bytes;
    Hold();
  }
  // Used to attach damaged bytes as they stand.
  explicit ScheduledImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) { Hold(); }
  bool Attached() const { return attached_; }
  const ImageView& View() const { return view_; }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  // Copies the bytes into 64-bit words for alignment; size / 8 + 1 always leaves room for every
  // byte. attached_ records whether the view accepted the image.
  void Hold() {
    storage_.assign(bytes_.size() / 8 + 1, 0);
    std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    attached_ = view_.Attach(storage_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> storage_;
  ImageView view_;
  bool attached_ = false;
};

struct Case {
  const char* name;
  const char* zone;  // under /usr/share/zoneinfo
  // levels[0] is level 1. An hour set in a mask means that level is in force during that hour.
  HourMask levels[3];
  HourMask noInternet;
  std::int64_t at;      // UTC
  // For example, "23" means levels 2 and 3 are in force and level 1 is not.
  const char* inForce;  // the levels in force, as digits
  bool noInternetNow;
};

const HourMask kAll = HourMask::Every();
const HourMask kNone = HourMask::None();

// clang-format off
const Case kCases[] = {
    // 2025-01-06 is a Monday.
    {"midnight: Monday 23:59:59 is still Monday's last hour", "Etc/UTC",
     {Hours(kMonday, 23, 23), kAll, kAll}, kNone, Utc(2025, 1, 6, 23, 59, 59), "123", false},
    {"midnight: Tuesday 00:00:00 is Tuesday's first", "Etc/UTC",
     {Hours(kMonday, 23, 23), kAll, kAll}, kNone, Utc(2025, 1, 7, 0, 0, 0), "23", false},
    {"the week's wrap: Sunday 23:30 is the week's last hour", "Etc/UTC",
     {kAll, Hours(kSunday, 23, 23) , kAll}, Hours(kMonday, 0, 0), Utc(2025, 1, 12, 23, 30),
     "123", false},
    {"the week's wrap: Monday 00:30 is the next week's first", "Etc/UTC",
     {kAll, Hours(kSunday, 23, 23), kAll}, Hours(kMonday, 0, 0), Utc(2025, 1, 13, 0, 30),
     "13", true},
    {"overlapping levels: Wednesday 20:30, in all three", "Etc/UTC",
     {Hours(kWeekdays, 18, 21), Hours(kEveryDay, 20, 23), kAll}, kNone, Utc(2025, 1, 8, 20, 30),
     "123", false},
    {"overlapping levels: Wednesday 22:30, past the first", "Etc/UTC",
     {Hours(kWeekdays, 18, 21), Hours(kEveryDay, 20, 23), kAll}, kNone, Utc(2025, 1, 8, 22, 30),
     "23", false},
    {"overlapping levels: Saturday 19:00, no weekday", "Etc/UTC",
     {Hours(kWeekdays, 18, 21), Hours(kEveryDay, 20, 23), kAll}, kNone, Utc(2025, 1, 11, 19, 0),
     "3", false},
    {"empty and full masks: never and always", "Etc/UTC",
     {kNone, kAll, kNone}, kAll, Utc(2025, 1, 9, 12, 0), "2", true},
    {"local time: 23:30 UTC on Sunday is Monday 00:30 in Berlin", "Europe/Berlin",
     {Hours(kMonday, 0, 0), kAll, kAll}, kNone, Utc(2025, 1, 12, 23, 30), "123", false},
    // Berlin, 30 March 2025: 02:00 CET becomes 03:00 CEST, at 01:00 UTC.
    {"spring forward: 01:59:59 CET, Sunday's hour 1", "Europe/Berlin",
     {Hours(kSunday, 1, 1), kAll, Hours(kSunday, 3, 3)}, Hours(kSunday, 2, 2),
     Utc(2025, 3, 30, 0, 59, 59), "12", false},
    {"spring forward: a second later 03:00 CEST; the hour 02 never comes", "Europe/Berlin",
     {Hours(kSunday, 1, 1), kAll, Hours(kSunday, 3, 3)}, Hours(kSunday, 2, 2),
     Utc(2025, 3, 30, 1, 0, 0), "23", false},
    // Berlin, 26 October 2025: 03:00 CEST becomes 02:00 CET, at 01:00 UTC.
    {"fall back: 02:30 CEST is the hour 02", "Europe/Berlin",
     {kAll, Hours(kSunday, 2, 2), kAll}, Hours(kSunday, 3, 3), Utc(2025, 10, 26, 0, 30), "123",
     false},
    {"fall back: 02:30 CET is the hour 02 again", "Europe/Berlin",
     {kAll, Hours(kSunday, 2, 2), kAll}, Hours(kSunday, 3, 3), Utc(2025, 10, 26, 1, 30), "123",
     false},
    {"fall back: 03:00 CET ends it", "Europe/Berlin",
     {kAll, Hours(kSunday, 2, 2), kAll}, Hours(kSunday, 3, 3), Utc(2025, 10, 26, 2, 0), "13",
     true},
    // Sydney, 5 October 2025: 02:00 AEST becomes 03:00 AEDT, at 16:00 UTC
    // on Saturday.
    {"the south's spring: Sunday 03:00 AEDT", "Australia/Sydney",
     {Hours(kSunday, 3, 3), kAll, kAll}, kNone, Utc(2025, 10, 4, 16, 0), "123", false},
};
// clang-format on

TEST(Schedule, LevelsAndNoInternetByTheHour) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Zone> zone = Zone::FromFile(std::string(kZoneFolder) + c.zone);
    ASSERT_TRUE(zone.has_value());
    ScheduleSettings settings;
    for (int level = 0; level < 3; ++level) settings.levels[level] = c.levels[level];
    settings.noInternet = c.noInternet;
    // Published a day before, as an engine running for a while would have.
    ScheduledImage image(settings, *zone, c.at - 86400);
    ASSERT_TRUE(image.Attached());
    std::string inForce;
    for (int level = 1; level <= 3; ++level) {
      // The view asks the clock callable for the time, and the case's instant is fed in.
      if (image.View().LevelInForce(level, [&] { return c.at; })) inForce += char('0' + level);
    }
    EXPECT_EQ(inForce, c.inForce);
    EXPECT_EQ(image.View().NoInternetNow([&] { return c.at; }), c.noInternetNow);
  }
}

TEST(Schedule, WithoutSchedulesTheClockIsNeverRead) {
  ScheduledImage image(ScheduleSettings{}, Zone(), Utc(2025, 1, 1, 0));
  ASSERT_TRUE(image.Attached());
  // This clock fails the test if it is called. With no schedules, every level must be in force and
  // the Internet never cut off, without reading the time.
  auto clock = []() -> std::int64_t {
    ADD_FAILURE() << "the clock was read";
    return 0;
  };
  for (int level = 1; level <= 3; ++level) EXPECT_TRUE(image.View().LevelInForce(level, clock));
  EXPECT_FALSE(image.View().NoInternetNow(clock));
}

TEST(Schedule, TheTestClockCountsOnlyForASingleUsersFilter) {
  ScheduleSettings settings;
  settings.noInternet = Hours(kEveryDay, 22, 23);
  // The default zone counts hours as in UTC, as the expectations show. With the offset, the user's
  // image reads 20:00 UTC as 23:00, inside 22 to 23, and 21:00 as midnight, outside it. The
  // service's image ignores the offset: 20:00 is outside the hours and 22:00 is inside.
  settings.testClockOffset = 3 * 3600;  // 21:00 looks like midnight
  std::int64_t evening = Utc(2025, 1, 8, 21, 0);
  ScheduledImage user(settings, Zone(), evening, true);
  ScheduledImage service(settings, Zone(), evening, false);
  ASSERT_TRUE(user.Attached());
  ASSERT_TRUE(service.Attached());
  EXPECT_TRUE(user.View().NoInternetNow([&] { return evening - 3600; }));
  EXPECT_FALSE(user.View().NoInternetNow([&] { return evening; }));
  EXPECT_FALSE(service.View().NoInternetNow([&] { return evening - 3600; }));
  EXPECT_TRUE(service.View().NoInternetNow([&] { return evening + 3600; }));
}

TEST(Schedule, TheTableReachesMoreThanAYearAndIsMadeAnewBeforeItsEnd) {
  std::optional<Zone> berlin = Zone::FromFile(std::string(kZoneFolder) + "Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  std::int64_t now = Utc(2025, 6, 1, 12);
  ScheduleTable table = MakeScheduleTable(ScheduleSettings{}, *berlin, now, true);
  // From before now: summer time; then autumn 2025 and spring 2026.
  ASSERT_EQ(table.transitions.size(), 3u);
  EXPECT_LT(table.transitions[0].start, now);
  EXPECT_EQ(table.transitions[0].offset, 7200);
  EXPECT_EQ(table.transitions[1].start, Utc(2025, 10, 26, 1));
  EXPECT_EQ(table.transitions[2].start, Utc(2026, 3, 29, 1));
  EXPECT_EQ(table.transitions[2].offset, 7200);
  // The table reaches more than a year past now. It is not due to be remade 300 days on, but it is
  // due a day before it ends.
  EXPECT_GT(table.tableEnd, now + 365 * 86400);
  EXPECT_FALSE(ScheduleTableDue(table, now + 300 * 86400));
  EXPECT_TRUE(ScheduleTableDue(table, table.tableEnd - 86400));
}

// A schedule section damaged after the checksum was taken anew: the reader
// still refuses it.
TEST(Schedule, ADamagedScheduleIsRefused) {
  std::optional<Zone> berlin = Zone::FromFile(std::string(kZoneFolder) + "Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  ScheduleSettings settings;
  settings.noInternet = Hours(kEveryDay, 22, 23);
  ScheduledImage good(settings, *berlin, Utc(2025, 1, 1, 0));
  ASSERT_TRUE(good.Attached());
  // At least two transitions are needed, because one damage changes t[1].
  ASSERT_GE(good.View().Schedule().transitionCount, 2u);
  struct Damage {
    const char* name;
    void (*apply)(ScheduleHeader& schedule, ZoneTransition* transitions);
  } damages[] = {
      {"no transitions", [](ScheduleHeader& s, ZoneTransition*) { s.transitionCount = 0; }},
      {"more transitions than the section holds",
       [](ScheduleHeader& s, ZoneTransition*) { s.transitionCount++; }},
      {"transitions out of order",
       [](ScheduleHeader&, ZoneTransition* t) { t[1].start = t[0].start; }},
      {"an offset no zone has",
       [](ScheduleHeader&, ZoneTransition* t) { t[0].offset = 27 * 3600; }},
      {"an unknown flag", [](ScheduleHeader& s, ZoneTransition*) { s.flags |= 0x100; }},
      {"a reserved byte set", [](ScheduleHeader& s, ZoneTransition*) { s.reserved[2] = 1; }},
      {"a clock offset beyond any test's",
       [](ScheduleHeader& s, ZoneTransition*) { s.clockOffset = INT64_MAX - 5; }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::vector<std::uint8_t> bytes = good.Bytes();
    auto* header = reinterpret_cast<ImageHeader*>(bytes.data());
    // The schedule header sits at the offset the image header records, and its transitions follow
    // directly after it.
    auto* schedule = reinterpret_cast<ScheduleHeader*>(bytes.data() + header->schedule.offset);
    damage.apply(*schedule, reinterpret_cast<ZoneTransition*>(schedule + 1));
    // Recomputing the checksum over everything after the header means only the schedule's own
    // checks can refuse the image.
    header->checksum =
        BlobChecksum(bytes.data() + sizeof(ImageHeader), bytes.size() - sizeof(ImageHeader));
    EXPECT_FALSE(ScheduledImage(bytes).Attached());
  }
}

}  // namespace
}  // namespace lumarkin::filter
