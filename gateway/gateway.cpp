#include "gateway/gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>

#include "gateway/connection.h"
#include "gateway/peer.h"
#include "gateway/schedules.h"

namespace lumarkin::gateway {
namespace {

constexpr std::size_t kScratchSize = 64 * 1024;

// Losses are told to the engine at most this often.
constexpr auto kLossTelling = std::chrono::seconds(1);

}  // namespace

Gateway::Gateway(Settings settings, HostList passthrough, ViolationSink& violations,
                 SignerProcess& signer)
    : settings_(std::move(settings)),
      passthrough_(std::move(passthrough)),
      violations_(violations),
      signer_(signer),
      images_(settings_.runtimeFolder, settings_.engineUid),
      scratch_(kScratchSize) {}

Gateway::~Gateway() {
  for (auto& connection : connections_) connection->Shut("the gateway stops");
  connections_.clear();
  for (int fd : {epoll_, signals_, timer_}) {
    if (fd >= 0) close(fd);
  }
}

bool Gateway::Start(std::string& problem) {
  minter_ = std::make_unique<LeafMinter>(signer_, settings_.leafCacheSize);
  clientTls_ = std::make_unique<ClientFacingTls>(*minter_);
  upstreamTls_ = std::make_unique<UpstreamTls>();
  if (!minter_->Valid() || !clientTls_->Valid() || !upstreamTls_->Valid()) {
    problem = "cannot set up TLS";
    return false;
  }

  // As many descriptors as the system lets this user have: each connection
  // takes two.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  signals_ = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_ < 0 || signals_ < 0 || timer_ < 0) {
    problem = std::string("cannot set up the event loop: ") + std::strerror(errno);
    return false;
  }
  itimerspec every{{0, 250000000}, {0, 250000000}};
  timerfd_settime(timer_, 0, &every, nullptr);
  static EventTag signalTag{EventTag::kSignal, nullptr};
  static EventTag timerTag{EventTag::kTimer, nullptr};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &signalTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event);
  event.data.ptr = &timerTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &event);
  if (settings_.engineChannel >= 0) {
    // Nothing is read from the channel: only its other end closing counts.
    static EventTag engineTag{EventTag::kEngine, nullptr};
    event.events = EPOLLRDHUP;
    event.data.ptr = &engineTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, settings_.engineChannel, &event);
    event.events = EPOLLIN;
  }

  proxyTag_ = {settings_.proxyListener, false};
  redirectTag_ = {settings_.redirectListener, true};
  static EventTag listenerTags[2];
  int index = 0;
  for (ListenerTag* listener : {&proxyTag_, &redirectTag_}) {
    if (listener->fd < 0) continue;
    int flags = fcntl(listener->fd, F_GETFL);
    fcntl(listener->fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    getsockname(listener->fd, reinterpret_cast<sockaddr*>(&own), &length);
    ownAddresses_.push_back(own);
    listenerTags[index] = {EventTag::kListener, listener};
    event.events = EPOLLIN;
    event.data.ptr = &listenerTags[index++];
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener->fd, &event) != 0) {
      problem = std::string("cannot watch a listener: ") + std::strerror(errno);
      return false;
    }
  }
  if (index == 0) {
    problem = "no listener";
    return false;
  }
  return true;
}

