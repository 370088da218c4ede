// Stored options that are damaged, truncated, foreign or newer: the load
// keeps the defaults and sets the file aside; nothing outside the record is
// read or written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "fixture.h"

namespace lumarkin::options::test {
namespace {

constexpr unsigned char kKey = static_cast<unsigned char>(kStoreKey);

class optionsStore : public WindowsDirectoryTest {
 protected:
  void SetUp() override {
    WindowsDirectoryTest::SetUp();
    defaults_ = VARNOSK_Alloc();
    VARNOSK_Load(defaults_);
  }
  void TearDown() override {
    VARNOSK_Free(defaults_);
    WindowsDirectoryTest::TearDown();
  }

  // A good stored file of a record that differs from the defaults.
  std::string GoodFile() {
    OptionsRecord* record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    std::strcpy(record->SupervisorName, "Stored");
    EXPECT_EQ(VARNOSK_Save(record), 1);
    VARNOSK_Free(record);
    std::string bytes = ReadFile(File(kStoredOptionsName));
    EXPECT_EQ(bytes.size(), kStoreSize);
    std::remove(File(kStoredOptionsName).c_str());
    return bytes;
  }

  // Loads into a fresh record and says whether it equals the defaults.
  ::testing::AssertionResult LoadGivesDefaults() {
    OptionsRecord* record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    bool same = std::memcmp(record, defaults_, 400) == 0 &&
                std::memcmp(record->Levels, defaults_->Levels, sizeof record->Levels) == 0;
    uint32_t mine[] = {record->PhraseList, record->DomainList, record->NewsGroupList};
    uint32_t theirs[] = {defaults_->PhraseList, defaults_->DomainList, defaults_->NewsGroupList};
    for (int i = 0; i < 3; ++i) {
      auto* a = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(mine[i]));
      auto* b = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(theirs[i]));
      same = same && a->Count == b->Count &&
             std::memcmp(a->Elements, b->Elements, sizeof(ScanElement) * b->Count) == 0;
    }
    VARNOSK_Free(record);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the load did not leave the defaults";
  }

  OptionsRecord* defaults_ = nullptr;
};

void SetScrambledWord(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>((value & 0xFF) ^ kKey);
  bytes[at + 1] = static_cast<char>((value >> 8) ^ kKey);
}

void Repair(std::string& bytes) {
  RepairStoredSums(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
}

TEST_F(optionsStore, GoodFileLoads) {
  WriteFile(File(kStoredOptionsName), GoodFile());
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  EXPECT_STREQ(record->SupervisorName, "Stored");
  VARNOSK_Free(record);
  EXPECT_TRUE(Exists(File(kStoredOptionsName)));
  EXPECT_TRUE(FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".damaged").empty());
}

TEST_F(optionsStore, BadFilesKeepTheDefaultsAndAreSetAside) {
  const size_t phraseCount = kStoreListStart;
  const size_t groupCount = kStoreListStart + 2 * (sizeof(ScanList) + 4);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"one byte short", [](std::string& b) { b.pop_back(); }},
      {"half", [](std::string& b) { b.resize(b.size() / 2); }},
      {"settings only", [](std::string& b) { b.resize(kStoreListStart); }},
      {"one byte more", [](std::string& b) { b.push_back('x'); }},
      {"foreign text", [](std::string& b) { b = "[windows]\r\nload=timbrelo\r\n"; }},
      {"foreign of the right size", [](std::string& b) { b.assign(b.size(), 'Z'); }},
      {"settings byte changed", [](std::string& b) { b[20] ^= 0x40; }},
      {"list byte changed", [&](std::string& b) { b[groupCount + 500] ^= 0x01; }},
      {"sum changed", [](std::string& b) { b[kStoreSettingsEnd] ^= 0x01; }},
      {"newer version", [](std::string& b) { SetScrambledWord(b, 8, 2), Repair(b); }},
      {"version 0", [](std::string& b) { SetScrambledWord(b, 8, 0), Repair(b); }},
      {"Count 64", [&](std::string& b) { SetScrambledWord(b, phraseCount, 64), Repair(b); }},
      {"Count -1", [&](std::string& b) { SetScrambledWord(b, groupCount, 0xFFFF), Repair(b); }},
      {"Count 32767", [&](std::string& b) { SetScrambledWord(b, phraseCount, 32767), Repair(b); }},
  };
  std::string good = GoodFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    WriteFile(File(kStoredOptionsName), bad);
    EXPECT_TRUE(LoadGivesDefaults());
    EXPECT_FALSE(Exists(File(kStoredOptionsName)));
    auto aside = FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(File(aside[0])), bad);
    std::remove(File(aside[0]).c_str());
  }
}

