// Fuzz target for the stored-options reader. The sums inside the input are
// recomputed first, so that mutations reach the checks behind them. Whatever
// the input, a read must leave every list Count within 0..63 and every text
// ending inside its field, and must never touch memory outside the record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "options/internal.h"

namespace {

using namespace lumarkin::options;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OptionsRecord* record = VARNOSK_Alloc();
  static int memory = memfd_create("stored-options", MFD_CLOEXEC);
  if (record == nullptr || memory < 0) return 0;

  std::vector<unsigned char> bytes(data, data + size);
  RepairStoredSums(bytes.data(), bytes.size());
  if (ftruncate(memory, 0) != 0 ||
      pwrite(memory, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return 0;
  }
  lseek(memory, 0, SEEK_SET);
  TextStream* stream = StreamFromDescriptor(dup(memory), "rb");
  if (stream == nullptr) return 0;

  ScanList* lists[3] = {ResolveList(record->PhraseList), ResolveList(record->DomainList),
                        ResolveList(record->NewsGroupList)};
  for (ScanList* list : lists) list->Count = 0;
  FillDefaults(record);
  ReadStoredOptions(stream, record);
  StreamClose(stream);

  for (ScanList* list : lists) {
    Require(list->Count >= 0 && list->Count <= VARNOSK_MAX_ELEMENTS);
    for (int i = 0; i < list->Count; ++i) {
      Require(Terminated(list->Elements[i].Text, sizeof list->Elements[i].Text));
    }
  }
  Require(Terminated(record->SupervisorName, sizeof record->SupervisorName));
  Require(Terminated(record->SupervisorAddress, sizeof record->SupervisorAddress));
  Require(Terminated(record->MailHost, sizeof record->MailHost));
  Require(Terminated(record->Password, sizeof record->Password));
  Require(ResolveList(record->PhraseList) == lists[0]);
  Require(ResolveList(record->DomainList) == lists[1]);
  Require(ResolveList(record->NewsGroupList) == lists[2]);
  return 0;
}
