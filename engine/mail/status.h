// The outcome of the last send of mail to the supervisor, left in the
// runtime folder for the configuration program's Status page: the mailer's
// worker rewrites it whole after every send (written beside it, renamed over
// it, mode 0644), the Status page reads it. Lines of "key value":
//
//   lumarkin-mail-status 1
//   time <seconds since 1970 of the attempt>
//   result delivered|failed
//   reason <why it failed: one line, safe to show; empty when delivered>
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumarkin::filter {

inline constexpr char kMailStatusFileName[] = "mail.status";

struct MailStatus {
  std::int64_t time = 0;
  bool delivered = false;
  std::string reason;
};

// Replaces the file at `path` whole; false when it could not.
bool WriteMailStatus(const std::string& path, const MailStatus& status);

// The status in the file at `path`; nothing when there is none, or it does
// not read as one.
std::optional<MailStatus> ReadMailStatus(const std::string& path);

}  // namespace lumarkin::filter
