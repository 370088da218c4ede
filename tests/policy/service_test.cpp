// The machine-wide service takes its policy: the real service (winhold, the
// launcher and the engine of the build, as its unit runs them, in a
// temporary Windows directory, the policy folder and its watch's interval
// set as a test sets them) takes the policy placed before it starts, takes
// a change within seconds, refuses a damaged file and keeps the previous
// policy in force (saying so in the log and in policy.status), and puts a
// supervisor's save over a governed part back, while a part the policy
// leaves out stays the supervisor's.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/publish/status_file.h"
#include "policy/policy.h"
#include "policy/status.h"

extern char** environ;

namespace lumarkin::policy {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A file placed as configuration management places one: written beside,
// renamed over.
void Place(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::path beside = path.string() + ".new";
  std::ofstream(beside, std::ios::binary | std::ios::trunc) << text;
  chmod(beside.c_str(), mode);
  fs::rename(beside, path);
}

class ServicePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumarkin-service-policy-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    windir_ = root_ / "windows";
    runtime_ = root_ / "run";
    policy_ = root_ / "policy";
    for (const fs::path& folder : {windir_, runtime_, policy_}) fs::create_directories(folder);
    chmod(runtime_.c_str(), 0755);
    chmod(policy_.c_str(), 0755);
    std::ofstream(root_ / "supervised.conf") << "service " << getuid() << "\nuid 4242\n";
    setenv("WINDIR", windir_.c_str(), 1);
  }

  void TearDown() override {
    StopService();
    unsetenv("WINDIR");
    fs::remove_all(root_);
  }

  void StartService() {
    for (const char* name : {"timbrelo.exe", "zanderyl.dll", "varnosk.dll"}) {
      fs::copy_file(kBin + "/" + name, windir_ / name, fs::copy_options::overwrite_existing);
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("LUMARKIN_", 0) == 0) continue;
      environment.push_back(text);
    }
    environment.push_back("LUMARKIN_RUNTIME_DIR=" + runtime_.string());
    environment.push_back("LUMARKIN_SUPERVISED=" + (root_ / "supervised.conf").string());
    environment.push_back("LUMARKIN_POLICY_DIR=" + policy_.string());
    environment.push_back("LUMARKIN_POLICY_INTERVAL=1");
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string winhold = kBin + "/winhold";
    std::string launcher = (windir_ / "timbrelo.exe").string();
    char* argv[] = {winhold.data(), launcher.data(), nullptr};
    ASSERT_EQ(posix_spawn(&service_, winhold.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(WaitUntil([this] { return Status().generation > 0; }, 20));
  }

  void StopService() {
    if (service_ <= 0) return;
    kill(service_, SIGKILL);
    waitpid(service_, nullptr, 0);
    service_ = 0;
  }

  filter::FilterStatusFile Status() const {
    return filter::ReadFilterStatusFile((windir_ / "filter.status").string())
        .value_or(filter::FilterStatusFile{});
  }
  PolicyStatus Policy() const {
    return ReadPolicyStatus((windir_ / kPolicyStatusFileName).string()).value_or(PolicyStatus{});
  }
  // The stored options of the Windows directory, as their text.
  std::string StoredOptionsText() const {
    OptionsRecord* record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    OptionsCopy copy;
    CopyOptions(*record, copy);
    VARNOSK_Free(record);
    return OptionsText(copy);
  }

  fs::path root_, windir_, runtime_, policy_;
  pid_t service_ = 0;
};

// The options with `phrases` phrases, and the password's verifier of the
// defaults.
OptionsCopy OptionsWith(int phrases) {
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  auto* list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  list->Count = 0;
  for (int at = 0; at < phrases; ++at) {
    ScanElement element{};
    element.Level = 1;
    std::snprintf(element.Text, sizeof element.Text, "[policyword%d]", at);
    VARNOSK_AddScanElement(record, list, &element);
  }
  record->EnableLogging = 1;
  OptionsCopy copy;
  CopyOptions(*record, copy);
  VARNOSK_Free(record);
  return copy;
}

