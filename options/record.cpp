// The options record: allocation, defaults, loading, saving and freeing; the
// scan lists; the far-pointer call.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "options/internal.h"
#include "platform/kernel.h"

namespace lumarkin::options {
namespace {

// The blocks of every record handed out by VARNOSK_Alloc, by record address.
// Freeing goes by these, not by the far pointers in the record (which its
// owner may have overwritten), and a pointer that VARNOSK_Alloc never
// returned frees nothing.
struct RecordBlocks {
  HGLOBAL record = 0;
  HGLOBAL lists[3] = {0, 0, 0};
};

std::mutex recordsLock;
std::unordered_map<const OptionsRecord*, RecordBlocks>& Records() {
  // Never destroyed, so that a record can still be freed while the process
  // exits.
  static auto* records = new std::unordered_map<const OptionsRecord*, RecordBlocks>;
  return *records;
}

void ReleaseBlock(HGLOBAL block) {
  if (block == 0) return;
  GlobalUnlock(block);
  GlobalFree(block);
}

const char* const kDefaultPhrases[] = {
    "[fuck][you]",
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
    "[xrated.html]",
};

const char* const kDefaultDomains[] = {
    "www.playboy.com",
    "www.penthouse.com",
    "www.hustler.com",
};

const char* const kDefaultNewsGroups[] = {
    "alt.sex",      "rec.arts.erotica", "alt.pantyhose", "alt.personals", "alt.satanism",
    "alt.binaries", "rec.nude",         "alt.tasteless", "alt.sexual",    "alt.politics.sex",
    "alt.irc",      "alt.flame",        "alt.drugs",     "alt.humor",     "alt.evil",
    "alt.drunken",  "alt.abortion",     "alt.2600",
};

void CopyText(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

// What the calling thread's last VARNOSK_Load found wrong with the stored
// options, for VARNOSK_GetLoadProblem.
struct LoadProblem {
  int16_t kind = 0;  // 0 none, 1 damaged, 2 written by a newer library
  std::string setAside;
};
thread_local LoadProblem lastLoadProblem;

}  // namespace

// Only a whole list block, named at its start, is a list: a far pointer with
// an offset, or to a smaller block (the record's own, say), would have the
// list's 8322 bytes written past the end of its block.
ScanList* ResolveList(uint32_t farPointer) {
  if (OFFSETOF(farPointer) != 0) return nullptr;
  if (GlobalSize(GlobalHandle(SELECTOROF(farPointer))) != sizeof(ScanList)) return nullptr;
  return static_cast<ScanList*>(MapSL(farPointer));
}

int16_t AddScanText(OptionsRecord* record, ScanList* list, const char* text, uint16_t level) {
  ScanElement element;
  std::memset(&element, 0, sizeof element);
  element.Level = level;
  if (text != nullptr) {
    size_t length = Utf8Prefix(text, sizeof element.Text - 1);
    std::memcpy(element.Text, text, length);
  }
  return VARNOSK_AddScanElement(record, list, &element);
}

void FillDefaults(OptionsRecord* record) {
  record->EnableSystem = 1;
  record->EnableLogging = 0;
  record->EnableNotification = 0;
  record->EnablePhraseScanning = 1;
  record->EnableDomainScanning = 1;
  record->EnableNewsGroupsScanning = 1;
  CopyText(record->SupervisorName, "Supervisor");
  CopyText(record->SupervisorAddress, "");
  CopyText(record->MailHost, "");
  record->MailPort = 25;
  VARNOSK_SetDefaultPassword(record);
  const LevelActions levels[3] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 1}};
  std::memcpy(record->Levels, levels, sizeof levels);

  ScanList* phrases = ResolveList(record->PhraseList);
  for (const char* text : kDefaultPhrases) AddScanText(record, phrases, text, 1);
  ScanList* domains = ResolveList(record->DomainList);
  for (const char* text : kDefaultDomains) AddScanText(record, domains, text, 1);
  ScanList* groups = ResolveList(record->NewsGroupList);
  for (const char* text : kDefaultNewsGroups) AddScanText(record, groups, text, 1);
}

}  // namespace lumarkin::options

