/*
 * Receives datagram notices from programs on a socket in the runtime folder and logs each notice
 * kind once per program name. Open binds the socket and keeps the sender check. Drain reads
 * without blocking, skips bad notices, logs new kind and program pairs until the table is full,
 * then counts the rest for a paced summary.
 */
#include "engine/reports/notices.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "engine/reports/socket_file.h"
#include "format/notice.h"
#include "platform/safe_text.h"

namespace lumarkin::filter {

NoticeReceiver::~NoticeReceiver() { Close(); }

bool NoticeReceiver::Open(const std::string& folder, std::function<bool(uid_t)> accept,
                          bool everyone) {
  // Closing first means a second Open releases the earlier socket and its file.
  Close();
  std::string path = folder + "/" + kNoticeSocketName;
  int fd = BindRuntimeSocket(path, SOCK_DGRAM, everyone);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  accept_ = std::move(accept);
  return true;
}

void NoticeReceiver::Drain(const std::function<void(const std::string&)>& log, int limit) {
  for (int i = 0; fd_ >= 0 && i < limit; ++i) {
    Notice notice{};
    Received received = ReceiveWithSender(fd_, &notice, sizeof notice, MSG_DONTWAIT);
    if (received.size < 0) break;
    // Senders without kernel credentials, or refused by accept_ (or with none set), are skipped
    // before the contents are trusted.
    if (!received.hasSender || !accept_ || !accept_(received.sender.uid)) continue;
    const ucred* sender = &received.sender;
    if (received.size != static_cast<ssize_t>(sizeof notice) || received.truncated ||
        notice.magic != kNoticeMagic || notice.version != kNoticeVersion) {
      continue;
    }
    std::string program =
        platform::SafeText(std::string(notice.program, strnlen(notice.program, sizeof notice.program)), 16);
    const char* what = notice.kind == kNoticeUnreadableTls
                           ? "sends TLS of its own, which the filter cannot read: its "
                             "encrypted traffic is not filtered"
                       : notice.kind == kNoticeGatewayUnanswered
                           ? "was not answered by the TLS gateway: it connected directly, "
                             "unfiltered"
                           : nullptr;
    // Unknown kinds and pairs already logged are dropped silently.
    if (what == nullptr || logged_.count({notice.kind, program}) != 0) continue;
    // With kNoticeNames pairs stored, the 1025th distinct pair only increments unnamed_.
    if (logged_.size() >= kNoticeNames) {
      ++unnamed_;
      continue;
    }
    logged_.insert({notice.kind, program});
    log(program + " (pid " + std::to_string(sender->pid) + ", uid " + std::to_string(sender->uid) +
        ") " + what);
  }
  const auto now = std::chrono::steady_clock::now();
  // nextSummary_ starts at the clock's epoch, so the first summary comes at once; later ones wait
  // kNoticeSummaryPause.
  if (unnamed_ > 0 && now >= nextSummary_) {
    log(std::to_string(unnamed_) + " more notice(s) of programs the filter cannot read or the " +
        "TLS gateway did not answer, not named one by one: " + std::to_string(kNoticeNames) +
        " programs were named already");
    unnamed_ = 0;
    nextSummary_ = now + kNoticeSummaryPause;
  }
}

void NoticeReceiver::Close() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
  // Resetting even when already closed keeps Close repeatable.
  fd_ = -1;
  path_.clear();
}

}  // namespace lumarkin::filter
