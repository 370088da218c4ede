// The service's watch of its policy folder (engine/policy_watch.h), over a
// temporary Windows directory and policy folder: a sound policy is written
// into the stored options and the settings file; each kind of damage to the
// folder (a bad key, a bad value, a file cut short, an unknown section, a
// link, a pipe, another owner, a file others may write) is refused, said
// once, kept in policy.status, and leaves both files as the previous policy
// made them; mended, the folder is taken.
#include "engine/policy_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace lumarkin::filter {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void Place(const fs::path& path, const std::string& text) {
  fs::path beside = path.string() + ".new";
  std::ofstream(beside, std::ios::binary | std::ios::trunc) << text;
  chmod(beside.c_str(), 0644);
  fs::rename(beside, path);
}

class PolicyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumarkin-policy-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "windows");
    fs::create_directories(root_ / "policy");
    chmod((root_ / "policy").c_str(), 0755);
    setenv("WINDIR", (root_ / "windows").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WINDIR");
    fs::remove_all(root_);
  }
  // Looks now; the lines said go to `said_`, a problem's marked "problem: ".
  bool Look() {
    return watch_.Check(
        [this](const std::string& line, bool problem) {
          said_.push_back((problem ? "problem: " : "") + line);
        },
        true);
  }
  policy::PolicyStatus Status() const {
    return policy::ReadPolicyStatus((root_ / "windows" / policy::kPolicyStatusFileName).string())
        .value_or(policy::PolicyStatus{});
  }

  fs::path root_;
  PolicyWatch watch_;
  std::vector<std::string> said_;
};

TEST_F(PolicyWatchTest, ADamagedFolderLeavesThePreviousPolicyInForce) {
  const fs::path folder = root_ / "policy";
  // A sound policy: the defaults' options with one phrase, strict YouTube,
  // no hour on Sunday for level 2.
  policy::Policy present;
  std::string problem;
  ASSERT_TRUE(policy::PresentSettings(present, problem)) << problem;
  present.options->lists[0].Count = 1;
  const std::string options = policy::OptionsText(*present.options);
  schedule::ScheduleSettings schedules;
  for (int hour = 0; hour < 24; ++hour) schedules.levels[1].Set(144 + hour, false);
  Place(folder / "options.ini", options);
  Place(folder / "safesearch.ini",
        policy::SafeSearchText({true, settings::YouTubeRestriction::kStrict, true, true, true}));
  Place(folder / "schedules.ini", policy::SchedulesText(schedules));

  watch_.Begin(folder.string());
  ASSERT_TRUE(Look());
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "The policy in " + folder.string() +
                          " is in force (options, safesearch, schedules)");
  const std::string stored = ReadAll(root_ / "windows" / "VARNOSK.DAT");
  const std::string settingsFile = ReadAll(root_ / "windows" / "LUMARKIN.INI");
  EXPECT_EQ(settings::ReadSchedules().levels[1], schedules.levels[1]);
  EXPECT_EQ(settings::ReadListsSettings().safeSearch.youtube, settings::YouTubeRestriction::kStrict);
  EXPECT_TRUE(Status().Governs(policy::Part::kOptions));
  EXPECT_FALSE(Status().Governs(policy::Part::kLists));
  EXPECT_FALSE(Look()) << "nothing new: nothing written";

  const fs::path file = folder / "options.ini";
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string saying;  // the start of the reason
  };
  auto replaced = [&options](const std::string& from, const std::string& to) {
    std::string text = options;
    return text.replace(text.find(from), from.size(), to);
  };
  std::vector<Case> cases = {
      {"a bad key", [&] { Place(file, replaced("MailHost=", "Mailhost2=")); },
       file.string() + ", line 11: unknown key \"Mailhost2\""},
      {"a bad value", [&] { Place(file, replaced("EnableSystem=1", "EnableSystem=on")); },
       file.string() + ", line 3: EnableSystem=on is not a number"},
      {"a file cut short", [&] { Place(file, options.substr(0, options.size() / 2)); },
       file.string() + ", line "},
      {"an unknown section",
       [&] { Place(folder / "safesearch.ini", "[SafeSearch]\n[Bing]\nGoogle=1\n"); },
       (folder / "safesearch.ini").string() + ", line 2: unknown section [Bing]"},
      {"a link", [&] {
         Place(root_ / "other.ini", options);
         fs::remove(file);
         fs::create_symlink(root_ / "other.ini", file);
       }, file.string() + ": a link"},
      {"a pipe", [&] {
         fs::remove(file);
         mkfifo(file.c_str(), 0644);
       }, file.string() + ": not a regular file"},
      {"a file others may write", [&] { chmod(file.c_str(), 0646); }, file.string() + ": others"},
  };
  if (geteuid() == 0) {
    cases.push_back({"another owner", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); },
                     file.string() + ": owned by uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sound folder back first, then damaged.
    fs::remove(file);
    Place(file, options);
    Place(folder / "safesearch.ini",
          policy::SafeSearchText({true, settings::YouTubeRestriction::kStrict, true, true, true}));
    said_.clear();
    Look();
    c.damage();
    said_.clear();
    EXPECT_FALSE(Look()) << "nothing written";
    EXPECT_EQ(ReadAll(root_ / "windows" / "VARNOSK.DAT"), stored);
    EXPECT_EQ(ReadAll(root_ / "windows" / "LUMARKIN.INI"), settingsFile);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_EQ(said_[0].rfind("problem: The policy in " + folder.string() + " was refused: " +
                                 c.saying,
                             0),
              0u)
        << said_[0];
    EXPECT_NE(said_[0].find("; the previous policy stays in force"), std::string::npos);
    EXPECT_EQ(Status().refused.rfind(c.saying, 0), 0u) << Status().refused;
    EXPECT_TRUE(Status().Governs(policy::Part::kOptions)) << "the previous policy's parts";
    said_.clear();
    Look();
    EXPECT_TRUE(said_.empty()) << "said once";
  }

  // Mended with another SafeSearch: taken, and the refusal gone.
  fs::remove(file);
  Place(file, options);
  Place(folder / "safesearch.ini", policy::SafeSearchText({}));
  said_.clear();
  EXPECT_TRUE(Look());
  EXPECT_EQ(settings::ReadListsSettings().safeSearch, settings::SafeSearchSettings{});
  EXPECT_EQ(ReadAll(root_ / "windows" / "VARNOSK.DAT"), stored) << "the options were the same";
  EXPECT_TRUE(Status().refused.empty());

  // The folder gone: nothing governed, the settings stay as they were.
  fs::remove_all(folder);
  said_.clear();
  EXPECT_FALSE(Look());
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "No policy in " + folder.string() + " now: every setting is the supervisor's");
  EXPECT_FALSE(fs::exists(root_ / "windows" / policy::kPolicyStatusFileName));
  EXPECT_EQ(settings::ReadSchedules().levels[1], schedules.levels[1]);
}

}  // namespace
}  // namespace lumarkin::filter
