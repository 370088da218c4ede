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

#include "engine/reports/report_rate.h"
#include "engine/reports/socket_file.h"
#include "format/host_rule.h"
#include "format/host_set_view.h"
#include "format/image.h"
#include "format/image_view.h"
#include "format/report.h"
#include "platform/safe_text.h"

namespace lumarkin::filter {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SafeText;

// Reports read from one connection before it is closed: a program sends one.
constexpr int kReportsPerConnection = 16;
// Connections taken in at one turn, before the open ones get theirs.
constexpr int kAcceptsPerTurn = 256;
// The gateway's records read at one turn, before the programs get theirs.
constexpr int kGatewayRecordsPerTurn = 256;
// Images kept for reports of programs that have not yet taken up the newest.
constexpr std::size_t kImagesKept = 8;
// Host sets kept likewise (each is a mapping of its own file).
constexpr std::size_t kHostSetsKept = 3;
// How long a violation seen on a host is kept to fold the other source's
// report of it into (below), and how many are kept at most.
constexpr auto kBothSourcesWindow = std::chrono::seconds(5);
constexpr std::size_t kBothSourcesKept = 256;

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
  std::uint64_t gatewayOverRate = 0;  // the gateway's, beyond the account's rate
  std::uint64_t gatewayNoRoom = 0;    // the gateway's, no room in its channel
  std::uint64_t gatewayRefused = 0;   // records on the gateway's channel of
                                      // another account than the gateway's
  bool None() const {
    return unsent + overRate + overQueue + unknown + refused + gatewayOverRate + gatewayNoRoom +
               gatewayRefused ==
           0;
  }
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
  if (losses.gatewayRefused > 0) {
    lines.push_back("uid " + std::to_string(uid) + " may not report violations: " +
                    Count(losses.gatewayRefused, "record(s) on the TLS gateway's channel refused"));
  }
  std::vector<std::string> parts;
  if (losses.unsent > 0) parts.push_back(Count(losses.unsent, "could not reach the filter engine"));
  if (losses.overRate > 0)
    parts.push_back(Count(losses.overRate, "came beyond the rate a program may send"));
  if (losses.overQueue > 0)
    parts.push_back(Count(losses.overQueue, "came faster than the engine could log them"));
  if (losses.unknown > 0)
    parts.push_back(Count(losses.unknown, "were malformed or named no entry of the filter"));
  if (losses.gatewayOverRate > 0) {
    parts.push_back(
        Count(losses.gatewayOverRate, "came beyond the rate an account may send through the TLS gateway"));
  }
  if (losses.gatewayNoRoom > 0) {
    parts.push_back(Count(losses.gatewayNoRoom,
                          "came faster than the engine could take them from the TLS gateway"));
  }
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
  Taker(int listener, int gateway, int wake, std::function<bool(uid_t)> admit,
        const ReceiverLimits& limits, std::shared_ptr<ReportReceiver::Inbox> inbox)
      : listener_(listener),
        gateway_(gateway),
        wake_(wake),
        admit_(std::move(admit)),
        limits_(limits),
        gatewayUid_(limits.gatewayUid != static_cast<uid_t>(-1) ? limits.gatewayUid : geteuid()),
        inbox_(std::move(inbox)),
        rate_(limits.reportsPerSecond, limits.burst) {}
  ~Taker() {
    for (const auto& [fd, connection] : connections_) close(fd);
    if (epoll_ >= 0) close(epoll_);
    close(listener_);
    close(gateway_);
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  bool Prepare() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    epoll_event listen{EPOLLIN, {.fd = listener_}};
    epoll_event gateway{EPOLLIN, {.fd = gateway_}};
    epoll_event wake{EPOLLIN, {.fd = wake_}};
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen) == 0 &&
           epoll_ctl(epoll_, EPOLL_CTL_ADD, gateway_, &gateway) == 0 &&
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
        } else if (fd == gateway_) {
          ReadGateway();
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
      // A module of before `where` sends the record's first part only.
      bool whole = !received.truncated && ((received.size == static_cast<ssize_t>(sizeof report) &&
                                            report.version == kReportVersion) ||
                                           (received.size == static_cast<ssize_t>(kReportV3Size) &&
                                            report.version == kReportVersionWithoutWhere));
      Take(received.hasSender ? received.sender : peer, whole ? &report : nullptr);
    }
    Forget(fd);
  }

  // One program's report read: checked, counted, queued.
  void Take(const ucred& sender, const Report* report) {
    if (!admit_(sender.uid)) {
      std::lock_guard lock(inbox_->mutex);
      ++inbox_->losses[sender.uid].refused;
      return;
    }
    std::optional<Violation> violation = Resolve(report);
    if (violation) violation->program = SafeText(FieldText(report->program), 16);
    std::uint64_t unsent = 0;
    if (report != nullptr && report->magic == kReportMagic) {
      // The count a process carries only grows; what it grew by is new.
      std::uint32_t& seen = droppedSeen_[sender.pid];
      if (report->dropped > seen) unsent = report->dropped - seen;
      seen = std::max(seen, report->dropped);
      if (droppedSeen_.size() > 4096) droppedSeen_.clear();
    }
    if (violation && ReportedByTheOtherSource(sender.uid, *violation, false, sender.pid)) return;
    bool withinRate = violation.has_value() &&
                      rate_.Admit(static_cast<std::uint32_t>(sender.pid), Seconds(Clock::now()));
    rate_.TakeRefused();
    Queue(sender.pid, sender.uid, std::move(violation), withinRate, unsent);
  }

  // Reads what waits on the gateway's channel, a turn's share at most.
  void ReadGateway() {
    for (int count = 0; count < kGatewayRecordsPerTurn; ++count) {
      GatewayReport record{};
      Received received =
          ReceiveWithSender(gateway_, &record, sizeof record, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (received.size < 0 && errno == EINTR) continue;
      if (received.size < 0) return;
      bool whole = received.size == static_cast<ssize_t>(sizeof record) && !received.truncated;
      TakeFromGateway(received, whole ? &record : nullptr);
    }
  }

  // One record of the gateway's: from the gateway's account only; the
  // program and the account it names are the gateway's word (it checked
  // them), the rest is read as a program's report. The gateway keeps each
  // account within its rate, and tells what it dropped.
  void TakeFromGateway(const Received& received, const GatewayReport* record) {
    if (!received.hasSender || received.sender.uid != gatewayUid_) {
      std::lock_guard lock(inbox_->mutex);
      ++inbox_->losses[received.hasSender ? received.sender.uid : static_cast<uid_t>(-1)]
            .gatewayRefused;
      return;
    }
    if (record == nullptr || record->report.magic != kReportMagic ||
        record->report.version != kReportVersion) {
      Queue(received.sender.pid, received.sender.uid, std::nullopt, true, 0);
      return;
    }
    const auto uid = static_cast<uid_t>(record->uid);
    if (record->report.kind == kReportGatewayLosses) {
      std::lock_guard lock(inbox_->mutex);
      Losses& losses = inbox_->losses[uid];
      losses.gatewayOverRate += record->overRate;
      losses.gatewayNoRoom += record->noRoom;
      if (losses.None()) inbox_->losses.erase(uid);
      return;
    }
    std::optional<Violation> violation = Resolve(&record->report);
    if (violation) {
      violation->program = record->pid != 0 ? SafeText(FieldText(record->report.program), 16)
                                            : std::string("a program through the TLS gateway");
      if (ReportedByTheOtherSource(uid, *violation, true, static_cast<pid_t>(record->pid))) return;
    }
    Queue(static_cast<pid_t>(record->pid), uid, std::move(violation), true, 0);
  }

  // What a report names, read by the engine's own image (and host set): a
  // violation whose level, actions and entry text are the image's and whose
  // text seen is the report's, made safe; none when the report is malformed
  // or names nothing that logs or mails. The program and who sent it are
  // the caller's to fill in.
  std::optional<Violation> Resolve(const Report* report) {
    std::shared_ptr<const HeldImage> image;
    if (report != nullptr && report->magic == kReportMagic &&
        (report->version == kReportVersion || report->version == kReportVersionWithoutWhere)) {
      std::lock_guard lock(inbox_->mutex);
      auto found = inbox_->images.find(report->generation);
      if (found != inbox_->images.end()) image = found->second;
    }
    if (image == nullptr) return std::nullopt;
    if (report->kind == kEntryHostList) return ResolveHostListHit(*report, *image);
    const EntryRecord* entry = nullptr;
    if (report->entry < image->view.EntryCount()) {
      entry = &image->view.Entry(report->entry);
      if (entry->kind != report->kind || (entry->actions & (kActionLog | kActionEmail)) == 0) {
        entry = nullptr;
      }
    }
    std::optional<Violation> violation;
    if (entry != nullptr) {
      violation.emplace();
      violation->kind = KindOf(entry->kind);
      violation->level = entry->level >= 1 && entry->level <= 3 ? entry->level : 1;
      violation->entry = SafeText(image->view.EntryText(*entry), 127);
      violation->seen = SafeText(FieldText(report->seen), 80);
      if (report->version == kReportVersion) {
        violation->where = SafeText(FieldText(report->where), 96);
      }
      violation->actions =
          entry->actions & (kActionCensor | kActionLog | kActionEmail | kActionDisconnect);
    } else if (report->kind == kReportNoInternet && image->view.HasNoInternetHours() &&
               image->view.LogsNoInternet()) {
      // A refusal for "no Internet" names no entry; it is taken only when
      // the image it names has hours with no Internet and logs their
      // refusals.
      violation.emplace();
      violation->kind = ViolationKind::kNoInternet;
      violation->level = 1;
      violation->seen = SafeText(FieldText(report->seen), 80);
      violation->actions = kActionLog;
    }
    return violation;
  }

  // A host list's hit: the name seen, looked up again in the set the report
  // names, must be listed by the list it names, with a level that logs or
  // mails.
  std::optional<Violation> ResolveHostListHit(const Report& report, const HeldImage& image) {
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
    if (!known) return std::nullopt;
    Violation violation;
    violation.kind = ViolationKind::kHostList;
    violation.level = verdict.level;
    violation.list = SafeText(set->ListName(verdict.list), 60);
    violation.listed = SafeText(std::string(verdict.Listed(), verdict.ListedLength()), 127);
    violation.entry = violation.list + ": " + violation.listed;
    violation.seen = SafeText(seen, 80);
    violation.actions =
        verdict.actions & (kActionCensor | kActionLog | kActionEmail | kActionDisconnect);
    return violation;
  }

  // A program whose TLS the sockets module reads in process and whose
  // connection the network rules also send to the gateway (a supervised
  // account's Firefox) has each hit reported twice: by the module, naming
  // the program, and by the gateway, which has no PROXY header to name it
  // by. The two are one violation when they name the same account, entry
  // and host (with the path the module adds, the host alone: what both
  // know) within kBothSourcesWindow of each other: the second is dropped,
  // and a module's report that comes second gives its program to the
  // gateway's still waiting in the queue. By host rather than by
  // connection since the gateway cannot tell which of the program's
  // sockets it is; one account's two hits of one entry on one host within
  // seconds are one navigation to the supervisor either way. True when
  // `violation` is such a second report.
  bool ReportedByTheOtherSource(uid_t uid, const Violation& violation, bool fromGateway,
                                pid_t pid) {
    if (violation.where.empty()) return false;
    const std::string host = violation.where.substr(0, violation.where.find('/'));
    const Clock::time_point now = Clock::now();
    while (!recent_.empty() &&
           (now - recent_.front().when > kBothSourcesWindow || recent_.size() > kBothSourcesKept)) {
      recent_.pop_front();
    }
    for (const Recent& seen : recent_) {
      if (seen.uid != uid || seen.fromGateway == fromGateway || seen.kind != violation.kind ||
          seen.entry != violation.entry || seen.host != host) {
        continue;
      }
      if (!fromGateway) GiveProgramToQueued(uid, violation, host, pid);
      return true;
    }
    recent_.push_back({now, uid, fromGateway, violation.kind, violation.entry, host});
    return false;
  }

  // The gateway's violation of `like` still queued without a program gets
  // the module's.
  void GiveProgramToQueued(uid_t uid, const Violation& like, const std::string& host, pid_t pid) {
    std::lock_guard lock(inbox_->mutex);
    for (Violation& queued : inbox_->queue) {
      if (queued.uid == uid && queued.pid == 0 && queued.kind == like.kind &&
          queued.entry == like.entry && queued.where.substr(0, queued.where.find('/')) == host) {
        queued.pid = pid;
        queued.program = like.program;
        return;
      }
    }
  }

  // Counts what a report lost and queues its violation, when it has one and
  // it is within the rate and the queue.
  void Queue(pid_t pid, uid_t uid, std::optional<Violation> violation, bool withinRate,
             std::uint64_t unsent) {
    std::lock_guard lock(inbox_->mutex);
    Losses& losses = inbox_->losses[uid];
    losses.unsent += unsent;
    if (!violation) {
      ++losses.unknown;
    } else if (!withinRate) {
      ++losses.overRate;
    } else if (inbox_->queue.size() >= limits_.queueLimit) {
      ++losses.overQueue;
    } else {
      violation->time = static_cast<std::int64_t>(std::time(nullptr));
      violation->pid = pid;
      violation->uid = uid;
      inbox_->queue.push_back(std::move(*violation));
    }
    if (losses.None()) inbox_->losses.erase(uid);
  }

  int listener_;
  int gateway_;  // the engine's end of the gateway's channel
  int wake_;
  int epoll_ = -1;
  std::function<bool(uid_t)> admit_;
  ReceiverLimits limits_;
  uid_t gatewayUid_;
  std::shared_ptr<ReportReceiver::Inbox> inbox_;
  std::map<int, Connection> connections_;
  std::map<uid_t, std::size_t> perUser_;
  ReportRate rate_;  // per sending process
  std::map<pid_t, std::uint32_t> droppedSeen_;
  struct Recent {
    Clock::time_point when;
    uid_t uid;
    bool fromGateway;
    ViolationKind kind;
    std::string entry;
    std::string host;
  };
  std::deque<Recent> recent_;  // violations seen on a host, oldest first
};

}  // namespace

