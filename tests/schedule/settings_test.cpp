// The schedules in the settings file: the masks' text both ways, what a
// missing or unreadable value means, and that writing them leaves the
// file's other sections and keys alone. Real files in a temporary Windows
// directory.
#include "schedule/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "settings/settings_file.h"

namespace lumarkin::schedule {
namespace {

using settings::kSettingsFileName;
using settings::ReadSchedules;
using settings::WriteSchedules;

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumarkin-settings-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the string's own buffer must be writable,
    // and afterwards it holds the created folder's path. A null result stops the test before
    // WINDIR is set.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The tests write the settings file into this folder and expect ReadSchedules and
    // WriteSchedules to find it through WINDIR.
    setenv("WINDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WINDIR");
    fs::remove_all(folder_);
  }
  void Write(const std::string& text) {
    // Binary mode, so the \r\n and \n line ends reach the file byte for byte, as the exact
    // comparisons below require.
    std::ofstream(folder_ + "/" + kSettingsFileName, std::ios::binary) << text;
  }
  std::string Read() {
    std::ifstream file(folder_ + "/" + kSettingsFileName, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  std::string folder_;
};

// Each day is 24 bits with hour 0 as the top bit. Monday hours 0 and 23 give 0x800000 | 0x000001 =
// 800001. Tuesday 09:00 gives 0x800000 >> 9 = 004000.
TEST(MaskText, DaysLeftToRightHoursAsTheyGo) {
  HourMask mask = HourMask::None();
  mask.Set(0, true);       // Monday 00:00
  mask.Set(23, true);      // Monday 23:00
  mask.Set(24 + 9, true);  // Tuesday 09:00
  mask.Set(167, true);     // Sunday 23:00
  EXPECT_EQ(MaskText(mask), "800001 004000 000000 000000 000000 000000 000001");
  EXPECT_EQ(ParseMaskText(MaskText(mask)), mask);
  // The spaces are optional: 42 hex digits in a row parse to the same mask, and lowercase is
  // accepted too.
  EXPECT_EQ(ParseMaskText("800001004000000000000000000000000000000001"), mask);
  EXPECT_EQ(ParseMaskText("ffffff ffffff ffffff ffffff ffffff ffffff ffffff"), HourMask::Every());
  // Refused: empty text, one group, a last group one digit short or one digit long, and a non-hex
  // digit.
  for (const char* bad : {"", "FFFFFF", "FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFF",
                          "FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFFF",
                          "FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFG"}) {
    EXPECT_FALSE(ParseMaskText(bad).has_value()) << bad;
  }
}

// With no file, the defaults apply with no problem reported: every level at every hour, and no
// hours without Internet. A key that is present changes only its own value.
TEST_F(SettingsFile, MissingValuesMeanAsBeforeSchedules) {
  std::vector<std::string> problems;
  EXPECT_EQ(ReadSchedules(&problems), ScheduleSettings{});
  EXPECT_TRUE(problems.empty());
  Write("[Schedules]\r\nLevel2=000000 000000 000000 000000 000000 000000 000000\r\n");
  ScheduleSettings settings = ReadSchedules(&problems);
  EXPECT_TRUE(settings.levels[0].Full());
  EXPECT_TRUE(settings.levels[1].Empty());
  EXPECT_TRUE(settings.levels[2].Full());
  EXPECT_TRUE(settings.noInternet.Empty());
  EXPECT_TRUE(problems.empty());
}

// Section and key names match regardless of case and of spaces around '='. Each unreadable value
// keeps its default and adds one problem, in file order.
TEST_F(SettingsFile, UnreadableValuesAreNamedAndLeftOut) {
  Write(
      "[schedules]\n"
      "level1 = 12\n"
      "NoInternet=not hours\n"
      "TestClockOffset=soon\n"
      "Level3=000000 000000 000000 000000 000000 000000 00000F\n");
  std::vector<std::string> problems;
  ScheduleSettings settings = ReadSchedules(&problems);
  EXPECT_TRUE(settings.levels[0].Full());
  EXPECT_TRUE(settings.noInternet.Empty());
  EXPECT_EQ(settings.testClockOffset, 0);
  // The last group 00000F sets Sunday hours 20 to 23, which are indices 164 to 167, so 163 stays
  // clear.
  EXPECT_TRUE(settings.levels[2].Has(164));
  EXPECT_FALSE(settings.levels[2].Has(163));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0],
            "LUMARKIN.INI: [Schedules] Level1 is not 42 hexadecimal digits: the level applies at "
            "every hour");
  EXPECT_NE(problems[1].find("NoInternet"), std::string::npos);
  EXPECT_NE(problems[2].find("TestClockOffset"), std::string::npos);
}

// Existing keys are rewritten in place and missing ones are added after them. Comments, other
// sections and CRLF line ends are kept.
TEST_F(SettingsFile, WritingKeepsTheRestOfTheFile) {
  Write(
      "; the supervisor's lists\r\n"
      "[Lists]\r\n"
      "Count=1\r\n"
      "\r\n"
      "[Schedules]\r\n"
      "TestClockOffset=-3600\r\n"
      "Level1=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
      "\r\n"
      "[SafeSearch]\r\n"
      "Google=1\r\n");
  ScheduleSettings settings;
  // Hour 5 clear: 0xFFFFFF minus 0x800000 >> 5 (0x040000) gives FBFFFF. Hour 22 of noInternet is
  // 0x800000 >> 22 = 000002.
  settings.levels[0].Set(5, false);
  settings.noInternet.Set(22, true);
  ASSERT_TRUE(WriteSchedules(settings));
  EXPECT_EQ(Read(),
            "; the supervisor's lists\r\n"
            "[Lists]\r\n"
            "Count=1\r\n"
            "\r\n"
            "[Schedules]\r\n"
            "TestClockOffset=-3600\r\n"
            "Level1=FBFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
            "Level2=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
            "Level3=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
            "NoInternet=000002 000000 000000 000000 000000 000000 000000\r\n"
            "\r\n"
            "[SafeSearch]\r\n"
            "Google=1\r\n");
  // TestClockOffset was never part of the written settings, yet its line stayed in the file, so
  // reading back yields -3600.
  settings.testClockOffset = -3600;
  EXPECT_EQ(ReadSchedules(), settings);
}

// Written from nothing, the file holds only [Schedules]. The default clock offset gets no line.
TEST_F(SettingsFile, ANewFileHoldsTheSectionAlone) {
  ScheduleSettings settings;
  settings.levels[1] = HourMask::None();
  ASSERT_TRUE(WriteSchedules(settings));
  EXPECT_EQ(Read(),
            "[Schedules]\r\n"
            "Level1=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
            "Level2=000000 000000 000000 000000 000000 000000 000000\r\n"
            "Level3=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n"
            "NoInternet=000000 000000 000000 000000 000000 000000 000000\r\n");
  EXPECT_EQ(ReadSchedules(), settings);
}

}  // namespace
}  // namespace lumarkin::schedule
