// The mail server's login (mail_login.h).
#include "settings/mail_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kernel.h"
#include "platform/textio.h"

namespace lumarkin::settings {
namespace {

std::string PasswordPath() { return platform::WindowsFile(kMailPasswordFileName); }

// The set-group-id bit on the Windows directory marks the shared folder, where the password file
// gets mode 0640 instead of 0600.
bool SharedFolder() {
  struct stat folder {};
  return stat(platform::WindowsDirectory().c_str(), &folder) == 0 &&
         (folder.st_mode & S_ISGID) != 0;
}

}  // namespace

std::optional<std::string> ReadMailPassword(std::string* problem) {
  if (problem != nullptr) problem->clear();
  const std::string path = PasswordPath();
  // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the
  // open; S_ISREG then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file means no password is stored, so problem stays empty.
    if (errno != ENOENT && problem != nullptr) {
      *problem = "the mail password file " + path + " cannot be read: " + std::strerror(errno);
    }
    return std::nullopt;
  }
  struct stat info {};
  std::string why;
  // A link count other than 1 refuses a hard-linked file.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    why = "is not a plain file";
  } else if ((info.st_mode & 0007) != 0 || (info.st_mode & 0020) != 0) {
    why = "may be read or changed by other accounts";
  } else if (info.st_size > static_cast<off_t>(kMaxMailPassword)) {
    why = "is too long";
  }
  std::string password;
  if (why.empty()) {
    password.resize(kMaxMailPassword + 1);
    ssize_t got = read(fd, password.data(), password.size());
    if (got < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
    } else {
      password.resize(static_cast<std::size_t>(got));
    }
  }
  close(fd);
  if (!why.empty()) {
    if (problem != nullptr) {
      *problem = "the mail password file " + path + " " + why + ", so it is not used";
    }
    return std::nullopt;
  }
  // An empty file counts as no password and gives no problem.
  if (password.empty()) return std::nullopt;
  return password;
}

bool MailPasswordStored() {
  struct stat info {};
  return lstat(PasswordPath().c_str(), &info) == 0;
}

bool WriteMailPassword(const std::string& password) {
  const std::string path = PasswordPath();
  // Removing a file that is already gone counts as success.
  if (password.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  if (password.size() > kMaxMailPassword ||
      password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return false;
  }
  // 0600 from its making on: the password is never readable by others, not
  // even for a moment.
  return platform::ReplaceFileWhole(path, password, SharedFolder() ? 0640 : 0600);
}

}  // namespace lumarkin::settings
