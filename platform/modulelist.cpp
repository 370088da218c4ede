// The module list (Tool Help's ModuleFirst/ModuleNext) and the shared slot
// table that the module list and the window registry are built on.
// Where it differs from the old platform, and why: docs/platform.md.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel.h"
#include "platform/sharedtable.h"
#include "platform/socketsusers.h"
#include "platform/toolhelp.h"

namespace lumarkin::platform {
namespace {

struct TableHeader {
  std::atomic<std::uint32_t> magic;
  std::uint32_t slotSize;
  std::uint32_t slotCount;
  std::atomic<std::uint32_t> used;
};

constexpr std::size_t kHeaderSize = 64;
static_assert(sizeof(TableHeader) <= kHeaderSize);

// A new generation for a slot, never 0: the handles its last owner gave out
// no longer match it.
void AdvanceGeneration(SlotHeader* slot) {
  std::uint32_t next = slot->generation.load() + 1;
  slot->generation.store(next == 0 ? 1 : next, std::memory_order_release);
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

}  // namespace

std::string CachedRuntimeDirectory() {
  // Never torn down: library destructors that run at exit still use it.
  struct Cache {
    std::mutex lock;
    bool valid = false;
    std::string windir;
    std::string runtime;
  };
  static Cache& cache = *new Cache;
  const char* windir = std::getenv("WINDIR");
  std::string key = windir != nullptr ? windir : "";
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.valid && key == cache.windir) return cache.runtime;
  std::string runtime = RuntimeDirectory();
  if (runtime.empty()) return {};
  cache.valid = true;
  cache.windir = key;
  cache.runtime = runtime;
  return runtime;
}

SharedTable* SharedTable::Open(const char* fileName, std::uint32_t magic, std::size_t slotSize,
                               std::size_t slotCount, DeadSlotCleaner cleaner) {
  // The walks of the module list call this for every entry: a small cache
  // per thread, keyed by the file and the value of WINDIR, answers without a
  // lock, an allocation or a system call. It is plain data, so that it still
  // serves the destructors that run at exit or when a library is unloaded.
  struct Recent {
    const char* fileName;
    SharedTable* table;
    bool hasWindir;
    char windir[256];
  };
  thread_local Recent recent[4];
  thread_local unsigned recentNext;
  const char* windir = std::getenv("WINDIR");
  for (const Recent& entry : recent) {
    if (entry.table != nullptr && entry.fileName == fileName &&
        entry.hasWindir == (windir != nullptr) &&
        (windir == nullptr || std::strcmp(entry.windir, windir) == 0)) {
      return entry.table;
    }
  }
  auto remember = [&](SharedTable* table) {
    if (windir != nullptr && std::strlen(windir) >= sizeof recent[0].windir) return;
    Recent& entry = recent[recentNext++ % std::size(recent)];
    entry.fileName = fileName;
    entry.table = table;
    entry.hasWindir = windir != nullptr;
    std::strcpy(entry.windir, windir != nullptr ? windir : "");
  };

  static std::mutex lock;
  // Mapped for the life of the process, and never torn down at exit: other
  // static destructors may still walk a table.
  static auto& tables = *new std::map<std::string, SharedTable*>;

  std::string runtime = CachedRuntimeDirectory();
  if (runtime.empty()) return nullptr;
  std::string path = runtime + "/" + fileName;
  std::lock_guard<std::mutex> guard(lock);
  auto found = tables.find(path);
  if (found != tables.end()) {
    remember(found->second);
    return found->second;
  }

  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  const std::size_t size = kHeaderSize + slotSize * slotCount;
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_uid == geteuid() && (info.st_mode & 0077) == 0) {
    bool sized = static_cast<std::size_t>(info.st_size) == size;
    if (info.st_size == 0) sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (sized) mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  SharedTable* table = nullptr;
  if (mapped != MAP_FAILED) {
    auto* header = static_cast<TableHeader*>(mapped);
    table = new SharedTable(static_cast<unsigned char*>(mapped), kHeaderSize, slotSize, slotCount,
                            cleaner);
    bool ready = header->magic.load(std::memory_order_acquire) == magic &&
                 header->slotSize == slotSize && header->slotCount == slotCount;
    if (!ready && header->magic.load() == 0) {
      // A new file, or one whose first user died before it finished: set it
      // up under the file lock, and mark it ready last.
      std::memset(mapped, 0, size);
      ready = true;
      for (std::size_t i = 0; i < slotCount && ready; ++i) {
        SlotHeader* slot = table->Slot(i);
        ready = InitialiseMutex(&slot->owner);
        slot->generation.store(1);
      }
      header->slotSize = static_cast<std::uint32_t>(slotSize);
      header->slotCount = static_cast<std::uint32_t>(slotCount);
      if (ready) header->magic.store(magic, std::memory_order_release);
    }
    if (!ready) {
      munmap(mapped, size);
      delete table;
      table = nullptr;
    }
  }
  // The mapping keeps the open file alive, so closing alone would keep the
  // lock: let go of it first.
  flock(fd, LOCK_UN);
  close(fd);
  if (table != nullptr) {
    tables[path] = table;
    remember(table);
  }
  return table;
}

std::size_t SharedTable::Used() const {
  std::size_t used = reinterpret_cast<TableHeader*>(base_)->used.load(std::memory_order_acquire);
  return used < count_ ? used : count_;
}

long SharedTable::Claim() {
  auto* header = reinterpret_cast<TableHeader*>(base_);
  for (std::size_t i = 0; i < count_; ++i) {
    SlotHeader* slot = Slot(i);
    if (slot->state.load(std::memory_order_acquire) == kSlotLive && i < Used()) {
      // Live, or dead and waiting to be cleaned: IsLive cleans it.
      if (IsLive(i)) continue;
    }
    int result = pthread_mutex_trylock(&slot->owner);
    if (result == EOWNERDEAD) {
      RecoverDeadSlot(slot);
      result = 0;
    }
    if (result != 0) continue;
    if (slot->state.load(std::memory_order_acquire) != kSlotFree) {
      pthread_mutex_unlock(&slot->owner);
      continue;
    }
    slot->pid = static_cast<std::int32_t>(getpid());
    std::uint32_t used = header->used.load();
    while (used < i + 1 && !header->used.compare_exchange_weak(used, i + 1)) {
    }
    return static_cast<long>(i);
  }
  return -1;
}

void SharedTable::Publish(std::size_t index) {
  Slot(index)->state.store(kSlotLive, std::memory_order_release);
}

void SharedTable::Release(std::size_t index) {
  SlotHeader* slot = Slot(index);
  slot->state.store(kSlotFree, std::memory_order_release);
  AdvanceGeneration(slot);
  pthread_mutex_unlock(&slot->owner);
}

void SharedTable::RecoverDeadSlot(SlotHeader* slot) {
  if (slot->state.load() == kSlotLive) {
    if (cleaner_ != nullptr) cleaner_(slot);
    slot->state.store(kSlotFree, std::memory_order_release);
    AdvanceGeneration(slot);
  }
  pthread_mutex_consistent(&slot->owner);
}

bool SharedTable::IsLive(std::size_t index) {
  SlotHeader* slot = Slot(index);
  if (slot->state.load(std::memory_order_acquire) != kSlotLive) return false;
  int result = pthread_mutex_trylock(&slot->owner);
  if (result == EBUSY) return slot->state.load(std::memory_order_acquire) == kSlotLive;
  if (result == EOWNERDEAD) {
    RecoverDeadSlot(slot);
    pthread_mutex_unlock(&slot->owner);
    return false;
  }
  // Got it: the owner has let go without clearing the slot (it cannot be
  // live), or the mutex cannot be used at all.
  if (result == 0) {
    if (slot->state.load() == kSlotLive) {
      if (cleaner_ != nullptr) cleaner_(slot);
      slot->state.store(kSlotFree, std::memory_order_release);
    }
    pthread_mutex_unlock(&slot->owner);
  }
  return false;
}

namespace {

// The module table: one slot per registration.
struct ModuleSlot {
  SlotHeader header;
  char name[MAX_MODULE_NAME + 1];
  char exePath[MAX_PATH + 1];
};

constexpr std::uint32_t kModuleMagic = 0x4C4D4F44;  // "LMOD"
constexpr std::size_t kModuleSlots = 256;

SharedTable* ModuleTable() {
  return SharedTable::Open("modules.table", kModuleMagic, sizeof(ModuleSlot), kModuleSlots,
                           nullptr);
}

ModuleSlot* ModuleAt(SharedTable* table, std::size_t index) {
  return reinterpret_cast<ModuleSlot*>(table->Slot(index));
}

// This copy of the layer's own registrations: table, slot, owning process.
struct Registration {
  SharedTable* table;
  std::size_t slot;
  pid_t pid;
};
// Made on first use and never torn down, like the tables: a library's
// constructor may register before the static objects of its copy of the
// layer exist, and its destructor unregister after they are gone.
std::mutex registrationsLock;
std::vector<Registration>& Registrations() {
  static auto* registrations = new std::vector<Registration>;
  return *registrations;
}

// wNext values past the table's slots: the sockets module's entry, the end.
constexpr WORD kSocketsEntryNext = 0x8000;
constexpr WORD kEndNext = 0x8001;
static_assert(kModuleSlots < kSocketsEntryNext);

// True while some process holds the sockets module's users lock (see
// socketsusers.h).
bool SocketsModuleInUse() {
  std::string runtime = CachedRuntimeDirectory();
  return !runtime.empty() && RecordLockHeld((runtime + "/" + kSocketsUsersFile).c_str());
}

// Fills `entry` with the first module at or after `start` (a slot, then the
// sockets module's entry) and sets its wNext; FALSE past the last.
BOOL FillEntryFrom(SharedTable* table, std::size_t start, MODULEENTRY* entry) {
  if (start < kSocketsEntryNext) {
    std::size_t used = table->Used();
    for (std::size_t i = start; i < used; ++i) {
      const ModuleSlot* slot = ModuleAt(table, i);
      std::uint32_t generation = slot->header.generation.load(std::memory_order_acquire);
      if (!table->IsLive(i)) continue;
      std::memcpy(entry->szModule, slot->name, sizeof entry->szModule);
      entry->szModule[MAX_MODULE_NAME] = '\0';
      std::size_t pathLength = strnlen(slot->exePath, MAX_PATH);
      std::memcpy(entry->szExePath, slot->exePath, pathLength);
      entry->szExePath[pathLength] = '\0';
      entry->hModule = static_cast<WORD>(i + 1);
      entry->wcUsage = 1;
      entry->wNext = static_cast<WORD>(i + 1);
      // A slot freed (and perhaps taken again) while it was copied leaves a
      // torn entry: skip it.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot->header.state.load(std::memory_order_acquire) != kSlotLive ||
          slot->header.generation.load(std::memory_order_acquire) != generation) {
        continue;
      }
      return TRUE;
    }
    start = kSocketsEntryNext;
  }
  if (start == kSocketsEntryNext && SocketsModuleInUse()) {
    std::memset(entry->szModule, 0, sizeof entry->szModule);
    std::memcpy(entry->szModule, kSocketsModuleName, sizeof kSocketsModuleName);
    entry->szExePath[0] = '\0';
    entry->hModule = static_cast<WORD>(kModuleSlots + 1);
    entry->wcUsage = 1;
    entry->wNext = kEndNext;
    return TRUE;
  }
  entry->wNext = kEndNext;
  return FALSE;
}

}  // namespace
}  // namespace lumarkin::platform

