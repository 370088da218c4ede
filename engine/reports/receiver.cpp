#include "engine/reports/receiver.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "engine/reports/service.h"
#include "engine/reports/socket_file.h"
#include "format/host_rule.h"
#include "format/host_set_view.h"
#include "format/image.h"
#include "format/image_view.h"
#include "format/report.h"

namespace lumarkin::filter {

namespace {

using Clock = std::chrono::steady_clock;

// Reports read from one connection before it is closed: a program sends one.
constexpr int kReportsPerConnection = 16;
// Connections taken in at one turn, before the open ones get theirs.
constexpr int kAcceptsPerTurn = 256;
// Images kept for reports of programs that have not yet taken up the newest.
constexpr std::size_t kImagesKept = 8;
// Host sets kept likewise (each is a mapping of its own file).
constexpr std::size_t kHostSetsKept = 3;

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
    case kEntryHostList:
      return ViolationKind::kHostList;
    default:
      return ViolationKind::kPhrase;
  }
}

double Seconds(Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// An image as reports are read by: its bytes, 8-byte aligned, and a view.
struct HeldImage {
  std::vector<std::uint64_t> storage;
  ImageView view;
};

// What a uid lost since its last summary line.
struct Losses {
  std::uint64_t unsent = 0;     // its programs could not send them
  std::uint64_t overRate = 0;   // beyond a program's rate
  std::uint64_t overQueue = 0;  // beyond the queue
  std::uint64_t unknown = 0;    // malformed, or naming no entry of a known image
  std::uint64_t refused = 0;    // connections of a uid that may not report
};

std::string Count(std::uint64_t count, const char* what) {
  return std::to_string(count) + " " + what;
}

// The summary lines of a uid's losses.
void LossLines(uid_t uid, const Losses& losses, std::vector<std::string>& lines) {
  if (losses.refused > 0) {
    lines.push_back("uid " + std::to_string(uid) + " may not report violations: " +
                    Count(losses.refused, "connection(s) to the report socket refused"));
  }
  std::vector<std::string> parts;
  if (losses.unsent > 0) parts.push_back(Count(losses.unsent, "could not reach the filter engine"));
  if (losses.overRate > 0)
    parts.push_back(Count(losses.overRate, "came beyond the rate a program may send"));
  if (losses.overQueue > 0)
    parts.push_back(Count(losses.overQueue, "came faster than the engine could log them"));
  if (losses.unknown > 0)
    parts.push_back(Count(losses.unknown, "were malformed or named no entry of the filter"));
  if (parts.empty()) return;
  std::string line = "uid " + std::to_string(uid) + ": violation reports not logged: ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
  lines.push_back(line);
}

}  // namespace

struct ReportReceiver::Inbox {
  std::mutex mutex;
  std::deque<Violation> queue;
  std::map<uid_t, Losses> losses;
  std::map<std::uint64_t, std::shared_ptr<const HeldImage>> images;
  std::map<std::uint64_t, std::shared_ptr<const HostSetView>> hostSets;
  Clock::time_point nextSummary{};
};