using namespace lumarkin::options;

extern "C" {

void* VARNOSK_ResolveFarPointer(uint32_t farPointer) { return ResolveList(farPointer); }

OptionsRecord* VARNOSK_Alloc(void) {
  RecordBlocks blocks;
  blocks.record = GlobalAlloc(GPTR, sizeof(OptionsRecord));
  if (blocks.record == 0) return nullptr;
  auto* record = static_cast<OptionsRecord*>(GlobalLock(blocks.record));
  uint32_t* fields[3] = {&record->PhraseList, &record->DomainList, &record->NewsGroupList};
  for (int i = 0; i < 3; ++i) {
    blocks.lists[i] = GlobalAlloc(GPTR, sizeof(ScanList));
    if (blocks.lists[i] == 0) {
      // Half a record is of no use to anyone: give back what was taken.
      for (int j = 0; j < i; ++j) ReleaseBlock(blocks.lists[j]);
      ReleaseBlock(blocks.record);
      return nullptr;
    }
    auto* list = static_cast<ScanList*>(GlobalLock(blocks.lists[i]));
    list->Count = 0;
    *fields[i] = MAKELP(blocks.lists[i], 0);
  }
  std::lock_guard<std::mutex> guard(recordsLock);
  Records()[record] = blocks;
  return record;
}

int16_t VARNOSK_Free(OptionsRecord* record) {
  if (record == nullptr) return 1;
  RecordBlocks blocks;
  {
    std::lock_guard<std::mutex> guard(recordsLock);
    auto found = Records().find(record);
    if (found == Records().end()) return 1;
    blocks = found->second;
    Records().erase(found);
  }
  for (HGLOBAL list : blocks.lists) ReleaseBlock(list);
  ReleaseBlock(blocks.record);
  return 1;
}

int16_t VARNOSK_Load(OptionsRecord* record) {
  if (record == nullptr) return 0;
  FillDefaults(record);
  LoadProblem problem;
  switch (LoadStoredOptions(record, &problem.setAside)) {
    case StoreResult::kDamaged:
      problem.kind = 1;
      break;
    case StoreResult::kNewer:
      problem.kind = 2;
      break;
    default:
      break;
  }
  lastLoadProblem = std::move(problem);
  return 1;
}

int16_t VARNOSK_GetLoadProblem(char* buffer, uint16_t size) {
  const LoadProblem& problem = lastLoadProblem;
  if (buffer != nullptr && size > 0) {
    const std::string& name = problem.setAside;
    bool fits = name.size() < size;
    std::memcpy(buffer, name.data(), fits ? name.size() : 0);
    buffer[fits ? name.size() : 0] = '\0';
  }
  return problem.kind;
}

int16_t VARNOSK_Save(OptionsRecord* record) {
  if (record == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return SaveStoredOptions(record) ? 1 : 0;
}

ScanElement* VARNOSK_GetScanElement(OptionsRecord* /*record*/, ScanList* list, int16_t index) {
  if (list == nullptr || index < 0 || index >= 64) return nullptr;
  return &list->Elements[index];
}

int16_t VARNOSK_AddScanElement(OptionsRecord* /*record*/, ScanList* list,
                               const ScanElement* element) {
  if (list == nullptr || element == nullptr) return 0;
  int16_t count = list->Count;
  if (count < 0 || count >= VARNOSK_MAX_ELEMENTS) return 0;
  std::memmove(&list->Elements[count], element, sizeof(ScanElement));
  list->Count = static_cast<int16_t>(count + 1);
  return 1;
}

int16_t VARNOSK_DeleteScanElement(OptionsRecord* /*record*/, ScanList* list, int16_t index) {
  if (list == nullptr) return 1;
  int16_t count = list->Count;
  if (count <= 0 || count > VARNOSK_MAX_ELEMENTS) return 1;
  if (index < 0 || index >= count) return 1;
  std::memmove(&list->Elements[index], &list->Elements[index + 1],
               sizeof(ScanElement) * static_cast<size_t>(count - 1 - index));
  list->Count = static_cast<int16_t>(count - 1);
  return 1;
}

}  // extern "C"
