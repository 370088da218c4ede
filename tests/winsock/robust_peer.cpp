// A program that does what programs do with sockets, run with the sockets
// module preloaded and a filter in force: threads, fork, vfork and exec, a
// signal handler that writes to a socket, descriptors closed (also behind
// the module's back) and reused for files. It checks its own results and
// ends with 0 when every one held, else names the first that did not.
//
// The filter is expected to censor the phrase "fuck you"; the file this
// program reads after its socket was closed behind the module's back holds
// that phrase, and must come back unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "robust peer: %s (errno %d)\n", what, errno);
  std::exit(1);
}

// An echo server on 127.0.0.1 in a thread of this process (accepted sockets
// are none of the module's business).
class Echo {
 public:
  Echo() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("echo server");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::thread([client] {
        char buffer[4096];
        for (;;) {
          ssize_t got = recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          if (send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        close(client);
      }).detach();
    }
  }
  int listener_;
  int port_;
};

std::string RoundTrip(int fd, const std::string& text);

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect");
  }
  // The first line opens a protocol the module reads (a chat client's
  // registration); a stream of no such protocol would pass unread.
  if (RoundTrip(fd, "NICK peer\r\n") != "NICK peer\r\n") Fail("the opening line");
  return fd;
}

// Sends a text and reads the echo back, as it comes (the filter may have
// masked it on the way).
std::string RoundTrip(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("write");
  std::string echoed;
  char buffer[256];
  while (echoed.size() < text.size()) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) Fail("read");
    echoed.append(buffer, static_cast<std::size_t>(got));
  }
  return echoed;
}

void CheckEcho(int fd, const std::string& text) {
  if (RoundTrip(fd, text) != text) Fail("a harmless text changed on the way");
}

std::atomic<int> alarmFd{-1};
std::atomic<int> alarms{0};

void OnAlarm(int) {
  int saved = errno;
  static const char kTick[] = "tick\n";
  int fd = alarmFd.load();
  if (fd >= 0 && write(fd, kTick, sizeof kTick - 1) == sizeof kTick - 1) alarms.fetch_add(1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--exec-child") {
    // Exec'd with the module preloaded anew: the network still works.
    Echo echo;
    int fd = Connect(echo.Port());
    CheckEcho(fd, "after exec\n");
    return 0;
  }
  Echo echo;

  // The filter does its work: the phrase comes back masked.
  int fd = Connect(echo.Port());
  if (RoundTrip(fd, "well fuck you then\n") != "well ******** then\n") {
    Fail("the phrase was not censored");
  }
  CheckEcho(fd, "nothing to see here\n");

  // Threads, each with connections of its own.
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int mine = Connect(echo.Port());
        CheckEcho(mine, "thread line " + std::to_string(i) + "\n");
        close(mine);
      }
      done.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (done.load() != 8) Fail("threads");

  // fork: the child uses the inherited connection and one of its own.
  pid_t child = fork();
  if (child == 0) {
    CheckEcho(fd, "from the child\n");
    int own = Connect(echo.Port());
    CheckEcho(own, "child's own\n");
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Fail("fork");
  }
  CheckEcho(fd, "parent after fork\n");

  // vfork and exec of this program, and exec of another.
  child = vfork();
  if (child == 0) {
    execl("/proc/self/exe", argv[0], "--exec-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Fail("vfork and exec");
  }
  CheckEcho(fd, "parent after vfork\n");

  // A signal handler that writes to a socket while the program reads it.
  int ticks = Connect(echo.Port());
  alarmFd.store(ticks);
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  itimerval every{{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  std::string echoed;
  char buffer[64];
  while (alarms.load() < 20) {
    ssize_t got = read(ticks, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Fail("read while ticking");
    echoed.append(buffer, static_cast<std::size_t>(got));
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  alarmFd.store(-1);
  if (echoed.find("tick\n") != 0) Fail("the signal handler's writes");

  // A socket closed behind the module's back, its number then given to a
  // file: the file's bytes come back as they are.
  int doomed = Connect(echo.Port());
  CheckEcho(doomed, "before the close\n");
  syscall(SYS_close, doomed);
  char path[] = "/tmp/lumarkin-robust-XXXXXX";
  int file = mkstemp(path);
  if (file != doomed) {
    // Another descriptor was free first: move the file to the number.
    if (file < 0 || dup2(file, doomed) != doomed) Fail("reuse");
    close(file);
  }
  static const char kContent[] = "a file that says fuck you\n";
  if (pwrite(doomed, kContent, sizeof kContent - 1, 0) != sizeof kContent - 1) Fail("pwrite");
  lseek(doomed, 0, SEEK_SET);
  char content[sizeof kContent] = {};
  if (read(doomed, content, sizeof content - 1) != sizeof content - 1 ||
      std::strcmp(content, kContent) != 0) {
    Fail("a file read through a reused descriptor changed");
  }
  close(doomed);
  unlink(path);

  // And a descriptor closed normally, reused by a new connection.
  close(fd);
  fd = Connect(echo.Port());
  if (RoundTrip(fd, "fuck you again\n") != "******** again\n") Fail("the reused number's filter");
  close(fd);
  std::printf("ok\n");
  return 0;
}
