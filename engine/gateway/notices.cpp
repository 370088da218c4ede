/*
 * Receives notices from other processes as datagrams on a Unix socket in a given folder and turns
 * them into log lines. Open binds the socket with credential passing on, and it also closes any
 * socket already open. Drain reads the pending datagrams without blocking, up to `limit` per call;
 * it keeps only senders whose uid the `accept` callback takes and datagrams that are whole notices
 * of a known kind. Each kind and program pair is logged once. Close shuts the socket and removes
 * its file, and the destructor calls it.
 */
#include "engine/gateway/notices.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "engine/reports/violation.h"
#include "format/notice.h"

namespace lumarkin::filter {

NoticeReceiver::~NoticeReceiver() { Close(); }

bool NoticeReceiver::Open(const std::string& folder, std::function<bool(uid_t)> accept,
                          bool everyone) {
  Close();
  std::string path = folder + "/" + kNoticeSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit in sun_path with its terminating NUL; a longer one fails before any socket
  // is made.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info {};
  // A leftover socket file owned by the engine's own user is removed so that bind can succeed. A
  // file of another owner, or one that is not a socket, stays, and bind then fails.
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid()) {
    unlink(path.c_str());
  }
  int on = 1;
  // SO_PASSCRED makes the kernel attach each sender's pid, uid and gid to its datagrams, which
  // Drain reads. With `everyone`, the socket file is made writable by all users, so any account
  // can send.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (everyone && chmod(path.c_str(), 0666) != 0)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  accept_ = std::move(accept);
  return true;
}

void NoticeReceiver::Drain(const std::function<void(const std::string&)>& log, int limit) {
  for (int i = 0; fd_ >= 0 && i < limit; ++i) {
    Notice notice{};
    iovec part{&notice, sizeof notice};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (received < 0) break;
    const ucred* sender = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
      }
    }
    // A datagram with no credentials, or from a uid the callback refuses, is dropped before its
    // content is looked at.
    if (sender == nullptr || !accept_ || !accept_(sender->uid)) continue;
    // Only datagrams of exactly the notice's size, with the current magic and version, are read. A
    // longer datagram is cut by the kernel and flagged MSG_TRUNC, so it is dropped too.
    if (received != static_cast<ssize_t>(sizeof notice) || (message.msg_flags & MSG_TRUNC) != 0 ||
        notice.magic != kNoticeMagic || notice.version != kNoticeVersion) {
      continue;
    }
    // The name is read up to its first NUL, or to the end of the field when it has none.
    std::string program =
        SafeText(std::string(notice.program, strnlen(notice.program, sizeof notice.program)), 16);
    const char* what = notice.kind == kNoticeUnreadableTls
                           ? "sends TLS of its own, which the filter cannot read: its "
                             "encrypted traffic is not filtered"
                       : notice.kind == kNoticeGatewayUnanswered
                           ? "was not answered by the TLS gateway: it connected directly, "
                             "unfiltered"
                           : nullptr;
    // An unknown kind is dropped. A pair already logged is not logged again, because logged_ is
    // never cleared, not even by Close. Once it holds 1025 pairs, no new pair is logged.
    if (what == nullptr || logged_.size() > 1024 || !logged_.insert({notice.kind, program}).second)
      continue;
    log(program + " (pid " + std::to_string(sender->pid) + ", uid " + std::to_string(sender->uid) +
        ") " + what);
  }
}

void NoticeReceiver::Close() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace lumarkin::filter
