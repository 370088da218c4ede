// The engine's one watch of the settings file (engine/settings_watch.h):
// a save of the lists or switches, of the schedules, or of neither (an
// "Update now") is told apart against what is in force, from one read;
// an unchanged file says nothing; a save after the file was put in force
// again is seen anew. Real files in a temporary Windows directory.
#include "engine/settings_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace lumarkin::filter {
namespace {

namespace fs = std::filesystem;

class SettingsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumarkin-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("WINDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WINDIR");
    fs::remove_all(folder_);
  }
  std::string folder_;
};

TEST_F(SettingsWatchTest, ASaveOfTheListsOrTheSchedulesIsToldApart) {
  settings::ListsSettings lists;
  lists.lists = {{"Family", "/srv/family.txt", 1, ""}};
  ASSERT_TRUE(settings::WriteListsSettings(lists));
  SettingsWatch watch;
  EXPECT_EQ(watch.Read().lists, lists);
  EXPECT_FALSE(watch.Changed()) << "nothing was saved";

  struct Case {
    const char* what;
    std::function<bool()> save;
    bool lists, schedules;
  };
  schedule::ScheduleSettings evenings;
  for (int day = 0; day < 7; ++day) evenings.noInternet.Set(day * 24 + 21, true);
  settings::ListsSettings more = lists;
  more.lists.push_back({"Ads", "/srv/ads.txt", 2, ""});
  settings::ListsSettings safer = lists;
  safer.safeSearch.bing = true;
  const Case cases[] = {
      {"an Update now", [] { return settings::RequestUpdate(1234); }, false, false},
      {"new schedules", [&] { return settings::WriteSchedules(evenings); }, false, true},
      {"a list more", [&] { return settings::WriteListsSettings(more); }, true, true},
      {"a switch", [&] { return settings::WriteListsSettings(safer); }, true, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.save()) << c.what;
    std::optional<SettingsWatch::Saved> saved = watch.Changed();
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ(saved->lists, c.lists) << c.what;
    EXPECT_EQ(saved->schedules, c.schedules) << c.what;
    EXPECT_FALSE(watch.Changed()) << c.what << ": seen once";
  }
  // Put in force: the next look compares with the file as it is now.
  const settings::Settings& inForce = watch.Read();
  EXPECT_EQ(inForce.lists, safer);
  EXPECT_EQ(inForce.schedules.noInternet, evenings.noInternet);
  EXPECT_EQ(inForce.updateRequested, 1234);
  ASSERT_TRUE(settings::RequestUpdate(5678));
  std::optional<SettingsWatch::Saved> saved = watch.Changed();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->lists);
  EXPECT_FALSE(saved->schedules);
}

}  // namespace
}  // namespace lumarkin::filter
