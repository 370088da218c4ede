/*
 * Writes the engine's published files into the runtime folder and announces them through a
 * memory-mapped control block. Open maps the fixed-size block and sets it up when its magic is
 * absent; the publishing calls do nothing until Open succeeds, and Close unmaps the block. Each
 * file is written whole by WriteWhole under a temporary name and renamed into place. Only after
 * that are the block's atomic fields stored with release order, so a reader that sees a new
 * generation finds the matching file. Image generations follow the block's counter, while host set
 * generations also follow lastHostSet_, so they keep rising after a withdrawal.
 */
#include "engine/publish/publisher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "format/host_set.h"
#include "platform/textio.h"

namespace lumarkin::filter {
namespace {

// Temporary files are named by a prefix (format/image.h, format/host_set.h)
// and the writer's pid; those whose writer is gone are left-overs of an
// engine that died while writing.
void RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    for (const char* prefix : {kImageTemporaryPrefix, kHostSetTemporaryPrefix}) {
      const std::size_t prefixLength = std::strlen(prefix);
      if (std::strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
      // The pid follows the prefix. A temporary is kept only when that pid is positive, is not
      // this process, and kill with signal 0 succeeds. Unparsable names, this process's own
      // leftovers and pids that are gone or cannot be signalled are removed. Each name is tested
      // against both prefixes.
      long pid = std::strtol(entry->d_name + prefixLength, nullptr, 10);
      if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) == 0) continue;
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

Publisher::~Publisher() { Close(); }

bool Publisher::Open(const std::string& folder) {
  Close();
  std::string path = folder + "/" + kControlFileName;
  // O_NOFOLLOW refuses a symbolic link in place of the file. The checks below also require a
  // regular file owned by the effective user before it is mapped.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  struct stat info {};
  void* mapped = MAP_FAILED;
  // Readable by every program the folder lets in, whatever the umask (the
  // machine-wide service's keeps others out of what it makes).
  if (fchmod(fd, 0644) == 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_uid == geteuid() &&
      (info.st_size == static_cast<off_t>(kControlFileSize) ||
       ftruncate(fd, kControlFileSize) == 0)) {
    mapped = mmap(nullptr, kControlFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // The descriptor is closed either way; a shared mapping stays valid after close.
  close(fd);
  if (mapped == MAP_FAILED) return false;
  control_ = static_cast<ControlBlock*>(mapped);
  // Nobody else writes the block: a new file is set up here, and an old
  // one keeps its generations, so programs that mapped it see the numbers
  // go on rising.
  if (std::memcmp(control_->magic, kControlMagic, sizeof kControlMagic) != 0) {
    control_->generation.store(0);
    control_->state.store(kControlEmpty);
    std::memcpy(control_->magic, kControlMagic, sizeof kControlMagic);
  }
  // The pid is written on every Open, whether the block was new or not.
  control_->enginePid = static_cast<std::uint32_t>(getpid());
  folder_ = folder;
  RemoveStaleTemporaries(folder_);
  return true;
}

void Publisher::Close() {
  if (control_ != nullptr) munmap(control_, kControlFileSize);
  control_ = nullptr;
  folder_.clear();
}

bool Publisher::WriteWhole(const char* name, const char* temporaryPrefix,
                           const std::vector<std::uint8_t>& bytes) const {
  std::string temporary =
      folder_ + "/" + temporaryPrefix + std::to_string(static_cast<long>(getpid()));
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // Readable by all the folder lets in, writable by nobody: a program checks
  // both before it maps the file (format/published.h).
  bool written = fchmod(fd, 0444) == 0 && platform::WriteAll(fd, bytes.data(), bytes.size());
  // close is checked as well, since a write error can first show there. A failed write or rename
  // unlinks the temporary and leaves the file in force untouched.
  written = close(fd) == 0 && written;
  std::string path = folder_ + "/" + name;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// ---- The image ------------------------------------------------------------------

std::uint64_t Publisher::NextGeneration() const {
  // Without a block the next generation is 1; with one it is the block's counter plus 1, so a
  // counter of 7 gives 8.
  return control_ == nullptr ? 1 : control_->generation.load() + 1;
}

bool Publisher::Publish(std::vector<std::uint8_t>& image) {
  if (control_ == nullptr) return false;
  std::uint64_t generation = NextGeneration();
  StampImageGeneration(image.data(), image.size(), generation);
  if (!WriteWhole(kImageFileName, kImageTemporaryPrefix, image)) return false;
  // The state is stored before the generation, so a reader that sees the new generation also sees
  // the published state. A failed write returns before either changes.
  control_->state.store(kControlPublished, std::memory_order_release);
  control_->generation.store(generation, std::memory_order_release);
  return true;
}

void Publisher::Withdraw() {
  if (control_ == nullptr) return;
  control_->state.store(kControlWithdrawn, std::memory_order_release);
  // Raising the generation without a new file is what makes readers notice the withdrawn state.
  control_->generation.store(control_->generation.load() + 1, std::memory_order_release);
}

void Publisher::SetGatewayPort(std::uint16_t port) {
  if (control_ != nullptr) control_->gatewayPort.store(port, std::memory_order_release);
}

// ---- The host set -----------------------------------------------------------------

std::string Publisher::HostSetPath() const { return folder_ + "/" + kHostSetFileName; }

std::uint64_t Publisher::AnnouncedHostSet() const {
  return control_ == nullptr ? 0 : control_->hostSetGeneration.load(std::memory_order_acquire);
}

std::uint64_t Publisher::NextHostSetGeneration() const {
  std::uint64_t announced = AnnouncedHostSet();
  // The larger of the announced and last-written generations, plus 1. If WithdrawHostSet has
  // stored 0 while lastHostSet_ is 5, the next set carries 6, so no number readers have seen is
  // reused.
  return (announced > lastHostSet_ ? announced : lastHostSet_) + 1;
}

bool Publisher::PublishHostSet(std::vector<std::uint8_t>& bytes,
                               const std::function<void()>& beforeAnnounce) {
  if (control_ == nullptr) return false;
  std::uint64_t generation = NextHostSetGeneration();
  StampHostSetGeneration(bytes.data(), bytes.size(), generation);
  if (!WriteWhole(kHostSetFileName, kHostSetTemporaryPrefix, bytes)) return false;
  // lastHostSet_ is raised before the hook runs, and the hook runs after the file is in place but
  // before readers are told. A failed write leaves both the count and the announcement as they
  // were.
  lastHostSet_ = generation;
  if (beforeAnnounce) beforeAnnounce();
  control_->hostSetGeneration.store(generation, std::memory_order_release);
  return true;
}

void Publisher::AnnounceHostSet(std::uint64_t generation) {
  if (control_ == nullptr) return;
  // lastHostSet_ is only ever raised, so announcing an older generation never makes the next
  // number repeat one already used.
  if (generation > lastHostSet_) lastHostSet_ = generation;
  control_->hostSetGeneration.store(generation, std::memory_order_release);
}

void Publisher::WithdrawHostSet() {
  if (control_ == nullptr) return;
  std::uint64_t announced = AnnouncedHostSet();
  // The announced number is folded into lastHostSet_ before the announcement is cleared. The file
  // is removed only after readers are told there is no set.
  if (announced > lastHostSet_) lastHostSet_ = announced;
  control_->hostSetGeneration.store(0, std::memory_order_release);
  unlink(HostSetPath().c_str());
}

}  // namespace lumarkin::filter
