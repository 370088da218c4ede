// Stored options that are damaged, truncated, foreign or newer: the load
// keeps the defaults and sets the file aside; nothing outside the record is
// read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <functional>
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
  EXPECT_EQ(VARNOSK_Save(defaults_), 0) << "a save cannot replace a folder";
}

}  // namespace
}  // namespace lumarkin::options::test
