// The mailer (mail.h): what waits, when the worker sends, what a send's
// outcome does to the queue and the log, and Start and Stop.
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "engine/curl_ready.h"
#include "engine/mail/address.h"
#include "engine/mail/mail.h"
#include "engine/mail/message.h"
#include "engine/mail/spool.h"
#include "engine/mail/status.h"
#include "engine/mail/worker.h"
#include "options/varnosk.h"
#include "platform/safe_text.h"
#include "settings/mail_login.h"

namespace lumarkin::filter {

using namespace mail;
using State = Mailer::State;

namespace {

using std::chrono::milliseconds;

// Every log line the mailer writes, from the worker or from the engine thread, begins with this
// text.
constexpr char kLogPrefix[] = "E-mail to the supervisor";

// Moves a wall-clock time read from the spool onto the steady clock by keeping its distance from
// now: a spooled time 10,000 ms before wallNow becomes steadyNow minus 10 s.
Clock::time_point SteadyFromWall(std::int64_t wall, Clock::time_point steadyNow,
                                 std::int64_t wallNow) {
  return steadyNow + milliseconds(wall - wallNow);
}

// The reverse of SteadyFromWall; an unset time becomes 0, which Start reads back as "none".
std::int64_t WallFromSteady(std::optional<Clock::time_point> at, Clock::time_point steadyNow,
                            std::int64_t wallNow) {
  if (!at) return 0;
  return wallNow + std::chrono::duration_cast<milliseconds>(*at - steadyNow).count();
}

// The pending state with its times as wall-clock times, for the spool.
PendingMail SpoolSnapshot(const State& state) {
  // A copy, so that the spool can be written after the mutex is released.
  PendingMail snapshot = state.pending;
  Clock::time_point steadyNow = Clock::now();
  std::int64_t wallNow = WallMilliseconds();
  snapshot.lastSent = WallFromSteady(state.lastSent, steadyNow, wallNow);
  snapshot.nextAttempt = WallFromSteady(state.nextAttempt, steadyNow, wallNow);
  return snapshot;
}

// When the worker should send next, or nothing when there is nothing to send.
std::optional<Clock::time_point> NextSendTime(const State& state) {
  const MailSettings& settings = state.settings;
  // A count of left-out violations alone is still something to send, so a message telling only
  // that count goes out.
  if (!state.pending.outgoing && state.pending.queue.empty() && state.pending.dropped == 0) {
    return std::nullopt;
  }
  // A batch already outgoing (one read from the spool, or one whose send failed) is due at once,
  // limited only by the gap and the retry wait; a fresh queue waits batchWindow from its first
  // violation. Example: firstQueued t, window 2 s, last message t−30 s, leastGap 60 s gives
  // max(t+2 s, t+30 s) = t+30 s.
  Clock::time_point due =
      state.pending.outgoing ? Clock::time_point::min() : state.firstQueued + settings.batchWindow;
  if (state.lastSent) due = std::max(due, *state.lastSent + settings.leastGap);
  if (state.nextAttempt) due = std::max(due, *state.nextAttempt);
  return due;
}

// The whole queue and the dropped count go into one batch; dropped is reset so that the next
// message counts only later losses.
Batch TakeBatch(State& state) {
  Batch batch;
  batch.messageId = NewMessageId(state.settings);
  batch.created = WallMilliseconds();
  batch.dropped = state.pending.dropped;
  batch.violations.swap(state.pending.queue);
  state.pending.dropped = 0;
  return batch;
}

// Notes a send's outcome in the queue, the retry plan and the log lines;
// the outcome for the status file, unless the send was cut off.
std::optional<MailStatus> RecordOutcome(State& state, const SendResult& result) {
  const MailSettings& settings = state.settings;
  Clock::time_point now = Clock::now();
  std::optional<MailStatus> status;
  // A cut-off send yields no status, so the status file keeps the previous outcome.
  if (result.outcome != SendOutcome::kCutOff) {
    status = MailStatus{WallMilliseconds() / 1000, result.outcome == SendOutcome::kDelivered,
                        result.reason};
  }
  switch (result.outcome) {
    case SendOutcome::kDelivered:
      state.pending.outgoing.reset();
      state.lastSent = now;
      state.nextAttempt.reset();
      if (state.pending.failures > 0) {
        state.logLines.push_back(std::string(kLogPrefix) + " goes through again");
      }
      state.pending.failures = 0;
      break;
    case SendOutcome::kFailed: {
      ++state.pending.failures;
      milliseconds wait = settings.firstRetryWait;
      // The wait doubles once per earlier failure in the streak and stops doubling at the cap.
      // With 60 s and 30 min, failures 1, 2 and 3 wait 60, 120 and 240 s; the sixth reaches 1920 s
      // and is cut to 1800 s.
      for (int i = 1; i < state.pending.failures && wait < settings.longestRetryWait; ++i) {
        wait *= 2;
      }
      state.nextAttempt = now + std::min(wait, settings.longestRetryWait);
      // Only the first failure of a streak is logged; later failures only push the retry back.
      if (state.pending.failures == 1) {
        state.logLines.push_back(std::string(kLogPrefix) +
                                 " failed: " + platform::SafeText(result.reason, kReasonLimit) +
                                 "; trying again until it goes through");
      }
      break;
    }
    case SendOutcome::kCutOff:
      break;  // the batch stays outgoing, to be sent after the next Start
  }
  return status;
}

void RunWorker(std::shared_ptr<State> state) {
  // Signals stay with the launcher's thread; a write to a sendmail that has
  // gone gives EPIPE here instead of SIGPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  // The mutex is held while deciding what to do next; the condition waits release it.
  std::unique_lock lock(state->mutex);
  while (!state->stopRequested) {
    std::optional<Clock::time_point> due = NextSendTime(*state);
    if (!due) {
      // Submit wakes the worker when the queue stops being idle, and Stop wakes it to end the
      // loop.
      state->wake.wait(lock);
      continue;
    }
    if (Clock::now() < *due) {
      // After any wakeup, early or not, the loop goes round again and recomputes the due time,
      // since Submit or Stop may have changed the state.
      state->wake.wait_until(lock, *due);
      continue;
    }
    // An outgoing batch is sent again unchanged, with the same message id; violations that arrive
    // meanwhile wait in the queue for the next batch.
    if (!state->pending.outgoing) state->pending.outgoing = TakeBatch(*state);
    std::string message = ComposeMessage(state->settings, *state->pending.outgoing);
    // The mutex is released for the send, so Submit never waits on the network and Stop can take
    // the lock and call CutOffSend while the send runs.
    lock.unlock();
    SendResult result = state->settings.mailHost.empty() ? SendBySendmail(*state, message)
                                                         : SendBySmtp(*state, message);
    lock.lock();
    // The outcome and the snapshot are taken under the lock; the spool and the status file are
    // written after it is released.
    std::optional<MailStatus> status = RecordOutcome(*state, result);
    PendingMail snapshot = SpoolSnapshot(*state);
    lock.unlock();
    WriteSpool(state->settings.spoolPath, snapshot);
    if (status && !state->settings.statusPath.empty())
      WriteMailStatus(state->settings.statusPath, *status);
    lock.lock();
  }
  // The loop ends with the lock held, so workerDone is set under the mutex that Stop's wait
  // checks.
  state->workerDone = true;
  state->finished.notify_all();
}

// Why mail cannot go anywhere with these settings, for the log; empty when
// it can.
std::string InactiveReason(const MailSettings& settings) {
  // MailSettingsProblem's text, wrapped into a full log line.
  std::string problem = MailSettingsProblem(settings);
  if (problem.empty()) return {};
  return std::string(kLogPrefix) + " is on, but " + problem + ": violations are not e-mailed";
}

// The options fields are fixed-size char arrays that may fill up without a terminating NUL;
// strnlen keeps the read inside the array.
std::string FixedText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

// The checks run in order and only the first problem found is reported.
std::string MailSettingsProblem(const MailSettings& settings) {
  const std::string& address = settings.supervisorAddress;
  if (address.empty()) return "no supervisor address is set";
  if (!IsPlainMailbox(address)) {
    return "the supervisor address \"" + platform::SafeText(address, kNameLimit) +
           "\" is not a plain e-mail address (name@domain)";
  }
  if (!settings.mailHost.empty() && !UrlHost(settings.mailHost)) {
    return "the mail server \"" + platform::SafeText(settings.mailHost, kNameLimit) +
           "\" is not a host name or address";
  }
  // The port is checked only when a mail server is set, because the sendmail route does not use
  // it.
  if (!settings.mailHost.empty() && (settings.mailPort < 1 || settings.mailPort > 65535)) {
    return "the mail server port " + std::to_string(settings.mailPort) + " is not a port number";
  }
  if (!settings.mailUser.empty() && settings.mailHost.empty()) {
    return "a mail user name is set but no mail server (a login needs one)";
  }
  // A problem reading the stored password matters only when a user name is set.
  if (!settings.mailUser.empty() && !settings.loginProblem.empty()) return settings.loginProblem;
  return {};
}

// Called by Stop with the mutex held. Each step acts only on what exists: the abort flag, waking
// the libcurl multi handle, shutting the sockets so blocked reads return, and killing the sendmail
// child.
void mail::CutOffSend(State& state) {
  state.abortRequested = true;
  if (state.multi != nullptr) curl_multi_wakeup(state.multi);
  for (curl_socket_t socket : state.sockets) shutdown(socket, SHUT_RDWR);
  if (state.child > 0) kill(state.child, SIGKILL);
}

MailSettings MailSettingsFromOptions(const OptionsRecord& options, const std::string& spoolPath) {
  MailSettings settings;
  settings.enabled = options.EnableNotification != 0;
  settings.supervisorName = FixedText(options.SupervisorName, sizeof options.SupervisorName);
  settings.supervisorAddress =
      FixedText(options.SupervisorAddress, sizeof options.SupervisorAddress);
  settings.mailHost = FixedText(options.MailHost, sizeof options.MailHost);
  settings.mailPort = options.MailPort == 0 ? 25 : options.MailPort;
  const lumarkin::settings::MailLogin login = lumarkin::settings::ReadMailLogin();
  settings.mailUser = login.user;
  settings.implicitTls = login.security == lumarkin::settings::MailSecurity::kImplicitTls;
  // The password is read only when a user is set; when it cannot be read, the password stays empty
  // and the reason goes into loginProblem.
  if (!login.user.empty()) {
    settings.mailPassword =
        lumarkin::settings::ReadMailPassword(&settings.loginProblem).value_or("");
  }
  settings.spoolPath = spoolPath;
  char host[256] = "";
  // Passing one byte less than the buffer leaves its last NUL in place if the name is truncated;
  // on failure machineName stays empty and Start tries again.
  if (gethostname(host, sizeof host - 1) == 0) settings.machineName = host;
  return settings;
}

Mailer::Mailer(LogSink log) : log_(std::move(log)) {}

Mailer::~Mailer() { Stop(); }

void Mailer::Start(const MailSettings& settings) {
  // started_ is set even when nothing starts, so Submit can log the inactive reason and Stop
  // resets the Mailer.
  if (started_) Stop();
  started_ = true;
  inactiveReason_.clear();
  inactiveReasonLogged_ = false;
  // With notification off, Start returns before the spool is read, so the spool is left untouched.
  if (!settings.enabled) return;
  inactiveReason_ = InactiveReason(settings);
  if (!inactiveReason_.empty()) return;

  auto state = std::make_shared<State>();
  state->settings = settings;
  if (state->settings.machineName.empty()) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) state->settings.machineName = host;
  }
  // A limit of 0 is raised to 1.
  state->settings.queueLimit = std::max<std::size_t>(1, settings.queueLimit);
  state->environment = EnvironmentWithoutPreload();
  tzset();
  if (!settings.mailHost.empty()) PrepareCurl();

