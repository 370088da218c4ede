#include "gateway/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "gateway/tls_authority.h"

namespace lumarkin::gateway {
namespace {

// Rights of later versions than the system's headers may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

// Every file system right the kernel's version of Landlock handles.
std::uint64_t HandledRights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // version 1
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// The rights that a rule on a file, not a folder, may name.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool AddRule(int ruleset, int fd, std::uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Allows everything on every entry of `folder` but `skipped`.
bool AllowSiblings(int ruleset, const std::string& folder, const std::string& skipped,
                   std::uint64_t handled, std::string& problem) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    problem = "cannot list " + folder + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == skipped) continue;
    Descriptor fd(openat(dirfd(listing), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // Gone since the listing, or a link: a link's target is reached by its
    // own path, which these rules judge.
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    std::uint64_t rights = S_ISDIR(info.st_mode) ? handled : handled & kFileRights;
    if (!AddRule(ruleset, fd.get(), rights)) {
      problem = "cannot allow " + folder + "/" + name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  closedir(listing);
  return ok;
}

}  // namespace

ConfinementResult CloseFolderToThisProcess(const std::string& folder,
                                           const std::vector<std::string>& readable) {
  ConfinementResult result;
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    result.outcome = ConfinementOutcome::kUnavailable;
    result.problem = errno == EOPNOTSUPP ? "turned off in this kernel" : "not in this kernel";
    return result;
  }
  result.abi = static_cast<int>(abi);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr) {
    result.problem = "cannot find " + folder + ": " + std::strerror(errno);
    return result;
  }
  const std::uint64_t handled = HandledRights(result.abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  Descriptor ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (ruleset.get() < 0) {
    result.problem = std::string("cannot make a Landlock ruleset: ") + std::strerror(errno);
    return result;
  }

  // From the root down to the folder: at each step every entry but the one
  // the way goes on through.
  const std::string path = real;
  if (path == "/") {
    result.problem = "the folder is the root";
    return result;
  }
  std::string above = "/";
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string next = path.substr(start, slash - start);
    if (!AllowSiblings(ruleset.get(), above, next, handled, result.problem)) return result;
    above = path.substr(0, slash);
    start = slash + 1;
  }

  struct stat key {};
  bool haveKey = stat((path + "/" + kAuthorityKeyFile).c_str(), &key) == 0;
  for (const std::string& file : readable) {
    Descriptor fd(open(file.c_str(), O_PATH | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (haveKey && info.st_dev == key.st_dev && info.st_ino == key.st_ino) continue;
    if (!AddRule(ruleset.get(), fd.get(), LANDLOCK_ACCESS_FS_READ_FILE)) {
      result.problem = "cannot allow " + file + ": " + std::strerror(errno);
      return result;
    }
  }

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    result.problem = std::string("cannot restrict this process: ") + std::strerror(errno);
    return result;
  }
  result.outcome = ConfinementOutcome::kClosed;
  return result;
}

}  // namespace lumarkin::gateway
