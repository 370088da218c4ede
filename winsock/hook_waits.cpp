// The C library's waits for descriptors, interposed for held bytes
// (held_reads.h): a connection whose held bytes are due counts as readable,
// and a wait with held bytes somewhere ends by the earliest deadline, so
// that a program that waits before it reads gets them in time. With
// nothing held (the common case) each call is one load and the real call.
//
// epoll's interest lists live in the kernel: the module keeps, for watched
// connections only, which epoll instance waits for which descriptor with
// what data (a fixed table; a registration that finds no room is not kept,
// and its held bytes then come with the next data or the end of the
// connection).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>

#include "winsock/connections.h"
#include "winsock/errno_guard.h"
#include "winsock/held_reads.h"
#include "winsock/real_functions.h"

using namespace lumarkin::winsock;

namespace {

// The program's wait: until `end` (monotonic nanoseconds), or without end
// (-1).
struct WaitEnd {
  explicit WaitEnd(int milliseconds)
      : end(milliseconds < 0 ? -1 : MonotonicNow() + std::int64_t{milliseconds} * 1'000'000) {}
  std::int64_t end;
};

// The milliseconds to wait next: what is left of the program's wait,
// shortened to the next deadline of held bytes (those due already are the
// callers' to look at).
int Shortened(const WaitEnd& wait, bool* shortened) {
  *shortened = false;
  std::int64_t now = MonotonicNow();
  std::int64_t left = -1;
  if (wait.end >= 0) left = wait.end <= now ? 0 : (wait.end - now + 999'999) / 1'000'000;
  std::int64_t due;
  if (EarliestHeldDeadline(now, &due)) {
    std::int64_t untilDue = (due - now + 999'999) / 1'000'000;
    if (left < 0 || untilDue < left) {
      *shortened = true;
      left = untilDue;
    }
  }
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

bool Due(int fd, std::int64_t now) {
  std::int64_t due;
  return HeldDeadline(fd, &due) && due <= now;
}

// Marks the descriptors with held bytes now due as readable; the count of
// descriptors ready after.
int MarkDue(pollfd* fds, nfds_t count, int ready) {
  if (ready < 0) return ready;
  std::int64_t now = MonotonicNow();
  for (nfds_t i = 0; i < count; ++i) {
    if ((fds[i].events & POLLIN) == 0 || !Due(fds[i].fd, now)) continue;
    if (fds[i].revents == 0) ++ready;
    fds[i].revents = static_cast<short>(fds[i].revents | POLLIN);
  }
  return ready;
}

bool AnyDue(const pollfd* fds, nfds_t count) {
  std::int64_t now = MonotonicNow();
  for (nfds_t i = 0; i < count; ++i) {
    if ((fds[i].events & POLLIN) != 0 && Due(fds[i].fd, now)) return true;
  }
  return false;
}

template <class Wait>
int PollHolding(pollfd* fds, nfds_t count, int milliseconds, Wait&& wait) {
  ErrnoGuard guard;
  if (fds != nullptr && AnyDue(fds, count)) milliseconds = 0;
  const WaitEnd end(milliseconds);
  for (;;) {
    bool shortened;
    int ready = wait(Shortened(end, &shortened));
    if (ready < 0) {
      guard.Set(errno);
      return ready;
    }
    if (fds != nullptr) ready = MarkDue(fds, count, ready);
    // Woken for held bytes of another descriptor (or a moment early): the
    // program's own wait goes on for what is left of it.
    if (ready != 0 || !shortened) return ready;
  }
}

int TimespecMilliseconds(const timespec* timeout) {
  if (timeout == nullptr) return -1;
  std::int64_t ms = timeout->tv_sec * 1000 + (timeout->tv_nsec + 999'999) / 1'000'000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Held bytes of the descriptors a select asks to read, now due: added to
// `readable` (a copy of the set asked for); their count.
int SelectDue(int count, const fd_set* asked, fd_set* readable) {
  if (asked == nullptr) return 0;
  std::int64_t now = MonotonicNow();
  int added = 0;
  for (int fd = NextWatched(0); fd >= 0 && fd < count && fd < FD_SETSIZE;
       fd = NextWatched(fd + 1)) {
    if (!FD_ISSET(fd, asked) || !Due(fd, now)) continue;
    if (!FD_ISSET(fd, readable)) {
      FD_SET(fd, readable);
      ++added;
    }
  }
  return added;
}

template <class Wait>
int SelectHolding(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, int milliseconds,
                  Wait&& wait) {
  ErrnoGuard guard;
  fd_set asked, writeAsked, exceptAsked;
  if (readSet != nullptr) asked = *readSet;
  if (writeSet != nullptr) writeAsked = *writeSet;
  if (exceptSet != nullptr) exceptAsked = *exceptSet;
  if (readSet != nullptr) {
    fd_set none;
    FD_ZERO(&none);
    if (SelectDue(count, &asked, &none) > 0) milliseconds = 0;
  }
  const WaitEnd end(milliseconds);
  for (;;) {
    bool shortened;
    int ready = wait(Shortened(end, &shortened));
    if (ready < 0) {
      guard.Set(errno);
      return ready;
    }
    if (readSet != nullptr) ready += SelectDue(count, &asked, readSet);
    if (ready != 0 || !shortened) return ready;
    // Nothing yet: the sets are the program's again for the next wait.
    if (readSet != nullptr) *readSet = asked;
    if (writeSet != nullptr) *writeSet = writeAsked;
    if (exceptSet != nullptr) *exceptSet = exceptAsked;
  }
}

// ---- epoll's registrations of watched connections -------------------------------

struct Registration {
  std::atomic<int> epoll;  // 0: free
  std::atomic<int> fd;
  std::atomic<std::uint32_t> events;
  std::atomic<std::uint64_t> data;
};
constexpr int kRegistrations = 512;
Registration registrations[kRegistrations];

void Register(int epoll, int operation, int fd, const epoll_event* event) {
  if (epoll <= 0) return;
  Registration* free = nullptr;
  for (Registration& entry : registrations) {
    int holder = entry.epoll.load(std::memory_order_acquire);
    if (holder == epoll && entry.fd.load(std::memory_order_relaxed) == fd) {
      if (operation == EPOLL_CTL_DEL || event == nullptr) {
        entry.epoll.store(0, std::memory_order_release);
      } else {
        entry.events.store(event->events, std::memory_order_relaxed);
        entry.data.store(event->data.u64, std::memory_order_relaxed);
      }
      return;
    }
    if (holder == 0 && free == nullptr) free = &entry;
  }
  if (operation == EPOLL_CTL_DEL || event == nullptr || free == nullptr) return;
  int expected = 0;
  if (!free->epoll.compare_exchange_strong(expected, -1, std::memory_order_acquire)) return;
  free->fd.store(fd, std::memory_order_relaxed);
  free->events.store(event->events, std::memory_order_relaxed);
  free->data.store(event->data.u64, std::memory_order_relaxed);
  free->epoll.store(epoll, std::memory_order_release);
}

// Events for the held bytes now due of descriptors registered with `epoll`,
// added after the `ready` ones the kernel gave; the count after.
int EpollDue(int epoll, epoll_event* events, int room, int ready) {
  if (ready < 0 || events == nullptr) return ready;
  std::int64_t now = MonotonicNow();
  for (Registration& entry : registrations) {
    if (ready >= room) break;
    if (entry.epoll.load(std::memory_order_acquire) != epoll) continue;
    int fd = entry.fd.load(std::memory_order_relaxed);
    std::uint32_t wanted = entry.events.load(std::memory_order_relaxed);
    if ((wanted & EPOLLIN) == 0 || Watched(fd) == nullptr || !Due(fd, now)) continue;
    std::uint64_t data = entry.data.load(std::memory_order_relaxed);
    bool given = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == data) {
        events[i].events |= EPOLLIN;
        given = true;
      }
    }
    if (given) continue;
    events[ready].events = EPOLLIN;
    events[ready].data.u64 = data;
    ++ready;
  }
  return ready;
}

template <class Wait>
int EpollHolding(int epoll, epoll_event* events, int room, int milliseconds, Wait&& wait) {
  ErrnoGuard guard;
  epoll_event probe;
  if (events != nullptr && room > 0 && EpollDue(epoll, &probe, 1, 0) > 0) milliseconds = 0;
  const WaitEnd end(milliseconds);
  for (;;) {
    bool shortened;
    int ready = wait(Shortened(end, &shortened));
    if (ready < 0) {
      guard.Set(errno);
      return ready;
    }
    ready = EpollDue(epoll, events, room, ready);
    if (ready != 0 || !shortened) return ready;
  }
}

}  // namespace

// The C library declares poll's array write-only; the program fills in
// fd and events, which are read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
INTERCEPTOR(int, poll, pollfd* fds, nfds_t count, int milliseconds) {
  if (!AnyHeld()) return REAL(poll)(fds, count, milliseconds);
  return PollHolding(fds, count, milliseconds,
                     [fds, count](int timeout) { return REAL(poll)(fds, count, timeout); });
}

INTERCEPTOR(int, ppoll, pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  if (!AnyHeld()) return REAL(ppoll)(fds, count, timeout, mask);
  return PollHolding(fds, count, TimespecMilliseconds(timeout), [fds, count, mask](int wait) {
    if (wait < 0) return REAL(ppoll)(fds, count, nullptr, mask);
    timespec shortened{wait / 1000, (wait % 1000) * 1'000'000L};
    return REAL(ppoll)(fds, count, &shortened, mask);
  });
}

#pragma GCC diagnostic pop

INTERCEPTOR(int, select, int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
            timeval* timeout) {
  if (!AnyHeld()) return REAL(select)(count, readSet, writeSet, exceptSet, timeout);
  int milliseconds =
      timeout == nullptr
          ? -1
          : static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000);
  return SelectHolding(count, readSet, writeSet, exceptSet, milliseconds, [&](int wait) {
    if (wait < 0) return REAL(select)(count, readSet, writeSet, exceptSet, nullptr);
    timeval shortened{wait / 1000, (wait % 1000) * 1000L};
    return REAL(select)(count, readSet, writeSet, exceptSet, &shortened);
  });
}

INTERCEPTOR(int, pselect, int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
            const timespec* timeout, const sigset_t* mask) {
  if (!AnyHeld()) return REAL(pselect)(count, readSet, writeSet, exceptSet, timeout, mask);
  return SelectHolding(
      count, readSet, writeSet, exceptSet, TimespecMilliseconds(timeout), [&](int wait) {
        if (wait < 0) return REAL(pselect)(count, readSet, writeSet, exceptSet, nullptr, mask);
        timespec shortened{wait / 1000, (wait % 1000) * 1'000'000L};
        return REAL(pselect)(count, readSet, writeSet, exceptSet, &shortened, mask);
      });
}

INTERCEPTOR(int, epoll_ctl, int epoll, int operation, int fd, epoll_event* event) {
  int result = REAL(epoll_ctl)(epoll, operation, fd, event);
  if (result == 0 && Watched(fd) != nullptr) {
    ErrnoGuard guard;
    Register(epoll, operation, fd, event);
  }
  return result;
}

INTERCEPTOR(int, epoll_wait, int epoll, epoll_event* events, int room, int milliseconds) {
  if (!AnyHeld()) return REAL(epoll_wait)(epoll, events, room, milliseconds);
  return EpollHolding(epoll, events, room, milliseconds,
                      [&](int wait) { return REAL(epoll_wait)(epoll, events, room, wait); });
}

INTERCEPTOR(int, epoll_pwait, int epoll, epoll_event* events, int room, int milliseconds,
            const sigset_t* mask) {
  if (!AnyHeld()) return REAL(epoll_pwait)(epoll, events, room, milliseconds, mask);
  return EpollHolding(epoll, events, room, milliseconds,
                      [&](int wait) { return REAL(epoll_pwait)(epoll, events, room, wait, mask); });
}
