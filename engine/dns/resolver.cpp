// The resolver (resolver.h): its thread's loop, which waits on every socket
// at once and hands each ready one to its part (listeners.cpp,
// forwarding.cpp), and the Resolver that starts and stops it.
#include "engine/dns/resolver.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/dns/loop.h"

namespace lumarkin::filter {

namespace {

using dns::Clock;

// An upper bound on each poll wait, so that timeouts are collected and client input is rechecked
// at least once a second even when nothing has a deadline.
constexpr std::chrono::milliseconds kLongestWait{1000};

enum class Source { kWake, kUdpListener, kTcpListener, kClient, kUpstream };

// Kept in step with the pollfd list, at the same index. `stamp` lets a handler tell whether the
// slot still holds what was polled, because handlers earlier in the same pass may close a client
// or query and reuse its slot.
struct PollSource {
  Source source;
  std::size_t index;
  std::uint64_t stamp;  // the pending query's sequence or the client's generation
};

}  // namespace

// The seed comes from getrandom without blocking, and from the clock when that gives fewer than 8
// bytes. `| 1` keeps the state nonzero, because a xorshift state of 0 stays 0 forever.
Resolver::Loop::Loop(const Resolver& resolver) : owner(resolver) {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  randomState = seed | 1;
}

Resolver::Loop::~Loop() {
  dns::CloseAll(listeners.udp);
  dns::CloseAll(listeners.tcp);
  for (TcpClient& client : clients) {
    if (client.fd >= 0) close(client.fd);
  }
  for (PendingQuery& query : pending) {
    if (query.fd >= 0) close(query.fd);
  }
}

// xorshift64* with shifts 12, 25 and 27 and a multiplier; the id is the top 16 bits of the 64-bit
// product.
std::uint16_t Resolver::Loop::RandomId() {
  randomState ^= randomState >> 12;
  randomState ^= randomState << 25;
  randomState ^= randomState >> 27;
  return static_cast<std::uint16_t>((randomState * 0x2545F4914F6CDD1DULL) >> 48);
}

void Resolver::Loop::Run() {
  // Signals stay with the engine's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  // Both lists are rebuilt on every pass. Index 0 is always the wake descriptor, which the check
  // after poll relies on.
  std::vector<pollfd> fds;
  std::vector<PollSource> sources;
  for (;;) {
    Clock::time_point now = Clock::now();
    CollectTimeouts(now);
    // Queries a TCP client sent beyond its share, now that answers have made
    // room for them.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].fd >= 0 && clients[i].input.size() >= 2) ProcessClientInput(i);
    }
    fds.clear();
    sources.clear();
    auto add = [&](int fd, short events, Source source, std::size_t index, std::uint64_t stamp) {
      fds.push_back({fd, events, 0});
      sources.push_back({source, index, stamp});
    };
    add(wakeFd, POLLIN, Source::kWake, 0, 0);
    for (int fd : listeners.udp) add(fd, POLLIN, Source::kUdpListener, 0, 0);
    for (int fd : listeners.tcp) add(fd, POLLIN, Source::kTcpListener, 0, 0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const TcpClient& client = clients[i];
      if (client.fd < 0) continue;
      short events = 0;
      // A client is not read while it has its full share in flight or a full input buffer. Its
      // socket then holds the rest, and the rescan above picks up what is already buffered once
      // answers make room.
      if (client.inFlight < kMaxQueriesPerTcpClient && client.input.size() < dns::kTcpInputLimit) {
        events |= POLLIN;
      }
      if (client.outputSent < client.output.size()) events |= POLLOUT;
      add(client.fd, events, Source::kClient, i, client.generation);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const PendingQuery& query = pending[i];
      if (!query.used || query.fd < 0) continue;
      short events = query.stage == Stage::kTcpConnecting || query.stage == Stage::kTcpWriting
                         ? POLLOUT
                         : POLLIN;
      add(query.fd, events, Source::kUpstream, i, query.sequence);
    }
    // Rounding up means a deadline 0.3 ms away waits 1 ms rather than 0, so the loop does not
    // spin. A deadline already past gives a wait of 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextDeadline(now) - now);
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
    // Any poll failure but EINTR ends the thread. EINTR and a timeout loop back, which runs
    // CollectTimeouts.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    // Stop writes to the eventfd, so the thread returns without serving the other ready sockets.
    if ((fds[0].revents & POLLIN) != 0) return;  // Stop
    for (std::size_t i = 1; i < fds.size(); ++i) {
      short events = fds[i].revents;
      if (events == 0) continue;
      const PollSource& source = sources[i];
      switch (source.source) {
        case Source::kWake:
          break;
        case Source::kUdpListener:
          ReadDatagrams(fds[i].fd);
          break;
        case Source::kTcpListener:
          Accept(fds[i].fd);
          break;
        case Source::kClient: {
          TcpClient& client = clients[source.index];
          // Skips events for a slot that an earlier handler in this pass closed or gave to a newly
          // accepted client.
          if (client.fd != fds[i].fd || client.generation != source.stamp) break;
          if ((events & POLLOUT) != 0) FlushClient(source.index);
          // The descriptor is checked again because FlushClient may have closed the client.
          if (client.fd >= 0 && (events & POLLIN) != 0) {
            ReadClient(source.index);
          } else if (client.fd >= 0 && (events & (POLLHUP | POLLERR)) != 0) {
            // Reset, while not reading it for its share of queries in flight.
            CloseClient(source.index);
          }
          break;
        }
        case Source::kUpstream: {
          PendingQuery& query = pending[source.index];
          if (!query.used || query.fd != fds[i].fd || query.sequence != source.stamp) break;
          ServeUpstream(query, events);
          break;
        }
      }
    }
  }
}