namespace {

// The receiver's thread: its sockets and what it keeps about its senders.
class Taker {
 public:
  Taker(int listener, int wake, std::function<bool(uid_t)> admit, const ReceiverLimits& limits,
        std::shared_ptr<ReportReceiver::Inbox> inbox)
      : listener_(listener),
        wake_(wake),
        admit_(std::move(admit)),
        limits_(limits),
        inbox_(std::move(inbox)),
        rate_(limits.reportsPerSecond, limits.burst) {}
  ~Taker() {
    for (const auto& [fd, connection] : connections_) close(fd);
    if (epoll_ >= 0) close(epoll_);
    close(listener_);
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  bool Prepare() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    epoll_event listen{EPOLLIN, {.fd = listener_}};
    epoll_event wake{EPOLLIN, {.fd = wake_}};
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen) == 0 &&
           epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) == 0;
  }

  void Run() {
    // Signals stay with the engine's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    epoll_event events[64];
    for (;;) {
      int ready = epoll_wait(epoll_, events, 64, WaitMilliseconds());
      if (ready < 0 && errno != EINTR) return;
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) return;
        if (fd == listener_) {
          AcceptSome();
        } else if (connections_.count(fd) != 0) {
          Read(fd);
        }
      }
      CloseIdle(Clock::now());
    }
  }

 private:
  struct Connection {
    ucred peer;  // as it connected
    Clock::time_point opened;
  };

  int WaitMilliseconds() const {
    if (connections_.empty()) return -1;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [fd, connection] : connections_) oldest = std::min(oldest, connection.opened);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(oldest + limits_.connectionIdle -
                                                             Clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
  }

  void AcceptSome() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred peer{};
      socklen_t length = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !admit_ ||
          !admit_(peer.uid)) {
        close(fd);
        std::lock_guard lock(inbox_->mutex);
        ++inbox_->losses[peer.uid].refused;
        continue;
      }
      MakeRoomFor(peer.uid);
      // Each report's own sender, as the kernel stamped it when it was sent.
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      epoll_event event{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        continue;
      }
      connections_[fd] = {peer, Clock::now()};
      ++perUser_[peer.uid];
      // The report is there already, as a rule: read it now.
      Read(fd);
    }
  }

  // Keeps within the limits on open connections before one more of `uid`:
  // the oldest (of that uid, when it holds its share) is read to its end
  // and closed, so that holding connections open loses nobody a report.
  void MakeRoomFor(uid_t uid) {
    bool userFull = perUser_[uid] >= limits_.connectionsPerUser;
    if (!userFull && connections_.size() < limits_.connections) return;
    int oldest = -1;
    Clock::time_point when = Clock::time_point::max();
    for (const auto& [fd, connection] : connections_) {
      if ((!userFull || connection.peer.uid == uid) && connection.opened < when) {
        oldest = fd;
        when = connection.opened;
      }
    }
    if (oldest >= 0) Read(oldest, true);
  }

  void CloseIdle(Clock::time_point now) {
    std::vector<int> idle;
    for (const auto& [fd, connection] : connections_) {
      if (now - connection.opened >= limits_.connectionIdle) idle.push_back(fd);
    }
    for (int fd : idle) Read(fd, true);
  }

  void Forget(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    uid_t uid = found->second.peer.uid;
    if (--perUser_[uid] == 0) perUser_.erase(uid);
    connections_.erase(found);
    close(fd);
  }

  // Reads what the connection holds; closes it at its end, after its share
  // of reports, or when `last`.
  void Read(int fd, bool last = false) {
    const ucred peer = connections_.at(fd).peer;
    for (int count = 0; count < kReportsPerConnection; ++count) {
      Report report{};
      Received received =
          ReceiveWithSender(fd, &report, sizeof report, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (received.size < 0 && errno == EINTR) continue;
      if (received.size < 0 && errno == EAGAIN && !last) return;
      if (received.size <= 0) break;
      bool whole = received.size == static_cast<ssize_t>(sizeof report) && !received.truncated;
      Take(received.hasSender ? received.sender : peer, whole ? &report : nullptr);
    }
    Forget(fd);
  }

  // One report read: checked, counted, queued.
  void Take(const ucred& sender, const Report* report) {
    if (!admit_(sender.uid)) {
      std::lock_guard lock(inbox_->mutex);
      ++inbox_->losses[sender.uid].refused;
      return;
    }
    std::shared_ptr<const HeldImage> image;
    if (report != nullptr && report->magic == kReportMagic && report->version == kReportVersion) {
      std::lock_guard lock(inbox_->mutex);
      auto found = inbox_->images.find(report->generation);
      if (found != inbox_->images.end()) image = found->second;
    }
    if (image != nullptr && report->kind == kEntryHostList) {
      TakeHostListHit(sender, *report, *image);
      return;
    }
    const EntryRecord* entry = nullptr;
    if (image != nullptr && report->entry < image->view.EntryCount()) {
      entry = &image->view.Entry(report->entry);
      if (entry->kind != report->kind || (entry->actions & (kActionLog | kActionEmail)) == 0) {
        entry = nullptr;
      }
    }
    std::optional<Violation> violation;
    if (entry != nullptr) {
      violation.emplace();
      violation->program = SafeText(FieldText(report->program), 16);
      violation->kind = KindOf(entry->kind);
      violation->level = entry->level >= 1 && entry->level <= 3 ? entry->level : 1;
      violation->entry = SafeText(image->view.EntryText(*entry), 127);
      violation->seen = SafeText(FieldText(report->seen), 80);
      violation->actions =
          entry->actions & (kActionCensor | kActionLog | kActionEmail | kActionDisconnect);
    } else if (image != nullptr && report->kind == kReportNoInternet &&
               image->view.HasNoInternetHours() && image->view.LogsNoInternet()) {
      // A refusal for "no Internet" names no entry; it is taken only when
      // the image it names has hours with no Internet and logs their
      // refusals.
      violation.emplace();
      violation->program = SafeText(FieldText(report->program), 16);
      violation->kind = ViolationKind::kNoInternet;
      violation->level = 1;
      violation->seen = SafeText(FieldText(report->seen), 80);
      violation->actions = kActionLog;
    }
    Queue(sender, report, std::move(violation));
  }

  // A host list's hit: the name seen, looked up again in the set the report
  // names, must be listed by the list it names, with a level that logs or
  // mails.
  void TakeHostListHit(const ucred& sender, const Report& report, const HeldImage& image) {
    std::shared_ptr<const HostSetView> set;
    {
      std::lock_guard lock(inbox_->mutex);
      auto found = inbox_->hostSets.find(report.hostSet);
      if (found != inbox_->hostSets.end()) set = found->second;
    }
    std::string seen = FieldText(report.seen);
    // The host rule's lists, whatever the hour: the program judged the hit
    // at its own.
    const HostVerdict verdict = JudgeListedHost(image.view, set.get(), seen.data(), seen.size());
    bool known = verdict.by == HostVerdict::kList && verdict.list == report.entry &&
                 verdict.Reports();
    std::optional<Violation> violation;
    if (known) {
      violation.emplace();
      violation->program = SafeText(FieldText(report.program), 16);
      violation->kind = ViolationKind::kHostList;
      violation->level = verdict.level;
      violation->entry = SafeText(set->ListName(verdict.list), 60) + ": " +
                         SafeText(std::string(verdict.Listed(), verdict.ListedLength()), 127);
      violation->seen = SafeText(seen, 80);
      violation->actions =
          verdict.actions & (kActionCensor | kActionLog | kActionEmail | kActionDisconnect);
    }
    Queue(sender, &report, std::move(violation));
  }

  // Counts what the report lost and queues its violation, when it has one
  // and it is within the rate and the queue.
  void Queue(const ucred& sender, const Report* report, std::optional<Violation> violation) {
    std::uint64_t unsent = 0;
    if (report != nullptr && report->magic == kReportMagic) {
      // The count a process carries only grows; what it grew by is new.
      std::uint32_t& seen = droppedSeen_[sender.pid];
      if (report->dropped > seen) unsent = report->dropped - seen;
      seen = std::max(seen, report->dropped);
      if (droppedSeen_.size() > 4096) droppedSeen_.clear();
    }
    bool withinRate = violation.has_value() &&
                      rate_.Admit(static_cast<std::uint32_t>(sender.pid), Seconds(Clock::now()));
    rate_.TakeRefused();

    std::lock_guard lock(inbox_->mutex);
    Losses& losses = inbox_->losses[sender.uid];
    losses.unsent += unsent;
    if (!violation) {
      ++losses.unknown;
    } else if (!withinRate) {
      ++losses.overRate;
    } else if (inbox_->queue.size() >= limits_.queueLimit) {
      ++losses.overQueue;
    } else {
      violation->time = static_cast<std::int64_t>(std::time(nullptr));
      violation->pid = sender.pid;
      violation->uid = sender.uid;
      inbox_->queue.push_back(std::move(*violation));
    }
    if (losses.unsent + losses.overRate + losses.overQueue + losses.unknown + losses.refused == 0) {
      inbox_->losses.erase(sender.uid);
    }
  }

  int listener_;
  int wake_;
  int epoll_ = -1;
  std::function<bool(uid_t)> admit_;
  ReceiverLimits limits_;
  std::shared_ptr<ReportReceiver::Inbox> inbox_;
  std::map<int, Connection> connections_;
  std::map<uid_t, std::size_t> perUser_;
  ReportRate rate_;  // per sending process
  std::map<pid_t, std::uint32_t> droppedSeen_;
};

}  // namespace

