// The mailer's worker thread: the state it shares with the engine's thread,
// and the two ways it sends a message (smtp.cpp, sendmail.cpp). Each send
// registers what Stop needs to cut it off (libcurl's handle and sockets, or
// sendmail's pid) in the state, and tells how it ended.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/mail.h"
#include "engine/mail/spool.h"

namespace lumarkin::filter {

namespace mail {

using Clock = std::chrono::steady_clock;

// The longest reason for a failed send that goes into the log.
inline constexpr std::size_t kReasonLimit = 600;

}  // namespace mail

// What the engine's thread and the worker share. The worker holds it by
// shared_ptr; everything but `settings`, `environment` and `abortRequested`
// is guarded by `mutex`.
struct Mailer::State {
  MailSettings settings;                 // fixed from Start to Stop
  std::vector<std::string> environment;  // for sendmail: the engine's, without LD_PRELOAD

  std::mutex mutex;
  std::condition_variable wake;      // the worker waits for work or its time
  std::condition_variable finished;  // Stop waits for the worker
  mail::PendingMail pending;
  mail::Clock::time_point firstQueued;
  std::optional<mail::Clock::time_point> lastSent;
  std::optional<mail::Clock::time_point> nextAttempt;
  std::vector<std::string> logLines;
  bool stopRequested = false;
  bool workerDone = false;
  std::atomic<bool> abortRequested{false};

  // The send in progress, so that Stop can cut it off.
  CURLM* multi = nullptr;
  std::vector<curl_socket_t> sockets;
  pid_t child = -1;
};

namespace mail {

enum class SendOutcome { kDelivered, kFailed, kCutOff };

struct SendResult {
  SendOutcome outcome;
  std::string reason;  // why it failed
};

// Cuts a send in progress off: its connection shut down, or sendmail
// killed. Called with the state's mutex held.
void CutOffSend(Mailer::State& state);

// Sends the message (CR LF lines) by SMTP to the mail host of the settings.
SendResult SendBySmtp(Mailer::State& state, const std::string& message);

// The engine's environment without LD_PRELOAD, for sendmail, so that the
// sockets module is not loaded into it.
std::vector<std::string> EnvironmentWithoutPreload();

// Hands the message to sendmail, its lines ending in LF as sendmail wants.
SendResult SendBySendmail(Mailer::State& state, const std::string& message);

}  // namespace mail

}  // namespace lumarkin::filter
