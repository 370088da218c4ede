#include "gateway/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>

#include "gateway/connection.h"
#include "gateway/gateway.h"

namespace lumarkin::gateway {
namespace {

// What one read takes at most: a TLS read buffer's worth (tls_contexts.h),
// so that one call hands on every record that has arrived.
constexpr std::size_t kScratchSize = 256 * 1024;

}  // namespace

Worker::Worker(Gateway& gateway, bool first)
    : gateway_(gateway), first_(first), scratch_(kScratchSize) {}

Worker::~Worker() {
  for (auto& connection : connections_) connection->Shut("the gateway stops");
  connections_.clear();
  for (const Handed& handed : handed_) {
    close(handed.fd);
    gateway_.Forget(handed.place);
  }
  for (int fd : {epoll_, signals_, timer_, wake_}) {
    if (fd >= 0) close(fd);
  }
}

bool Worker::Start(int signals, std::string& problem) {
  signals_ = signals;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || timer_ < 0 || wake_ < 0) {
    problem = std::string("cannot set up the event loop: ") + std::strerror(errno);
    return false;
  }
  itimerspec every{{0, 250000000}, {0, 250000000}};
  timerfd_settime(timer_, 0, &every, nullptr);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &timerTag_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &event);
  event.data.ptr = &wakeTag_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  const Settings& settings = gateway_.Config();
  if (first_ && signals_ >= 0) {
    event.data.ptr = &signalTag_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event);
  }
  if (first_ && settings.engineChannel >= 0) {
    // Nothing is read from the channel: only its other end closing counts.
    event.events = EPOLLRDHUP;
    event.data.ptr = &engineTag_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, settings.engineChannel, &event);
  }

  listeners_[0] = {settings.proxyListener, false};
  listeners_[1] = {settings.redirectListener, true};
  for (int i = 0; i < 2; ++i) {
    ListenerTag& listener = listeners_[i];
    if (listener.fd < 0) continue;
    int flags = fcntl(listener.fd, F_GETFL);
    fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK);
    listenerTags_[i] = {EventTag::kListener, &listener};
    // One worker woken for each new connection, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listenerTags_[i];
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener.fd, &event) != 0) {
      problem = std::string("cannot watch a listener: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void Worker::Wake() {
  std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // Fails only when the counter is full: the loop is awake anyway.
  }
}

void Worker::Stop() {
  stopping_ = true;
  Wake();
}

void Worker::WakeToGiveWay() {
  givingWay_.store(true, std::memory_order_release);
  Wake();
}

void Worker::GiveWay() {
  // Cleared before the list is read: one picked meanwhile wakes it again.
  if (!givingWay_.exchange(false, std::memory_order_acq_rel)) return;
  // A listed connection is alive: only this thread shuts and deletes its
  // own, and a shut one leaves the list at once.
  for (const auto& [connection, why] : gateway_.GivingWay(*this)) connection->Shut(why);
}

void Worker::Hand(StartingPlace place, int fd, bool redirected, const sockaddr_storage& peer,
                  const sockaddr_storage& local) {
  load_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(handedMutex_);
    handed_.push_back({place, fd, redirected, peer, local});
  }
  Wake();
}

void Worker::TakeHanded() {
  std::uint64_t count;
  while (read(wake_, &count, sizeof count) == sizeof count) {
  }
  std::vector<Handed> taken;
  {
    std::lock_guard<std::mutex> lock(handedMutex_);
    taken.swap(handed_);
  }
  for (const Handed& handed : taken) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    Adopt(handed.place, handed.fd, handed.redirected, handed.peer, handed.local);
  }
}

// ---- Loop ---------------------------------------------------------------------

