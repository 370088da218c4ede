#include "engine/lists/host_set_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine/lists/compiler.h"
#include "platform/textio.h"

namespace lumarkin::filter::lists {

std::shared_ptr<const MappedHostSet> MappedHostSet::Map(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  void* mapping = MAP_FAILED;
  std::size_t size = 0;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= kHostSetSizeLimit) {
    size = static_cast<std::size_t>(info.st_size);
    mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  std::shared_ptr<MappedHostSet> set(new MappedHostSet);
  set->mapping_ = mapping;
  set->size_ = size;
  if (!set->view_.Attach(mapping, size) || !set->view_.VerifyAll()) return nullptr;
  return set;
}

MappedHostSet::~MappedHostSet() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

HostSetPublisher::~HostSetPublisher() { Close(); }

bool HostSetPublisher::Open(const std::string& folder) {
  Close();
  std::string path = folder + "/" + kControlFileName;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info {};
  void* mapped = MAP_FAILED;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      info.st_size >= static_cast<off_t>(kControlFileSize)) {
    mapped = mmap(nullptr, kControlFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (mapped == MAP_FAILED) return false;
  control_ = static_cast<ControlBlock*>(mapped);
  folder_ = folder;
  // Temporary sets are named kHostSetTemporaryPrefix + the writer's pid.
  if (DIR* dir = opendir(folder.c_str())) {
    const std::size_t prefixLength = std::strlen(kHostSetTemporaryPrefix);
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, kHostSetTemporaryPrefix, prefixLength) != 0) continue;
      long pid = std::strtol(entry->d_name + prefixLength, nullptr, 10);
      if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) == 0) continue;
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
  }
  return true;
}

void HostSetPublisher::Close() {
  if (control_ != nullptr) munmap(control_, kControlFileSize);
  control_ = nullptr;
  folder_.clear();
}

std::string HostSetPublisher::Path() const { return folder_ + "/" + kHostSetFileName; }

std::uint64_t HostSetPublisher::Announced() const {
  return control_ == nullptr ? 0 : control_->hostSetGeneration.load(std::memory_order_acquire);
}

std::uint64_t HostSetPublisher::NextGeneration() const {
  std::uint64_t announced = Announced();
  return (announced > lastPublished_ ? announced : lastPublished_) + 1;
}

bool HostSetPublisher::Publish(std::vector<std::uint8_t>& bytes,
                               const std::function<void()>& beforeAnnounce) {
  if (control_ == nullptr) return false;
  std::uint64_t generation = NextGeneration();
  RestampHostSet(bytes, generation);
  std::string temporary =
      folder_ + "/" + kHostSetTemporaryPrefix + std::to_string(static_cast<long>(getpid()));
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // Readable by all the folder lets in, writable by nobody, as the image.
  bool written = fchmod(fd, 0444) == 0 && platform::WriteAll(fd, bytes.data(), bytes.size());
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), Path().c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  lastPublished_ = generation;
  if (beforeAnnounce) beforeAnnounce();
  control_->hostSetGeneration.store(generation, std::memory_order_release);
  return true;
}

void HostSetPublisher::Announce(std::uint64_t generation) {
  if (control_ == nullptr) return;
  if (generation > lastPublished_) lastPublished_ = generation;
  control_->hostSetGeneration.store(generation, std::memory_order_release);
}

void HostSetPublisher::Withdraw() {
  if (control_ == nullptr) return;
  std::uint64_t announced = Announced();
  if (announced > lastPublished_) lastPublished_ = announced;
  control_->hostSetGeneration.store(0, std::memory_order_release);
  unlink(Path().c_str());
}

}  // namespace lumarkin::filter::lists
