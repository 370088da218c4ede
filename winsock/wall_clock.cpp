// The time of day for schedules (wall_clock.h).
#include "winsock/wall_clock.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "winsock/auxiliary_vector.h"

namespace lumarkin::winsock {
namespace {

#if defined(__aarch64__)
constexpr char kVdsoClockName[] = "__kernel_clock_gettime";
#else
constexpr char kVdsoClockName[] = "__vdso_clock_gettime";
#endif

// The vDSO is the kernel's and small: these bounds only keep a reader of a
// strange one from wandering.
constexpr unsigned kMaxProgramHeaders = 64;
constexpr unsigned kMaxDynamicEntries = 256;
constexpr ElfW(Word) kMaxSymbols = 4096;

// The number of symbols of a GNU hash table: one past the highest symbol
// its chains reach.
ElfW(Word) GnuHashSymbolCount(const ElfW(Word) * table) {
  ElfW(Word) bucketCount = table[0];
  ElfW(Word) firstSymbol = table[1];
  ElfW(Word) bloomSize = table[2];
  if (bucketCount == 0 || bucketCount > kMaxSymbols || bloomSize > kMaxSymbols) return 0;
  const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(table + 4);
  const auto* buckets = reinterpret_cast<const ElfW(Word)*>(bloom + bloomSize);
  const ElfW(Word)* chains = buckets + bucketCount;
  ElfW(Word) last = 0;
  for (ElfW(Word) i = 0; i < bucketCount; ++i) {
    if (buckets[i] > last) last = buckets[i];
  }
  if (last < firstSymbol) return firstSymbol;
  while (last < kMaxSymbols && (chains[last - firstSymbol] & 1) == 0) ++last;
  return last + 1;
}

// The address of a function the vDSO defines, or nullptr. The vDSO is found
// from the kernel's own record of the auxiliary vector, never from
// getauxval, which a preloaded library can define (auxiliary_vector.h);
// without that record, no vDSO: the system call is made instead.
void* FindVdsoFunction(const char* name) {
  unsigned long address = 0;
  if (!KernelAuxiliaryValue(AT_SYSINFO_EHDR, &address) || address == 0) return nullptr;
  auto base = static_cast<std::uintptr_t>(address);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return nullptr;
  }
  const auto* programs = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
  std::uintptr_t bias = 0;
  bool loaded = false;
  const ElfW(Dyn)* dynamic = nullptr;
  for (unsigned i = 0; i < header->e_phnum && i < kMaxProgramHeaders; ++i) {
    if (programs[i].p_type == PT_LOAD && !loaded) {
      bias = base + programs[i].p_offset - programs[i].p_vaddr;
      loaded = true;
    } else if (programs[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + programs[i].p_offset);
    }
  }
  if (!loaded || dynamic == nullptr) return nullptr;
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  ElfW(Xword) stringsSize = 0;
  const ElfW(Word)* hash = nullptr;
  const ElfW(Word)* gnuHash = nullptr;
  for (unsigned i = 0; i < kMaxDynamicEntries && dynamic[i].d_tag != DT_NULL; ++i) {
    const ElfW(Dyn)& entry = dynamic[i];
    switch (entry.d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(bias + entry.d_un.d_ptr);
        break;
      case DT_STRTAB:
        strings = reinterpret_cast<const char*>(bias + entry.d_un.d_ptr);
        break;
      case DT_STRSZ:
        stringsSize = entry.d_un.d_val;
        break;
      case DT_HASH:
        hash = reinterpret_cast<const ElfW(Word)*>(bias + entry.d_un.d_ptr);
        break;
      case DT_GNU_HASH:
        gnuHash = reinterpret_cast<const ElfW(Word)*>(bias + entry.d_un.d_ptr);
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || strings == nullptr || (hash == nullptr && gnuHash == nullptr)) {
    return nullptr;
  }
  ElfW(Word) count = hash != nullptr ? hash[1] : GnuHashSymbolCount(gnuHash);
  std::size_t nameLength = std::strlen(name);
  for (ElfW(Word) i = 0; i < count && i < kMaxSymbols; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (symbol.st_name >= stringsSize || stringsSize - symbol.st_name <= nameLength ||
        std::memcmp(strings + symbol.st_name, name, nameLength + 1) != 0) {
      continue;
    }
    if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
    return reinterpret_cast<void*>(bias + symbol.st_value);
  }
  return nullptr;
}

// Looked for once; a race finds the same function twice.
std::atomic<bool> vdsoSearched{false};
std::atomic<KernelClockFunction> vdsoClock{nullptr};

}  // namespace

KernelClockFunction VdsoClockGettime() {
  if (!vdsoSearched.load(std::memory_order_acquire)) {
    // 64-bit only: a 32-bit vDSO's function takes a 32-bit time.
    if (sizeof(void*) == 8) {
      vdsoClock.store(reinterpret_cast<KernelClockFunction>(FindVdsoFunction(kVdsoClockName)),
                      std::memory_order_relaxed);
    }
    vdsoSearched.store(true, std::memory_order_release);
  }
  return vdsoClock.load(std::memory_order_relaxed);
}

int SystemCallClockGettime(int clock, timespec* time) {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_clock_gettime)), "D"(static_cast<long>(clock)), "S"(time)
               : "rcx", "r11", "memory");
  return result == 0 ? 0 : -1;
#elif defined(__aarch64__)
  register long number asm("x8") = SYS_clock_gettime;
  register long first asm("x0") = clock;
  register long second asm("x1") = reinterpret_cast<long>(time);
  asm volatile("svc 0" : "+r"(first) : "r"(number), "r"(second) : "memory");
  return first == 0 ? 0 : -1;
#else
  int saved = errno;
  long result = syscall(SYS_clock_gettime, clock, time);
  errno = saved;
  return result == 0 ? 0 : -1;
#endif
}

std::int64_t WallClockSeconds() {
  timespec now{};
  KernelClockFunction vdso = VdsoClockGettime();
  if (vdso != nullptr && vdso(CLOCK_REALTIME_COARSE, &now) == 0) return now.tv_sec;
  if (SystemCallClockGettime(CLOCK_REALTIME, &now) == 0) return now.tv_sec;
  return 0;
}

}  // namespace lumarkin::winsock
