// The time of day for schedules, as the sockets module reads it: seconds
// since 1970 (UTC) from the kernel itself, so that no library loaded ahead
// of the module (a fake-time library that stands in front of the C
// library's clock_gettime, say) can move a program's hours.
//
// The kernel's own clock_gettime in the vDSO, the code it maps into every
// process (found from the auxiliary vector's AT_SYSINFO_EHDR as the kernel
// records it, auxiliary_vector.h, not from getauxval; its symbol table read
// here), is neither looked up through the dynamic linker nor replaceable by
// LD_PRELOAD, and costs no system call; the coarse clock
// (the last timer tick's time) is precise to a few milliseconds, which is
// more than hours need. Where there is no vDSO, or it lacks the function,
// the system call is made directly (not through the C library's syscall(),
// which a library could stand in front of, on the architectures where the
// module knows how).
//
// Usable from inside a read or write hook: no allocation, no locks, errno
// left as it was.
#pragma once

#include <time.h>

#include <cstdint>

namespace lumarkin::winsock {

// Seconds since 1970, UTC.
std::int64_t WallClockSeconds();

// How the clock is read here, for the benchmarks: the vDSO's function
// (nullptr when none was found) and the direct system call.
using KernelClockFunction = int (*)(int clock, timespec* time);
KernelClockFunction VdsoClockGettime();
int SystemCallClockGettime(int clock, timespec* time);

}  // namespace lumarkin::winsock
