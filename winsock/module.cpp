// The sockets module WINSOCK (winsock.dll): the filter inside every
// Internet program.
//
// Differences from the old platform's sockets module:
//  - Programs keep using the system's own sockets calls; the module is
//    preloaded (LD_PRELOAD) and interposes them: name look-ups, connect,
//    sending and receiving on sockets, and the plain-text calls of the TLS
//    libraries (hooks.cpp, tls.cpp). What it does to the traffic follows the
//    filter image the engine published (format/image.h); with no image it
//    passes every call straight through, byte for byte.
//  - It is not a module of the module list: a program becomes a user of
//    WINSOCK at its first Internet socket or name look-up, not at load, and
//    users are counted apart from the list (platform/socketsusers.h), so
//    that hundreds of programs never fill it.
//  - Loading it costs a few checks; it links nothing but the C library.
//
// This file: the real functions, the module's standing in the process, the
// runtime folder, the image in force, and the reports to the engine.
#include "winsock/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/report.h"
#include "platform/runtimepath.h"
#include "platform/socketsusers.h"
#include "platform/unfiltered.h"
#include "winsock/supervision.h"

extern "C" char* program_invocation_short_name;

namespace lumarkin::winsock {

__thread void* t_tlsObject = nullptr;

ErrnoGuard::ErrnoGuard() : saved_(errno) {}
ErrnoGuard::~ErrnoGuard() { errno = saved_; }

namespace {

// ---- Real functions ----------------------------------------------------------

int Unavailable() {
  errno = ENOSYS;
  return -1;
}

// Stand-ins for functions an older C library may lack.
int NoCloseRange(unsigned, unsigned, int) { return Unavailable(); }
ssize_t ReadWithoutCheck(int fd, void* buffer, size_t size, size_t) {
  return lumarkin::winsock::realFunctions.read(fd, buffer, size);
}
ssize_t RecvWithoutCheck(int fd, void* buffer, size_t size, size_t, int flags) {
  return lumarkin::winsock::realFunctions.recv(fd, buffer, size, flags);
}
ssize_t RecvfromWithoutCheck(int fd, void* buffer, size_t size, size_t, int flags, sockaddr* from,
                             socklen_t* length) {
  return lumarkin::winsock::realFunctions.recvfrom(fd, buffer, size, flags, from, length);
}

template <class Function>
void Resolve(Function& slot, const char* name, Function fallback) {
  void* found = dlsym(RTLD_NEXT, name);
  slot = found != nullptr ? reinterpret_cast<Function>(found) : fallback;
}

// Every function a program cannot do without is in any C library that can
// run the module at all; a missing one leaves its slot null, which
// ResolveAll turns into a failing stand-in below.
template <class Function>
void ResolveRequired(Function& slot, const char* name) {
  slot = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int FailingInt() { return Unavailable(); }

void ResolveAll() {
  RealFunctions& r = lumarkin::winsock::realFunctions;
  ResolveRequired(r.socket, "socket");
  ResolveRequired(r.connect, "connect");
  ResolveRequired(r.close, "close");
  Resolve(r.close_range, "close_range", &NoCloseRange);
  ResolveRequired(r.dup, "dup");
  ResolveRequired(r.dup2, "dup2");
  ResolveRequired(r.dup3, "dup3");
  ResolveRequired(r.fcntl, "fcntl");
  ResolveRequired(r.shutdown, "shutdown");
  ResolveRequired(r.read, "read");
  ResolveRequired(r.write, "write");
  ResolveRequired(r.readv, "readv");
  ResolveRequired(r.writev, "writev");
  ResolveRequired(r.recv, "recv");
  ResolveRequired(r.recvfrom, "recvfrom");
  ResolveRequired(r.recvmsg, "recvmsg");
  ResolveRequired(r.send, "send");
  ResolveRequired(r.sendto, "sendto");
  ResolveRequired(r.sendmsg, "sendmsg");
  Resolve(r.read_chk, "__read_chk", &ReadWithoutCheck);
  Resolve(r.recv_chk, "__recv_chk", &RecvWithoutCheck);
  Resolve(r.recvfrom_chk, "__recvfrom_chk", &RecvfromWithoutCheck);
  ResolveRequired(r.getaddrinfo, "getaddrinfo");
  ResolveRequired(r.gethostbyname, "gethostbyname");
  ResolveRequired(r.gethostbyname2, "gethostbyname2");
  ResolveRequired(r.gethostbyname_r, "gethostbyname_r");
  ResolveRequired(r.gethostbyname2_r, "gethostbyname2_r");
  // A C library without one of these could not have started the program;
  // still, never leave a null to be called.
  void** slots = reinterpret_cast<void**>(&r);
  for (std::size_t i = 0; i < sizeof r / sizeof(void*); ++i) {
    if (slots[i] == nullptr) slots[i] = reinterpret_cast<void*>(&FailingInt);
  }
  lumarkin::winsock::realResolved.store(true, std::memory_order_release);
}

// ---- Standing ----------------------------------------------------------------

enum Standing : int { kUndecided = 0, kActive = 1, kInert = 2 };
std::atomic<int> standing{kUndecided};

// The system copy of the module (preloaded for supervised accounts) and the
// machine's list of them, both settled at load.
bool systemCopy = false;
Supervision supervision;

std::uint64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// ---- The runtime folder and the module's files ------------------------------

char runtimeFolder[PATH_MAX];
sockaddr_un reportAddress;
socklen_t reportAddressLength;
std::atomic<int> usersFd{-1};
std::atomic<const filter::ControlBlock*> control{nullptr};
std::atomic<std::uint64_t> nextControlAttempt{0};
std::atomic<bool> waitedForEngine{false};

// Joins the runtime folder and a name into `out`; false when it does not fit.
bool RuntimePath(const char* name, char* out, std::size_t size) {
  std::size_t folderLength = std::strlen(runtimeFolder);
  std::size_t nameLength = std::strlen(name);
  if (folderLength == 0 || folderLength + 1 + nameLength + 1 > size) return false;
  std::memcpy(out, runtimeFolder, folderLength);
  out[folderLength] = '/';
  std::memcpy(out + folderLength + 1, name, nameLength + 1);
  return true;
}

// Decides, once, whether the module works in this process, and where.
bool DecideStanding() {
  int decided = standing.load(std::memory_order_acquire);
  if (decided != kUndecided) return decided == kActive;
  bool active = true;
  char folder[PATH_MAX];
  if (systemCopy) {
    // The service's folder; nothing of the program's environment counts.
    std::memcpy(folder, kSystemRuntimeFolder, sizeof kSystemRuntimeFolder);
  } else {
    char configured[PATH_MAX];
    char canonical[PATH_MAX];
    // The system's own programs mark themselves (platform/unfiltered.h).
    if (dlsym(RTLD_DEFAULT, lumarkin::platform::kUnfilteredProgramSymbol) != nullptr) {
      active = false;
    }
    active = active &&
             lumarkin::platform::ConfiguredWindowsDirectory(configured, sizeof configured) &&
             realpath(configured, canonical) != nullptr &&
             lumarkin::platform::RuntimeFolderFor(canonical, folder, sizeof folder);
  }
  if (active) {
    std::memcpy(runtimeFolder, folder, sizeof folder);
    reportAddress.sun_family = AF_UNIX;
    active = RuntimePath(filter::kReportSocketName, reportAddress.sun_path,
                         sizeof reportAddress.sun_path);
    reportAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                 std::strlen(reportAddress.sun_path) + 1);
  }
  int expected = kUndecided;
  standing.compare_exchange_strong(expected, active ? kActive : kInert);
  return standing.load() == kActive;
}

// Holds the users lock of the sockets module for this process's lifetime.
void BecomeUser() {
  if (usersFd.load(std::memory_order_acquire) >= 0) return;
  char path[PATH_MAX];
  if (!RuntimePath(lumarkin::platform::kSocketsUsersFile, path, sizeof path)) return;
  // The service's file is the service's to make; a user's own is made here.
  int fd =
      systemCopy ? -1 : open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int expected = -1;
  if (Real().fcntl(fd, F_OFD_SETLK, &lock) != 0 || !usersFd.compare_exchange_strong(expected, fd)) {
    Real().close(fd);
  }
}

// True while a launcher runs for this runtime folder: it holds a record lock
// on its instance file (platform/instance.cpp).
bool LauncherRunning() {
  char path[PATH_MAX];
  return RuntimePath("TIMBRELO.instance", path, sizeof path) &&
         lumarkin::platform::RecordLockHeld(path);
}

// A file of the engine's: a regular file, not a link, of the engine's user
// (this user's own engine, or the service), that nobody else may write.
bool TrustedFile(const struct stat& info) {
  uid_t engine = systemCopy ? supervision.serviceHere : geteuid();
  return S_ISREG(info.st_mode) && info.st_uid == engine && (info.st_mode & 0022) == 0;
}

// Maps the control block once it exists (tried at most every 200 ms).
const filter::ControlBlock* MapControl() {
  const filter::ControlBlock* mapped = control.load(std::memory_order_acquire);
  if (mapped != nullptr) return mapped;
  std::uint64_t now = NowNanoseconds();
  std::uint64_t due = nextControlAttempt.load(std::memory_order_relaxed);
  if (now < due || !nextControlAttempt.compare_exchange_strong(due, now + 200000000ULL)) {
    return nullptr;
  }
  char path[PATH_MAX];
  if (!RuntimePath(filter::kControlFileName, path, sizeof path)) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* block = MAP_FAILED;
  if (fstat(fd, &info) == 0 && TrustedFile(info) &&
      info.st_size >= static_cast<off_t>(filter::kControlFileSize)) {
    block = mmap(nullptr, filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
  }
  Real().close(fd);
  if (block == MAP_FAILED) return nullptr;
  const auto* candidate = static_cast<const filter::ControlBlock*>(block);
  const filter::ControlBlock* expected = nullptr;
  if (std::memcmp(candidate->magic, filter::kControlMagic, sizeof filter::kControlMagic) != 0 ||
      !control.compare_exchange_strong(expected, candidate)) {
    munmap(block, filter::kControlFileSize);
    return control.load(std::memory_order_acquire);
  }
  return candidate;
}

// ---- Images ------------------------------------------------------------------
//
// An image, once mapped, is kept mapped for at least kRetireDelay after it
// stopped being the one in force: a hook takes the image in force after its
// real call returns and is done with it long before then. Older ones are
// unmapped when their slot is needed again.

struct MappedImage {
  filter::ImageView view;
  void* mapping;
  std::size_t size;
  std::atomic<std::uint64_t> retiredAt;  // 0 while in force or unused
  std::atomic<bool> inUse;
};

constexpr int kImageSlots = 8;
constexpr std::uint64_t kRetireDelay = 10ULL * 1000000000ULL;
MappedImage images[kImageSlots];
std::atomic<MappedImage*> inForce{nullptr};
std::atomic<std::uint64_t> seenGeneration{0};
std::atomic<bool> switching{false};
std::atomic<std::uint64_t> nextSwitchAttempt{0};

void Retire(MappedImage* image, std::uint64_t now) {
  if (image != nullptr) image->retiredAt.store(now, std::memory_order_release);
}

// A slot for a new image: an unused one, or one retired long enough ago.
MappedImage* FreeSlot(std::uint64_t now) {
  for (MappedImage& slot : images) {
    if (!slot.inUse.load(std::memory_order_acquire)) return &slot;
  }
  for (MappedImage& slot : images) {
    std::uint64_t retired = slot.retiredAt.load(std::memory_order_acquire);
    if (retired != 0 && now - retired > kRetireDelay) {
      munmap(slot.mapping, slot.size);
      slot.inUse.store(false, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

// Maps filter.image into a free slot; nullptr when it is missing, not the
// engine's, or fails its checks.
MappedImage* MapImage(std::uint64_t now) {
  char path[PATH_MAX];
  if (!RuntimePath(filter::kImageFileName, path, sizeof path)) return nullptr;
  MappedImage* slot = FreeSlot(now);
  if (slot == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* mapping = MAP_FAILED;
  std::size_t size = 0;
  if (fstat(fd, &info) == 0 && TrustedFile(info) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= filter::kImageSizeLimit) {
    size = static_cast<std::size_t>(info.st_size);
    mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  Real().close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  if (!slot->view.Attach(mapping, size)) {
    munmap(mapping, size);
    return nullptr;
  }
  slot->mapping = mapping;
  slot->size = size;
  slot->retiredAt.store(0, std::memory_order_relaxed);
  slot->inUse.store(true, std::memory_order_release);
  return slot;
}

// Takes up what the control block says, when its generation moved on. One
// thread at a time; the others go on with the image they have.
void Refresh(const filter::ControlBlock* block, std::uint64_t generation) {
  std::uint64_t now = NowNanoseconds();
  std::uint64_t due = nextSwitchAttempt.load(std::memory_order_relaxed);
  if (now < due) return;
  if (switching.exchange(true, std::memory_order_acquire)) return;
  MappedImage* previous = inForce.load(std::memory_order_acquire);
  if (block->state.load(std::memory_order_acquire) != filter::kControlPublished) {
    inForce.store(nullptr, std::memory_order_release);
    Retire(previous, now);
    seenGeneration.store(generation, std::memory_order_release);
  } else if (MappedImage* image = MapImage(now)) {
    inForce.store(image, std::memory_order_release);
    Retire(previous, now);
    seenGeneration.store(generation, std::memory_order_release);
  } else {
    // Nothing usable (a damaged file, or every slot still retiring): pass
    // through meanwhile, and try again a little later.
    inForce.store(nullptr, std::memory_order_release);
    Retire(previous, now);
    nextSwitchAttempt.store(now + 100000000ULL, std::memory_order_relaxed);
  }
  switching.store(false, std::memory_order_release);
}

}  // namespace

RealFunctions realFunctions;
std::atomic<bool> realResolved{false};

void ResolveRealFunctions() { ResolveAll(); }

bool Inert() { return standing.load(std::memory_order_relaxed) == kInert; }

const filter::ImageView* CurrentImage() {
  const filter::ControlBlock* block = control.load(std::memory_order_acquire);
  if (block == nullptr) return nullptr;
  std::uint64_t generation = block->generation.load(std::memory_order_acquire);
  if (generation != seenGeneration.load(std::memory_order_acquire)) Refresh(block, generation);
  MappedImage* image = inForce.load(std::memory_order_acquire);
  if (image == nullptr || !image->view.Filtering()) return nullptr;
  return &image->view;
}

const filter::ImageView* ImageForNewActivity() {
  if (!DecideStanding()) return nullptr;
  BecomeUser();
  MapControl();
  if (const filter::ImageView* image = CurrentImage()) return image;
  // The first connections of a session: the launcher starts the engine at
  // its next step once this program is a user. Wait for it once, briefly,
  // and only when a launcher is there to do it and no engine ever
  // published (after a Stop nothing waits).
  const filter::ControlBlock* block = control.load(std::memory_order_acquire);
  if (block != nullptr && block->state.load(std::memory_order_acquire) != filter::kControlEmpty) {
    return nullptr;
  }
  if (waitedForEngine.exchange(true) || !LauncherRunning()) return nullptr;
  std::uint64_t deadline = NowNanoseconds() + 1000000000ULL;
  while (NowNanoseconds() < deadline) {
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
    nextControlAttempt.store(0, std::memory_order_relaxed);
    block = MapControl();
    if (block != nullptr &&
        block->state.load(std::memory_order_acquire) == filter::kControlPublished) {
      return CurrentImage();
    }
  }
  return nullptr;
}

void SendReport(std::uint8_t kind, const filter::EntryRecord& entry, const char* entryText,
                std::uint16_t actionsTaken, const std::uint8_t* seen, std::size_t seenLength) {
  static std::atomic<std::uint32_t> dropped{0};
  if (standing.load(std::memory_order_relaxed) != kActive) return;
  filter::Report report{};
  report.magic = filter::kReportMagic;
  report.version = filter::kReportVersion;
  report.kind = kind;
  report.level = entry.level;
  report.actions = actionsTaken;
  report.dropped = dropped.load(std::memory_order_relaxed);
  const char* program = program_invocation_short_name;
  if (program != nullptr) std::strncpy(report.program, program, sizeof report.program - 1);
  std::size_t textLength =
      entry.textLength < sizeof report.entry ? entry.textLength : sizeof report.entry - 1;
  std::memcpy(report.entry, entryText, textLength);
  if (seenLength > sizeof report.seen - 1) seenLength = sizeof report.seen - 1;
  if (seen != nullptr) std::memcpy(report.seen, seen, seenLength);
  int fd = Real().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool sent = false;
  if (fd >= 0) {
    sent = Real().sendto(fd, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&reportAddress),
                         reportAddressLength) == static_cast<ssize_t>(sizeof report);
    Real().close(fd);
  }
  if (!sent) dropped.fetch_add(1, std::memory_order_relaxed);
}

void ProgramClosed(int fd) {
  int expected = fd;
  // The program closed the descriptor that held the users lock (some close
  // every descriptor they did not open): the lock went with it; the next
  // network activity takes a new one.
  usersFd.compare_exchange_strong(expected, -1);
}

namespace {

__attribute__((constructor)) void LoadModule() {
  // The few checks a program pays at start: the real functions, and
  // whether the module may work here at all (supervision.h). Everything
  // else waits for the program's first network activity.
  Real();
  if (getauxval(AT_SECURE) != 0) {
    standing.store(kInert, std::memory_order_relaxed);
    return;
  }
  Dl_info self{};
  systemCopy = dladdr(reinterpret_cast<void*>(&LoadModule), &self) != 0 &&
               self.dli_fname != nullptr &&
               std::strncmp(self.dli_fname, kSystemCopyPrefix, sizeof kSystemCopyPrefix - 1) == 0;
  supervision = ReadSupervision();
  bool works = systemCopy ? supervision.supervised : !supervision.supervised;
  if (!works) standing.store(kInert, std::memory_order_relaxed);
}

}  // namespace
}  // namespace lumarkin::winsock
