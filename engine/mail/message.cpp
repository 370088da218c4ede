// The message to the supervisor (see message.h).
#include "engine/mail/message.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/mail/address.h"
#include "platform/safe_text.h"

namespace lumarkin::filter::mail {

std::int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr std::size_t kMachineLimit = 64;
constexpr std::size_t kProgramLimit = 32;
constexpr std::size_t kEntryLimit = 127;
constexpr std::size_t kSeenLimit = 80;

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats a UTC offset in seconds as sign, hours and minutes: 7200 gives 120 minutes and "+0200",
// -16200 gives 270 minutes and "-0430"; the hours are taken mod 100 so the text keeps to five
// characters and fits `text`.
std::string Offset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long minutes = std::labs(seconds) / 60;
  char text[8];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, (minutes / 60) % 100, minutes % 60);
  return text;
}

// localtime_r applies the machine's time zone; if it fails, `local` stays zero-initialised rather
// than holding garbage.
struct tm LocalTime(std::int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&time, &local);
  return local;
}

// "Tue, 04 Jun 2024 10:00:00 +0200", in English whatever the locale.
std::string HeaderDate(std::int64_t seconds) {
  const struct tm local = LocalTime(seconds);
  char text[64];
  // The names come from fixed English tables instead of strftime, so the locale cannot change
  // them; the % 7 and % 12 keep the table indexes in range.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d ", kWeekdays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec);
  // The format above ends in a space, so the offset follows it directly.
  return text + Offset(local.tm_gmtoff);
}

// "2024-06-04 10:00:00 +0200".
std::string BodyTime(std::int64_t seconds) {
  const struct tm local = LocalTime(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text + Offset(local.tm_gmtoff);
}

// Standard base64 with '=' padding: "Ma" is 0x4D, 0x61, which makes the group 0x4D6100, read six
// bits at a time as 19, 22 and 4, giving "TWE=".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Each pass packs up to three bytes into 24 bits; a missing byte counts as zero, and its
    // output digit is replaced by '=' below.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// `text` (already safe: no control bytes, well-formed UTF-8) as encoded
// words, each under 76 characters and holding whole characters, folded onto
// continuation lines. Base64 keeps every byte of the text out of the header's
// syntax.
std::string EncodedWords(const std::string& text) {
  // 45 bytes give 60 base64 characters; with the 10 of "=?UTF-8?B?" and the 2 of "?=", each word
  // is 72 characters, under 76.
  constexpr std::size_t kChunk = 45;  // 60 characters of base64
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // CR LF and a space fold the next word onto a continuation line of the same header field.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(text).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// Text that may stand in a header as it is: printable ASCII that cannot be
// mistaken for an encoded word.
bool IsPlainHeaderText(const std::string& text, bool phrase) {
  // "=?" anywhere would let a mail reader decode plain text as an encoded word.
  if (text.find("=?") != std::string::npos) return false;
  return std::all_of(text.begin(), text.end(), [phrase](char c) {
    // A display name allows only letters, digits, space, '-' and '_', so it never needs quoting;
    // anything else, such as a comma or '<', sends it as encoded words. Other text allows all
    // printable ASCII.
    if (phrase) return IsAsciiAlnum(c) || c == ' ' || c == '-' || c == '_';
    return c >= 0x20 && c < 0x7F;
  });
}

std::string MachineName(const MailSettings& settings) {
  std::string name = platform::SafeText(settings.machineName, kMachineLimit);
  // A name that SafeText leaves empty falls back to the generic wording.
  return name.empty() ? "this machine" : name;
}

// 1 gives "1 violation"; 0 and 2 take the plural, as in "0 violations".
std::string Plural(std::uint64_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Whose violations a batch holds, for the subject: the accounts' login
// names in the order they first came ("uid N" for one without a name), at
// most three and then how many more, and the engine's profile when it is
// not the shared one: " by leo and mia (profile teens)".
std::string Whose(const MailSettings& settings, const Batch& batch) {
  std::vector<std::uint32_t> uids;
  for (const Violation& violation : batch.violations) {
    // The linear search keeps the uids in the order they first appear.
    if (std::find(uids.begin(), uids.end(), violation.uid) == uids.end()) {
      uids.push_back(violation.uid);
    }
  }
  constexpr std::size_t kNamed = 3;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < uids.size() && i < kNamed; ++i) {
    std::string name = platform::SafeText(UserName(uids[i]), kNameLimit);
    names.push_back(name.empty() ? "uid " + std::to_string(uids[i]) : name);
  }
  // With five distinct uids, three are named and "2 others" follows, giving " by a, b, c and 2
  // others".
  if (uids.size() > kNamed) names.push_back(Plural(uids.size() - kNamed, "other"));
  std::string whose;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first name gets " by ", the last gets " and ", and the ones between get ", ".
    whose += i == 0 ? " by " : i + 1 == names.size() ? " and " : ", ";
    whose += names[i];
  }
  std::string profile = platform::SafeText(settings.profile, kNameLimit);
  // An empty profile is the shared one and is left out of the subject.
  if (!profile.empty()) whose += " (profile " + profile + ")";
  return whose;
}

// The header of a message to the supervisor, with the blank line after it.
std::string Header(const MailSettings& settings, const std::string& subject, std::int64_t createdMs,
                   const std::string& messageId) {
  // The supervisor's address is both the sender and the recipient.
  const std::string& address = settings.supervisorAddress;
  std::string name = platform::SafeText(settings.supervisorName, kNameLimit);
  std::string message;
  auto header = [&](const std::string& field, const std::string& value) {
    message += field + ": " + value + "\r\n";
  };
  header("From", "Lumarkin filter <" + address + ">");
  std::string to = "<" + address + ">";
  if (!name.empty()) {
    to = (IsPlainHeaderText(name, true) ? name : EncodedWords(name)) + " " + to;
  }
  header("To", to);
  header("Subject", IsPlainHeaderText(subject, false) ? subject : EncodedWords(subject));
  // Batch times are in milliseconds; the Date header wants seconds.
  header("Date", HeaderDate(createdMs / 1000));
  header("Message-ID", "<" + messageId + ">");
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=UTF-8");
  // The body is UTF-8 text that is sent unencoded, so it is declared 8bit.
  header("Content-Transfer-Encoding", "8bit");
  header("Auto-Submitted", "auto-generated");
  // The empty line ends the header; the body follows it.
  message += "\r\n";
  return message;
}

}  // namespace

