// Whether the program's calls reach the sockets module, and the refusal of
// the Internet when they do not (interposition.h).
#include "winsock/interposition.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "winsock/real_functions.h"

namespace lumarkin::winsock {
namespace {

#define WINSOCK_NAME(where, result, name, parameters, standIn) #name,
constexpr const char* kCallNames[] = {WINSOCK_REAL_FUNCTIONS(WINSOCK_NAME)};
#undef WINSOCK_NAME

const void* ObjectOf(const void* address) {
  Dl_info info{};
  return address != nullptr && dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Whether `address` lies in the program itself (the first object the
// loader lists), whose own definitions come before any preloaded library's.
bool InProgram(const void* address) {
  struct Search {
    std::uintptr_t address;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(address), false};
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const auto& segment = object->dlpi_phdr[i];
          std::uintptr_t start = object->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && search.address >= start &&
              search.address - start < segment.p_memsz) {
            search.found = true;
          }
        }
        return 1;  // the program only
      },
      &search);
  return search.found;
}

// ---- The seccomp filter ----------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t kArchitecture = 0;  // no filter written for it
#endif

// The low word of a system call's first argument.
constexpr std::uint32_t kFirstArgument =
    offsetof(seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
// socketcall's call number for socket(); its arguments lie in memory, which a
// filter cannot read, so socketcall's socket() is refused whole.
constexpr std::uint32_t kSocketcallSocket = 1;

// A filter program whose jumps go forward to labels, resolved once it is
// written.
class FilterProgram {
 public:
  enum Label {
    kNone,
    kSecondTable,
    kAllow,
    kCheckDomain,
    kCheckSocketcall,
    kRefuse,
    kNoSuchCall,
    kLabels
  };

  void Load(std::uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), kNone, kNone); }
  void And(std::uint32_t mask) { Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask), kNone, kNone); }
  void Return(std::uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action), kNone, kNone); }
  // To `label` when the accumulator holds `value`, else on.
  void JumpIf(std::uint32_t value, Label label) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), label, kNone);
  }
  // On when the accumulator holds `value`, else to `label`.
  void JumpUnless(std::uint32_t value, Label label) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), kNone, label);
  }
  void Place(Label label) { labels_[label] = count_; }

  bool Finish(sock_fprog* program) {
    for (int i = 0; i < count_; ++i) {
      if (!Resolve(i, targets_[i][0], &code_[i].jt) || !Resolve(i, targets_[i][1], &code_[i].jf)) {
        return false;
      }
    }
    program->len = static_cast<unsigned short>(count_);
    program->filter = code_;
    return !overflowed_;
  }

 private:
  void Add(sock_filter instruction, Label onTrue, Label onFalse) {
    if (count_ == kCapacity) {
      overflowed_ = true;
      return;
    }
    targets_[count_][0] = onTrue;
    targets_[count_][1] = onFalse;
    code_[count_++] = instruction;
  }
  bool Resolve(int at, Label label, std::uint8_t* offset) const {
    if (label == kNone) return true;
    int distance = labels_[label] - at - 1;
    if (distance < 0 || distance > 255) return false;
    *offset = static_cast<std::uint8_t>(distance);
    return true;
  }
  static constexpr int kCapacity = 48;
  sock_filter code_[kCapacity] = {};
  Label targets_[kCapacity][2] = {};
  int labels_[kLabels] = {};
  int count_ = 0;
  bool overflowed_ = false;
};

// One architecture's system calls that the filter looks at, by their
// numbers in its table (0: the table has no socketcall).
void CheckCalls(FilterProgram& program, std::uint32_t socketCall, std::uint32_t ioUringSetup,
                std::uint32_t socketcall) {
  program.JumpIf(socketCall, FilterProgram::kCheckDomain);
  program.JumpIf(ioUringSetup, FilterProgram::kNoSuchCall);
  if (socketcall != 0) program.JumpIf(socketcall, FilterProgram::kCheckSocketcall);
  program.Return(SECCOMP_RET_ALLOW);
}

