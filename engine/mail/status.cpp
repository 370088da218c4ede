// The last send's outcome, in the runtime folder (status.h).
#include "engine/mail/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "platform/safe_text.h"
#include "platform/textio.h"

namespace lumarkin::filter {

namespace {

// ReadMailStatus requires the first line to match this exactly.
constexpr char kFirstLine[] = "lumarkin-mail-status 1";
constexpr std::size_t kReasonLimit = 600;
// At most this many bytes of the file are read.
constexpr std::size_t kFileLimit = 4096;

}  // namespace

bool WriteMailStatus(const std::string& path, const MailStatus& status) {
  if (path.empty()) return false;
  std::string text = std::string(kFirstLine) + "\n";
  text += "time " + std::to_string(status.time) + "\n";
  text += std::string("result ") + (status.delivered ? "delivered" : "failed") + "\n";
  text +=
      "reason " + platform::SafeText(status.delivered ? std::string() : status.reason, kReasonLimit) + "\n";
  // Readable by the supervisors of the machine-wide service too: their
  // configuration program shows it.
  return platform::ReplaceFileWhole(path, text, 0644);
}

// Keys may come in any order, unknown keys are skipped and a later duplicate line overrides an
// earlier one. A "reason" line is optional.
std::optional<MailStatus> ReadMailStatus(const std::string& path) {
  std::string text;
  if (!platform::ReadFileStart(path, kFileLimit, text)) return std::nullopt;
  std::string_view rest = text;
  if (platform::TakeLine(rest) != kFirstLine) return std::nullopt;
  MailStatus status;
  bool timed = false;
  bool resulted = false;
  while (!rest.empty()) {
    std::string_view line = platform::TakeLine(rest);
    std::size_t blank = line.find(' ');
    std::string_view key = line.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    if (key == "time") {
      // A value that does not begin with a number leaves `timed` false, even after an earlier
      // valid "time" line.
      timed =
          std::from_chars(value.data(), value.data() + value.size(), status.time).ec == std::errc();
    } else if (key == "result") {
      // Any value other than "delivered" or "failed" makes the file unreadable as a status.
      resulted = value == "delivered" || value == "failed";
      status.delivered = value == "delivered";
    } else if (key == "reason") {
      status.reason = platform::SafeText(std::string(value), kReasonLimit);
    }
  }
  if (!timed || !resulted) return std::nullopt;
  return status;
}

}  // namespace lumarkin::filter
