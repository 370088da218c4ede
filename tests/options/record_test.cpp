// The options record's life, its defaults, and the scan lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/kernel.h"

namespace lumarkin::options::test {
namespace {

// Each of these helpers resolves one of the record's 32-bit far list fields into a ScanList, or
// into nullptr when the field names no list.
ScanList* Phrases(OptionsRecord* r) {
  return static_cast<ScanList*>(VARNOSK_ResolveFarPointer(r->PhraseList));
}
ScanList* Domains(OptionsRecord* r) {
  return static_cast<ScanList*>(VARNOSK_ResolveFarPointer(r->DomainList));
}
ScanList* Groups(OptionsRecord* r) {
  return static_cast<ScanList*>(VARNOSK_ResolveFarPointer(r->NewsGroupList));
}

// Reads a 16-bit word at a byte offset into the record. memcpy avoids an unaligned or type-punned
// read.
uint16_t WordAt(const OptionsRecord* r, size_t offset) {
  uint16_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(r) + offset, sizeof word);
  return word;
}

// These are the default phrase texts, in the order a load with nothing stored appends them.
const char* const kPhrases[] = {"[fuck][you]",
                                "[asshole]",
                                "[fuck,fucking,fucked]",
                                "[up][the,his,her,your,my][ass,cunt,twat][,hole]",
                                "[bestiality]",
                                "[voyeurism]",
                                "[Sex][Massage]",
                                "[wildsex,wetsex,netsex]",
                                "[your,my,his,her][vibrator,dildo]",
                                "[,up][the,his,her,your,my][butt,asshole,rectum,anus]",
                                "[,suck,lick][the,his,her,your,my][cock,dong,dick,penis,hard on]",
                                "[sexy,sexual,sexuality]",
                                "[erotica,erotic]",
                                "[masturbating,masturbated,jerked off]",
                                "[urinate,urinating,urinated,pissed]",
                                "[hot,anal,oral,vaginal,kinky][sex]",
                                "[dildo]",
                                "[his,my,your][semen,sperm,jism]",
                                "[Adult.html]",
                                "[xrated.html]"};
// These are the default newsgroup names, in their append order.
const char* const kGroups[] = {"alt.sex",      "rec.arts.erotica", "alt.pantyhose", "alt.personals",
                               "alt.satanism", "alt.binaries",     "rec.nude",      "alt.tasteless",
                               "alt.sexual",   "alt.politics.sex", "alt.irc",       "alt.flame",
                               "alt.drugs",    "alt.humor",        "alt.evil",      "alt.drunken",
                               "alt.abortion", "alt.2600"};

// Keeps every record allocated through Alloc and frees them in TearDown before the base class
// tears down, so records are returned even when an ASSERT stops a test.
class optionsRecord : public WindowsDirectoryTest {
 protected:
  void TearDown() override {
    for (OptionsRecord* record : records_) VARNOSK_Free(record);
    WindowsDirectoryTest::TearDown();
  }
  OptionsRecord* Alloc() {
    OptionsRecord* record = VARNOSK_Alloc();
    records_.push_back(record);
    return record;
  }

 private:
  std::vector<OptionsRecord*> records_;
};

TEST_F(optionsRecord, FreshRecordIsAllZeroWithThreeEmptyLists) {
  OptionsRecord* record = Alloc();
  ASSERT_NE(record, nullptr);
  // The first 488 bytes of the record must be zero. The save and load tests compare the same span.
  std::vector<char> zero(488, 0);
  EXPECT_EQ(std::memcmp(record, zero.data(), zero.size()), 0);
  ScanList* lists[] = {Phrases(record), Domains(record), Groups(record)};
  for (ScanList* list : lists) {
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count, 0);
  }
  // The lists are separate blocks.
  EXPECT_NE(lists[0], lists[1]);
  EXPECT_NE(lists[1], lists[2]);
  // A list is named at its start only.
  for (uint32_t offset : {1, 2, 8321, 8322}) {
    // Offsets inside the block (1, 2, 8321) and 8322 all resolve to null, because only offset 0
    // names the list.
    EXPECT_EQ(VARNOSK_ResolveFarPointer(record->PhraseList + offset), nullptr) << offset;
  }
}

// The selector of the global block that begins at `address`, or 0.
WORD SelectorOf(const void* address) {
  // Scans every nonzero 16-bit selector for a live block whose offset 0 maps to the address. It
  // returns 0 when none does.
  for (UINT selector = 1; selector < 0x10000; ++selector) {
    if (GlobalHandle(selector) != 0 && MapSL(MAKELP(selector, 0)) == address) {
      return static_cast<WORD>(selector);
    }
  }
  return 0;
}

