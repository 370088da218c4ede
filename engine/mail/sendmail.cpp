// Handing a message to the system's own mail route: sendmail, started with
// the supervisor's address as its one recipient ("-i --": a line of a single
// dot does not end the message, and the address cannot be taken for an
// option), fed the message on its standard input, and judged by its exit
// status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/mail/worker.h"
#include "platform/safe_text.h"

extern char** environ;

namespace lumarkin::filter::mail {

namespace {

std::string UnixLines(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out += message[i];
  }
  return out;
}

// Reaps the child without waiting; its exit status once it has ended.
std::optional<int> ReapChild(Mailer::State& state, pid_t child) {
  std::lock_guard lock(state.mutex);
  int status = 0;
  pid_t reaped = waitpid(child, &status, WNOHANG);
  if (reaped == 0) return std::nullopt;
  state.child = -1;  // from here the pid may name another process
  return reaped == child ? status : -1;
}

// Starts sendmail for the supervisor's address, reading `input`, with
// nothing inherited but its three standard descriptors, the signals as a
// new program has them, and the environment without the preload. Its pid
// in `child`; posix_spawn's error, or 0.
int Spawn(Mailer::State& state, int input, pid_t& child) {
  const std::string& program = state.settings.sendmailPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string address = state.settings.supervisorAddress;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-i"),
                             const_cast<char*>("--"), address.data(), nullptr};
  std::vector<char*> envp;
  for (const std::string& variable : state.environment) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);

  int spawned =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// Kills sendmail, unless it has been reaped already (its pid may then name
// another process).
void KillChild(Mailer::State& state, pid_t child) {
  std::lock_guard lock(state.mutex);
  if (state.child == child) kill(child, SIGKILL);
}

// The send's time limit: once it is past, sendmail is killed.
class Deadline {
 public:
  Deadline(Mailer::State& state, pid_t child)
      : state_(state), child_(child), at_(Clock::now() + state.settings.sendTimeout) {}
  // True (and sendmail killed) once the time is up.
  bool Overdue() {
    if (Clock::now() < at_) return false;
    KillChild(state_, child_);
    timedOut_ = true;
    return true;
  }
  bool TimedOut() const { return timedOut_; }

 private:
  Mailer::State& state_;
  pid_t child_;
  Clock::time_point at_;
  bool timedOut_ = false;
};

// Writes the message to sendmail's standard input, and closes it. False,
// with sendmail killed, when the message did not go whole.
bool Feed(Mailer::State& state, pid_t child, int input, const std::string& message,
          Deadline& deadline) {
  // Non-blocking writes, so that the worker notices a cut-off or a deadline
  // while sendmail is slow to read.
  fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK);
  std::string text = UnixLines(message);
  std::string_view left = text;
  while (!left.empty() && !state.abortRequested && !deadline.Overdue()) {
    ssize_t written = write(input, left.data(), left.size());
    if (written > 0) {
      left.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{input, POLLOUT, 0};
      poll(&ready, 1, 50);
    } else {
      break;  // sendmail has gone; its exit status tells
    }
  }
  if (!left.empty()) {
    // Killed before it sees the end of its input, sendmail cannot take a
    // message cut short for a whole one.
    KillChild(state, child);
  }
  close(input);
  return left.empty();
}

// Waits for sendmail to end, killing it when the time is up; its wait
// status, or -1 when it was reaped elsewhere.
int Reap(Mailer::State& state, pid_t child, Deadline& deadline) {
  std::optional<int> status;
  while (!(status = ReapChild(state, child))) {
    if (!deadline.TimedOut()) deadline.Overdue();
    usleep(2000);
  }
  return *status;
}

// Why sendmail did not take the message.
std::string Failure(const std::string& program, int status, bool timedOut, bool whole) {
  std::string reason = platform::SafeText(program, kReasonLimit);
  if (timedOut) {
    reason += " took too long";
  } else if (status < 0) {
    reason += " ended unseen";
  } else if (!whole) {
    reason += " did not read the whole message";
  } else if (WIFEXITED(status)) {
    reason += " ended with exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    reason += " was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return reason;
}

}  // namespace

std::vector<std::string> EnvironmentWithoutPreload() {
  std::vector<std::string> environment;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0) continue;
    environment.emplace_back(*variable);
  }
  return environment;
}

SendResult SendBySendmail(Mailer::State& state, const std::string& message) {
  const std::string& program = state.settings.sendmailPath;
  if (access(program.c_str(), X_OK) != 0) {
    return {SendOutcome::kFailed, platform::SafeText(program, kReasonLimit) + " is missing"};
  }
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {SendOutcome::kFailed, "no pipe for sendmail"};
  pid_t child = -1;
  int spawned = Spawn(state, pipeEnds[0], child);
  close(pipeEnds[0]);
  if (spawned != 0) {
    close(pipeEnds[1]);
    return {SendOutcome::kFailed,
            platform::SafeText(program, kReasonLimit) + " could not be started: " + std::strerror(spawned)};
  }
  {
    std::lock_guard lock(state.mutex);
    state.child = child;
  }

  Deadline deadline(state, child);
  bool whole = Feed(state, child, pipeEnds[1], message, deadline);
  int status = Reap(state, child, deadline);
  bool accepted = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (accepted && whole) return {SendOutcome::kDelivered, ""};
  if (state.abortRequested) return {SendOutcome::kCutOff, ""};
  return {SendOutcome::kFailed, Failure(program, status, deadline.TimedOut(), whole)};
}

}  // namespace lumarkin::filter::mail
