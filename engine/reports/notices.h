// The engine's end of the programs' notices (format/notice.h): a datagram
// socket in the runtime folder, drained at each step. Each kind is logged
// once per program name for as long as the engine runs, naming the sender as
// the kernel tells it, so that the log shows which programs the filter
// cannot read (their TLS is their own) and when the TLS gateway did not
// answer. The names remembered are bounded (kNoticeNames); once the table is
// full, notices of programs not in it are counted and said in one summary
// line per kNoticeSummaryPause, so that a flood of made-up names neither
// grows the engine nor silences the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace lumarkin::filter {

inline constexpr std::size_t kNoticeNames = 1024;
inline constexpr std::chrono::seconds kNoticeSummaryPause{60};

class NoticeReceiver {
 public:
  NoticeReceiver() = default;
  ~NoticeReceiver();
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;

  // Binds kNoticeSocketName in `folder` (open to every user with
  // `everyone`), taking notices only from senders `accept` approves. False
  // when the socket cannot be made.
  bool Open(const std::string& folder, std::function<bool(uid_t)> accept, bool everyone);
  // Reads what waits (at most `limit`); each notice not logged yet for its
  // program becomes a line for `log`.
  void Drain(const std::function<void(const std::string&)>& log, int limit = 100);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
  std::function<bool(uid_t)> accept_;
  std::set<std::pair<std::uint32_t, std::string>> logged_;
  std::uint64_t unnamed_ = 0;  // notices beyond the full table, not said yet
  std::chrono::steady_clock::time_point nextSummary_{};
};

}  // namespace lumarkin::filter
