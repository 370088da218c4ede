// An Internet program as far as the launcher can tell: loads the sockets
// module (the path in argv[1]) and waits until it is ended.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (dlopen(argv[1], RTLD_NOW) == nullptr) {
    std::fprintf(stderr, "sockets peer: %s\n", dlerror());
    return 3;
  }
  for (;;) pause();
}
