/*
 * Runs the gateway program as a child process and restarts it from a watcher thread when it ends.
 * Start opens loopback listeners, duplicates the report channel, makes an eventfd and spawns the
 * child, passing each descriptor by number on the command line; it then starts Watch. Watch waits
 * on the eventfd and the child's pidfd, respawns the child and queues log lines at a limited rate;
 * Drain hands those lines to the log on the caller's thread. EndProcess wakes and joins the
 * watcher before ending the child, so pid_ and pidfd_ are changed by one thread at a time.
 */
#include "engine/gateway/supervisor.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace lumarkin::filter {
namespace {

using Clock = std::chrono::steady_clock;

// The time the child has after SIGTERM before EndProcess sends SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(2);
// A gateway that ends sooner than this after its start is started again
// only after this long, so that one that cannot run costs little.
constexpr auto kQuickEnd = std::chrono::seconds(1);
// At most one restart line per minute; restarts in between are counted and reported in the next
// line.
constexpr auto kRestartLinePause = std::chrono::seconds(60);

// A listening TCP socket on 127.0.0.1:port (0: the kernel's choice), not
// inherited by anything the engine starts but the gateway.
int ListenOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // SO_REUSEADDR lets a fixed redirect port be bound again while old connections on it are still
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns 0 on failure. Start uses it to learn the port the kernel chose for the proxy listener.
std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// For example, {1000, 1001} gives "1000,1001", and an empty set gives an empty string.
std::string UidList(const std::set<uid_t>& uids) {
  std::string text;
  for (uid_t uid : uids) text += (text.empty() ? "" : ",") + std::to_string(uid);
  return text;
}

void CloseIf(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) {
    // SIGKILL gives "killed by SIGKILL". A signal with no abbreviation gives its number, as in
    // "killed by SIG64".
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("killed by SIG") +
           (name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string GatewayProgramBesideEngine() {
  Dl_info info{};
  // dladdr on this function gives the file of the program or library that holds it, and the
  // gateway is looked for in the same folder. The result is empty when the lookup fails or the
  // path has no slash.
  if (dladdr(reinterpret_cast<void*>(&GatewayProgramBesideEngine), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::string library = info.dli_fname;
  std::size_t slash = library.rfind('/');
  if (slash == std::string::npos) return {};
  return library.substr(0, slash + 1) + "gateway.exe";
}

GatewaySupervisor::~GatewaySupervisor() { Stop(); }

bool GatewaySupervisor::Start(const GatewayPlan& plan, std::string& problem) {
  // When the gateway is running under an equal plan, nothing is restarted.
  if (Running() && plan == plan_) return true;
  // A new plan keeps the listeners (the redirect one while its port stays):
  // released for the moment of a restart, a port could be taken by another
  // account, which would then receive the supervised accounts' connections.
  // Connections that arrive meanwhile wait in the backlog for the new
  // process.
  const bool keepRedirect = redirectListener_ >= 0 && plan.redirectPort == plan_.redirectPort;
  // EndProcess also closes wake_ and gatewayEnd_, so Start makes both anew below.
  EndProcess();
  if (!keepRedirect) CloseIf(redirectListener_);
  plan_ = plan;
  // On failure, Stop also closes the listeners this call kept and clears the plan, so the next
  // Start builds everything anew.
  if (access(plan_.program.c_str(), X_OK) != 0) {
    problem = "the TLS gateway " + plan_.program + " cannot be run: " + std::strerror(errno);
    Stop();
    return false;
  }
  // Once open, the proxy listener is kept across plans. Port 0 lets the kernel choose a port,
  // which is read back after the spawn.
  if (proxyListener_ < 0) proxyListener_ = ListenOnLoopback(0);
  if (plan_.redirectPort > 0 && redirectListener_ < 0) {
    redirectListener_ = ListenOnLoopback(plan_.redirectPort);
  }
  if (proxyListener_ < 0 || (plan_.redirectPort > 0 && redirectListener_ < 0)) {
    problem = "the TLS gateway cannot listen on 127.0.0.1" +
              (plan_.redirectPort > 0 ? " port " + std::to_string(plan_.redirectPort) : "") + ": " +
              std::strerror(errno);
    Stop();
    return false;
  }
  // A copy of its own, so that the channel's end outlives nothing it is
  // handed to here, whoever closes theirs.
  gatewayEnd_ = plan_.reportChannel >= 0 ? fcntl(plan_.reportChannel, F_DUPFD_CLOEXEC, 0) : -1;
  if (gatewayEnd_ < 0) {
    problem = std::string("no channel for the TLS gateway's reports") +
              (plan_.reportChannel >= 0 ? std::string(": ") + std::strerror(errno) : "");
    Stop();
    return false;
  }
  // Made anew on each Start, since EndProcess closes it. Its only use is to wake the watcher.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 || !Spawn(problem)) {
    Stop();
    return false;
  }
  proxyPort_ = PortOf(proxyListener_);
  // The watcher starts only after the first spawn has succeeded. From here on it alone changes
  // pid_ and pidfd_ until EndProcess joins it.
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

bool GatewaySupervisor::Spawn(std::string& problem) {
  // The inherited descriptors go above every one of the engine's, so that
  // no copy overwrites another before it is made.
  const int base = std::max({proxyListener_, redirectListener_, gatewayEnd_}) + 1;
  const int proxyFd = base, redirectFd = base + 1, engineFd = base + 2;
  std::vector<std::string> arguments = {plan_.program,
                                        "--runtime",
                                        plan_.runtimeFolder,
                                        "--ca-dir",
                                        plan_.authorityFolder,
                                        "--listen-fd",
                                        std::to_string(proxyFd),
                                        "--allow-uid",
                                        UidList(plan_.proxyUids),
                                        "--engine-uid",
                                        std::to_string(geteuid()),
                                        "--engine-fd",
                                        std::to_string(engineFd)};
  // The redirect number is reserved even with no redirect listener, but then it is neither passed
  // nor filled.
  if (redirectListener_ >= 0) {
    arguments.insert(arguments.end(), {"--redirect-fd", std::to_string(redirectFd),
                                       "--redirect-allow-uid", UidList(plan_.redirectUids)});
  }
  if (!plan_.passthroughFile.empty())
    arguments.insert(arguments.end(), {"--passthrough", plan_.passthroughFile});
  if (plan_.resolverPort > 0)
    arguments.insert(arguments.end(),
                     {"--resolver", "127.0.0.1:" + std::to_string(plan_.resolverPort)});
  if (!plan_.refusedAddressesFile.empty())
    arguments.insert(arguments.end(), {"--doh-addresses", plan_.refusedAddressesFile});
  std::vector<char*> argv;
  // argv points into `arguments`, which must stay unchanged until posix_spawn returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copies without close-on-exec, so they survive exec while the originals, opened
  // with CLOEXEC, close. `base` keeps each source and target apart, so that every copy is a real
  // dup2.
  posix_spawn_file_actions_adddup2(&actions, proxyListener_, proxyFd);
  if (redirectListener_ >= 0)
    posix_spawn_file_actions_adddup2(&actions, redirectListener_, redirectFd);
  posix_spawn_file_actions_adddup2(&actions, gatewayEnd_, engineFd);
  // Stdin comes from /dev/null; stdout and stderr are inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Signals the launcher blocks or ignores would otherwise carry over.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int error = posix_spawn(&pid, plan_.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    problem = "the TLS gateway could not be started: " + std::string(std::strerror(error));
    return false;
  }
  // The pidfd is what Watch polls for the child's end. Without one, the child is killed and
  // reaped, so no child is left unwatched.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pid_ = pid;
  if (pidfd_ < 0) {
    problem = std::string("the TLS gateway cannot be watched: ") + std::strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid_ = 0;
    return false;
  }
  return true;
}

void GatewaySupervisor::Watch() {
  Clock::time_point started = Clock::now();
  // Set a minute back, so that the first restart is reported at once.
  Clock::time_point lastLine = Clock::now() - kRestartLinePause;
  int untold = 0;
  for (;;) {
    pollfd waits[2] = {{wake_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // With no pidfd, after a failed spawn, poll times out each second and the loop tries the spawn
    // again. Otherwise it waits without limit.
    int count = poll(waits, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : 1000);
    if (count < 0 && errno == EINTR) continue;
    // A wake from EndProcess ends the watcher even when the child ended at the same moment;
    // EndProcess then reaps the child.
    if ((waits[0].revents & POLLIN) != 0) return;
    std::string why;
    if (pidfd_ >= 0) {
      // A return without the pidfd readable is not the child's end, so the loop waits again.
      if ((waits[1].revents & POLLIN) == 0) continue;
      int status = 0;
      waitpid(pid_.load(), &status, 0);
      CloseIf(pidfd_);
      pid_ = 0;
      why = "The TLS gateway ended (" + HowItEnded(status) + ")";
      // A child that lived less than kQuickEnd waits that long before its respawn. It returns at
      // once if woken meanwhile.
      if (Clock::now() - started < kQuickEnd) {
        pollfd wake = {wake_, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(std::chrono::milliseconds(kQuickEnd).count())) > 0)
          return;
      }
    }
    std::string problem;
    started = Clock::now();
    bool again = Spawn(problem);
    // Every attempt counts, whether or not it succeeded.
    ++untold;
    if (Clock::now() - lastLine >= kRestartLinePause) {
      std::string line = why.empty() ? "The TLS gateway was not running" : why;
      line += again ? "; it was started again" : "; " + problem;
      // For example, three restarts since the last line add "(3 restarts since the last line)".
      if (untold > 1) line += " (" + std::to_string(untold) + " restarts since the last line)";
      Say(line);
      lastLine = Clock::now();
      untold = 0;
    }
  }
}

void GatewaySupervisor::Say(const std::string& line) {
  // The lines are queued under a lock because Say runs on the watcher thread while Drain runs on
  // the caller's.
  std::lock_guard<std::mutex> lock(lines_mutex_);
  lines_.push_back(line);
}

void GatewaySupervisor::Stop() {
  EndProcess();
  CloseIf(proxyListener_);
  CloseIf(redirectListener_);
  proxyPort_ = 0;
  // With the plan cleared, the next Start restarts under any plan it is given.
  plan_ = {};
}

void GatewaySupervisor::EndProcess() {
  if (watcher_.joinable()) {
    // Adding to the eventfd's counter makes wake_ readable, which ends Watch.
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter is full: it is awake.
    }
    watcher_.join();
  }
  pid_t pid = pid_.load();
  if (pid > 0) {
    // SIGTERM comes first. SIGKILL follows when there is no pidfd or the child has not ended
    // within kStopGrace; waitpid then reaps the child either way.
    kill(pid, SIGTERM);
    pollfd ended = {pidfd_, POLLIN, 0};
    if (pidfd_ < 0 ||
        poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kStopGrace).count())) <= 0) {
      kill(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    pid_ = 0;
  }
  CloseIf(pidfd_);
  CloseIf(wake_);
  CloseIf(gatewayEnd_);
}

void GatewaySupervisor::Drain(const std::function<void(const std::string&)>& log) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    // The queue is swapped out under the lock and logged after the lock is released, so the log
    // callback never holds the mutex against Watch.
    lines.swap(lines_);
  }
  for (const std::string& line : lines) log(line);
}

}  // namespace lumarkin::filter