bool Worker::Watch(int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = tag;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

FilterImages& Worker::Images() { return gateway_.Images(); }
ClientFacingTls& Worker::ClientTls() { return gateway_.ClientTls(); }
UpstreamTls& Worker::ServerTls() { return gateway_.ServerTls(); }
const HostList& Worker::Passthrough() const { return gateway_.Passthrough(); }
NameCache& Worker::Names() { return gateway_.Names(); }
const Settings& Worker::Config() const { return gateway_.Config(); }
bool Worker::IsOwnListener(const sockaddr_storage& address) const {
  return gateway_.IsOwnListener(address);
}
bool Worker::NoInternetNow() { return gateway_.NoInternetNow(); }

bool Worker::TakeAccountPlace(Connection& connection) {
  return gateway_.TakeAccountPlace(connection.earlyPlace, connection.Uid());
}

void Worker::LeaveAccountPlace(Connection& connection) {
  if (connection.inEarly) {
    gateway_.LeaveAccountPlace(connection.earlyPlace);
  } else {
    gateway_.LeaveAccountPlace(connection.Uid());
  }
}

bool Worker::TakeDecoderMemory(uid_t uid, std::size_t bytes) {
  return gateway_.TakeDecoderMemory(uid, bytes);
}

void Worker::GiveDecoderMemory(uid_t uid, std::size_t bytes) {
  gateway_.GiveDecoderMemory(uid, bytes);
}

void Worker::Report(const Violation& violation) { gateway_.Report(violation); }

void Worker::Close(Connection* connection) { closing_.push_back(connection); }

void Worker::EarlyDone(Connection* connection) {
  if (!connection->inEarly) return;
  if (connection->Closed()) {
    gateway_.Forget(connection->earlyPlace);
  } else if (!gateway_.Started(connection->earlyPlace)) {
    return;  // it gives way: listed until GiveWay shuts it
  }
  connection->inEarly = false;
}

// ---- Connections ----------------------------------------------------------------

void Worker::AcceptAll(const ListenerTag& listener) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && gateway_.GiveWayOn(*this, "no room")) {
        // Out of descriptors: this worker's oldest connection still
        // starting gives way to the ones waiting, at once.
        GiveWay();
        continue;
      }
      return;
    }
    sockaddr_storage local{};
    length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    Worker& target = gateway_.LeastBusy();
    // Listed now, so that the oldest are the first accepted whichever
    // worker is quicker to take its own.
    const StartingPlace place = gateway_.EnterStarting(target);
    if (&target == this) {
      Adopt(place, fd, listener.redirect, peer, local);
    } else {
      target.Hand(place, fd, listener.redirect, peer, local);
    }
  }
}

void Worker::Adopt(StartingPlace place, int fd, bool redirected, const sockaddr_storage& peer,
                   const sockaddr_storage& local) {
  connections_.push_back(std::make_unique<Connection>(*this, fd, redirected, peer, local));
  load_.fetch_add(1, std::memory_order_relaxed);
  Connection* connection = connections_.back().get();
  connection->place = std::prev(connections_.end());
  connection->earlyPlace = place;
  connection->inEarly = true;
  const char* why = gateway_.Adopted(place, connection);
  if (why != nullptr) return connection->Shut(why);
  connection->Begin();
}

void Worker::Sweep() {
  auto now = Clock::now();
  const bool noInternet = NoInternetNow();
  for (auto& connection : connections_) {
    if (noInternet) connection->CutForNoInternet();
    connection->CheckTime(now);
  }
  gateway_.TellLosses();
}

void Worker::Run() {
  epoll_event events[256];
  while (!stopping_) {
    int count = epoll_wait(epoll_, events, 256, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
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
        case EventTag::kWake:
          TakeHanded();
          GiveWay();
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
    // Those picked to give way during the round, here or by another worker
    // (whose wake-up may come in a later round).
    GiveWay();
    // Connections closed during this round are deleted once no event of the
    // round can name them any more.
    for (Connection* connection : closing_) connections_.erase(connection->place);
    load_.fetch_sub(closing_.size(), std::memory_order_relaxed);
    closing_.clear();
  }
}

}  // namespace lumarkin::gateway