std::string ComposeMessage(const MailSettings& settings, const Batch& batch) {
  // The total includes the dropped violations, so the subject and first line count them even
  // though they are not listed.
  std::uint64_t total = batch.violations.size() + batch.dropped;
  std::string machine = MachineName(settings);
  std::string subject =
      Plural(total, "filter violation") + Whose(settings, batch) + " on " + machine;
  std::string message = Header(settings, subject, batch.created, batch.messageId);

  auto line = [&](const std::string& text) { message += text + "\r\n"; };
  line("The Internet content filter on " + machine + " met " + Plural(total, "violation") +
       (batch.violations.size() < total
            ? ", " + std::to_string(batch.violations.size()) + " of them listed below."
            : "."));
  std::size_t number = 0;
  for (const Violation& violation : batch.violations) {
    line("");
    // The items are numbered from 1, and each is preceded by a blank line.
    line(std::to_string(++number) + ". " + BodyTime(violation.time));
    line("   Program: " + platform::SafeText(violation.program, kProgramLimit) + " (pid " +
         std::to_string(violation.pid) + ", " + UserLabel(violation.uid) + ")");
    line("   Kind:    " + std::string(KindName(violation.kind)) + ", level " +
         std::to_string(violation.level));
    line("   Entry:   " + platform::SafeText(violation.entry, kEntryLimit));
    line("   Seen:    " + platform::SafeText(violation.seen, kSeenLimit));
    // The "On" line appears only when `where` is set.
    if (!violation.where.empty()) line("   On:      " + platform::SafeText(violation.where, 96));
    line("   Actions: " + ActionNames(violation.actions));
  }
  if (batch.dropped > 0) {
    line("");
    line(Plural(batch.dropped, "further violation") +
         " came while too many were waiting and are not listed here.");
  }
  return message;
}

std::string ComposeTestMessage(const MailSettings& settings, std::int64_t createdMs,
                               const std::string& messageId) {
  std::string machine = MachineName(settings);
  std::string message =
      Header(settings, "Test message from the filter on " + machine, createdMs, messageId);
  message += "This is a test message from the Internet content filter on " + machine +
             ", sent from its configuration program.\r\n";
  message += "Mail about violations reaches you the same way.\r\n";
  return message;
}

std::string ComposeFailureMessage(const MailSettings& settings, const std::string& unit,
                                  const std::vector<std::string>& accounts, std::int64_t createdMs,
                                  const std::string& messageId) {
  const std::string machine = MachineName(settings);
  const std::string shownUnit = platform::SafeText(unit, kNameLimit);
  std::string who;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // Joins the names like Whose, but without " by ": "a", "a and b", "a, b and c".
    who += i == 0 ? "" : i + 1 == accounts.size() ? " and " : ", ";
    who += platform::SafeText(accounts[i], kNameLimit);
  }
  // With no accounts given, the text names them generically.
  if (who.empty()) who = "its supervised accounts";
  std::string message =
      Header(settings, "The filter on " + machine + " stopped: " + shownUnit, createdMs, messageId);
  message +=
      "The filter service " + shownUnit + " on " + machine + " has failed and stopped.\r\n\r\n";
  message += "The network rules stay in force while it is stopped, so " + who +
             " will have no Internet at all until it is started again.\r\n\r\n";
  message += "To start it, open the filter's configuration program on " + machine +
             " and press Start the Filter on its Status page, or run as root:\r\n\r\n";
  message += "    systemctl start " + shownUnit + "\r\n\r\n";
  message += "What went wrong is in its journal: journalctl -u " + shownUnit + "\r\n";
  return message;
}

std::string NewMessageId(const MailSettings& settings) {
  unsigned char random[12] = {};
  // If fewer than 12 random bytes are available without blocking, the steady clock fills the first
  // eight bytes; the last four keep what getrandom wrote, or zero.
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    std::uint64_t fallback =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(random, &fallback, sizeof fallback);
  }
  // The id takes the form "<milliseconds>.<24 hex digits>@<host>"; the time and the random part
  // together make a repeat unlikely.
  std::string id = std::to_string(WallMilliseconds()) + ".";
  for (unsigned char byte : random) {
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  // The machine name is used only if IsHostName accepts it; otherwise the reserved .invalid domain
  // keeps the id well formed.
  return id + "@" + (IsHostName(settings.machineName) ? settings.machineName : "lumarkin.invalid");
}

}  // namespace lumarkin::filter::mail
