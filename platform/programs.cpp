// Programs and libraries: WinExec, LoadLibrary, GetProcAddress, FreeLibrary,
// SetErrorMode.
// Where it differs from the old platform, and why: docs/platform.md.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "platform/textio.h"

// Passed to execve so that the started program gets this process's environment.
extern char** environ;

namespace lumarkin::platform {
namespace {

// WinExec's and LoadLibrary's results: kStarted, above 32, means success, and each of the others
// is 32 or less, which is how GetProcAddress and FreeLibrary tell a failed load from a handle.
constexpr UINT kStarted = 33;
constexpr UINT kOutOfResources = 0;
constexpr UINT kFileNotFound = 2;
constexpr UINT kAccessDenied = 5;
constexpr UINT kBadFormat = 11;

// ---------------------------------------------------------------------------
// Starting programs.

std::vector<std::string> SplitCommandLine(std::string_view line) {
  // Splits on blanks and tabs outside double quotes. Quotes switch quoting and are dropped, so
  // `prog "my file" x` gives prog, my file and x.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // Marking the word here keeps an empty quoted word, as in `a "" b`, as its own entry.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string CurrentDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : std::string{};
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first regular file of that name (without regard to case) in the
// folders, in order; empty when there is none.
std::string SearchFolders(const std::string& name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::string found = FindFileNoCase(folder, name);
    if (!found.empty() && IsRegularFile(found)) return found;
  }
  return {};
}

// Maps the errno from execve, or from the failed second fork, to a result code. Anything not
// listed, EAGAIN included, counts as out of resources.
UINT ExecErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return kFileNotFound;
    case EACCES:
    case EPERM:
    case ETXTBSY:
    case EISDIR:
      return kAccessDenied;
    case ENOEXEC:
    case ELIBBAD:
    case EINVAL:
      return kBadFormat;
    default:
      return kOutOfResources;
  }
}

// Sends the raw bytes of one int, which is exactly what StartProgram's read loop waits for.
bool WriteErrno(int fd, int error) { return WriteAll(fd, &error, sizeof error); }

// Marks every descriptor from 3 up close-on-exec. Runs in a forked child:
// only async-signal-safe calls.
void CloseOnExecFrom3(int highest) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  // close_range marks every descriptor at once. The loop is the fallback, bounded by
  // StartProgram's limit. Marking rather than closing keeps the report pipe open until execve
  // succeeds.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < highest; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the grandchild: a session of its own, clean signals, then the program.
[[noreturn]] void ExecProgram(const char* path, char* const* argv, int report, int highest) {
  // A session of its own detaches the program from the caller's session. The signal mask and
  // ignored signals survive execve, so both are reset first.
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
  CloseOnExecFrom3(highest);
  execve(path, argv, environ);
  // Reached only when execve failed: the errno goes back to the parent, then exit code 127.
  WriteErrno(report, errno);
  _exit(127);
}

UINT StartProgram(const std::string& path, const std::vector<std::string>& words) {
  // argv is built before forking so that the child allocates nothing; it points into `words`,
  // which the fork copies.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  rlimit files{};
  // 1024 when the limit is unknown or infinite; otherwise the soft limit, capped at 65536.
  int highest = 1024;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536));
  }

  int pipeEnds[2];
  // Both ends are close-on-exec, so the write end closes by itself when the program's exec
  // succeeds.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return kOutOfResources;
  const int readEnd = pipeEnds[0];
  const int writeEnd = pipeEnds[1];

  // Double fork: the intermediate child exits at once and is reaped below, so the caller never
  // waits for the program and is never left holding it as a zombie.
  pid_t intermediate = fork();
  if (intermediate < 0) {
    close(readEnd);
    close(writeEnd);
    return kOutOfResources;
  }
  if (intermediate == 0) {
    pid_t program = fork();
    if (program == 0) ExecProgram(path.c_str(), argv.data(), writeEnd, highest);
    if (program < 0) WriteErrno(writeEnd, EAGAIN);
    _exit(0);
  }

  // The parent's own copy of the write end must close, or the read below would never see end of
  // file.
  close(writeEnd);
  int status = 0;
  while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches end of file once the program's exec succeeded (the
  // write end closes on exec) or after the child reported its error.
  int error = 0;
  size_t got = 0;
  char* bytes = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
    ssize_t n = read(readEnd, bytes + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(readEnd);
  // No bytes means the exec succeeded, and a partial int means out of resources. For example, a
  // missing file gives ENOENT and so kFileNotFound.
  if (got == 0) return kStarted;
  if (got < sizeof error) return kOutOfResources;
  return ExecErrorCode(error);
}

