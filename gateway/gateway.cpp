/*
 * Runs the gateway's workers and holds the state they share under locks. Start sets up TLS, raises
 * the descriptor limit, routes SIGTERM and SIGINT to the first worker through a signalfd, records
 * the listeners' addresses and starts the workers; Run then drives them, one on the calling
 * thread. Connections still starting are tracked in starting_, where the limits on starting
 * connections and on each account's connections are kept by picking the oldest to give way and
 * waking its worker. Violation reports pass through a per-account token bucket, and dropped ones
 * are told to the sink as losses.
 */
#include "gateway/gateway.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "gateway/peer.h"
#include "gateway/schedules.h"
#include "gateway/worker.h"

namespace lumarkin::gateway {
namespace {

// Losses are told to the engine at most this often.
constexpr auto kLossTelling = std::chrono::seconds(1);

}  // namespace

std::size_t CoresAvailable() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The CPUs this process may run on, not those of the machine; 1 when the mask cannot be read.
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  const int count = CPU_COUNT(&cores);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

Gateway::Gateway(Settings settings, HostList passthrough, ViolationSink& violations,
                 SignerProcess& signer)
    : settings_(std::move(settings)),
      passthrough_(std::move(passthrough)),
      violations_(violations),
      signer_(signer),
      images_(settings_.runtimeFolder, settings_.engineUid) {}

// The workers hold a reference to this gateway, so they are destroyed here in the body, before any
// other member.
Gateway::~Gateway() { workers_.clear(); }

bool Gateway::Start(std::string& problem) {
  minter_ = std::make_unique<LeafMinter>(signer_, settings_.leafCacheSize);
  // The client-facing TLS mints its leaves through minter_, so the minter is made first.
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
  // A write to a socket the peer closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that no worker's thread takes
  // them: the first worker reads them from its signalfd.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // Non-blocking, so the first worker can read it from its loop without stalling when no signal
  // waits.
  const int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) {
    problem = std::string("cannot set up the event loop: ") + std::strerror(errno);
    return false;
  }

  for (int listener : {settings_.proxyListener, settings_.redirectListener}) {
    if (listener < 0) continue;
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    // Each listener's bound address, kept for IsOwnListener.
    getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length);
    ownAddresses_.push_back(own);
  }
  if (ownAddresses_.empty()) {
    close(signals);
    problem = "no listener";
    return false;
  }

  const std::size_t count = settings_.workers > 0 ? settings_.workers : CoresAvailable();
  for (std::size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, i == 0));
    // Only the first worker gets the signal descriptor and the first-worker flag; a worker that
    // fails to start ends Start with its problem.
    if (!workers_.back()->Start(i == 0 ? signals : -1, problem)) return false;
  }
  return true;
}

int Gateway::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([worker = workers_[i].get()] { worker->Run(); });
  }
  // Worker 0 runs on the calling thread; once it returns, the stop reaches the others and they are
  // joined before Run returns.
  workers_[0]->Run();
  StopAll();
  for (std::thread& thread : threads) thread.join();
  return 0;
}

void Gateway::StopAll() {
  for (auto& worker : workers_) worker->Stop();
}

Worker& Gateway::LeastBusy() {
  // Ties go to the earliest worker, since only a strictly lower load replaces the choice.
  Worker* least = workers_[0].get();
  for (auto& worker : workers_) {
    if (worker->Load() < least->Load()) least = worker.get();
  }
  return *least;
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
  // With no image in force nothing is filtered, so the Internet is not cut.
  return image != nullptr && image->View().NoInternetNow(Now);
}

StartingPlace Gateway::EnterStarting(Worker& worker) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  starting_.push_back({nullptr, &worker});
  const StartingPlace place = std::prev(starting_.end());
  // startingCounted_ counts only entries not yet picked to give way: with maxEarly 100, the 101st
  // entry picks the oldest unpicked one, and the pick brings the count back to 100.
  if (++startingCounted_ > settings_.maxEarly) {
    for (Starting& oldest : starting_) {
      if (oldest.why == nullptr) {
        PickToGiveWay(oldest, "too many starting at once");
        break;
      }
    }
  }
  return place;
}

const char* Gateway::Adopted(StartingPlace place, Connection* connection) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  place->connection = connection;
  // A connection picked before it was adopted learns it here, since GivingWay passes over entries
  // that have no connection yet.
  return place->why;
}

void Gateway::PickToGiveWay(Starting& starting, const char* why) {
  // Callers hold accountsMutex_ and pass an entry not yet picked, since the count drops once for
  // each pick.
  starting.why = why;
  --startingCounted_;
  starting.loop->WakeToGiveWay();
}

bool Gateway::TakeAccountPlace(StartingPlace place, uid_t uid) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  place->uid = uid;
  Account& account = accounts_[uid];
  if (account.connections < settings_.maxPerAccount) {
    ++account.connections;
    place->holdsPlace = true;
    return true;
  }
  // So that half-open connections cannot hold the account's places, its
  // oldest one still starting gives way, wherever it is: its place passes
  // to this one, and the count stays as it is.
  for (Starting& oldest : starting_) {
    // Only an unpicked entry holding one of this account's places can pass it on; when there is
    // none, the new connection is refused.
    if (oldest.why == nullptr && oldest.holdsPlace && oldest.uid == uid) {
      oldest.holdsPlace = false;
      PickToGiveWay(oldest, "too many connections of one account");
      place->holdsPlace = true;
      return true;
    }
  }
  return false;
}

