// The test message (test_mail.h), sent by the mailer's own ways out.
#include "engine/mail/test_mail.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "engine/curl_ready.h"
#include "engine/mail/message.h"
#include "engine/mail/worker.h"

namespace lumarkin::filter {

using namespace mail;

// Works on a fresh State of its own, filled before the thread starts.
TestMail::TestMail(const MailSettings& settings, Done done)
    : state_(std::make_shared<Mailer::State>()) {
  state_->settings = settings;
  if (state_->settings.machineName.empty()) {
    // The array is zero-filled and one byte is held back, so the name stays terminated even if it
    // is cut short.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) state_->settings.machineName = host;
  }
  state_->environment = EnvironmentWithoutPreload();
  // Only the SMTP route needs libcurl prepared.
  if (!settings.mailHost.empty()) PrepareCurl();
  // The thread holds its own shared_ptr copy of the state, so both the thread and this object own
  // it.
  thread_ = std::thread([state = state_, done = std::move(done)] {
    // Signals stay with the program's own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string problem = MailSettingsProblem(state->settings);
    if (!problem.empty()) {
      done(problem);
      return;
    }
    std::string message =
        ComposeTestMessage(state->settings, WallMilliseconds(), NewMessageId(state->settings));
    SendResult result = state->settings.mailHost.empty() ? SendBySendmail(*state, message)
                                                         : SendBySmtp(*state, message);
    // A cut-off send returns without calling `done`.
    if (result.outcome == SendOutcome::kCutOff) return;
    done(result.outcome == SendOutcome::kDelivered ? std::string() : result.reason);
  });
}

// CutOffSend needs the state's mutex held. Joining afterwards means `done` has either already run
// or will never run once the destructor returns.
TestMail::~TestMail() {
  {
    std::lock_guard lock(state_->mutex);
    CutOffSend(*state_);
  }
  thread_.join();
}

}  // namespace lumarkin::filter
