// An Internet program as far as the launcher can tell: loads the sockets
// module (the path in argv[1]), opens an Internet socket through it, and
// waits until it is ended.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) {
    std::fprintf(stderr, "sockets peer: %s\n", dlerror());
    return 3;
  }
  auto openSocket = reinterpret_cast<int (*)(int, int, int)>(dlsym(module, "socket"));
  if (openSocket == nullptr || openSocket(AF_INET, SOCK_STREAM, 0) < 0) return 4;
  for (;;) pause();
}