bool InstallFilter() {
  if (kArchitecture == 0) return false;
  FilterProgram program;
  program.Load(offsetof(seccomp_data, arch));
  program.JumpUnless(kArchitecture, FilterProgram::kSecondTable);
  program.Load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 calls are the same numbers with a bit set.
  program.And(~std::uint32_t{0x40000000});
  CheckCalls(program, __NR_socket, __NR_io_uring_setup, 0);
  // The 32-bit x86 table, which a 64-bit kernel runs too.
  program.Place(FilterProgram::kSecondTable);
  program.JumpUnless(AUDIT_ARCH_I386, FilterProgram::kAllow);
  program.Load(offsetof(seccomp_data, nr));
  CheckCalls(program, 359, 425, 102);  // socket, io_uring_setup, socketcall
#elif defined(__NR_socketcall)
  CheckCalls(program, __NR_socket, __NR_io_uring_setup, __NR_socketcall);
  program.Place(FilterProgram::kSecondTable);
#else
  CheckCalls(program, __NR_socket, __NR_io_uring_setup, 0);
  program.Place(FilterProgram::kSecondTable);
#endif
  program.Place(FilterProgram::kAllow);
  program.Return(SECCOMP_RET_ALLOW);
  program.Place(FilterProgram::kCheckDomain);
  program.Load(kFirstArgument);
  program.JumpIf(AF_INET, FilterProgram::kRefuse);
  program.JumpIf(AF_INET6, FilterProgram::kRefuse);
  program.Return(SECCOMP_RET_ALLOW);
  program.Place(FilterProgram::kCheckSocketcall);
  program.Load(kFirstArgument);
  program.JumpIf(kSocketcallSocket, FilterProgram::kRefuse);
  program.Return(SECCOMP_RET_ALLOW);
  program.Place(FilterProgram::kRefuse);
  program.Return(SECCOMP_RET_ERRNO | EACCES);
  program.Place(FilterProgram::kNoSuchCall);
  program.Return(SECCOMP_RET_ERRNO | ENOSYS);
  sock_fprog filter{};
  if (!program.Finish(&filter)) return false;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Every thread of the process, should a library's constructor have
  // started one already.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0) {
    return true;
  }
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

// One line on standard error, made without stdio.
class Line {
 public:
  Line& operator<<(const char* text) {
    std::size_t length = std::strlen(text);
    if (length > sizeof text_ - 1 - length_) length = sizeof text_ - 1 - length_;
    std::memcpy(text_ + length_, text, length);
    length_ += length;
    return *this;
  }
  void Write() {
    text_[length_++] = '\n';
    for (std::size_t written = 0; written < length_;) {
      ssize_t wrote = syscall(SYS_write, 2, text_ + written, length_ - written);
      if (wrote <= 0) return;
      written += static_cast<std::size_t>(wrote);
    }
  }

 private:
  char text_[512];
  std::size_t length_ = 0;
};

}  // namespace

const char* FirstCallPassingBy(const char** holder) {
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&FirstCallPassingBy), &self) == 0 ||
      self.dli_fname == nullptr) {
    return nullptr;
  }
  void* module = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  const char* passing = nullptr;
  for (const char* name : kCallNames) {
    void* own = dlsym(module, name);
    // Only called by the module, never stood in front of.
    if (ObjectOf(own) != self.dli_fbase) continue;
    void* first = dlsym(RTLD_DEFAULT, name);
    if (first == nullptr || first == own || InProgram(first)) continue;
    Dl_info info{};
    *holder = dladdr(first, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
    passing = name;
    break;
  }
  dlclose(module);
  return passing;
}

void RefuseInternet(const char* call, const char* holder) {
  int saved = errno;
  bool filtered = InstallFilter();
  Line line;
  line << "winsock.dll: " << holder << " is loaded ahead of the Lumarkin filter and takes " << call
       << "(): ";
  if (filtered) {
    line << "this program and those it starts get no Internet connections";
    line.Write();
    errno = saved;
    return;
  }
  line << "this program is ended";
  line.Write();
  _exit(126);
}

void KeepOffInternet(const char* why) {
  int saved = errno;
  bool filtered = InstallFilter();
  Line line;
  line << "winsock.dll: " << why << ": ";
  line << (filtered ? "this program and those it starts get no Internet connections"
                    : "this program is ended");
  line.Write();
  if (!filtered) _exit(126);
  errno = saved;
}

}  // namespace lumarkin::winsock