  // A damaged spool is replaced by an empty state, and the loss is logged directly, since Start
  // runs on the engine thread.
  switch (ReadSpool(settings.spoolPath, state->pending)) {
    case SpoolRead::kDamaged:
      state->pending = PendingMail{};
      log_(std::string(kLogPrefix) + ": the mail spool was damaged; what it held is lost");
      break;
    case SpoolRead::kAbsent:
    case SpoolRead::kRead:
      break;
  }
  PendingMail& pending = state->pending;
  // A spool written under a larger limit is cut down, and the excess is counted as dropped: 150
  // queued with a limit of 100 adds 50.
  if (pending.queue.size() > state->settings.queueLimit) {
    pending.dropped += pending.queue.size() - state->settings.queueLimit;
    pending.queue.resize(state->settings.queueLimit);
  }
  Clock::time_point steadyNow = Clock::now();
  std::int64_t wallNow = WallMilliseconds();
  // A restored queue waits a full batchWindow from this Start.
  state->firstQueued = steadyNow;
  // A clock set back must not hold mail up for longer than the longest wait.
  if (pending.lastSent != 0) {
    // The result lies within [now − leastGap, now]: a last message that the spool places 10
    // minutes in the future becomes now, so the next message waits 60 s, not 11 minutes.
    state->lastSent = std::max(SteadyFromWall(pending.lastSent, steadyNow, wallNow),
                               steadyNow - state->settings.leastGap);
    state->lastSent = std::min(*state->lastSent, steadyNow);
  }
  if (pending.nextAttempt != 0) {
    // A retry time is never more than longestRetryWait from now.
    state->nextAttempt = std::min(SteadyFromWall(pending.nextAttempt, steadyNow, wallNow),
                                  steadyNow + state->settings.longestRetryWait);
  }