// A list field that does not name a whole list block at offset 0 is a null
// list: no default entry and no stored list is written through it, and a
// save stores an empty list in its place. Nothing outside the blocks the
// record owns is read or written.
TEST_F(optionsRecord, AListFieldThatIsNotAWholeListBlockIsANullList) {
  // Stores options with a recognisable name first, so every load below has a stored file to read.
  OptionsRecord* stored = Alloc();
  VARNOSK_Load(stored);
  std::strcpy(stored->SupervisorName, "Stored");
  ASSERT_EQ(VARNOSK_Save(stored), 1);

  OptionsRecord* record = Alloc();
  // The real phrase pointer is kept so it can be put back at the end, and the original block is
  // the one freed in TearDown.
  const uint32_t phrases = record->PhraseList;
  const WORD recordSelector = SelectorOf(record);
  ASSERT_NE(recordSelector, 0);
  // The larger block is a live block of the wrong size. The freed one names nothing, because freed
  // selectors come back only after every fresh one, so no later allocation here reuses it.
  HGLOBAL larger = GlobalAlloc(GPTR, sizeof(ScanList) + 2);
  HGLOBAL freed = GlobalAlloc(GPTR, sizeof(ScanList));
  ASSERT_NE(larger, 0);
  ASSERT_NE(freed, 0);
  GlobalFree(freed);
  struct Case {
    const char* name;
    uint32_t pointer;
  } cases[] = {
      {"an offset into its own list", phrases + 2},
      {"an offset into another list", MAKELP(SELECTOROF(record->DomainList), 130)},
      {"the record's own block", MAKELP(recordSelector, 0)},
      {"a block larger than a list", MAKELP(larger, 0)},
      {"a freed block", MAKELP(freed, 0)},
  };
  auto bytesOf = [](const void* block, size_t size) {
    return std::string(static_cast<const char*>(block), size);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record->PhraseList = c.pointer;
    EXPECT_EQ(VARNOSK_ResolveFarPointer(c.pointer), nullptr);
    // Snapshots of the real phrase block and the larger block show that Load writes neither
    // defaults nor stored entries through the bad pointer.
    const std::string phraseBlock = bytesOf(MapSL(phrases), sizeof(ScanList));
    const std::string largerBlock = bytesOf(MapSL(MAKELP(larger, 0)), sizeof(ScanList) + 2);

    // Load succeeds, leaves the bad pointer as it is, and still fills the settings and the domain
    // list from the stored file.
    ASSERT_EQ(VARNOSK_Load(record), 1);
    EXPECT_EQ(record->PhraseList, c.pointer);
    EXPECT_EQ(std::memcmp(record, stored, 488), 0) << "the settings are the stored ones";
    EXPECT_EQ(std::memcmp(Domains(record), Domains(stored), sizeof(ScanList)), 0);
    EXPECT_EQ(bytesOf(MapSL(phrases), sizeof(ScanList)), phraseBlock);
    EXPECT_EQ(bytesOf(MapSL(MAKELP(larger, 0)), sizeof(ScanList) + 2), largerBlock);

    // Saving through a null list stores an empty phrase list. The other settings and the domains
    // come back unchanged.
    ASSERT_EQ(VARNOSK_Save(record), 1);
    OptionsRecord* reloaded = Alloc();
    VARNOSK_Load(reloaded);
    EXPECT_EQ(Phrases(reloaded)->Count, 0) << "an empty list was stored in its place";
    EXPECT_STREQ(reloaded->SupervisorName, "Stored");
    EXPECT_EQ(std::memcmp(Domains(reloaded), Domains(stored), sizeof(ScanList)), 0);
  }
  // Restoring the field and freeing the extra block leaves nothing of this test allocated.
  record->PhraseList = phrases;
  GlobalFree(larger);
}

