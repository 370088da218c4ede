// The kernel's auxiliary vector (auxiliary_vector.h).
#include "winsock/auxiliary_vector.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/auxv.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lumarkin::winsock {
namespace {

// A system call of up to three arguments, not through the C library's
// syscall() (which a preloaded library could stand in front of); the
// kernel's result, a negative errno on failure.
long DirectSystemCall(long number, long first, long second, long third) {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(first), "S"(second), "d"(third)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = first;
  register long x1 asm("x1") = second;
  register long x2 asm("x2") = third;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
#else
  int saved = errno;
  long result = syscall(number, first, second, third);
  if (result == -1) result = -errno;
  errno = saved;
  return result;
#endif
}

// The values the module asks for; the vector's others are skipped.
constexpr unsigned long kKept[] = {AT_SECURE, AT_SYSINFO_EHDR};
constexpr int kKeptCount = sizeof kKept / sizeof kKept[0];

unsigned long values[kKeptCount];
// 0: not read yet; 1: read from the kernel's file; 2: the file could not be
// read.
std::atomic<int> state{0};

bool ReadKernelFile() {
  long fd = DirectSystemCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/auxv"),
                             O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs system {};
  if (DirectSystemCall(SYS_fstatfs, fd, reinterpret_cast<long>(&system), 0) != 0 ||
      system.f_type != PROC_SUPER_MAGIC) {
    DirectSystemCall(SYS_close, fd, 0, 0);
    return false;
  }
  ElfW(auxv_t) entries[32];
  bool ended = false;
  // The file is read whole; an entry never straddles two reads of whole
  // entries, since the kernel hands a regular read all it asks for.
  while (!ended) {
    long got = DirectSystemCall(SYS_read, fd, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0 || got % static_cast<long>(sizeof entries[0]) != 0) break;
    for (long i = 0; i < got / static_cast<long>(sizeof entries[0]); ++i) {
      if (entries[i].a_type == AT_NULL) {
        ended = true;
        break;
      }
      for (int kept = 0; kept < kKeptCount; ++kept) {
        if (entries[i].a_type == kKept[kept]) values[kept] = entries[i].a_un.a_val;
      }
    }
  }
  DirectSystemCall(SYS_close, fd, 0, 0);
  return ended;
}

}  // namespace

void ReadAuxiliaryVector() {
  if (state.load(std::memory_order_acquire) != 0) return;
  // A race reads the same file twice and stores the same values.
  state.store(ReadKernelFile() ? 1 : 2, std::memory_order_release);
}

bool KernelAuxiliaryValue(unsigned long type, unsigned long* value) {
  ReadAuxiliaryVector();
  if (state.load(std::memory_order_acquire) != 1) return false;
  *value = 0;
  for (int kept = 0; kept < kKeptCount; ++kept) {
    if (kKept[kept] == type) *value = values[kept];
  }
  return true;
}

}  // namespace lumarkin::winsock