  // If no thread can be made, state_ stays null and Submit logs the reason once.
  try {
    worker_ = std::thread(RunWorker, state);
  } catch (const std::system_error&) {
    inactiveReason_ = std::string(kLogPrefix) + " is on, but no thread could be started for it" +
                      ": violations are not e-mailed";
    return;
  }
  state_ = state;
}

void Mailer::Submit(const Violation& violation) {
  // Submit does nothing when not started or when the violation does not ask for e-mail.
  if (!started_ || (violation.actions & kActionEmail) == 0) return;
  if (!inactiveReason_.empty()) {
    if (!inactiveReasonLogged_) {
      inactiveReasonLogged_ = true;
      pendingLog_.push_back(inactiveReason_);
    }
    return;
  }
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mutex);
  PendingMail& pending = state_->pending;
  // When the queue is full, the violation is only counted, for the next message to report.
  if (pending.queue.size() >= state_->settings.queueLimit) {
    ++pending.dropped;
    return;
  }
  // The worker is woken only when the queue stops being idle; otherwise it already has a due time.
  // Setting firstQueued here makes the batch window count from the first violation.
  bool wasIdle = pending.queue.empty() && pending.dropped == 0;
  if (wasIdle) state_->firstQueued = Clock::now();
  pending.queue.push_back(violation);
  if (wasIdle) state_->wake.notify_one();
}

