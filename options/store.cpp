// The stored options: "VARNOSK.DAT" in the Windows directory, made of
// scrambled blocks with their sums and a format version.
//
// A save writes a new file beside the old one, flushes it to disk and renames
// it over the old one, then flushes the folder (platform::ReplaceFileWhole,
// platform/textio.h): a crash at any moment leaves the old options or the
// new, and a new file that a killed save left behind is removed by a later
// save. A load takes the stored options only when the whole file is sound; a
// damaged, truncated, foreign or newer file leaves the defaults in place and
// is renamed aside, so that the next save does not silently destroy it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "options/internal.h"
#include "platform/kernel.h"
#include "platform/textio.h"

namespace lumarkin::options {
namespace {

constexpr char kSignature[kStoreSignatureSize] = {'V', 'A', 'R', 'N', 'O', 'S', 'K', 0x1A};

// The stored part of a record: everything but the three list pointers.
struct StoredRecord {
  OptionsRecord settings;
  ScanList lists[3];
};

ScanList* ListOfRecord(const OptionsRecord* record, int which) {
  const uint32_t pointers[3] = {record->PhraseList, record->DomainList, record->NewsGroupList};
  return ResolveList(pointers[which]);
}

// Writes the settings blocks, adding their sums to `sum`.
bool WriteSettings(TextStream* stream, const OptionsRecord& record, uint32_t* sum) {
  bool ok = true;
  auto add = [&](int16_t moved) {
    ok = ok && moved == 1;
    *sum += BlockSum();
  };
  const auto* flags = reinterpret_cast<const unsigned char*>(&record);
  for (int i = 0; i < 6; ++i) add(WriteScrambled2(flags + 2 * i, stream, kStoreKey));
  add(WriteScrambledBytes(record.SupervisorName, sizeof record.SupervisorName, stream, kStoreKey));
  add(WriteScrambledBytes(record.SupervisorAddress, sizeof record.SupervisorAddress, stream,
                          kStoreKey));
  add(WriteScrambledBytes(record.MailHost, sizeof record.MailHost, stream, kStoreKey));
  add(WriteScrambled4(&record.MailPort, stream, kStoreKey));
  add(WriteScrambledBytes(record.Password, sizeof record.Password, stream, kStoreKey));
  for (const LevelActions& level : record.Levels) add(WriteScrambled8(&level, stream, kStoreKey));
  return ok;
}

bool ReadSettings(TextStream* stream, OptionsRecord* record, uint32_t* sum) {
  bool ok = true;
  auto add = [&](int16_t moved) {
    ok = ok && moved == 1;
    *sum += BlockSum();
  };
  auto* flags = reinterpret_cast<unsigned char*>(record);
  for (int i = 0; i < 6; ++i) add(ReadScrambled2(flags + 2 * i, stream, kStoreKey));
  add(ReadScrambledBytes(record->SupervisorName, sizeof record->SupervisorName, stream, kStoreKey));
  add(ReadScrambledBytes(record->SupervisorAddress, sizeof record->SupervisorAddress, stream,
                         kStoreKey));
  add(ReadScrambledBytes(record->MailHost, sizeof record->MailHost, stream, kStoreKey));
  add(ReadScrambled4(&record->MailPort, stream, kStoreKey));
  add(ReadScrambledBytes(record->Password, sizeof record->Password, stream, kStoreKey));
  for (LevelActions& level : record->Levels) add(ReadScrambled8(&level, stream, kStoreKey));
  return ok;
}

// A text field holds its terminator inside itself, whatever the file said.
void Terminate(char* field, size_t size) { field[size - 1] = '\0'; }

}  // namespace

// Renames a damaged file aside, but only while `path` still names the file
// that was read: another program may have saved a good one meanwhile.
std::string SetAsideDamaged(const std::string& path, const struct stat& wasRead) {
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) return {};
  if (now.st_dev != wasRead.st_dev || now.st_ino != wasRead.st_ino) return {};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".damaged-%lld-%ld",
                static_cast<long long>(std::time(nullptr)), static_cast<long>(getpid()));
  std::string aside = path + suffix;
  if (std::rename(path.c_str(), aside.c_str()) != 0) return {};
  return aside;
}

namespace {

// Writes the stored form of the record on the new file open as `descriptor`
// (platform::ReplaceFileWhole gives it; the stream's own descriptor is a
// copy, so that closing the stream leaves the file to its writer).
bool WriteNewFile(int descriptor, const OptionsRecord* record) {
  int copy = dup(descriptor);
  if (copy < 0) return false;
  TextStream* stream = StreamFromDescriptor(copy, "wb");  // closes `copy` on failure
  if (stream == nullptr) return false;
  bool ok = WriteStoredOptions(stream, record) && StreamFlush(stream) == 0;
  int error = errno;
  if (StreamClose(stream) != 0 && ok) return false;
  errno = error;
  return ok;
}

// A list whose Count lies outside 0..63 would be stored, but a load would
// throw the whole file away for it.
bool ListsCanBeStored(const OptionsRecord* record) {
  for (int which = 0; which < 3; ++which) {
    const ScanList* list = ListOfRecord(record, which);
    if (list != nullptr && (list->Count < 0 || list->Count > VARNOSK_MAX_ELEMENTS)) return false;
  }
  return true;
}

}  // namespace

std::string StoredOptionsPath() { return platform::WindowsFile(kStoredOptionsName); }