// The overall deadline is tested first, so a query past both deadlines fails rather than starting
// another attempt. A client is closed as idle only when none of its queries is in flight.
void Resolver::Loop::CollectTimeouts(Clock::time_point now) {
  for (PendingQuery& query : pending) {
    if (!query.used) continue;
    if (now >= query.deadline) {
      Fail(query);
    } else if (now >= query.attemptDeadline) {
      NextAttempt(query);
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const TcpClient& client = clients[i];
    if (client.fd >= 0 && client.inFlight == 0 && now - client.lastActive >= kTcpIdleTimeout) {
      CloseClient(i);
    }
  }
}

// Mirrors the conditions of CollectTimeouts, so poll wakes when the earliest of them falls due,
// and never later than kLongestWait.
Clock::time_point Resolver::Loop::NextDeadline(Clock::time_point now) const {
  Clock::time_point next = now + kLongestWait;
  for (const PendingQuery& query : pending) {
    if (query.used) next = std::min(next, std::min(query.deadline, query.attemptDeadline));
  }
  for (const TcpClient& client : clients) {
    if (client.fd >= 0 && client.inFlight == 0) {
      next = std::min(next, client.lastActive + kTcpIdleTimeout);
    }
  }
  return next;
}

Resolver::Resolver() = default;

Resolver::~Resolver() { Stop(); }

bool Resolver::Start(const ResolverSettings& settings) {
  Stop();
  ResolverSockets given = settings.sockets;
  auto loop = std::make_unique<Loop>(*this);
  if (!given.Empty()) {
    if (!dns::AdoptListeners(given, loop->listeners)) return false;
  } else if (settings.port < 0 || settings.port > 65535) {
    errno = EINVAL;
    return false;
  } else if (!dns::OpenListeners(settings.port, loop->listeners)) {
    return false;
  }
  // Taken from the listeners, so port 0 yields the port the system picked.
  int port = loop->listeners.port;

  loop->upstreams = dns::UpstreamEndpoints(settings.upstreams, port);
  auto timeout = std::max(settings.upstreamTimeout, std::chrono::milliseconds(1));
  loop->timeout = timeout;
  // The timeout is shared among the upstreams, e.g. 2000 ms over 3 upstreams gives 666 ms per
  // attempt.
  loop->attemptTime =
      loop->upstreams.size() > 1 ? timeout / static_cast<long>(loop->upstreams.size()) : timeout;

  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return false;
  loop->wakeFd = wake;
  try {
    thread_ = std::thread([state = loop.get()] { state->Run(); });
  } catch (const std::system_error&) {
    // The Loop's destructor closes listeners and sockets but not wakeFd, so the eventfd is closed
    // here. Returning destroys the Loop and its listeners.
    close(wake);
    return false;
  }
  // Set only once the thread runs, so a failed Start leaves Running false and Port 0.
  wakeFd_ = wake;
  port_ = port;
  loop_ = std::move(loop);
  return true;
}

void Resolver::Stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  // The wake write is retried on EINTR. The join must come before loop_.reset, because the thread
  // uses the Loop until Run returns.
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  loop_.reset();
  close(wakeFd_);
  wakeFd_ = -1;
  port_ = 0;
}

}  // namespace lumarkin::filter