// ---------------------------------------------------------------------------
// Libraries.

std::mutex libraryLock;
// Handles given out by LoadLibrary, with the number of loads not yet freed.
std::map<void*, int>& LoadedLibraries() {
  // A function-local static built on first use; it is touched only under libraryLock.
  static std::map<void*, int> libraries;
  return libraries;
}

std::atomic<UINT> errorMode{0};

// The dynamic table's address values: relocated in place by the loader on
// most systems, left as file addresses on others.
template <typename T>
const T* DynamicAddress(const link_map* map, ElfW(Addr) value) {
  // A value below the load base is taken as a file address and moved by it. With l_addr
  // 0x7f0000000000, 0x3000 becomes 0x7f0000003000; larger values stay as they are.
  if (value < map->l_addr) value += map->l_addr;
  return reinterpret_cast<const T*>(value);
}

// The number of entries of the dynamic symbol table, from its hash table.
size_t SymbolCount(const ElfW(Word) * sysvHash, const std::uint32_t* gnuHash) {
  // In the SysV hash table, nchain equals the number of symbols.
  if (sysvHash != nullptr) return sysvHash[1];  // nchain
  if (gnuHash == nullptr) return 0;
  // The GNU hash header holds the bucket count, the first hashed symbol and the bloom word count;
  // the address-sized bloom words, then the buckets, then the chains follow it. The count is the
  // highest bucket start, followed along its chain to the entry whose low bit ends it.
  const std::uint32_t bucketCount = gnuHash[0];
  const std::uint32_t firstSymbol = gnuHash[1];
  const std::uint32_t bloomWords = gnuHash[2];
  const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4);
  const auto* buckets = reinterpret_cast<const std::uint32_t*>(bloom + bloomWords);
  const std::uint32_t* chains = buckets + bucketCount;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < bucketCount; ++i) last = std::max(last, buckets[i]);
  // When no bucket starts past firstSymbol, only the unhashed symbols below it exist.
  if (last < firstSymbol) return firstSymbol;
  while ((chains[last - firstSymbol] & 1u) == 0) ++last;
  return last + 1;
}

// The name of a symbol exported by the library itself: the exact name when
// it has one, else the first that matches without regard to case.
std::string FindExportName(void* handle, const char* wanted) {
  link_map* map = nullptr;
  // RTLD_DI_LINKMAP gives the loader's record for this handle, including its dynamic section.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) {
    return {};
  }
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  size_t stringsSize = 0;
  const ElfW(Word)* sysvHash = nullptr;
  const std::uint32_t* gnuHash = nullptr;
  for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        symbols = DynamicAddress<ElfW(Sym)>(map, entry->d_un.d_ptr);
        break;
      case DT_STRTAB:
        strings = DynamicAddress<char>(map, entry->d_un.d_ptr);
        break;
      case DT_STRSZ:
        stringsSize = entry->d_un.d_val;
        break;
      case DT_HASH:
        sysvHash = DynamicAddress<ElfW(Word)>(map, entry->d_un.d_ptr);
        break;
      case DT_GNU_HASH:
        gnuHash = DynamicAddress<std::uint32_t>(map, entry->d_un.d_ptr);
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || strings == nullptr) return {};
  size_t count = SymbolCount(sysvHash, gnuHash);
  std::string caseless;
  // Starts at 1 because entry 0 is the null symbol. Imports (undefined) and names past the string
  // table are skipped, as are all but global, weak or unique functions and objects.
  for (size_t i = 1; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= stringsSize) continue;
    unsigned type = ELF64_ST_TYPE(symbol.st_info);
    unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_OBJECT) continue;
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    const char* name = strings + symbol.st_name;
    // An exact match returns at once. The first caseless match is kept and returned only after the
    // whole table holds no exact one.
    if (std::strcmp(name, wanted) == 0) return name;
    if (caseless.empty() && strcasecmp(name, wanted) == 0) caseless = name;
  }
  return caseless;
}

