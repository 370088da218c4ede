// Sets the filter's options as a supervisor would through the configuration
// program, for the supervised accounts' tests: with WINDIR naming the
// Windows directory,
//   options_tool PHRASE HOST
// stores one phrase and one host entry at level 1, which censors and logs,
// with logging on. Exit code 0 when saved, 1 when not.
#include <cstdio>
#include <cstring>

#include "options/varnosk.h"

namespace {

void Add(ScanList* list, const char* text) {
  ScanElement element{};
  element.Level = 1;
  std::strncpy(element.Text, text, sizeof element.Text - 1);
  VARNOSK_AddScanElement(nullptr, list, &element);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: options_tool PHRASE HOST\n");
    return 2;
  }
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr) return 1;
  VARNOSK_Load(record);
  auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  auto* domains = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList));
  phrases->Count = 0;
  domains->Count = 0;
  Add(phrases, argv[1]);
  Add(domains, argv[2]);
  record->EnableLogging = 1;
  record->Levels[0].Censor = 1;
  record->Levels[0].Log = 1;
  int saved = VARNOSK_Save(record);
  if (saved == 0) std::perror("options_tool: not saved");
  VARNOSK_Free(record);
  return saved != 0 ? 0 : 1;
}
