// Sets the filter's options as a supervisor would through the configuration
// program, for the supervised accounts' tests: with WINDIR naming the
// Windows directory,
//   options_tool PHRASE HOST [MAILED-PHRASE MAIL-HOST MAIL-PORT ADDRESS]
// stores one phrase and one host entry at level 1, which censors and logs,
// with logging on; with the mail arguments also MAILED-PHRASE at level 2,
// which censors, logs and mails, with mail to ADDRESS by SMTP through
// MAIL-HOST:MAIL-PORT. Exit code 0 when saved, 1 when not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options/varnosk.h"

namespace {

void Add(ScanList* list, const char* text, std::uint16_t level) {
  ScanElement element{};
  element.Level = level;
  std::strncpy(element.Text, text, sizeof element.Text - 1);
  VARNOSK_AddScanElement(nullptr, list, &element);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 7) {
    std::fprintf(stderr,
                 "usage: options_tool PHRASE HOST [MAILED-PHRASE MAIL-HOST MAIL-PORT ADDRESS]\n");
    return 2;
  }
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr) return 1;
  VARNOSK_Load(record);
  auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  auto* domains = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList));
  phrases->Count = 0;
  domains->Count = 0;
  Add(phrases, argv[1], 1);
  Add(domains, argv[2], 1);
  record->EnableLogging = 1;
  record->Levels[0] = {1, 1, 0, 0};
  if (argc == 7) {
    Add(phrases, argv[3], 2);
    record->EnableNotification = 1;
    record->Levels[1] = {1, 1, 1, 0};
    std::strncpy(record->MailHost, argv[4], sizeof record->MailHost - 1);
    record->MailPort = std::atoi(argv[5]);
    std::strncpy(record->SupervisorAddress, argv[6], sizeof record->SupervisorAddress - 1);
  }
  int saved = VARNOSK_Save(record);
  if (saved == 0) std::perror("options_tool: not saved");
  VARNOSK_Free(record);
  return saved != 0 ? 0 : 1;
}
