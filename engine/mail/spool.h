// The spool: what is waiting to be mailed, kept in a file across Stop and
// Start and across runs of the launcher. One line of words per item, every
// text escaped so that it holds no blank, line break or '%', and a checksum
// at the end:
//
//   lumarkin-mail-spool 1
//   sent <ms since 1970 of the last message, 0 for none>
//   retry <failures in a row> <ms since 1970 of the next attempt, 0 for none>
//   dropped <count left out of the queue>
//   outgoing <message id> <created, ms since 1970> <count left out>   (optional)
//   v <time> <pid> <uid> <kind> <level> <actions> =<program> =<entry> =<seen>
//   queue
//   v ...
//   check <FNV-1a 64 of every byte before this line, hex>
//
// The file is replaced whole (written beside it, flushed, renamed over it,
// mode 0600), so that a crash leaves the old spool or the new one; a spool
// that does not check out counts as damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/message.h"
#include "engine/reports/violation.h"

namespace lumarkin::filter::mail {

struct PendingMail {
  std::optional<Batch> outgoing;  // sent at least once, not yet confirmed
  std::vector<Violation> queue;
  std::uint64_t dropped = 0;
  std::int64_t lastSent = 0;  // ms since 1970
  int failures = 0;
  std::int64_t nextAttempt = 0;  // ms since 1970
};

enum class SpoolRead { kAbsent, kRead, kDamaged };

// Reads the spool at `path` into `pending` (left as it is unless kRead). An
// empty path is a spool that is absent.
SpoolRead ReadSpool(const std::string& path, PendingMail& pending);

// Replaces the spool at `path` whole; true for an empty path.
bool WriteSpool(const std::string& path, const PendingMail& pending);

}  // namespace lumarkin::filter::mail