ReportReceiver::ReportReceiver() = default;

ReportReceiver::~ReportReceiver() { Close(); }

bool ReportReceiver::Open(const std::string& folder, std::function<bool(uid_t)> admit,
                          bool everyone, const ReceiverLimits& limits) {
  Close();
  std::string path = folder + "/" + kReportSocketName;
  int fd = BindRuntimeSocket(path, SOCK_SEQPACKET, everyone);
  if (fd < 0) return false;
  if (listen(fd, SOMAXCONN) != 0) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  auto inbox = std::make_shared<Inbox>();
  auto taker = std::make_unique<Taker>(fd, wake, std::move(admit), limits, inbox);
  if (!taker->Prepare()) {
    taker.reset();
    close(wake);
    unlink(path.c_str());
    return false;
  }
  try {
    thread_ = std::thread([taker = std::move(taker)] { taker->Run(); });
  } catch (const std::system_error&) {
    close(wake);
    unlink(path.c_str());
    return false;
  }
  inbox_ = std::move(inbox);
  wakeFd_ = wake;
  path_ = path;
  summaryInterval_ = limits.lossSummaryInterval;
  return true;
}

void ReportReceiver::AddImage(std::shared_ptr<const std::vector<std::uint8_t>> image) {
  if (inbox_ == nullptr || image == nullptr || image->empty()) return;
  auto held = std::make_shared<HeldImage>();
  held->storage.resize((image->size() + 7) / 8);
  std::memcpy(held->storage.data(), image->data(), image->size());
  if (!held->view.Attach(held->storage.data(), image->size())) return;
  std::lock_guard lock(inbox_->mutex);
  inbox_->images[held->view.Generation()] = std::move(held);
  while (inbox_->images.size() > kImagesKept) inbox_->images.erase(inbox_->images.begin());
}

