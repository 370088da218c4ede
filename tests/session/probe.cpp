// A probe preloaded into a browser to see where its network work happens:
// it records, per process, the calls to glibc's getaddrinfo and connect and
// to NSPR's and NSS's PR_Read, PR_Write, PR_Recv, PR_Send and
// SSL_SetNextProtoNego, then makes the real call. One line per call goes to
// the file named by PROBE_LOG:
//
//   <pid> <thread name> <call> <detail>
//
// The detail of connect is the address, the port and the socket type; of
// PR_Read and PR_Write the byte count and the first bytes.
//
// The probe is a measuring tool for the tests, not part of the system.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int LogFile() {
  static int fd = [] {
    const char* path = std::getenv("PROBE_LOG");
    return path != nullptr ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

void Record(const char* call, const char* format, ...) {
  int saved = errno;
  int fd = LogFile();
  if (fd >= 0) {
    char name[32] = "?";
    int comm = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
      ssize_t length = read(comm, name, sizeof name - 1);
      name[length > 0 ? length - 1 : 0] = '\0';
      close(comm);
    }
    for (char& c : name)
      if (c == ' ') c = '_';
    char line[512];
    int used =
        std::snprintf(line, sizeof line, "%d %s %s ", static_cast<int>(getpid()), name, call);
    va_list arguments;
    va_start(arguments, format);
    used +=
        std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, arguments);
    va_end(arguments);
    if (used > static_cast<int>(sizeof line) - 2) used = sizeof line - 2;
    line[used++] = '\n';
    ssize_t written = write(fd, line, static_cast<size_t>(used));
    (void)written;
  }
  errno = saved;
}

// The first bytes of a buffer, printable ones as they are and others as '.'.
const char* Prefix(const void* buffer, int length, char (&text)[17]) {
  int count = length < 16 ? (length > 0 ? length : 0) : 16;
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<const unsigned char*>(buffer)[i];
    text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
  }
  text[count] = '\0';
  return text;
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const addrinfo* hints, addrinfo** result) {
  static auto real =
      Real<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  Record("getaddrinfo", "%s", node != nullptr ? node : "(null)");
  return real(node, service, hints, result);
}

__attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                   socklen_t length) {
  static auto real = Real<int (*)(int, const sockaddr*, socklen_t)>("connect");
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    std::snprintf(text, sizeof text, "family-%d", address != nullptr ? address->sa_family : -1);
  }
  int type = 0;
  socklen_t typeLength = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength);
  Record("connect", "%s %d %s", text, port,
         type == SOCK_STREAM  ? "stream"
         : type == SOCK_DGRAM ? "datagram"
                              : "other");
  return real(fd, address, length);
}

// NSPR's and NSS's calls, with their types reduced to what passes through.
__attribute__((visibility("default"))) int PR_Write(void* fd, const void* buffer, int amount) {
  static auto real = Real<int (*)(void*, const void*, int)>("PR_Write");
  char text[17];
  Record("PR_Write", "%d %s", amount, Prefix(buffer, amount, text));
  return real(fd, buffer, amount);
}

__attribute__((visibility("default"))) int PR_Read(void* fd, void* buffer, int amount) {
  static auto real = Real<int (*)(void*, void*, int)>("PR_Read");
  int result = real(fd, buffer, amount);
  char text[17];
  Record("PR_Read", "%d %s", result, Prefix(buffer, result, text));
  return result;
}

__attribute__((visibility("default"))) int PR_Send(void* fd, const void* buffer, int amount,
                                                   int flags, unsigned timeout) {
  static auto real = Real<int (*)(void*, const void*, int, int, unsigned)>("PR_Send");
  Record("PR_Send", "%d", amount);
  return real(fd, buffer, amount, flags, timeout);
}

__attribute__((visibility("default"))) int PR_Recv(void* fd, void* buffer, int amount, int flags,
                                                   unsigned timeout) {
  static auto real = Real<int (*)(void*, void*, int, int, unsigned)>("PR_Recv");
  int result = real(fd, buffer, amount, flags, timeout);
  Record("PR_Recv", "%d", result);
  return result;
}

__attribute__((visibility("default"))) int SSL_SetNextProtoNego(void* fd, const unsigned char* data,
                                                                unsigned length) {
  static auto real = Real<int (*)(void*, const unsigned char*, unsigned)>("SSL_SetNextProtoNego");
  Record("SSL_SetNextProtoNego", "%u", length);
  return real(fd, data, length);
}

}  // extern "C"