bool Gateway::Watch(int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = tag;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Gateway::IsOwnListener(const sockaddr_storage& address) const {
  // 0.0.0.0 and :: reach this machine's listeners as loopback does.
  for (const sockaddr_storage& own : ownAddresses_) {
    if (SameAddress(own, address)) return true;
    if (DestinationPort(own) == DestinationPort(address) && IsThisMachine(address)) return true;
  }
  return false;
}

bool Gateway::NoInternetNow() {
  std::shared_ptr<const MappedImage> image = images_.Current();
  return image != nullptr && image->View().NoInternetNow(Now);
}

bool Gateway::TakeAccountPlace(uid_t uid) {
  if (accounts_[uid].connections >= settings_.maxPerAccount) {
    // As with maxEarly: the account's oldest connection still starting
    // gives way, so that half-open ones cannot hold its places.
    for (Connection* early : early_) {
      if (early->HoldsAccountPlace() && early->Uid() == uid) {
        early->Shut("too many connections of one account");
        break;
      }
    }
  }
  Account& account = accounts_[uid];
  if (account.connections >= settings_.maxPerAccount) return false;
  ++account.connections;
  return true;
}

void Gateway::LeaveAccountPlace(uid_t uid) {
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return;
  if (found->second.connections > 0) --found->second.connections;
  if (found->second.connections == 0 && found->second.decoderMemory == 0) accounts_.erase(found);
}

bool Gateway::TakeDecoderMemory(uid_t uid, std::size_t bytes) {
  Account& account = accounts_[uid];
  if (bytes > settings_.decoderMemoryPerAccount - account.decoderMemory) return false;
  account.decoderMemory += bytes;
  return true;
}

void Gateway::GiveDecoderMemory(uid_t uid, std::size_t bytes) {
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return;
  found->second.decoderMemory -=
      bytes < found->second.decoderMemory ? bytes : found->second.decoderMemory;
  if (found->second.connections == 0 && found->second.decoderMemory == 0) accounts_.erase(found);
}

void Gateway::Report(const Violation& violation) {
  const Clock::time_point now = Clock::now();
  auto [place, added] = reportBuckets_.try_emplace(violation.uid);
  ReportBucket& bucket = place->second;
  if (added) {
    bucket.tokens = settings_.reportBurst;
  } else {
    bucket.tokens +=
        std::chrono::duration<double>(now - bucket.last).count() * settings_.reportsPerSecond;
    if (bucket.tokens > settings_.reportBurst) bucket.tokens = settings_.reportBurst;
  }
  bucket.last = now;
  if (bucket.tokens < 1) {
    ++losses_[violation.uid].overRate;
    return;
  }
  bucket.tokens -= 1;
  if (!violations_.Report(violation)) ++losses_[violation.uid].noRoom;
}

void Gateway::TellLosses() {
  const Clock::time_point now = Clock::now();
  if (now < nextLossTelling_) return;
  nextLossTelling_ = now + kLossTelling;
  for (auto at = losses_.begin(); at != losses_.end();) {
    if (!violations_.Losses(at->first, at->second.overRate, at->second.noRoom)) break;
    at = losses_.erase(at);
  }
  // Buckets that have filled up again are as good as new.
  std::erase_if(reportBuckets_, [&](const auto& entry) {
    return settings_.reportBurst <=
           entry.second.tokens + std::chrono::duration<double>(now - entry.second.last).count() *
                                     settings_.reportsPerSecond;
  });
}

void Gateway::Close(Connection* connection) { closing_.push_back(connection); }

void Gateway::EarlyDone(Connection* connection) {
  if (!connection->inEarly) return;
  early_.erase(connection->earlyPlace);
  connection->inEarly = false;
}

void Gateway::AcceptAll(const ListenerTag& listener) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && !early_.empty()) {
        // Out of descriptors: the oldest connection still starting gives
        // way to the ones waiting.
        early_.front()->Shut("no room");
        continue;
      }
      return;
    }
    sockaddr_storage local{};
    length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    connections_.push_back(std::make_unique<Connection>(*this, fd, listener.redirect, peer, local));
    Connection* connection = connections_.back().get();
    connection->place = std::prev(connections_.end());
    early_.push_back(connection);
    connection->earlyPlace = std::prev(early_.end());
    connection->inEarly = true;
    if (early_.size() > settings_.maxEarly) early_.front()->Shut("too many starting at once");
    connection->Begin();
  }
}

void Gateway::Sweep() {
  auto now = Clock::now();
  const bool noInternet = NoInternetNow();
  for (auto& connection : connections_) {
    if (noInternet) connection->CutForNoInternet();
    connection->CheckTime(now);
  }
  TellLosses();
}

int Gateway::Run() {
  epoll_event events[256];
  while (!stopping_) {
    int count = epoll_wait(epoll_, events, 256, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      auto* tag = static_cast<EventTag*>(events[i].data.ptr);
      switch (tag->kind) {
        case EventTag::kListener:
          AcceptAll(*static_cast<ListenerTag*>(tag->object));
          break;
        case EventTag::kSignal: {
          signalfd_siginfo info;
          while (read(signals_, &info, sizeof info) == sizeof info) stopping_ = true;
          break;
        }
        case EventTag::kEngine:
          stopping_ = true;
          break;
        case EventTag::kTimer: {
          std::uint64_t ticks;
          while (read(timer_, &ticks, sizeof ticks) == sizeof ticks) {
          }
          Sweep();
          break;
        }
        case EventTag::kClient:
        case EventTag::kServer:
        case EventTag::kLookup: {
          auto* connection = static_cast<Connection*>(tag->object);
          if (!connection->Closed()) connection->OnEvent(tag->kind);
          break;
        }
      }
    }
    // Connections closed during this round are deleted once no event of the
    // round can name them any more.
    for (Connection* connection : closing_) connections_.erase(connection->place);
    closing_.clear();
  }
  return 0;
}

}  // namespace lumarkin::gateway
