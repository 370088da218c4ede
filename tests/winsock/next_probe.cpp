// A preloaded library after the sockets module that stands in front of
// getuid itself and finds the next getuid with dlsym(RTLD_NEXT): that must
// be the C library's, not its own. Should it get its own, the program ends
// at once rather than calling itself forever.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) uid_t getuid() {
  static thread_local int depth = 0;
  if (depth > 0) abort();
  ++depth;
  auto next = reinterpret_cast<uid_t (*)()>(dlsym(RTLD_NEXT, "getuid"));
  uid_t uid = next != nullptr ? next() : static_cast<uid_t>(-1);
  --depth;
  return uid;
}
