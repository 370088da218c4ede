// A preloaded library after the sockets module that stands in front of
// getuid itself and finds the next getuid with dlsym(RTLD_NEXT): that must
// be the C library's, not its own (which would call itself forever).
#include <dlfcn.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) uid_t getuid() {
  static auto next = reinterpret_cast<uid_t (*)()>(dlsym(RTLD_NEXT, "getuid"));
  return next != nullptr ? next() + 0 : static_cast<uid_t>(-1);
}