TEST_F(optionsStore, TextsEndInsideTheirFieldsWhateverTheFileSays) {
  std::string bytes = GoodFile();
  const size_t name = 8 + 2 + 12;  // SupervisorName's block
  for (size_t i = 0; i < 128; ++i) bytes[name + i] = static_cast<char>('N' ^ kKey);
  const size_t firstPhraseText = kStoreListStart + 2 + 2;
  for (size_t i = 0; i < 128; ++i) bytes[firstPhraseText + i] = static_cast<char>('P' ^ kKey);
  Repair(bytes);
  WriteFile(File(kStoredOptionsName), bytes);
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  EXPECT_EQ(std::string(record->SupervisorName), std::string(127, 'N'));
  auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  EXPECT_EQ(std::string(phrases->Elements[0].Text), std::string(127, 'P'));
  VARNOSK_Free(record);
}

// Another program may have saved a good file after the damaged one was read:
// that file is not moved.
TEST_F(optionsStore, AFileReplacedSinceTheReadIsNotSetAside) {
  std::string good = GoodFile();
  std::string path = File(kStoredOptionsName);
  WriteFile(path, "damaged");
  struct stat damaged {};
  ASSERT_EQ(stat(path.c_str(), &damaged), 0);
  WriteFile(File("good"), good);
  ASSERT_EQ(std::rename(File("good").c_str(), path.c_str()), 0);
  SetAsideDamaged(path, damaged);
  EXPECT_EQ(ReadFile(path).size(), kStoreSize);
  EXPECT_TRUE(FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".damaged").empty());
}

TEST_F(optionsStore, SomethingOtherThanAFileIsIgnored) {
  ASSERT_EQ(mkfifo(File(kStoredOptionsName).c_str(), 0600), 0);
  EXPECT_TRUE(LoadGivesDefaults());  // and does not hang on the pipe
  ASSERT_EQ(std::remove(File(kStoredOptionsName).c_str()), 0);
  ASSERT_EQ(mkdir(File(kStoredOptionsName).c_str(), 0700), 0);
  EXPECT_TRUE(LoadGivesDefaults());
  errno = 0;
  EXPECT_EQ(VARNOSK_Save(defaults_), 0) << "a save cannot replace a folder";
  EXPECT_EQ(errno, EISDIR) << "the failed save tells why";
  EXPECT_TRUE(FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".new").empty());
}

// A list whose Count a load would refuse is not stored: the whole file would
// be thrown away at the next load, the password with it.
TEST_F(optionsStore, SaveRefusesAListCountThatALoadWouldThrowAway) {
  WriteFile(File(kStoredOptionsName), GoodFile());
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  for (uint32_t far : {record->PhraseList, record->DomainList, record->NewsGroupList}) {
    auto* list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(far));
    const int16_t kept = list->Count;
    const std::string stored = ReadFile(File(kStoredOptionsName));
    for (int16_t count : {64, 65, 32767, -1, -32768}) {
      SCOPED_TRACE(count);
      list->Count = count;
      errno = 0;
      EXPECT_EQ(VARNOSK_Save(record), 0);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_TRUE(ReadFile(File(kStoredOptionsName)) == stored) << "the stored options stay";
    }
    list->Count = 63;
    EXPECT_EQ(VARNOSK_Save(record), 1);
    list->Count = kept;
  }
  VARNOSK_Free(record);
}

