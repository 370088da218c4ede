// Whether the sockets module works in this process, and where (activation.h).
#include "winsock/activation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "format/report.h"
#include "platform/runtimepath.h"
#include "platform/socketsusers.h"
#include "platform/unfiltered.h"
#include "winsock/auxiliary_vector.h"
#include "winsock/interposition.h"
#include "winsock/real_functions.h"
#include "winsock/supervision.h"

namespace lumarkin::winsock {
namespace {

enum Activity : int { kUndecided = 0, kActive = 1, kOff = 2 };
std::atomic<int> activity{kUndecided};

// The system copy of the module (preloaded for supervised accounts) and the
// machine's list of them, both settled at load.
bool systemCopy = false;
Supervision supervision;

char runtimeFolder[PATH_MAX];
sockaddr_un reportAddress;
socklen_t reportAddressLength;
std::atomic<int> usersFd{-1};

// The process whose memory this is: set at load and in a child made by
// fork, which has a copy of its own. A child made by vfork, or by clone
// with CLONE_VM, finds its parent's here.
std::atomic<pid_t> ownProcess{0};
void RecordOwnProcess() { ownProcess.store(getpid(), std::memory_order_relaxed); }

}  // namespace

bool InParentsMemory() {
  pid_t own = ownProcess.load(std::memory_order_relaxed);
  return own != 0 && own != getpid();
}

void DecideAtLoad() {
  RecordOwnProcess();
  pthread_atfork(nullptr, nullptr, RecordOwnProcess);
  // Raised privileges as the kernel recorded them at exec; the C library's
  // getauxval, which a preloaded library could define to turn the module
  // off, only when that record cannot be read.
  unsigned long secure = 0;
  if (!KernelAuxiliaryValue(AT_SECURE, &secure)) secure = getauxval(AT_SECURE);
  if (secure != 0) {
    activity.store(kOff, std::memory_order_relaxed);
    return;
  }
  Dl_info self{};
  systemCopy = dladdr(reinterpret_cast<void*>(&DecideAtLoad), &self) != 0 &&
               self.dli_fname != nullptr &&
               std::strncmp(self.dli_fname, kSystemCopyPrefix, sizeof kSystemCopyPrefix - 1) == 0;
  supervision = ReadSupervision();
  bool works = systemCopy ? supervision.supervised : !supervision.supervised;
  if (!works) {
    activity.store(kOff, std::memory_order_relaxed);
    return;
  }
  // A supervised program whose calls a library preloaded ahead takes
  // before the module does is kept off the Internet (interposition.h).
  const char* holder = nullptr;
  if (systemCopy) {
    if (const char* call = FirstCallPassingBy(&holder)) RefuseInternet(call, holder);
  }
  // One whose uid cannot be told, where the supervised accounts' profiles
  // differ, has no image known to be its own: it fails closed
  // (supervision.h).
  if (systemCopy && supervision.profileUnknown) {
    KeepOffInternet(
        "in a user namespace without a uid map the Lumarkin filter cannot tell whose program "
        "this is (unshare -U -r gives it one)");
  }
}

bool ModuleOff() { return activity.load(std::memory_order_relaxed) == kOff; }

bool ModuleKnownActive() { return activity.load(std::memory_order_relaxed) == kActive; }

bool RuntimePath(const char* name, char* out, std::size_t size) {
  std::size_t folderLength = std::strlen(runtimeFolder);
  std::size_t nameLength = std::strlen(name);
  if (folderLength == 0 || folderLength + 1 + nameLength + 1 > size) return false;
  std::memcpy(out, runtimeFolder, folderLength);
  out[folderLength] = '/';
  std::memcpy(out + folderLength + 1, name, nameLength + 1);
  return true;
}

bool ModuleActive() {
  int decided = activity.load(std::memory_order_acquire);
  if (decided != kUndecided) return decided == kActive;
  bool active = true;
  char folder[PATH_MAX];
  if (systemCopy) {
    // The service's folder (the uid's profile's); nothing of the program's
    // environment counts.
    active = ServiceRuntimeFolder(supervision, folder, sizeof folder);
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
  activity.compare_exchange_strong(expected, active ? kActive : kOff);
  return activity.load() == kActive;
}

const sockaddr_un& ReportAddress(socklen_t* length) {
  *length = reportAddressLength;
  return reportAddress;
}

uid_t EngineUser() { return systemCopy ? supervision.serviceHere : geteuid(); }

namespace {

// The users lock's descriptor, moved up near the top of the numbers a
// program usually has (the first 1024): a program that looks for free
// numbers just above its own, or closes a few of them (CPython's closerange
// tests), does not meet it. Never higher, so that the kernel's table of a
// program with a large limit does not grow for it.
int OutOfTheWay(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
  rlim_t top = limit.rlim_cur < 1024 ? limit.rlim_cur : 1024;
  if (top < 128 || static_cast<rlim_t>(fd) >= top - 64) return fd;
  int moved = REAL(fcntl)(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 64));
  if (moved < 0) return fd;
  REAL(close)(fd);
  return moved;
}

}  // namespace

void BecomeUser() {
  if (usersFd.load(std::memory_order_acquire) >= 0) return;
  char path[PATH_MAX];
  if (!RuntimePath(lumarkin::platform::kSocketsUsersFile, path, sizeof path)) return;
  // The service's file is the service's to make; a user's own is made here.
  int fd =
      systemCopy ? -1 : open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  fd = OutOfTheWay(fd);
  int expected = -1;
  if (!lumarkin::platform::TakeUsersLock(fd, REAL(fcntl)) ||
      !usersFd.compare_exchange_strong(expected, fd)) {
    REAL(close)(fd);
  }
}

void ProgramClosed(int fd) {
  int expected = fd;
  // The program closed the descriptor that held the users lock (some close
  // every descriptor they did not open): the lock went with it; the next
  // network activity takes a new one.
  usersFd.compare_exchange_strong(expected, -1);
}

void ProgramClosedRange(unsigned first, unsigned last) {
  int held = usersFd.load(std::memory_order_acquire);
  if (held >= 0 && static_cast<unsigned>(held) >= first && static_cast<unsigned>(held) <= last) {
    ProgramClosed(held);
  }
}

bool HoldsUsersLock(int fd) { return fd >= 0 && usersFd.load(std::memory_order_relaxed) == fd; }

}  // namespace lumarkin::winsock
