// The message to the supervisor: one plain-text mail for a batch of
// violations, in English whatever the locale, every text from a program or
// the options made safe before it goes in (engine/reports/violation.h's
// SafeText), and header texts that are not plain ASCII sent as encoded words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mail/mail.h"
#include "engine/reports/violation.h"

namespace lumarkin::filter::mail {

// The longest supervisor name, mail host or address shown in a message or a
// log line.
inline constexpr std::size_t kNameLimit = 127;

// A batch of violations, sent as one message.
struct Batch {
  std::string messageId;
  std::int64_t created = 0;  // ms since 1970
  std::uint64_t dropped = 0;
  std::vector<Violation> violations;
};

// Now, in ms since 1970: the time of a batch and the spool's times.
std::int64_t WallMilliseconds();

// The whole message, lines ending in CR LF.
std::string ComposeMessage(const MailSettings& settings, const Batch& batch);

// A test message, with the header of every message to the supervisor.
std::string ComposeTestMessage(const MailSettings& settings, std::int64_t createdMs,
                               const std::string& messageId);

// The notice that the filter service `unit` failed: its accounts (login
// names, "uid N" for one without) have no Internet until it is started, and
// the command that starts it.
std::string ComposeFailureMessage(const MailSettings& settings, const std::string& unit,
                                  const std::vector<std::string>& accounts, std::int64_t createdMs,
                                  const std::string& messageId);

// A new Message-ID's text, unique to this machine's batch: the time, random
// bytes and this machine's name.
std::string NewMessageId(const MailSettings& settings);

}  // namespace lumarkin::filter::mail