TEST_F(optionsRecord, LoadWithNothingStoredGivesExactlyTheDefaults) {
  OptionsRecord* record = Alloc();
  ASSERT_EQ(VARNOSK_Load(record), 1);
  // With nothing stored, the six flag words at offsets 0 to 10 default to 1, 0, 0, 1, 1, 1.
  const uint16_t flags[] = {1, 0, 0, 1, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(WordAt(record, 2 * i), flags[i]) << i;
  EXPECT_STREQ(record->SupervisorName, "Supervisor");
  EXPECT_STREQ(record->SupervisorAddress, "");
  EXPECT_STREQ(record->MailHost, "");
  EXPECT_EQ(record->MailPort, 25);
  EXPECT_EQ(WordAt(record, 396), 25);
  EXPECT_EQ(WordAt(record, 398), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(record, "bramblex"), 1);
  const uint16_t levels[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  // The twelve words from offset 464 take these default values.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(WordAt(record, 464 + 2 * i), levels[i]) << i;
  EXPECT_EQ(WordAt(record, 486), 1);  // level 3 Disconnect

  ASSERT_EQ(Phrases(record)->Count, 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_STREQ(Phrases(record)->Elements[i].Text, kPhrases[i]);
    EXPECT_EQ(Phrases(record)->Elements[i].Level, 1);
  }
  // Only the count, the level and a non-empty text are checked for the three default domains.
  ASSERT_EQ(Domains(record)->Count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(std::strlen(Domains(record)->Elements[i].Text), 0u);
    EXPECT_EQ(Domains(record)->Elements[i].Level, 1);
  }
  ASSERT_EQ(Groups(record)->Count, 18);
  for (int i = 0; i < 18; ++i) {
    EXPECT_STREQ(Groups(record)->Elements[i].Text, kGroups[i]);
    EXPECT_EQ(Groups(record)->Elements[i].Level, 1);
  }
}

// Each load appends the defaults again without clearing the lists, until a list holds 63. Phrases
// go 20, 40, 60, then only 3 more to reach 63. Groups go 18, 36, 54, then 9 more.
TEST_F(optionsRecord, RepeatedLoadsAppendDefaultsUntilTheListsAreFull) {
  OptionsRecord* record = Alloc();
  struct Step {
    int16_t phrases, domains, groups;
  } steps[] = {{20, 3, 18}, {40, 6, 36}, {60, 9, 54}, {63, 12, 63}};
  for (const Step& step : steps) {
    ASSERT_EQ(VARNOSK_Load(record), 1);
    EXPECT_EQ(Phrases(record)->Count, step.phrases);
    EXPECT_EQ(Domains(record)->Count, step.domains);
    EXPECT_EQ(Groups(record)->Count, step.groups);
  }
  // Index 62 is the third entry appended by the fourth load, so it is kPhrases[2]. For groups it
  // is the ninth such entry, kGroups[8].
  EXPECT_STREQ(Phrases(record)->Elements[62].Text, kPhrases[2]);
  EXPECT_STREQ(Groups(record)->Elements[62].Text, kGroups[8]);
}

TEST_F(optionsRecord, SaveThenLoadIntoAnotherRecordGivesTheSameOptions) {
  OptionsRecord* saved = Alloc();
  VARNOSK_Load(saved);
  saved->EnableLogging = 1;
  saved->EnableSystem = 0;
  std::strcpy(saved->SupervisorName, "Ada Lovelace");
  std::strcpy(saved->SupervisorAddress, "ada@example.org");
  std::strcpy(saved->MailHost, "mail.example.org");
  saved->MailPort = 587;
  saved->Levels[1].Email = 1;
  ASSERT_EQ(VARNOSK_SetPassword(saved, "new secret"), 1);
  ScanElement added{3, "added.example"};
  // The three default domains sit at indexes 0 to 2, so the added one lands at index 3.
  ASSERT_EQ(VARNOSK_AddScanElement(saved, Domains(saved), &added), 1);
  ScanElement* changed = VARNOSK_GetScanElement(saved, Phrases(saved), 4);
  changed->Level = 2;
  std::strcpy(changed->Text, "[changed]");
  // Deleting group 0 shifts the rest down, so index 0 then holds kGroups[1].
  ASSERT_EQ(VARNOSK_DeleteScanElement(saved, Groups(saved), 0), 1);
  Phrases(saved)->Count = 19;  // a truncated list survives too

  ASSERT_EQ(VARNOSK_Save(saved), 1);
  struct stat info {};
  ASSERT_EQ(stat(File(kStoredOptionsName).c_str(), &info), 0);
  // The stored file can be read and written only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only one file with the stored name's prefix may remain, the stored file itself.
  EXPECT_EQ(FilesStartingWith(Folder(), kStoredOptionsName).size(), 1u)
      << "a temporary file stayed";

  OptionsRecord* loaded = Alloc();
  ASSERT_EQ(VARNOSK_Load(loaded), 1);
  EXPECT_EQ(std::memcmp(loaded, saved, 488), 0);
  EXPECT_EQ(VARNOSK_CheckPassword(loaded, "new secret"), 1);
  // Counts must match, and only the used elements are compared.
  for (auto list : {Phrases, Domains, Groups}) {
    ASSERT_EQ(list(loaded)->Count, list(saved)->Count);
    EXPECT_EQ(std::memcmp(list(loaded)->Elements, list(saved)->Elements,
                          sizeof(ScanElement) * static_cast<size_t>(list(saved)->Count)),
              0);
  }
  EXPECT_STREQ(Domains(loaded)->Elements[3].Text, "added.example");
  EXPECT_STREQ(Groups(loaded)->Elements[0].Text, kGroups[1]);
}

TEST_F(optionsRecord, FreeGivesBackEveryBlockAlsoWithANullListPointer) {
  // This record is not taken through Alloc because the test frees it itself.
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  uint32_t lists[] = {record->PhraseList, record->DomainList, record->NewsGroupList};
  // Even with the domain field cleared, Free gives back that block too, so Free does not depend on
  // the field to find it.
  record->DomainList = 0;
  EXPECT_EQ(VARNOSK_Free(record), 1);
  for (uint32_t list : lists) EXPECT_EQ(VARNOSK_ResolveFarPointer(list), nullptr);
  // A null record and a record that was never allocated here are both accepted with 1.
  EXPECT_EQ(VARNOSK_Free(nullptr), 1);
  OptionsRecord notFromTheLibrary{};
  EXPECT_EQ(VARNOSK_Free(&notFromTheLibrary), 1);
}

TEST_F(optionsRecord, NullRecordIsRefused) {
  EXPECT_EQ(VARNOSK_Load(nullptr), 0);
  EXPECT_EQ(VARNOSK_Save(nullptr), 0);
  // A refused save leaves no stored file behind.
  EXPECT_FALSE(Exists(File(kStoredOptionsName)));
}

TEST_F(optionsRecord, OptionsLiveInTheWindowsDirectoryWhateverTheCurrentOne) {
  OptionsRecord* record = Alloc();
  VARNOSK_Load(record);
  std::strcpy(record->SupervisorName, "Seen everywhere");
  // getcwd with a null buffer allocates the path, which is released with free after the directory
  // is restored.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir("/"), 0);
  // A save made from the root directory still lands in the fixture's folder, where a later load
  // finds it.
  EXPECT_EQ(VARNOSK_Save(record), 1);
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
  OptionsRecord* other = Alloc();
  VARNOSK_Load(other);
  EXPECT_STREQ(other->SupervisorName, "Seen everywhere");
}

// ---- Scan lists ----------------------------------------------------------

ScanElement Element(uint16_t level, const char* text) {
  // The element is zero-filled first, so bytes after the text stay 0. The text must fit the field.
  ScanElement element{};
  element.Level = level;
  std::strcpy(element.Text, text);
  return element;
}

// Collects the texts of the first Count elements only.
std::vector<std::string> Texts(const ScanList& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.Count; ++i) texts.emplace_back(list.Elements[i].Text);
  return texts;
}

// A valid index removes its element and shifts the rest down. Any index outside 0 to Count - 1
// leaves the list as it is. Every call returns 1 either way.
TEST(optionsScanList, DeleteClosesTheGapAndIgnoresBadIndexes) {
  struct Case {
    int16_t index;
    std::vector<std::string> left;
  } cases[] = {
      {0, {"B", "C"}},       {1, {"A", "C"}},      {2, {"A", "B"}},
      {-1, {"A", "B", "C"}}, {3, {"A", "B", "C"}}, {32767, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ScanList list{};
    for (const char* text : {"A", "B", "C"}) {
      ScanElement element = Element(1, text);
      // A null record is accepted for a list that stands alone.
      ASSERT_EQ(VARNOSK_AddScanElement(nullptr, &list, &element), 1);
    }
    EXPECT_EQ(VARNOSK_DeleteScanElement(nullptr, &list, c.index), 1);
    EXPECT_EQ(Texts(list), c.left);
  }
  ScanList empty{};
  // Deleting from an empty list at any index keeps its count at 0.
  for (int16_t index : {-1, 0, 1}) {
    EXPECT_EQ(VARNOSK_DeleteScanElement(nullptr, &empty, index), 1);
    EXPECT_EQ(empty.Count, 0);
  }
}

// The list has 64 slots, but add stops at 63 entries and returns 0 after that. Slot 63 keeps the 0
// from value-initialisation.
TEST(optionsScanList, SixtyThreeEntriesAtMostThoughThereAreSixtyFourSlots) {
  ScanList list{};
  ScanElement element = Element(2, "entry");
  for (int i = 0; i < 62; ++i) ASSERT_EQ(VARNOSK_AddScanElement(nullptr, &list, &element), 1);
  EXPECT_EQ(VARNOSK_AddScanElement(nullptr, &list, &element), 1);
  EXPECT_EQ(list.Count, 63);
  EXPECT_EQ(VARNOSK_AddScanElement(nullptr, &list, &element), 0);
  EXPECT_EQ(list.Count, 63);
  EXPECT_EQ(list.Elements[63].Level, 0) << "slot 63 was filled";
}

// A Count outside 0..63 (a stray write) makes add refuse and delete do
// nothing: neither writes anywhere.
TEST(optionsScanList, CountOutsideTheRangeIsNeverTrusted) {
  // Counts above 63 or below 0 make add refuse. Delete still returns 1 but changes no byte, which
  // the comparison with the snapshot shows.
  for (int16_t count : {64, 65, 1000, 32767, -1, -32768}) {
    SCOPED_TRACE(count);
    auto list = std::make_unique<ScanList>();
    // Filling every byte with 0x11 means any write through the bad count would show up in the byte
    // comparison.
    std::memset(list.get(), 0x11, sizeof(ScanList));
    list->Count = count;
    std::vector<unsigned char> before(
        reinterpret_cast<unsigned char*>(list.get()),
        reinterpret_cast<unsigned char*>(list.get()) + sizeof(ScanList));
    ScanElement element = Element(1, "stray");
    EXPECT_EQ(VARNOSK_AddScanElement(nullptr, list.get(), &element), 0);
    EXPECT_EQ(VARNOSK_DeleteScanElement(nullptr, list.get(), 0), 1);
    EXPECT_EQ(VARNOSK_DeleteScanElement(nullptr, list.get(), 62), 1);
    EXPECT_EQ(std::memcmp(list.get(), before.data(), before.size()), 0);
  }
}

TEST(optionsScanList, GetPointsIntoTheListAndAddCopiesAllBytes) {
  ScanList list{};
  ScanElement element;
  // Filling the element with 0x7E first means the memcmp proves that add copies every byte,
  // including those past the terminator.
  std::memset(&element, 0x7E, sizeof element);
  element.Level = 4;
  std::memcpy(element.Text, "text", 5);  // bytes behind the terminator stay 0x7E
  ASSERT_EQ(VARNOSK_AddScanElement(nullptr, &list, &element), 1);
  ScanElement* first = VARNOSK_GetScanElement(nullptr, &list, 0);
  // The first element sits 2 bytes into the list, right after Count.
  EXPECT_EQ(reinterpret_cast<char*>(first), reinterpret_cast<char*>(&list) + 2);
  EXPECT_EQ(std::memcmp(first, &element, sizeof element), 0);

  element.Level = 9;  // the caller's copy is its own
  EXPECT_EQ(first->Level, 4);
  first->Level = 0;  // an element changed in place is changed in the list
  EXPECT_EQ(list.Elements[0].Level, 0);

  // Get bounds its index by the 64 slots, not by Count, so index 63 returns a slot while 64 and -1
  // return null.
  EXPECT_EQ(VARNOSK_GetScanElement(nullptr, &list, 63), &list.Elements[63]);
  EXPECT_EQ(VARNOSK_GetScanElement(nullptr, &list, 64), nullptr);
  EXPECT_EQ(VARNOSK_GetScanElement(nullptr, &list, -1), nullptr);
  EXPECT_EQ(VARNOSK_GetScanElement(nullptr, nullptr, 0), nullptr);
  // A null list or a null element makes add return 0.
  EXPECT_EQ(VARNOSK_AddScanElement(nullptr, nullptr, &element), 0);
  EXPECT_EQ(VARNOSK_AddScanElement(nullptr, &list, nullptr), 0);
}

TEST(optionsScanList, LevelsAndLongestTextsAreKeptUnchanged) {
  ScanList list{};
  std::string longest(127, 'x');
  // Levels from 0 to 65535 are stored as given, and a 127-character text is kept whole.
  for (uint16_t level : {0, 4, 65535}) {
    EXPECT_EQ(AddScanText(nullptr, &list, longest.c_str(), level), 1);
  }
  EXPECT_EQ(list.Elements[0].Level, 0);
  EXPECT_EQ(list.Elements[1].Level, 4);
  EXPECT_EQ(list.Elements[2].Level, 65535);
  EXPECT_EQ(std::string(list.Elements[2].Text), longest);
  std::string tooLong(200, 'y');  // AddScanText keeps the field's 127 bytes
  EXPECT_EQ(AddScanText(nullptr, &list, tooLong.c_str(), 1), 1);
  EXPECT_EQ(std::string(list.Elements[3].Text), std::string(127, 'y'));
}

}  // namespace
}  // namespace lumarkin::options::test
