// The mail that tells the supervisor a filter service failed: sent by the
// service's own settings (the options and the login in its Windows
// directory) the way the mailer's messages go, at once and in the calling
// thread. lumarkin-failmail sends it from the unit that systemd starts when
// the service fails (lumarkin-failed@.service, OnFailure= of lumarkin.service
// and lumarkin@.service).
//
// It does not go through the spool: the spool is the engine's, whose mailer
// is the one that stopped, and would hold the notice until the engine runs
// again, when it no longer matters. A notice not sent makes the unit fail,
// and the unit tries again (Restart=on-failure).
#pragma once

#include <string>
#include <vector>

#include "engine/mail/mail.h"

namespace lumarkin::filter {

// Sends the notice that `unit` failed, naming `accounts` as the ones
// without Internet. Returns "" when the server (or sendmail) took it, else
// why not (also when the settings cannot work: MailSettingsProblem).
std::string SendFailureMail(const MailSettings& settings, const std::string& unit,
                            const std::vector<std::string>& accounts);

}  // namespace lumarkin::filter