using lumarkin::platform::ModuleAt;
using lumarkin::platform::ModuleSlot;
using lumarkin::platform::ModuleTable;
using lumarkin::platform::SharedTable;

BOOL ModuleFirst(MODULEENTRY* entry) {
  if (entry == nullptr || entry->dwSize != sizeof(MODULEENTRY)) return FALSE;
  SharedTable* table = ModuleTable();
  if (table == nullptr) return FALSE;
  return lumarkin::platform::FillEntryFrom(table, 0, entry);
}

BOOL ModuleNext(MODULEENTRY* entry) {
  if (entry == nullptr || entry->dwSize != sizeof(MODULEENTRY)) return FALSE;
  SharedTable* table = ModuleTable();
  if (table == nullptr) return FALSE;
  return lumarkin::platform::FillEntryFrom(table, entry->wNext, entry);
}

BOOL RegisterModule(LPCSTR name) {
  using namespace lumarkin::platform;
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > MAX_MODULE_NAME) return FALSE;
  SharedTable* table = ModuleTable();
  if (table == nullptr) return FALSE;
  long index = table->Claim();
  if (index < 0) return FALSE;
  ModuleSlot* slot = ModuleAt(table, static_cast<std::size_t>(index));
  std::memset(slot->name, 0, sizeof slot->name);
  std::memcpy(slot->name, name, std::strlen(name));
  std::memset(slot->exePath, 0, sizeof slot->exePath);
  ssize_t length = readlink("/proc/self/exe", slot->exePath, MAX_PATH);
  if (length < 0) slot->exePath[0] = '\0';
  table->Publish(static_cast<std::size_t>(index));
  std::lock_guard<std::mutex> guard(registrationsLock);
  Registrations().push_back({table, static_cast<std::size_t>(index), getpid()});
  return TRUE;
}

void UnregisterModule(LPCSTR name) {
  using namespace lumarkin::platform;
  if (name == nullptr) return;
  // The entry is found through this copy's own registrations, whatever the
  // Windows directory is now: a library's destructor may run at exit, when
  // the environment has changed.
  std::lock_guard<std::mutex> guard(registrationsLock);
  pid_t self = getpid();
  auto& registrations = Registrations();
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    // A forked child's copy of the list names its parent's entries.
    if (it->pid != self) continue;
    if (std::strcmp(ModuleAt(it->table, it->slot)->name, name) != 0) continue;
    it->table->Release(it->slot);
    registrations.erase(it);
    return;
  }
}
