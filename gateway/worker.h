// One of the gateway's event loops (gateway.h): an epoll instance on a
// thread of its own, with the connections it was handed, their time limits
// and its own buffers. What the workers share they reach
// through the Gateway, whose parts lock for themselves.
//
// New connections: every worker watches the listeners; the one woken
// accepts and hands each connection to the worker with the fewest
// (Gateway::LeastBusy), through that worker's queue and a wake-up of its
// loop, so that a connection lives and dies on one thread. The same wake-up
// tells it that connections of its own were picked to give way (gateway.h),
// which it then shuts.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/loop.h"

namespace lumarkin::gateway {

class Gateway;

class Worker final : public Loop {
 public:
  // `first`: the worker on the process's main thread, which alone hears
  // the stop signals and the engine's channel.
  Worker(Gateway& gateway, bool first);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sets up the loop. False, with `problem`, when it
  // cannot work.
  bool Start(int signals, std::string& problem);
  // Runs until Stop (or, for the first, a stop signal or the engine's end).
  void Run();
  // Asks the loop to end (from any thread).
  void Stop();
  // Connections it holds now (read from any thread).
  std::size_t Load() const { return load_.load(std::memory_order_relaxed); }
  // Takes an accepted socket to serve (from any thread), listed at `place`.
  void Hand(StartingPlace place, int fd, bool redirected, const sockaddr_storage& peer,
            const sockaddr_storage& local);
  // Some of its connections were picked to give way (from any thread).
  void WakeToGiveWay();

  // ---- Loop, for connections -----------------------------------------------
  bool Watch(int fd, void* tag) override;
  void Close(Connection* connection) override;
  void EarlyDone(Connection* connection) override;
  FilterImages& Images() override;
  ClientFacingTls& ClientTls() override;
  UpstreamTls& ServerTls() override;
  const HostList& Passthrough() const override;
  NameCache& Names() override;
  const Settings& Config() const override;
  std::vector<std::uint8_t>& Scratch() override { return scratch_; }
  bool IsOwnListener(const sockaddr_storage& address) const override;
  bool Supervised(uid_t uid) const override { return Config().redirectUids.count(uid) != 0; }
  bool NoInternetNow() override;
  bool TakeAccountPlace(Connection& connection) override;
  void LeaveAccountPlace(Connection& connection) override;
  bool TakeDecoderMemory(uid_t uid, std::size_t bytes) override;
  void GiveDecoderMemory(uid_t uid, std::size_t bytes) override;
  void Report(const Violation& violation) override;

 private:
  struct ListenerTag {
    int fd;
    bool redirect;
  };
  struct Handed {
    StartingPlace place;
    int fd;
    bool redirected;
    sockaddr_storage peer;
    sockaddr_storage local;
  };
  void AcceptAll(const ListenerTag& listener);
  void TakeHanded();
  void Wake();
  // Shuts its connections picked to give way.
  void GiveWay();
  void Adopt(StartingPlace place, int fd, bool redirected, const sockaddr_storage& peer,
             const sockaddr_storage& local);
  void Sweep();

  Gateway& gateway_;
  const bool first_;
  int epoll_ = -1;
  int signals_ = -1;  // the first's, not its own
  int timer_ = -1;
  int wake_ = -1;  // eventfd: handed connections, or the end
  EventTag signalTag_{EventTag::kSignal, nullptr};
  EventTag timerTag_{EventTag::kTimer, nullptr};
  EventTag engineTag_{EventTag::kEngine, nullptr};
  EventTag wakeTag_{EventTag::kWake, nullptr};
  ListenerTag listeners_[2]{};
  EventTag listenerTags_[2]{};
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> closing_;
  std::vector<std::uint8_t> scratch_;
  std::atomic<std::size_t> load_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> givingWay_{false};
  std::mutex handedMutex_;
  std::vector<Handed> handed_;
};

}  // namespace lumarkin::gateway