void Mailer::Poll() { EmitLog(); }

void Mailer::EmitLog() {
  std::vector<std::string> lines;
  // The engine thread's own lines come first, then the worker's.
  lines.swap(pendingLog_);
  if (state_ != nullptr) {
    std::lock_guard lock(state_->mutex);
    lines.insert(lines.end(), state_->logLines.begin(), state_->logLines.end());
    state_->logLines.clear();
  }
  // The sink is called with no lock held, so a slow sink never holds up the worker.
  for (const std::string& line : lines) log_(line);
}

void Mailer::Stop() {
  if (!started_) return;
  // Clearing started_ first makes a second Stop, such as the destructor's, do nothing.
  started_ = false;
  if (state_ != nullptr) {
    State& state = *state_;
    {
      std::unique_lock lock(state.mutex);
      state.stopRequested = true;
      state.wake.notify_all();
      // The wait releases the mutex; a worker still inside a send does not finish within stopWait
      // and is cut off.
      if (!state.finished.wait_for(lock, state.settings.stopWait,
                                   [&] { return state.workerDone; })) {
        CutOffSend(state);
      }
    }
    // The join comes after the lock is released, because the worker needs the mutex to finish.
    worker_.join();
    // The worker has ended, so the state is read without a lock; a batch that was cut off stays in
    // the spool.
    WriteSpool(state.settings.spoolPath, SpoolSnapshot(state));
  }
  EmitLog();
  state_.reset();
}

}  // namespace lumarkin::filter