bool WriteStoredOptions(TextStream* stream, const OptionsRecord* record) {
  bool ok = WriteScrambledBytes(kSignature, sizeof kSignature, stream, kStoreKey) == 1;
  uint32_t sum = 0;
  ok = ok && WriteScrambled2(&kStoreVersion, stream, kStoreKey) == 1;
  sum += BlockSum();
  ok = ok && WriteSettings(stream, *record, &sum);
  ok = ok && WriteScrambled4(&sum, stream, kStoreKey) == 1;
  static const ScanList kEmpty{};
  for (int which = 0; which < 3 && ok; ++which) {
    const ScanList* list = ListOfRecord(record, which);
    ok = WriteScrambledScanList(list != nullptr ? list : &kEmpty, stream, kStoreKey) == 1;
    uint32_t listSum = BlockSum();
    ok = ok && WriteScrambled4(&listSum, stream, kStoreKey) == 1;
  }
  return ok;
}

StoreResult ReadStoredOptions(TextStream* stream, OptionsRecord* record) {
  char signature[kStoreSignatureSize];
  if (ReadScrambledBytes(signature, sizeof signature, stream, kStoreKey) != 1 ||
      std::memcmp(signature, kSignature, sizeof signature) != 0) {
    return StoreResult::kDamaged;
  }
  uint16_t version = 0;
  if (ReadScrambled2(&version, stream, kStoreKey) != 1) return StoreResult::kDamaged;
  if (version > kStoreVersion) return StoreResult::kNewer;
  if (version != kStoreVersion) return StoreResult::kDamaged;
  uint32_t sum = BlockSum();

  auto stored = std::make_unique<StoredRecord>();
  uint32_t storedSum = 0;
  if (!ReadSettings(stream, &stored->settings, &sum) ||
      ReadScrambled4(&storedSum, stream, kStoreKey) != 1 || storedSum != sum) {
    return StoreResult::kDamaged;
  }
  for (ScanList& list : stored->lists) {
    if (ReadScrambledScanList(&list, stream, kStoreKey) != 1) return StoreResult::kDamaged;
    uint32_t listSum = BlockSum();
    if (ReadScrambled4(&storedSum, stream, kStoreKey) != 1 || storedSum != listSum) {
      return StoreResult::kDamaged;
    }
    if (list.Count < 0 || list.Count > VARNOSK_MAX_ELEMENTS) return StoreResult::kDamaged;
  }
  char extra;
  if (StreamRead(&extra, 1, 1, stream) != 0) return StoreResult::kDamaged;
  if (StreamError(stream)) return StoreResult::kDamaged;

  // Sound: take it over, each text ending inside its field.
  OptionsRecord& settings = stored->settings;
  Terminate(settings.SupervisorName, sizeof settings.SupervisorName);
  Terminate(settings.SupervisorAddress, sizeof settings.SupervisorAddress);
  Terminate(settings.MailHost, sizeof settings.MailHost);
  Terminate(settings.Password, sizeof settings.Password);
  settings.PhraseList = record->PhraseList;
  settings.DomainList = record->DomainList;
  settings.NewsGroupList = record->NewsGroupList;
  for (int which = 0; which < 3; ++which) {
    ScanList* list = ListOfRecord(record, which);
    if (list == nullptr) continue;
    for (ScanElement& element : stored->lists[which].Elements) {
      Terminate(element.Text, sizeof element.Text);
    }
    std::memcpy(list, &stored->lists[which], sizeof(ScanList));
  }
  std::memcpy(record, &settings, sizeof settings);
  return StoreResult::kLoaded;
}

StoreResult LoadStoredOptions(OptionsRecord* record, std::string* setAside) {
  if (setAside != nullptr) setAside->clear();
  std::string path = StoredOptionsPath();
  if (path.empty()) return StoreResult::kMissing;
  // Non-blocking, so that a pipe planted under the name cannot hang a load.
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return StoreResult::kMissing;
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return StoreResult::kMissing;
  }
  TextStream* stream = StreamFromDescriptor(descriptor, "rb");
  if (stream == nullptr) return StoreResult::kMissing;
  StoreResult result = ReadStoredOptions(stream, record);
  StreamClose(stream);
  if (result == StoreResult::kDamaged || result == StoreResult::kNewer) {
    std::string aside = SetAsideDamaged(path, info);
    if (setAside != nullptr) *setAside = aside;
  }
  return result;
}

bool SaveStoredOptions(const OptionsRecord* record) {
  if (!ListsCanBeStored(record)) {
    errno = EINVAL;
    return false;
  }
  std::string path = StoredOptionsPath();
  if (path.empty()) return false;
  // 0600, but 0640 in a folder shared with a group (set-group-id: the
  // machine-wide folder of supervised accounts, where the supervisors' group
  // and the service read the options).
  size_t slash = path.rfind('/');
  std::string folder(path, 0, slash == 0 ? 1 : slash);
  struct stat folderInfo {};
  mode_t mode =
      stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_ISGID) != 0 ? 0640 : 0600;
  return platform::ReplaceFileWhole(
      path, [record](int descriptor) { return WriteNewFile(descriptor, record); }, mode);
}

void RepairStoredSums(unsigned char* bytes, size_t size) {
  if (bytes == nullptr || size < kStoreSize) return;
  const auto mask = static_cast<unsigned char>(kStoreKey);
  auto sumOf = [&](size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<unsigned char>(bytes[i] ^ mask);
    return sum;
  };
  auto store = [&](size_t at, uint32_t sum) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>((sum >> (8 * i)) ^ mask);
  };
  store(kStoreSettingsEnd, sumOf(kStoreSignatureSize, kStoreSettingsEnd));
  size_t at = kStoreListStart;
  for (int which = 0; which < 3; ++which) {
    store(at + sizeof(ScanList), sumOf(at, at + sizeof(ScanList)));
    at += sizeof(ScanList) + 4;
  }
}

}  // namespace lumarkin::options