ReportReceiver::ReportReceiver() = default;

ReportReceiver::~ReportReceiver() { Close(); }

namespace {

// The gateway's channel: `ends[0]` the engine's, which tells the sender of
// each record and has room for bursts between two of the engine's steps,
// `ends[1]` the gateway's.
bool MakeGatewayChannel(int (&ends)[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  int on = 1;
  int room = 1 << 20;
  if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return true;
}

}  // namespace

bool ReportReceiver::Open(const std::string& folder, std::function<bool(uid_t)> admit,
                          bool everyone, const ReceiverLimits& limits) {
  Close();
  std::string path = folder + "/" + kReportSocketName;
  int fd = BindRuntimeSocket(path, SOCK_SEQPACKET, everyone);
  if (fd < 0) return false;
  int channel[2] = {-1, -1};
  int wake = -1;
  if (listen(fd, SOMAXCONN) != 0 || !MakeGatewayChannel(channel) ||
      (wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    for (int open : {fd, channel[0], channel[1]}) {
      if (open >= 0) close(open);
    }
    unlink(path.c_str());
    return false;
  }
  auto inbox = std::make_shared<Inbox>();
  // The taker owns the listener and the engine's end from here on.
  auto taker = std::make_unique<Taker>(fd, channel[0], wake, std::move(admit), limits, inbox);
  bool started = taker->Prepare();
  if (started) {
    try {
      thread_ = std::thread([taker = std::move(taker)] { taker->Run(); });
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    taker.reset();
    close(wake);
    close(channel[1]);
    unlink(path.c_str());
    return false;
  }
  inbox_ = std::move(inbox);
  wakeFd_ = wake;
  gatewayEnd_ = channel[1];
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
  close(gatewayEnd_);
  gatewayEnd_ = -1;
  // Programs that report meanwhile then find no socket and count their
  // reports as lost.
  if (IsOwnSocket(path_)) unlink(path_.c_str());
  path_.clear();
  inbox_.reset();
}

}  // namespace lumarkin::filter
