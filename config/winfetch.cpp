// winfetch: fetches one page over HTTP from a server on this machine and
// writes its body to standard output. The configuration program's "Test the
// Filter" runs it with the sockets module preloaded: unlike the program
// itself, it is not one of the system's own programs, so the filter treats
// it as it treats every Internet program of the session.
//
//   winfetch [--linger SECONDS] http://127.0.0.1:PORT/PATH
//
// With --linger it stays that long after the page, holding the sockets
// module in use: the launcher starts the filter engine only once a program
// uses the module, and looks for one twice a second.
//
// Plain sockets (connect, send, recv), HTTP/1.0, no proxy. Exit status 0
// when the whole page came; 1 when it cannot connect or the server says
// something else than 200; 2 for arguments; 3 when the connection was shut
// or broke before the page ended (what came is written all the same).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How long a read may wait for the server.
constexpr int kReadTimeoutSeconds = 15;

bool ParseUrl(const std::string& url, sockaddr_in& address, std::string& path) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(authority.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return false;
  address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, authority.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in address{};
  std::string path;
  long linger = 0;
  if (argc == 4 && std::strcmp(argv[1], "--linger") == 0) {
    linger = std::strtol(argv[2], nullptr, 10);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || linger < 0 || !ParseUrl(argv[1], address, path)) {
    std::fputs("usage: winfetch [--linger SECONDS] http://127.0.0.1:PORT/PATH\n", stderr);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "winfetch: no socket: %s\n", std::strerror(errno));
    return 1;
  }
  timeval timeout{kReadTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "winfetch: cannot connect to %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + ":" +
                        std::to_string(ntohs(address.sin_port)) +
                        "\r\nConnection: close\r\nUser-Agent: winfetch\r\n\r\n";
  if (!SendAll(fd, request)) {
    std::fprintf(stderr, "winfetch: the request could not be sent: %s\n", std::strerror(errno));
    return 3;
  }
  std::string response;
  int error = 0;
  for (;;) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t head = response.find("\r\n\r\n");
  std::string body = head == std::string::npos ? std::string() : response.substr(head + 4);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
  if (linger > 0) sleep(static_cast<unsigned>(linger));
  if (error != 0) {
    std::fprintf(stderr, "winfetch: the connection broke: %s\n", std::strerror(error));
    return 3;
  }
  if (response.compare(0, 12, "HTTP/1.0 200") != 0 &&
      response.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "winfetch: the server did not send the page\n");
    return 1;
  }
  return 0;
}