void ReportReceiver::AddHostSet(std::shared_ptr<const HostSetView> set) {
  if (inbox_ == nullptr || set == nullptr) return;
  std::lock_guard lock(inbox_->mutex);
  inbox_->hostSets[set->Generation()] = std::move(set);
  while (inbox_->hostSets.size() > kHostSetsKept) inbox_->hostSets.erase(inbox_->hostSets.begin());
}

void ReportReceiver::Drain(const std::function<void(const Violation&)>& deliver,
                           const std::function<void(const std::string&)>& log) {
  if (inbox_ == nullptr) return;
  std::deque<Violation> taken;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(inbox_->mutex);
    taken.swap(inbox_->queue);
    Clock::time_point now = Clock::now();
    if (!inbox_->losses.empty() && now >= inbox_->nextSummary) {
      for (const auto& [uid, losses] : inbox_->losses) LossLines(uid, losses, lines);
      inbox_->losses.clear();
      inbox_->nextSummary = now + summaryInterval_;
    }
  }
  if (deliver) {
    for (const Violation& violation : taken) deliver(violation);
  }
  if (log) {
    for (const std::string& line : lines) log(line);
  }
}

void ReportReceiver::Close() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(wakeFd_);
  wakeFd_ = -1;
  // Programs that report meanwhile then find no socket and count their
  // reports as lost.
  if (IsOwnSocket(path_)) unlink(path_.c_str());
  path_.clear();
  inbox_.reset();
}

}  // namespace lumarkin::filter