// After a load, the library tells what it found wrong with the stored
// options and where it kept the file.
TEST_F(optionsStore, TheLoadTellsWhatWasWrongAndWhereTheFileWasKept) {
  const std::string good = GoodFile();
  std::string newer = good;
  SetScrambledWord(newer, 8, 2);
  Repair(newer);
  std::string altered = good;
  altered[20] ^= 0x40;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no stored options
    int16_t problem;
  } cases[] = {
      {"nothing stored", std::nullopt, 0}, {"a good file", good, 0},
      {"an altered byte", altered, 1},     {"a foreign file", "[windows]\r\nload=timbrelo\r\n", 1},
      {"a newer version", newer, 2},       {"a good file after a damaged one", good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(File(kStoredOptionsName).c_str());
    if (c.bytes) WriteFile(File(kStoredOptionsName), *c.bytes);
    OptionsRecord* record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    VARNOSK_Free(record);
    char name[512];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(VARNOSK_GetLoadProblem(name, sizeof name), c.problem);
    auto aside = FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".damaged-");
    if (c.problem == 0) {
      EXPECT_STREQ(name, "");
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::string(name), File(aside[0]));
    // A buffer too small for the path gets an empty text, never a cut one.
    char small[8];
    EXPECT_EQ(VARNOSK_GetLoadProblem(small, sizeof small), c.problem);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(VARNOSK_GetLoadProblem(nullptr, 0), c.problem);
    std::remove(File(aside[0]).c_str());
  }
}

// The new files of saves that were killed halfway go at the next save, once
// no process claims them and they have not changed for a while; everything
// else stays.
TEST_F(optionsStore, ASaveRemovesTheNewFilesOfKilledSaves) {
  auto plant = [&](const std::string& name, bool old) {
    WriteFile(File(name), "left behind");
    if (old) {
      timespec times[2] = {{946684800, 0}, {946684800, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, File(name).c_str(), times, 0), 0);
    }
  };
  const std::string prefix = std::string(kStoredOptionsName) + ".new-";
  plant(prefix + "4242-0", true);   // a killed save's, named by the unnamed way
  plant(prefix + "Ab3dE9", true);   // a killed save's, named from the start
  plant(prefix + "4343-0", true);   // a live save's: claimed below
  plant(prefix + "4444-0", false);  // just written
  plant(std::string(kStoredOptionsName) + ".damaged-1-2", true);
  plant("OTHER.DAT.new-1-0", true);
  ASSERT_EQ(mkdir(File(prefix + "folder").c_str(), 0700), 0);
  int claim = open(File(prefix + "4343-0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(claim, 0);
  ASSERT_EQ(flock(claim, LOCK_EX), 0);

  ASSERT_EQ(VARNOSK_Save(defaults_), 1);
  close(claim);
  EXPECT_FALSE(Exists(File(prefix + "4242-0")));
  EXPECT_FALSE(Exists(File(prefix + "Ab3dE9")));
  for (const std::string& kept :
       {prefix + "4343-0", prefix + "4444-0", prefix + "folder",
        std::string(kStoredOptionsName) + ".damaged-1-2", std::string("OTHER.DAT.new-1-0")}) {
    EXPECT_TRUE(Exists(File(kept))) << kept;
  }
  EXPECT_TRUE(LoadGivesDefaults());
}

// Without /proc (a container, an early boot), the unnamed new file cannot be
// named: the save writes a named one instead. Tried in a private mount
// namespace, where /proc is covered by an empty folder.
TEST_F(optionsStore, SaveWorksWithoutProc) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int kCannotTry = 77;
    if (unshare(CLONE_NEWNS) != 0) _exit(kCannotTry);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kCannotTry);
    if (mount("lumarkin-test", "/proc", "tmpfs", 0, nullptr) != 0) _exit(kCannotTry);
    if (access("/proc/self/fd", F_OK) == 0) _exit(2);
    OptionsRecord* record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    std::strcpy(record->SupervisorName, "Saved without proc");
    _exit(VARNOSK_Save(record) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  EXPECT_STREQ(record->SupervisorName, "Saved without proc");
  VARNOSK_Free(record);
  EXPECT_EQ(FilesStartingWith(Folder(), kStoredOptionsName).size(), 1u);
}

}  // namespace
}  // namespace lumarkin::options::test
