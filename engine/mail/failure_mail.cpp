// The failure notice (failure_mail.h), sent by the mailer's own ways out.
#include "engine/mail/failure_mail.h"

#include <unistd.h>

#include "engine/curl_ready.h"
#include "engine/mail/message.h"
#include "engine/mail/worker.h"

namespace lumarkin::filter {

using namespace mail;

std::string SendFailureMail(const MailSettings& settings, const std::string& unit,
                            const std::vector<std::string>& accounts) {
  // A State of its own, filled here, so the notice goes through the same send functions as the
  // worker's batches, but in this thread.
  Mailer::State state;
  state.settings = settings;
  if (state.settings.machineName.empty()) {
    char host[256] = "";
    // One byte is kept back so the name stays NUL-terminated even when gethostname truncates it.
    if (gethostname(host, sizeof host - 1) == 0) state.settings.machineName = host;
  }
  // Settings that cannot work stop it here, before any message is composed.
  if (std::string problem = MailSettingsProblem(state.settings); !problem.empty()) return problem;
  state.environment = EnvironmentWithoutPreload();
  const std::string message = ComposeFailureMessage(
      state.settings, unit, accounts, WallMilliseconds(), NewMessageId(state.settings));
  if (!state.settings.mailHost.empty()) PrepareCurl();
  const SendResult result =
      state.settings.mailHost.empty() ? SendBySendmail(state, message) : SendBySmtp(state, message);
  // Any outcome but delivered returns the send's reason text.
  return result.outcome == SendOutcome::kDelivered ? std::string() : result.reason;
}

}  // namespace lumarkin::filter