void Gateway::LeaveAccountPlace(StartingPlace place) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  if (!place->holdsPlace) return;  // given to a newer connection
  place->holdsPlace = false;
  LeavePlaceLocked(place->uid);
}

// For a connection that has left starting_ (Started erased its entry) and still holds a place.
void Gateway::LeaveAccountPlace(uid_t uid) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  LeavePlaceLocked(uid);
}

void Gateway::LeavePlaceLocked(uid_t uid) {
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return;
  if (found->second.connections > 0) --found->second.connections;
  // An account with no connections and no decoder memory is dropped from accounts_.
  if (found->second.connections == 0 && found->second.decoderMemory == 0) accounts_.erase(found);
}

bool Gateway::Started(StartingPlace place) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  // A picked entry stays in starting_ so that GivingWay finds it; its count was already taken off
  // when it was picked.
  if (place->why != nullptr) return false;
  --startingCounted_;
  starting_.erase(place);
  return true;
}

void Gateway::Forget(StartingPlace place) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  if (place->holdsPlace) LeavePlaceLocked(place->uid);
  // A picked entry was taken off the count when it was picked, so only an unpicked one is taken
  // off here.
  if (place->why == nullptr) --startingCounted_;
  starting_.erase(place);
}

bool Gateway::GiveWayOn(Worker& worker, const char* why) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  for (Starting& oldest : starting_) {
    // The oldest adopted and unpicked entry of this worker is picked; false when the worker has
    // none.
    if (oldest.loop == &worker && oldest.connection != nullptr && oldest.why == nullptr) {
      PickToGiveWay(oldest, why);
      return true;
    }
  }
  return false;
}

std::vector<std::pair<Connection*, const char*>> Gateway::GivingWay(Worker& worker) {
  // Collected under the lock and returned as a copy, so the caller closes the connections without
  // holding it.
  std::vector<std::pair<Connection*, const char*>> picked;
  std::lock_guard<std::mutex> lock(accountsMutex_);
  for (const Starting& starting : starting_) {
    if (starting.loop == &worker && starting.connection != nullptr && starting.why != nullptr) {
      picked.emplace_back(starting.connection, starting.why);
    }
  }
  return picked;
}

bool Gateway::TakeDecoderMemory(uid_t uid, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  Account& account = accounts_[uid];
  // The limit check subtracts instead of adding, so used plus bytes cannot overflow: with a limit
  // of 64 MiB and 60 MiB taken, 8 MiB is refused as more than the 4 left.
  if (bytes > settings_.decoderMemoryPerAccount - account.decoderMemory) return false;
  account.decoderMemory += bytes;
  return true;
}

void Gateway::GiveDecoderMemory(uid_t uid, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(accountsMutex_);
  auto found = accounts_.find(uid);
  if (found == accounts_.end()) return;
  found->second.decoderMemory -=
      bytes < found->second.decoderMemory ? bytes : found->second.decoderMemory;
  if (found->second.connections == 0 && found->second.decoderMemory == 0) accounts_.erase(found);
}

void Gateway::Report(const Violation& violation) {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  const Clock::time_point now = Clock::now();
  auto [place, added] = reportBuckets_.try_emplace(violation.uid);
  ReportBucket& bucket = place->second;
  if (added) {
    // A new account starts with a full bucket of reportBurst tokens.
    bucket.tokens = settings_.reportBurst;
  } else {
    // Tokens grow with the time since the last report, capped at the burst: with a burst of 10 and
    // 2 a second, ten quick reports empty the bucket, and half a second later one more passes.
    bucket.tokens +=
        std::chrono::duration<double>(now - bucket.last).count() * settings_.reportsPerSecond;
    if (bucket.tokens > settings_.reportBurst) bucket.tokens = settings_.reportBurst;
  }
  bucket.last = now;
  if (bucket.tokens < 1) {
    // Dropped for its rate and counted, for TellLosses to pass on.
    ++losses_[violation.uid].overRate;
    return;
  }
  bucket.tokens -= 1;
  // The token is spent even when the sink has no room; that loss is counted apart.
  if (!violations_.Report(violation)) ++losses_[violation.uid].noRoom;
}

void Gateway::TellLosses() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  const Clock::time_point now = Clock::now();
  if (now < nextLossTelling_) return;
  nextLossTelling_ = now + kLossTelling;
  for (auto at = losses_.begin(); at != losses_.end();) {
    // The first refusal stops the telling; the losses left, and those counted meanwhile, wait for
    // a later call.
    if (!violations_.Losses(at->first, at->second.overRate, at->second.noRoom)) break;
    at = losses_.erase(at);
  }
  // Buckets that have filled up again are as good as new.
  std::erase_if(reportBuckets_, [&](const auto& entry) {
    // The refill is computed as Report does, without the cap: with a burst of 10 and 2 a second, a
    // bucket left at 4 tokens is dropped 3 seconds later.
    return settings_.reportBurst <=
           entry.second.tokens + std::chrono::duration<double>(now - entry.second.last).count() *
                                     settings_.reportsPerSecond;
  });
}

}  // namespace lumarkin::gateway