TEST_F(ServicePolicy, TakesAChangeRefusesADamagedFileAndPutsBackASave) {
  const std::string three = OptionsText(OptionsWith(3));
  Place(policy_ / "options.ini", three, 0640);
  Place(policy_ / "safesearch.ini",
        SafeSearchText({true, settings::YouTubeRestriction::kStrict, true, true, true}));
  StartService();
  // Taken at the start, before the first image.
  EXPECT_EQ(Status().phrases, 3u);
  EXPECT_EQ(StoredOptionsText(), three);
  EXPECT_EQ(settings::ReadListsSettings().safeSearch.youtube, settings::YouTubeRestriction::kStrict);
  PolicyStatus status = Policy();
  EXPECT_EQ(status.folder, policy_.string());
  EXPECT_TRUE(status.Governs(Part::kOptions) && status.Governs(Part::kSafeSearch));
  EXPECT_FALSE(status.Governs(Part::kLists) || status.Governs(Part::kSchedules));

  // A change is taken within seconds.
  const std::string five = OptionsText(OptionsWith(5));
  auto changed = std::chrono::steady_clock::now();
  Place(policy_ / "options.ini", five, 0640);
  ASSERT_TRUE(WaitUntil([this] { return Status().phrases == 5; }, 10));
  std::cout << "taken after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - changed)
                   .count()
            << " ms\n";
  EXPECT_EQ(StoredOptionsText(), five);

  // A damaged file: refused, said, the previous policy stays whole.
  std::string damaged = five;
  damaged.replace(damaged.find("MailPort=25"), 11, "MailPort=twenty-five");
  const std::uint64_t generation = Status().generation;
  Place(policy_ / "safesearch.ini", SafeSearchText({}));
  Place(policy_ / "options.ini", damaged, 0640);
  ASSERT_TRUE(WaitUntil([this] { return !Policy().refused.empty(); }, 10));
  const std::string refused = Policy().refused;
  EXPECT_NE(refused.find((policy_ / "options.ini").string() + ", line 12: MailPort=twenty-five"),
            std::string::npos)
      << refused;
  EXPECT_EQ(StoredOptionsText(), five);
  EXPECT_EQ(settings::ReadListsSettings().safeSearch.youtube, settings::YouTubeRestriction::kStrict)
      << "the sound file beside the damaged one is not taken either";
  EXPECT_EQ(Status().generation, generation);
  const std::string log = ReadAll(windir_ / "FILT.LOG");
  EXPECT_NE(log.find("was refused: " + (policy_ / "options.ini").string() + ", line 12"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the previous policy stays in force"), std::string::npos) << log;

  // A supervisor's save over the governed options is put back; a part the
  // policy leaves out (the schedules) stays as saved.
  schedule::ScheduleSettings evenings;
  for (int day = 0; day < 7; ++day) evenings.noInternet.Set(day * 24 + 21, true);
  ASSERT_TRUE(settings::WriteSchedules(evenings));
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList))->Count = 1;
  ASSERT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
  ASSERT_TRUE(WaitUntil([this, &five] { return StoredOptionsText() == five; }, 10));
  ASSERT_TRUE(WaitUntil([this] { return Status().phrases == 5; }, 10));
  EXPECT_EQ(settings::ReadSchedules().noInternet, evenings.noInternet);

  // Mended, the folder is taken whole.
  Place(policy_ / "options.ini", three, 0640);
  ASSERT_TRUE(WaitUntil([this] { return Status().phrases == 3; }, 10));
  EXPECT_EQ(settings::ReadListsSettings().safeSearch, settings::SafeSearchSettings{});
  EXPECT_TRUE(Policy().refused.empty());
}

}  // namespace
}  // namespace lumarkin::policy