bool StartsWithElfMagic(const std::string& path) {
  // Only files that start with the ELF magic reach dlopen; anything else is reported as a bad
  // format.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[SELFMAG] = {};
  ssize_t got = read(fd, magic, sizeof magic);
  close(fd);
  return got == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

}  // namespace
}  // namespace lumarkin::platform

UINT WinExec(LPCSTR commandLine, UINT /*showCommand: the layer has no first window state*/) {
  using namespace lumarkin::platform;
  // A null command, or one whose first word is empty, counts as file not found.
  if (commandLine == nullptr) return kFileNotFound;
  std::vector<std::string> words = SplitCommandLine(commandLine);
  if (words.empty() || words[0].empty()) return kFileNotFound;
  std::string path = words[0];
  // A bare name is looked up in the current, Windows and program folders, in that order. A name
  // with '/' goes to execve as it stands, and execve's error decides the result.
  if (path.find('/') == std::string::npos) {
    path = SearchFolders(words[0], {CurrentDirectory(), WindowsDirectory(), ProgramDirectory()});
    if (path.empty()) return kFileNotFound;
  }
  return StartProgram(path, words);
}

HINSTANCE LoadLibrary(LPCSTR name) {
  using namespace lumarkin::platform;
  // LoadLibrary looks up a bare name in the program folder first, then the Windows folder.
  if (name == nullptr || name[0] == '\0') return kFileNotFound;
  std::string path = name;
  if (path.find('/') == std::string::npos) {
    path = SearchFolders(name, {ProgramDirectory(), WindowsDirectory()});
    if (path.empty()) return kFileNotFound;
  }
  // The order of these checks decides the code: not found, then access denied, then bad format. A
  // failed dlopen also counts as bad format.
  if (access(path.c_str(), F_OK) != 0) return kFileNotFound;
  if (access(path.c_str(), R_OK) != 0) return kAccessDenied;
  if (!IsRegularFile(path) || !StartsWithElfMagic(path)) return kBadFormat;
  // RTLD_NOW makes missing symbols fail the load here. RTLD_LOCAL keeps the library's symbols out
  // of global lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return kBadFormat;
  std::lock_guard<std::mutex> guard(libraryLock);
  // dlopen gives the same handle for a library that is already loaded, so loads are counted per
  // handle.
  ++LoadedLibraries()[handle];
  return reinterpret_cast<HINSTANCE>(handle);
}

FARPROC GetProcAddress(HINSTANCE library, LPCSTR name) {
  using namespace lumarkin::platform;
  // A name below 64K would be an ordinal, which the layer does not offer.
  if (library <= 32 || reinterpret_cast<std::uintptr_t>(name) < 0x10000) return nullptr;
  void* handle = reinterpret_cast<void*>(library);
  std::lock_guard<std::mutex> guard(libraryLock);
  // Only handles that LoadLibrary gave out and FreeLibrary has not fully released are accepted.
  if (LoadedLibraries().count(handle) == 0) return nullptr;
  std::string found = FindExportName(handle, name);
  if (found.empty()) return nullptr;
  // dlsym gets the name as the library spells it, so a request in another case still resolves.
  return reinterpret_cast<FARPROC>(dlsym(handle, found.c_str()));
}

void FreeLibrary(HINSTANCE library) {
  using namespace lumarkin::platform;
  if (library <= 32) return;
  void* handle = reinterpret_cast<void*>(library);
  std::lock_guard<std::mutex> guard(libraryLock);
  auto entry = LoadedLibraries().find(handle);
  if (entry == LoadedLibraries().end()) return;
  // The entry goes at zero, but dlclose runs on every call, pairing each dlopen.
  if (--entry->second == 0) LoadedLibraries().erase(entry);
  dlclose(handle);
}

// Swaps the mode atomically and returns the previous one.
UINT SetErrorMode(UINT mode) { return lumarkin::platform::errorMode.exchange(mode); }
