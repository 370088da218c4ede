#include "engine/reports/receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "format/image.h"
#include "format/report.h"

namespace lumarkin::filter {
namespace {

// A fixed field's text up to its first NUL.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

ViolationKind KindOf(std::uint8_t kind) {
  switch (kind) {
    case kEntryHost:
      return ViolationKind::kHost;
    case kEntryNewsGroup:
      return ViolationKind::kNewsGroup;
    case kReportNoInternet:
      return ViolationKind::kNoInternet;
    default:
      return ViolationKind::kPhrase;
  }
}

}  // namespace

ReportReceiver::~ReportReceiver() { Close(); }

bool ReportReceiver::Open(const std::string& folder, std::function<bool(uid_t)> accept,
                          bool everyone) {
  Close();
  std::string path = folder + "/" + kReportSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // A socket left by an engine that died is in the way; anything else of
  // that name is not ours to remove.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid()) {
    unlink(path.c_str());
  }
  // Large enough for a burst of reports between two polls.
  int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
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

int ReportReceiver::Drain(const std::function<void(const Violation&)>& deliver,
                          const std::function<void(const std::string&)>& logLostReports,
                          int limit) {
  if (fd_ < 0) return 0;
  int count = 0;
  for (; count < limit; ++count) {
    Report report{};
    iovec part{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ucred* sender = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
      }
    }
    if (sender == nullptr || !accept_ || !accept_(sender->uid)) continue;
    if (received != static_cast<ssize_t>(sizeof report) || (message.msg_flags & MSG_TRUNC) != 0 ||
        report.magic != kReportMagic || report.version != kReportVersion) {
      continue;
    }
    Violation violation;
    violation.time = static_cast<std::int64_t>(std::time(nullptr));
    violation.pid = sender->pid;
    violation.uid = sender->uid;
    violation.program = SafeText(FieldText(report.program), 16);
    violation.kind = KindOf(report.kind);
    violation.level = report.level >= 1 && report.level <= 3 ? report.level : 1;
    violation.entry = SafeText(FieldText(report.entry), 127);
    violation.seen = SafeText(FieldText(report.seen), 80);
    violation.actions =
        report.actions & (kActionCensor | kActionLog | kActionEmail | kActionDisconnect);
    std::uint32_t& logged = droppedLogged_[sender->pid];
    if (report.dropped > logged) {
      if (logLostReports) {
        logLostReports(violation.program + " (pid " + std::to_string(sender->pid) + ", uid " +
                       std::to_string(sender->uid) +
                       "): " + std::to_string(report.dropped - logged) +
                       " violation report(s) could not reach the filter engine");
      }
      logged = report.dropped;
    }
    if (droppedLogged_.size() > 4096) droppedLogged_.clear();
    if (deliver) deliver(violation);
  }
  return count;
}

void ReportReceiver::Close() {
  if (fd_ >= 0) {
    close(fd_);
    // Programs that send meanwhile then find no socket and count their
    // reports as lost, instead of filling a socket nobody reads.
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == geteuid()) {
      unlink(path_.c_str());
    }
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace lumarkin::filter
