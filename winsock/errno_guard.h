// The program's errno, kept across the sockets module's own work: a hook
// leaves errno as the real call set it, whatever the module did around it.
#pragma once

#include <cerrno>

namespace lumarkin::winsock {

// Saves errno when made and puts it back when it goes: the value saved, or
// the one given to Set (a hook's own failure, such as ECONNREFUSED).
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;
  void Set(int value) { saved_ = value; }

 private:
  int saved_;
};

// Runs `work` (the module's own), leaving errno as it was; gives what work
// gives.
template <class Work>
auto KeepingErrno(Work&& work) {
  ErrnoGuard guard;
  return work();
}

}  // namespace lumarkin::winsock
