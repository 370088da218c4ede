// Finding the real functions of the list in real_functions.h: the C
// library's once, the TLS libraries' at the call.
#include "winsock/real_functions.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdarg>
#include <type_traits>

namespace lumarkin::winsock {

CLibraryFunctions cLibraryFunctions;
std::atomic<bool> cLibraryFound{false};

namespace {

// ---- Stand-ins for functions a C library may lack ------------------------------

// Fails with ENOSYS, as the kernel does for a call it does not have.
template <class Function>
struct Unavailable;
template <class Result>
Result Failure() {
  errno = ENOSYS;
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return static_cast<Result>(-1);
  }
}
template <class Result, class... Arguments>
struct Unavailable<Result (*)(Arguments...)> {
  static Result Call(Arguments...) { return Failure<Result>(); }
};
template <class Result, class... Arguments>
struct Unavailable<Result (*)(Arguments..., ...)> {
  static Result Call(Arguments..., ...) { return Failure<Result>(); }
};

// A C library older than the large-file fcntl64 has fcntl do its work.
int FcntlInstead(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return cLibraryFunctions.fcntl(fd, command, argument);
}
// The checking forms of reading, without the check, for a C library that has
// none.
ssize_t ReadWithoutCheck(int fd, void* buffer, size_t size, size_t) {
  return cLibraryFunctions.read(fd, buffer, size);
}
ssize_t RecvWithoutCheck(int fd, void* buffer, size_t size, size_t, int flags) {
  return cLibraryFunctions.recv(fd, buffer, size, flags);
}
ssize_t RecvfromWithoutCheck(int fd, void* buffer, size_t size, size_t, int flags, sockaddr* from,
                             socklen_t* length) {
  return cLibraryFunctions.recvfrom(fd, buffer, size, flags, from, length);
}

template <class Function>
void FindNext(Function& slot, const char* name, Function standIn) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found != nullptr) {
    slot = reinterpret_cast<Function>(found);
  } else {
    slot = standIn != nullptr ? standIn : &Unavailable<Function>::Call;
  }
}

// ---- Searching the loaded objects ------------------------------------------------

enum : int { kUnresolved = 0, kUnique = 1, kAmbiguous = 2 };

const void* ObjectOf(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : address;
}

// The module's own object, whose definitions are never the real ones.
const void* OwnObject() {
  static std::atomic<const void*> own{nullptr};
  const void* object = own.load(std::memory_order_relaxed);
  if (object == nullptr) {
    object = ObjectOf(reinterpret_cast<const void*>(&OwnObject));
    own.store(object, std::memory_order_relaxed);
  }
  return object;
}

struct Search {
  const char* name;
  void* found[4];
  int count;
};

// Adds a definition found to the search, once per defining object.
void Consider(Search& search, void* function) {
  if (function == nullptr) return;
  const void* object = ObjectOf(function);
  if (object == OwnObject()) return;
  for (int i = 0; i < search.count; ++i) {
    if (ObjectOf(search.found[i]) == object) return;
  }
  if (search.count < 4) search.found[search.count++] = function;
}

int VisitObject(dl_phdr_info* object, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  if (object->dlpi_name == nullptr || object->dlpi_name[0] == '\0') return 0;
  void* handle = dlopen(object->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  Consider(search, dlsym(handle, search.name));
  dlclose(handle);
  return 0;
}

// The definition the object at `caller` binds to: its own, or its
// dependencies' (the module is not one of them).
void* DefinitionForCaller(const char* name, const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* function = dlsym(handle, name);
  dlclose(handle);
  return function == nullptr || ObjectOf(function) == OwnObject() ? nullptr : function;
}

}  // namespace

void FindCLibraryFunctions() {
#define WINSOCK_FIND_NEXT(result, name, parameters, standIn) \
  FindNext<Pointer<result parameters>>(cLibraryFunctions.name, #name, standIn);
#define WINSOCK_FIND_LOADED(result, name, parameters, standIn)
#define WINSOCK_FIND(where, result, name, parameters, standIn) \
  WINSOCK_FIND_##where(result, name, parameters, standIn)
  WINSOCK_REAL_FUNCTIONS(WINSOCK_FIND)
#undef WINSOCK_FIND
#undef WINSOCK_FIND_NEXT
#undef WINSOCK_FIND_LOADED
  cLibraryFound.store(true, std::memory_order_release);
}

namespace loaded {
#define WINSOCK_DEFINE_NEXT(name)
#define WINSOCK_DEFINE_LOADED(name) constinit LoadedFunction name{#name};
#define WINSOCK_DEFINE(where, result, name, parameters, standIn) WINSOCK_DEFINE_##where(name)
WINSOCK_REAL_FUNCTIONS(WINSOCK_DEFINE)
#undef WINSOCK_DEFINE
#undef WINSOCK_DEFINE_NEXT
#undef WINSOCK_DEFINE_LOADED
}  // namespace loaded

void* FindInLoadedObjects(LoadedFunction& function, const void* caller) {
  int state = function.state.load(std::memory_order_acquire);
  if (state == kUnique) return function.unique.load(std::memory_order_relaxed);
  if (state == kUnresolved) {
    Search search{function.name, {}, 0};
    Consider(search, dlsym(RTLD_NEXT, function.name));
    dl_iterate_phdr(VisitObject, &search);
    if (search.count == 0) return nullptr;  // tried again at the next call
    if (search.count == 1) {
      function.unique.store(search.found[0], std::memory_order_relaxed);
      function.state.store(kUnique, std::memory_order_release);
      return search.found[0];
    }
    function.state.store(kAmbiguous, std::memory_order_release);
  }
  Dl_info info{};
  const void* base = dladdr(caller, &info) != 0 ? info.dli_fbase : nullptr;
  for (auto& cached : function.byCaller) {
    if (base != nullptr && cached.callerBase.load(std::memory_order_acquire) == base) {
      return cached.function.load(std::memory_order_relaxed);
    }
  }
  void* found = DefinitionForCaller(function.name, caller);
  if (found != nullptr && base != nullptr) {
    auto& cached = function.byCaller[function.nextCaller.fetch_add(1) % 8];
    cached.callerBase.store(nullptr, std::memory_order_relaxed);
    cached.function.store(found, std::memory_order_relaxed);
    cached.callerBase.store(base, std::memory_order_release);
  }
  return found;
}

bool IsOnlyDefinition(LoadedFunction& function, void* definition, const void* caller) {
  void* found = FindInLoadedObjects(function, caller);
  return function.state.load(std::memory_order_acquire) == kUnique && found == definition;
}

}  // namespace lumarkin::winsock
