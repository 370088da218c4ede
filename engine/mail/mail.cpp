/*
 * Queues filter violations handed in by the engine's thread and mails them in batches to the
 * supervisor from a worker thread. It sends by SMTP through libcurl when a mail host is set, and
 * otherwise pipes the message to a sendmail program. Mailer::Start checks the settings, loads the
 * on-disk spool, turns its wall times into steady times and starts RunWorker. Submit appends to
 * the shared State's queue under its mutex and wakes the worker, which waits for NextSendTime,
 * takes a batch, sends it with the lock released, records the outcome and rewrites the spool. Stop
 * asks the worker to finish, cuts off a send that outlasts stopWait, joins it and saves the spool.
 */
#include "engine/mail/mail.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "options/varnosk.h"

// The process environment, copied by EnvironmentWithoutPreload for the sendmail child.
extern char** environ;

namespace lumarkin::filter {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Caps handed to SafeText for each kind of text put into a message or log line: names, addresses
// and hosts; the machine; a violation's program, entry and seen fields; and a failure reason.
constexpr std::size_t kNameLimit = 127;
constexpr std::size_t kMachineLimit = 64;
constexpr std::size_t kProgramLimit = 32;
constexpr std::size_t kEntryLimit = 127;
constexpr std::size_t kSeenLimit = 80;
constexpr std::size_t kReasonLimit = 200;
constexpr char kLogPrefix[] = "E-mail to the supervisor";

// Wall-clock time, for what is written down (the spool, Message-IDs, batch creation); waits are
// measured on the steady clock instead, so that setting the clock does not move them.
std::int64_t WallMilliseconds() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Checks of what the options hold.

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Dot-separated labels of letters, digits and inner hyphens.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A loose test: at least one colon and nothing but hex digits, colons and dots, the dots allowing
// an IPv4 tail such as ::ffff:192.0.2.1.
bool IsIpv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// A valid server host for the SMTP address: a host name, dotted IPv4, or an
// IPv6 literal (bare or in brackets). Anything else could smuggle a user,
// path or query into the URL.
std::optional<std::string> UrlHost(const std::string& host) {
  std::string_view view = host;
  // Brackets are stripped only around an IPv6 literal; "[]" is too short to strip and fails both
  // tests below. Either form comes back bracketed, so "::1" and "[::1]" both give "[::1]".
  if (view.size() > 2 && view.front() == '[' && view.back() == ']') {
    view = view.substr(1, view.size() - 2);
    if (!IsIpv6Literal(view)) return std::nullopt;
  }
  if (IsIpv6Literal(view)) return "[" + std::string(view) + "]";
  if (IsHostName(view)) return std::string(view);
  return std::nullopt;
}

bool IsLocalPartChar(char c) {
  // The non-dot characters of an unquoted local part; IsPlainMailbox checks dots itself. The NUL
  // test keeps strchr from matching its string's own terminator.
  return IsAsciiAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{}~", c) != nullptr);
}

// ---------------------------------------------------------------------------
// The message.

struct Batch {
  // The ID is chosen once, when the batch is taken, so every retry of this batch goes out with the
  // same Message-ID and, since the Date comes from created, the same Date.
  std::string messageId;
  std::int64_t created = 0;  // ms since 1970
  // Violations left out because the queue was full; they count in the totals but are not listed.
  std::uint64_t dropped = 0;
  std::vector<Violation> violations;
};

// Indexed by tm_wday and tm_mon; the % 7 and % 12 where they are used keep the index in range.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds east of UTC as a sign and HHMM: -12600 gives 210 minutes and "-0330". The % 100 keeps
// the hours to two digits, so the text fits its 8 bytes.
std::string Offset(long seconds) {
  char sign = seconds < 0 ? '-' : '+';
  long minutes = std::labs(seconds) / 60;
  char text[8];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, (minutes / 60) % 100, minutes % 60);
  return text;
}

// "Tue, 04 Jun 2024 10:00:00 +0200", in English whatever the locale.
std::string HeaderDate(std::int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm local {};
  // The offset comes from tm_gmtoff of this same localtime_r call, so it matches the local time
  // shown, daylight saving included.
  localtime_r(&time, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d ", kWeekdays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec);
  return text + Offset(local.tm_gmtoff);
}

// "2024-06-04 10:00:00 +0200".
std::string BodyTime(std::int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&time, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text + Offset(local.tm_gmtoff);
}

// Standard base64 with '=' padding: each 3 bytes give 4 digits, and a short last group is padded.
// "M" (0x4D) makes the group 0x4D0000, which gives digits 19 and 16, so the result is "TQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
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
  // 60 base64 characters plus the 12 of "=?UTF-8?B?" and "?=" make 72, under the 76 an encoded
  // word may take.
  constexpr std::size_t kChunk = 45;  // 60 characters of base64
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The inner loop steps end back while it sits on a UTF-8 continuation byte (10xxxxxx), so a
    // character split at byte 45 moves wholly into the next word; in well-formed text a lead byte
    // comes within three steps, so end stays above start.
    std::size_t end = std::min(text.size(), start + kChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Words after the first go on folded lines. Whitespace between adjacent encoded words is
    // dropped on decoding, so the text joins up again. Empty text yields an empty result.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(text).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// Text that may stand in a header as it is: printable ASCII that cannot be
// mistaken for an encoded word.
bool IsPlainHeaderText(const std::string& text, bool phrase) {
  // "=?" anywhere would let a reader take part of the text as an encoded word. As a phrase (the To
  // name, which goes unquoted) only letters, digits, space, '-' and '_' pass; otherwise any
  // printable ASCII does.
  if (text.find("=?") != std::string::npos) return false;
  return std::all_of(text.begin(), text.end(), [phrase](char c) {
    if (phrase) return IsAsciiAlnum(c) || c == ' ' || c == '-' || c == '_';
    return c >= 0x20 && c < 0x7F;
  });
}

std::string MachineName(const MailSettings& settings) {
  // An empty result becomes "this machine" in the subject and the body.
  std::string name = SafeText(settings.machineName, kMachineLimit);
  return name.empty() ? "this machine" : name;
}

std::string Plural(std::uint64_t count, const char* word) {
  // "1 violation", but "0 violations" and "2 violations".
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// The whole message, lines ending in CR LF.
std::string ComposeMessage(const MailSettings& settings, const Batch& batch) {
  const std::string& address = settings.supervisorAddress;
  // The count covers the dropped ones as well: 3 listed and 2 dropped give the subject "5 filter
  // violations on HOST" and the opening "met 5 violations, 3 of them listed below."
  std::uint64_t total = batch.violations.size() + batch.dropped;
  std::string machine = MachineName(settings);
  std::string subject = Plural(total, "filter violation") + " on " + machine;
  std::string name = SafeText(settings.supervisorName, kNameLimit);

  std::string message;
  auto header = [&](const std::string& field, const std::string& value) {
    message += field + ": " + value + "\r\n";
  };
  // The supervisor's own address is the sender as well as the recipient.
  header("From", "Lumarkin filter <" + address + ">");
  std::string to = "<" + address + ">";
  if (!name.empty()) {
    // A name that fails the phrase test goes as encoded words instead of in quotes.
    to = (IsPlainHeaderText(name, true) ? name : EncodedWords(name)) + " " + to;
  }
  header("To", to);
  header("Subject", IsPlainHeaderText(subject, false) ? subject : EncodedWords(subject));
  // The date is the batch's creation, not the moment of sending, so a retried batch keeps its
  // Date.
  header("Date", HeaderDate(batch.created / 1000));
  header("Message-ID", "<" + batch.messageId + ">");
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "8bit");
  // Marks the message as machine-sent (RFC 3834), so automatic responders should not answer it.
  header("Auto-Submitted", "auto-generated");
  // The blank line ends the header.
  message += "\r\n";

  auto line = [&](const std::string& text) { message += text + "\r\n"; };
  line("The Internet content filter on " + machine + " met " + Plural(total, "violation") +
       (batch.violations.size() < total
            ? ", " + std::to_string(batch.violations.size()) + " of them listed below."
            : "."));
  std::size_t number = 0;
  for (const Violation& violation : batch.violations) {
    line("");
    // Numbered from 1 in queue order, each with the violation's own time in local time.
    line(std::to_string(++number) + ". " + BodyTime(violation.time));
    line("   Program: " + SafeText(violation.program, kProgramLimit) + " (pid " +
         std::to_string(violation.pid) + ", uid " + std::to_string(violation.uid) + ")");
    line("   Kind:    " + std::string(KindName(violation.kind)) + ", level " +
         std::to_string(violation.level));
    line("   Entry:   " + SafeText(violation.entry, kEntryLimit));
    line("   Seen:    " + SafeText(violation.seen, kSeenLimit));
    line("   Actions: " + ActionNames(violation.actions));
  }
  if (batch.dropped > 0) {
    line("");
    line(Plural(batch.dropped, "further violation") +
         " came while too many were waiting and are not listed here.");
  }
  return message;
}

// Twelve random bytes as 24 hex digits after the wall time in ms, then "@" and the machine name,
// or the reserved .invalid domain when that name is no host name. Without a full non-blocking read
// from getrandom, the first 8 bytes take the steady clock's count instead.
std::string NewMessageId(const MailSettings& settings) {
  unsigned char random[12] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    std::uint64_t fallback = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::memcpy(random, &fallback, sizeof fallback);
  }
  std::string id = std::to_string(WallMilliseconds()) + ".";
  for (unsigned char byte : random) {
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id + "@" + (IsHostName(settings.machineName) ? settings.machineName : "lumarkin.invalid");
}

// ---------------------------------------------------------------------------
// The spool: one line of words per item, every text escaped so that it holds
// no blank, line break or '%', and a checksum at the end.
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

struct Pending {
  // Once taken from the queue, the batch is resent exactly as it is until it is delivered.
  std::optional<Batch> outgoing;  // sent at least once, not yet confirmed
  // Violations waiting for the next batch; Submit and Start keep it to queueLimit.
  std::vector<Violation> queue;
  std::uint64_t dropped = 0;
  std::int64_t lastSent = 0;  // ms since 1970
  // Failed sends in a row, reset by a delivery; it sets the length of the retry wait.
  int failures = 0;
  std::int64_t nextAttempt = 0;  // ms since 1970
};

constexpr char kSpoolMagic[] = "lumarkin-mail-spool 1";
// 4 MiB; a longer file is taken as damaged.
constexpr std::size_t kSpoolSizeLimit = 4 << 20;

// FNV-1a, 64 bits, with its standard offset basis and prime. It catches a spool that was cut short
// or altered, and ParseSpool then discards that spool.
std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Every word starts with '=', so an empty text still gives a non-empty word. Bytes up to space,
// DEL and '%' become %XX, so "a b%" gives "=a%20b%25"; bytes from 0x80 up stay as they are, so
// UTF-8 passes through.
std::string EscapeWord(const std::string& text) {
  std::string out = "=";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes EscapeWord. A word without the leading '=', or with a '%' not followed by two hex digits
// ("=ab%4", "=%zz"), fails; hex digits of either case are read.
std::optional<std::string> UnescapeWord(std::string_view word) {
  if (word.empty() || word.front() != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= word.size()) return std::nullopt;
    auto [end, error] = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16);
    if (error != std::errc() || end != word.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string ViolationLine(const Violation& violation) {
  // Ten words, the count ParseViolation requires; the kind is written as its integer value.
  return "v " + std::to_string(violation.time) + " " + std::to_string(violation.pid) + " " +
         std::to_string(violation.uid) + " " + std::to_string(static_cast<int>(violation.kind)) +
         " " + std::to_string(violation.level) + " " + std::to_string(violation.actions) + " " +
         EscapeWord(violation.program) + " " + EscapeWord(violation.entry) + " " +
         EscapeWord(violation.seen) + "\n";
}

// The outgoing batch's v lines come before "queue" and the queue's after it; the checksum covers
// every byte up to the check line.
std::string SpoolText(const Pending& pending) {
  std::string text = std::string(kSpoolMagic) + "\n";
  text += "sent " + std::to_string(pending.lastSent) + "\n";
  text += "retry " + std::to_string(pending.failures) + " " + std::to_string(pending.nextAttempt) +
          "\n";
  text += "dropped " + std::to_string(pending.dropped) + "\n";
  if (pending.outgoing) {
    text += "outgoing " + EscapeWord(pending.outgoing->messageId) + " " +
            std::to_string(pending.outgoing->created) + " " +
            std::to_string(pending.outgoing->dropped) + "\n";
    for (const Violation& violation : pending.outgoing->violations)
      text += ViolationLine(violation);
  }
  text += "queue\n";
  for (const Violation& violation : pending.queue) text += ViolationLine(violation);
  char check[32];
  std::snprintf(check, sizeof check, "check %016llx\n",
                static_cast<unsigned long long>(Fnv1a(text)));
  return text + check;
}

std::vector<std::string_view> Words(std::string_view line) {
  // Splits at each single space and keeps empty words: "a  b" gives "a", "", "b", and an empty
  // line gives one empty word. Escaped words hold no space, so a wrong word count shows damage.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The whole word must be a number in range: "12x", "" and an overflowing value all fail, and
// from_chars takes no '+' sign or leading space.
template <typename Number>
bool ParseNumber(std::string_view word, Number& value) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

std::optional<Violation> ParseViolation(const std::vector<std::string_view>& words) {
  // Fields come in ViolationLine's order; any word that does not parse rejects the line, and with
  // it the whole spool.
  if (words.size() != 10 || words[0] != "v") return std::nullopt;
  Violation violation;
  int kind = 0;
  if (!ParseNumber(words[1], violation.time) || !ParseNumber(words[2], violation.pid) ||
      !ParseNumber(words[3], violation.uid) || !ParseNumber(words[4], kind) ||
      !ParseNumber(words[5], violation.level) || !ParseNumber(words[6], violation.actions)) {
    return std::nullopt;
  }
  // Kinds outside 1 to 3 are refused before the cast.
  if (kind < 1 || kind > 3) return std::nullopt;
  violation.kind = static_cast<ViolationKind>(kind);
  auto program = UnescapeWord(words[7]);
  auto entry = UnescapeWord(words[8]);
  auto seen = UnescapeWord(words[9]);
  if (!program || !entry || !seen) return std::nullopt;
  violation.program = *program;
  violation.entry = *entry;
  violation.seen = *seen;
  return violation;
}

// The spool's content, or nothing when it is damaged.
std::optional<Pending> ParseSpool(std::string_view text) {
  // The last "check " must start a line, and its hex value must run to a final newline with
  // nothing after it. The body before it must hash to that value before any line is read.
  std::size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos || (checkAt > 0 && text[checkAt - 1] != '\n')) {
    return std::nullopt;
  }
  std::uint64_t check = 0;
  std::string_view checkWord = text.substr(checkAt + 6);
  if (checkWord.empty() || checkWord.back() != '\n') return std::nullopt;
  checkWord.remove_suffix(1);
  auto [end, error] =
      std::from_chars(checkWord.data(), checkWord.data() + checkWord.size(), check, 16);
  if (error != std::errc() || end != checkWord.data() + checkWord.size()) return std::nullopt;
  std::string_view body = text.substr(0, checkAt);
  if (Fnv1a(body) != check) return std::nullopt;

  std::vector<std::vector<std::string_view>> lines;
  std::size_t start = 0;
  // A body whose last line lacks its newline is rejected.
  while (start < body.size()) {
    std::size_t lineEnd = body.find('\n', start);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    lines.push_back(Words(body.substr(start, lineEnd - start)));
    start = lineEnd + 1;
  }
  Pending pending;
  std::size_t i = 0;
  auto next = [&]() -> const std::vector<std::string_view>* {
    return i < lines.size() ? &lines[i++] : nullptr;
  };
  // Lines must come in the exact order SpoolText writes them; any other order makes the spool
  // damaged.
  const auto* line = next();
  if (line == nullptr || *line != std::vector<std::string_view>{"lumarkin-mail-spool", "1"}) {
    return std::nullopt;
  }
  line = next();
  if (line == nullptr || line->size() != 2 || (*line)[0] != "sent" ||
      !ParseNumber((*line)[1], pending.lastSent)) {
    return std::nullopt;
  }
  line = next();
  // A negative failure count is refused as well.
  if (line == nullptr || line->size() != 3 || (*line)[0] != "retry" ||
      !ParseNumber((*line)[1], pending.failures) || !ParseNumber((*line)[2], pending.nextAttempt) ||
      pending.failures < 0) {
    return std::nullopt;
  }
  line = next();
  if (line == nullptr || line->size() != 2 || (*line)[0] != "dropped" ||
      !ParseNumber((*line)[1], pending.dropped)) {
    return std::nullopt;
  }
  line = next();
  // The outgoing block is optional. Its v lines run until the first line that is not one, and that
  // line must be "queue".
  if (line != nullptr && !line->empty() && (*line)[0] == "outgoing") {
    Batch batch;
    auto id = line->size() == 4 ? UnescapeWord((*line)[1]) : std::nullopt;
    if (!id || id->empty() || !ParseNumber((*line)[2], batch.created) ||
        !ParseNumber((*line)[3], batch.dropped)) {
      return std::nullopt;
    }
    batch.messageId = *id;
    while ((line = next()) != nullptr && !line->empty() && (*line)[0] == "v") {
      auto violation = ParseViolation(*line);
      if (!violation) return std::nullopt;
      batch.violations.push_back(*violation);
    }
    pending.outgoing = std::move(batch);
  }
  // Every line after "queue" must be a violation.
  if (line == nullptr || *line != std::vector<std::string_view>{"queue"}) return std::nullopt;
  while ((line = next()) != nullptr) {
    auto violation = ParseViolation(*line);
    if (!violation) return std::nullopt;
    pending.queue.push_back(*violation);
  }
  return pending;
}

enum class SpoolRead { kAbsent, kRead, kDamaged };

SpoolRead ReadSpool(const std::string& path, Pending& pending) {
  // An empty path means no spool is kept.
  if (path.empty()) return SpoolRead::kAbsent;
  // O_NOFOLLOW makes the open fail on a symbolic link, and any open failure other than a missing
  // file counts as damage.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) return errno == ENOENT ? SpoolRead::kAbsent : SpoolRead::kDamaged;
  std::string text;
  char buffer[8192];
  ssize_t got = 0;
  // Reading stops once more than the limit has been read, so a huge file is not read whole; a read
  // error leaves got negative.
  while ((got = read(file, buffer, sizeof buffer)) > 0 && text.size() <= kSpoolSizeLimit) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(file);
  if (got < 0 || text.size() > kSpoolSizeLimit) return SpoolRead::kDamaged;
  auto parsed = ParseSpool(text);
  if (!parsed) return SpoolRead::kDamaged;
  pending = std::move(*parsed);
  return SpoolRead::kRead;
}

bool WriteAll(int file, std::string_view bytes) {
  // Loops over short writes and retries after EINTR; a write of zero bytes counts as a failure.
  while (!bytes.empty()) {
    ssize_t written = write(file, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Replaces the spool whole: written beside it, flushed, renamed over it.
bool WriteSpool(const std::string& path, const Pending& pending) {
  if (path.empty()) return true;
  // The directory to flush after the rename: "spool" gives ".", "/spool" gives "/", and
  // "/var/x/spool" gives "/var/x".
  std::string folder = ".";
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
  }
  // The temporary file sits beside the spool, so rename can replace the spool in one step and a
  // reader sees either the old content or the new.
  std::string temporary = path + ".XXXXXX";
  int file = mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) return false;
  // Data is fsynced before the rename, so the new name cannot point at content not yet on disk;
  // the temporary file is removed on any failure.
  bool written = fchmod(file, 0600) == 0 && WriteAll(file, SpoolText(pending)) && fsync(file) == 0;
  written = close(file) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // Flushing the directory makes the rename itself durable; a failure here is ignored, as the new
  // spool is already in place.
  int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return true;
}

// ---------------------------------------------------------------------------
// libcurl, once per process.

void PrepareCurl() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, hence the once_flag.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A transfer cut off while resolving a name leaves libcurl's resolver
    // thread to finish on its own; libcurl must outlive an unloaded engine.
    Dl_info info{};
    // dladdr finds the file that holds curl_easy_init; the dlopen of that file loads nothing new
    // but marks it never to be unloaded.
    if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 && info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// What the engine's thread and the worker share. The worker holds it by
// shared_ptr; everything but `settings`, `environment` and `abortRequested`
// is guarded by `mutex`.
struct Mailer::State {
  MailSettings settings;                 // fixed from Start to Stop
  std::vector<std::string> environment;  // for sendmail: the engine's, without LD_PRELOAD

  std::mutex mutex;
  std::condition_variable wake;      // the worker waits for work or its time
  std::condition_variable finished;  // Stop waits for the worker
  // Guarded by mutex, like every field below it except abortRequested.
  Pending pending;
  // The steady time when the queue last went from empty to non-empty; the batch window counts from
  // here.
  Clock::time_point firstQueued;
  // When the last message was delivered; empty when none is known.
  std::optional<Clock::time_point> lastSent;
  // The earliest time for the next try after a failure; empty when sends are not failing.
  std::optional<Clock::time_point> nextAttempt;
  // Lines the worker wants logged; EmitLog passes them to the sink on the engine's thread.
  std::vector<std::string> logLines;
  bool stopRequested = false;
  bool workerDone = false;
  // Set by Stop when the worker outlasts stopWait; the send loops read it without the mutex.
  std::atomic<bool> abortRequested{false};

  // The send in progress, so that Stop can cut it off.
  CURLM* multi = nullptr;
  // Sockets libcurl has open, kept by OpenSocket and CloseSocket so that Stop can shut them down.
  std::vector<curl_socket_t> sockets;
  // The sendmail child until it is reaped; -1 otherwise.
  pid_t child = -1;
};

namespace {

using State = Mailer::State;

// Moves a wall time onto the steady clock by its distance from now: a wall time 10000 ms after
// wallNow maps to steadyNow plus 10 s.
Clock::time_point SteadyFromWall(std::int64_t wall, Clock::time_point steadyNow,
                                 std::int64_t wallNow) {
  return steadyNow + milliseconds(wall - wallNow);
}

std::int64_t WallFromSteady(std::optional<Clock::time_point> at, Clock::time_point steadyNow,
                            std::int64_t wallNow) {
  // 0 stands for no time, as in the spool.
  if (!at) return 0;
  return wallNow + std::chrono::duration_cast<milliseconds>(*at - steadyNow).count();
}

// The pending state with its times as wall-clock times, for the spool.
Pending SpoolSnapshot(const State& state) {
  // The caller holds the mutex; the copy lets the spool be written after the mutex is released.
  Pending snapshot = state.pending;
  Clock::time_point steadyNow = Clock::now();
  std::int64_t wallNow = WallMilliseconds();
  snapshot.lastSent = WallFromSteady(state.lastSent, steadyNow, wallNow);
  snapshot.nextAttempt = WallFromSteady(state.nextAttempt, steadyNow, wallNow);
  return snapshot;
}

// When the worker should send next, or nothing when there is nothing to send.
std::optional<Clock::time_point> NextSendTime(const State& state) {
  const MailSettings& settings = state.settings;
  // Even with an empty queue, dropped violations alone make a message.
  if (!state.pending.outgoing && state.pending.queue.empty() && state.pending.dropped == 0) {
    return std::nullopt;
  }
  // An outgoing batch is due at once, a new one when the batch window since the first queued
  // violation has passed. Both then wait for leastGap after the last delivery and for the retry
  // time. With a 60 s window, a leastGap of 300 s and the last delivery 10 s before the first
  // violation, the batch is due 290 s after that violation.
  Clock::time_point due =
      state.pending.outgoing ? Clock::time_point::min() : state.firstQueued + settings.batchWindow;
  if (state.lastSent) due = std::max(due, *state.lastSent + settings.leastGap);
  if (state.nextAttempt) due = std::max(due, *state.nextAttempt);
  return due;
}

Batch TakeBatch(State& state) {
  Batch batch;
  // Takes the whole queue and the dropped count, leaving both empty so that Submit starts the next
  // batch.
  batch.messageId = NewMessageId(state.settings);
  batch.created = WallMilliseconds();
  batch.dropped = state.pending.dropped;
  batch.violations.swap(state.pending.queue);
  state.pending.dropped = 0;
  return batch;
}

// kCutOff means Stop interrupted the send; it counts as neither delivered nor failed.
enum class Outcome { kDelivered, kFailed, kCutOff };

struct SendResult {
  Outcome outcome;
  std::string reason;  // why it failed
};

// --- SMTP through libcurl --------------------------------------------------

struct Upload {
  const std::string* message;
  std::size_t offset = 0;
};

// Copies as much of the rest of the message as libcurl's buffer holds; returning 0 at the end
// tells libcurl the data is complete.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* userdata) {
  auto* upload = static_cast<Upload*>(userdata);
  std::size_t room = size * count;
  std::size_t left = upload->message->size() - upload->offset;
  std::size_t take = std::min(room, left);
  std::memcpy(buffer, upload->message->data() + upload->offset, take);
  upload->offset += take;
  return take;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* state = static_cast<State*>(clientp);
  // The abort check and the recording happen under the mutex that Stop holds while shutting
  // sockets down, so each socket is either refused here or seen by Stop. Returning CURL_SOCKET_BAD
  // fails the connect.
  std::lock_guard lock(state->mutex);
  if (state->abortRequested) return CURL_SOCKET_BAD;
  curl_socket_t socket =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) state->sockets.push_back(socket);
  return socket;
}

int CloseSocket(void* clientp, curl_socket_t socket) {
  auto* state = static_cast<State*>(clientp);
  std::lock_guard lock(state->mutex);
  // The socket is forgotten before it is closed, so Stop cannot shut down a descriptor number
  // already reused for another file.
  std::erase(state->sockets, socket);
  return close(socket);
}

std::string SmtpUrl(const MailSettings& settings) {
  // The path names this machine in the greeting (EHLO).
  std::string greeting = IsHostName(settings.machineName) ? settings.machineName : "localhost";
  return "smtp://" + *UrlHost(settings.mailHost) + ":" + std::to_string(settings.mailPort) + "/" +
         greeting;
}

SendResult SendBySmtp(State& state, const std::string& message) {
  const MailSettings& settings = state.settings;
  // The easy handle runs inside a multi handle so that the loop below looks at abortRequested at
  // least once a second and Stop can wake it with curl_multi_wakeup.
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return {Outcome::kFailed, "libcurl could not start a transfer"};
  }
  char error[CURL_ERROR_SIZE] = "";
  std::string mailbox = "<" + settings.supervisorAddress + ">";
  curl_slist* recipients = curl_slist_append(nullptr, mailbox.c_str());
  Upload upload{&message};
  std::string url = SmtpUrl(settings);
  // The overall timeout in whole seconds, rounded up: 2500 ms gives 3.
  long seconds =
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings.sendTimeout).count());

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Only SMTP may be used, and proxy settings from the environment are ignored.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_MAIL_FROM, mailbox.c_str());
  curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients);
  // libcurl doubles a dot that begins a line and ends the data itself.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // STARTTLS when the server offers it, plain otherwise; when TLS is used, both the certificate
  // and the host name are checked.
  curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.sendTimeout.count()));
  // Also bounds the wait for the reply to QUIT when the connection closes.
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, seconds));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer cut off while resolving leaves the resolver thread behind
  // instead of waiting for it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &state);
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(state.mutex);
    // Published so that Stop can wake the loop.
    state.multi = multi;
  }

  SendResult result{Outcome::kFailed, ""};
  int running = 1;
  bool cutOff = false;
  CURLMcode status = CURLM_OK;
  while (true) {
    if (state.abortRequested) {
      cutOff = true;
      break;
    }
    // running falls to 0 once the transfer has ended.
    status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK || running == 0) break;
    // Waits up to 1000 ms for activity or for a wakeup from Stop.
    status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (status != CURLM_OK) break;
  }
  CURLcode code = CURLE_OK;
  if (!cutOff && status == CURLM_OK) {
    int left = 0;
    // Drains the messages; the DONE one carries the transfer's result.
    while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
      if (done->msg == CURLMSG_DONE) code = done->data.result;
    }
  }
  if (!cutOff && status == CURLM_OK && code == CURLE_OK) {
    result.outcome = Outcome::kDelivered;  // the server took it, even if Stop came meanwhile
  } else if (cutOff || state.abortRequested) {
    // A failure after Stop aborted, such as one caused by its socket shutdown, counts as cut off
    // and is not retried as a failure.
    result.outcome = Outcome::kCutOff;
  } else if (status != CURLM_OK) {
    result.reason = curl_multi_strerror(status);
  } else {
    long reply = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
    // The reason names the server and port, with libcurl's detailed error when it filled one in
    // (else its generic text), and the server's last reply code when there was one.
    result.reason = "mail server " + settings.mailHost + " port " +
                    std::to_string(settings.mailPort) + ": " +
                    (error[0] != '\0' ? error : curl_easy_strerror(code));
    if (reply != 0) result.reason += " (reply " + std::to_string(reply) + ")";
  }
  {
    std::lock_guard lock(state.mutex);
    // Cleared under the mutex before cleanup, so Stop cannot wake a handle that is being freed.
    state.multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  // Closes the connection kept for reuse, saying QUIT; Stop cuts that off too
  // by shutting the socket down.
  curl_multi_cleanup(multi);
  // The recipient list is freed only after the handles, as libcurl uses it until then.
  curl_slist_free_all(recipients);
  return result;
}

// --- sendmail --------------------------------------------------------------

std::string UnixLines(const std::string& message) {
  // sendmail reads lines ending in LF: each CR LF becomes LF, and a lone CR stays.
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out += message[i];
  }
  return out;
}

// Reaps the child without waiting; its exit status once it has ended.
std::optional<int> ReapChild(State& state, pid_t child) {
  // Runs under the mutex, so a kill from overdue or Stop cannot interleave with this reap. A
  // waitpid error gives -1, which the caller reports as "ended unseen".
  std::lock_guard lock(state.mutex);
  int status = 0;
  pid_t reaped = waitpid(child, &status, WNOHANG);
  if (reaped == 0) return std::nullopt;
  state.child = -1;  // from here the pid may name another process
  return reaped == child ? status : -1;
}

SendResult SendBySendmail(State& state, const std::string& message) {
  const MailSettings& settings = state.settings;
  const std::string& program = settings.sendmailPath;
  // Checked first, so a missing program gives a plain reason.
  if (access(program.c_str(), X_OK) != 0) {
    return {Outcome::kFailed, SafeText(program, kReasonLimit) + " is missing"};
  }
  int pipeEnds[2];
  // Both ends are close-on-exec; the read end reaches sendmail only through the dup2 onto stdin.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {Outcome::kFailed, "no pipe for sendmail"};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin is the pipe's read end, stdout is /dev/null and stderr a copy of it, and
  // every descriptor above stderr is closed.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A spawned child inherits the caller's signal mask, and the worker blocks all signals; so the
  // child gets an empty mask and every catchable signal back at its default action.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string address = settings.supervisorAddress;
  // -i keeps a line holding a lone dot from ending the input, and "--" keeps an address that
  // begins with '-' from being taken as an option. The address is copied because argv wants
  // writable strings.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-i"),
                             const_cast<char*>("--"), address.data(), nullptr};
  std::vector<char*> envp;
  for (const std::string& variable : state.environment) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);

  pid_t child = -1;
  int spawned =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its read end, so once sendmail has gone a write fails with EPIPE (signals
  // being blocked) instead of filling the pipe and waiting.
  close(pipeEnds[0]);
  if (spawned != 0) {
    close(pipeEnds[1]);
    return {Outcome::kFailed,
            SafeText(program, kReasonLimit) + " could not be started: " + std::strerror(spawned)};
  }
  {
    std::lock_guard lock(state.mutex);
    // Published so that Stop can kill it.
    state.child = child;
  }

  Clock::time_point deadline = Clock::now() + settings.sendTimeout;
  bool timedOut = false;
  // Past the deadline, kills sendmail if it is still unreaped and marks the send as timed out.
  auto overdue = [&] {
    if (Clock::now() < deadline) return false;
    std::lock_guard lock(state.mutex);
    if (state.child == child) kill(child, SIGKILL);
    timedOut = true;
    return true;
  };

  // Non-blocking writes, so that the worker notices a cut-off or a deadline
  // while sendmail is slow to read.
  int input = pipeEnds[1];
  fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK);
  std::string text = UnixLines(message);
  std::string_view left = text;
  // Stops on a cut-off, at the deadline, or on a write error other than EAGAIN or EINTR; after
  // EAGAIN it polls for up to 50 ms, so both checks run about twenty times a second.
  while (!left.empty() && !state.abortRequested && !overdue()) {
    ssize_t written = write(input, left.data(), left.size());
    if (written > 0) {
      left.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd ready{input, POLLOUT, 0};
      poll(&ready, 1, 50);
    } else {
      break;  // sendmail has gone; its exit status tells
    }
  }
  if (!left.empty()) {
    // Killed before it sees the end of its input, sendmail cannot take a
    // message cut short for a whole one.
    std::lock_guard lock(state.mutex);
    if (state.child == child) kill(child, SIGKILL);
  }
  // Closing the write end gives sendmail end of input, which ends the message.
  close(input);

  std::optional<int> status;
  // Polls every 2 ms until the child is reaped, still killing it at the deadline if it hangs after
  // reading.
  while (!(status = ReapChild(state, child))) {
    if (!timedOut) overdue();
    usleep(2000);
  }
  // Delivered only when sendmail exited with 0 and received the whole message.
  bool accepted = *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (accepted && left.empty()) return {Outcome::kDelivered, ""};
  // After Stop's abort, the batch stays outgoing instead of counting as a failure.
  if (state.abortRequested) return {Outcome::kCutOff, ""};
  std::string reason = SafeText(program, kReasonLimit);
  if (timedOut) {
    reason += " took too long";
  } else if (*status < 0) {
    reason += " ended unseen";
  } else if (!left.empty()) {
    reason += " did not read the whole message";
  } else if (WIFEXITED(*status)) {
    reason += " ended with exit status " + std::to_string(WEXITSTATUS(*status));
  } else if (WIFSIGNALED(*status)) {
    reason += " was ended by signal " + std::to_string(WTERMSIG(*status));
  }
  return {Outcome::kFailed, reason};
}

// --- the worker ------------------------------------------------------------

void RecordOutcome(State& state, const SendResult& result) {
  const MailSettings& settings = state.settings;
  Clock::time_point now = Clock::now();
  switch (result.outcome) {
    case Outcome::kDelivered:
      // A delivery ends both the batch and the run of failures; the line about mail going through
      // again is logged only after failures.
      state.pending.outgoing.reset();
      state.lastSent = now;
      state.nextAttempt.reset();
      if (state.pending.failures > 0) {
        state.logLines.push_back(std::string(kLogPrefix) + " goes through again");
      }
      state.pending.failures = 0;
      break;
    case Outcome::kFailed: {
      ++state.pending.failures;
      // The wait doubles with each failure in a row, capped at longestRetryWait: with 1 min and 1
      // h, failures 1, 2 and 3 wait 1, 2 and 4 min, and the seventh waits 60 min, not 64. The loop
      // stops once the cap is reached, so the doubling does not overflow.
      milliseconds wait = settings.firstRetryWait;
      for (int i = 1; i < state.pending.failures && wait < settings.longestRetryWait; ++i) {
        wait *= 2;
      }
      state.nextAttempt = now + std::min(wait, settings.longestRetryWait);
      // Only the first failure of a run is logged, so a long outage writes one line.
      if (state.pending.failures == 1) {
        state.logLines.push_back(std::string(kLogPrefix) +
                                 " failed: " + SafeText(result.reason, kReasonLimit) +
                                 "; trying again until it goes through");
      }
      break;
    }
    case Outcome::kCutOff:
      break;  // the batch stays outgoing, to be sent after the next Start
  }
}

void RunWorker(std::shared_ptr<State> state) {
  // Signals stay with the launcher's thread; a write to a sendmail that has
  // gone gives EPIPE here instead of SIGPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  // The mutex is held except while sending and writing the spool, so Submit is not held up by a
  // slow server.
  std::unique_lock lock(state->mutex);
  while (!state->stopRequested) {
    std::optional<Clock::time_point> due = NextSendTime(*state);
    if (!due) {
      // Woken by Submit when the queue fills from empty, or by Stop.
      state->wake.wait(lock);
      continue;
    }
    if (Clock::now() < *due) {
      // After any wakeup the due time is worked out anew, as Submit or Stop may have changed it.
      state->wake.wait_until(lock, *due);
      continue;
    }
    // A batch still outgoing from a failed or cut-off send is resent as it is; a new one is taken
    // only when there is none.
    if (!state->pending.outgoing) state->pending.outgoing = TakeBatch(*state);
    std::string message = ComposeMessage(state->settings, *state->pending.outgoing);
    lock.unlock();
    SendResult result = state->settings.mailHost.empty() ? SendBySendmail(*state, message)
                                                         : SendBySmtp(*state, message);
    lock.lock();
    RecordOutcome(*state, result);
    // The spool is rewritten after every attempt, from a snapshot taken under the lock and written
    // outside it; a failed write is not reported.
    Pending snapshot = SpoolSnapshot(*state);
    lock.unlock();
    WriteSpool(state->settings.spoolPath, snapshot);
    lock.lock();
  }
  // Set under the mutex and then signalled, so Stop's wait sees it.
  state->workerDone = true;
  state->finished.notify_all();
}

// Why mail cannot go anywhere with these settings; empty when it can.
std::string InactiveReason(const MailSettings& settings) {
  // Checks run in order and give the first problem found: the address first, then the host and
  // port only when a mail host is set, as sendmail needs neither.
  const std::string& address = settings.supervisorAddress;
  std::string prefix = std::string(kLogPrefix) + " is on, but ";
  std::string suffix = ": violations are not e-mailed";
  if (address.empty()) return prefix + "no supervisor address is set" + suffix;
  if (!IsPlainMailbox(address)) {
    return prefix + "the supervisor address \"" + SafeText(address, kNameLimit) +
           "\" is not a plain e-mail address (name@domain)" + suffix;
  }
  if (!settings.mailHost.empty() && !UrlHost(settings.mailHost)) {
    return prefix + "the mail server \"" + SafeText(settings.mailHost, kNameLimit) +
           "\" is not a host name or address" + suffix;
  }
  if (!settings.mailHost.empty() && (settings.mailPort < 1 || settings.mailPort > 65535)) {
    return prefix + "the mail server port " + std::to_string(settings.mailPort) +
           " is not a port number" + suffix;
  }
  return {};
}

std::vector<std::string> EnvironmentWithoutPreload() {
  std::vector<std::string> environment;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    // Drops only entries that start with "LD_PRELOAD="; the rest are copied as they are.
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0) continue;
    environment.emplace_back(*variable);
  }
  return environment;
}

std::string FixedText(const char* field, std::size_t size) {
  // Fixed-size option fields may fill up without a terminator; strnlen stops at the field's size.
  return std::string(field, strnlen(field, size));
}

}  // namespace

// ---------------------------------------------------------------------------

MailSettings MailSettingsFromOptions(const OptionsRecord& options, const std::string& spoolPath) {
  MailSettings settings;
  settings.enabled = options.EnableNotification != 0;
  settings.supervisorName = FixedText(options.SupervisorName, sizeof options.SupervisorName);
  settings.supervisorAddress =
      FixedText(options.SupervisorAddress, sizeof options.SupervisorAddress);
  settings.mailHost = FixedText(options.MailHost, sizeof options.MailHost);
  // A port of 0 in the options means 25.
  settings.mailPort = options.MailPort == 0 ? 25 : options.MailPort;
  settings.spoolPath = spoolPath;
  char host[256] = "";
  // sizeof host - 1 leaves the last byte zero, so the name is terminated even when gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) == 0) settings.machineName = host;
  return settings;
}

bool IsPlainMailbox(const std::string& address) {
  if (address.size() > 254) return false;
  std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at > 64) return false;
  std::string_view local = std::string_view(address).substr(0, at);
  std::string_view domain = std::string_view(address).substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    if (c != '.' && !IsLocalPartChar(c)) return false;
  }
  return IsHostName(domain);
}

Mailer::Mailer(LogSink log) : log_(std::move(log)) {}

// Stop joins the worker and writes the spool before the Mailer goes.
Mailer::~Mailer() { Stop(); }

void Mailer::Start(const MailSettings& settings) {
  // A second Start stops the running worker first.
  if (started_) Stop();
  // started_ is set even when mail is off or cannot work, so that Submit can log the reason once.
  started_ = true;
  inactiveReason_.clear();
  inactiveReasonLogged_ = false;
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
  // Reads TZ now, as localtime_r need not do so itself.
  tzset();
  // libcurl is set up only when SMTP is used.
  if (!settings.mailHost.empty()) PrepareCurl();

  // A damaged spool is discarded and logged at once, on this thread.
  switch (ReadSpool(settings.spoolPath, state->pending)) {
    case SpoolRead::kDamaged:
      state->pending = Pending{};
      log_(std::string(kLogPrefix) + ": the mail spool was damaged; what it held is lost");
      break;
    case SpoolRead::kAbsent:
    case SpoolRead::kRead:
      break;
  }
  Pending& pending = state->pending;
  // A spool written under a larger limit is trimmed, keeping the oldest: 120 queued with a limit
  // of 100 keeps the first 100 and adds 20 to dropped.
  if (pending.queue.size() > state->settings.queueLimit) {
    pending.dropped += pending.queue.size() - state->settings.queueLimit;
    pending.queue.resize(state->settings.queueLimit);
  }
  Clock::time_point steadyNow = Clock::now();
  std::int64_t wallNow = WallMilliseconds();
  // A queue loaded from the spool waits a full batch window from Start.
  state->firstQueued = steadyNow;
  // A clock set back must not hold mail up for longer than the longest wait.
  if (pending.lastSent != 0) {
    // lastSent is kept between now minus leastGap and now: a time in the future becomes now, so
    // the next send waits at most leastGap.
    state->lastSent = std::max(SteadyFromWall(pending.lastSent, steadyNow, wallNow),
                               steadyNow - state->settings.leastGap);
    state->lastSent = std::min(*state->lastSent, steadyNow);
  }
  if (pending.nextAttempt != 0) {
    // A retry time is capped at longestRetryWait from now.
    state->nextAttempt = std::min(SteadyFromWall(pending.nextAttempt, steadyNow, wallNow),
                                  steadyNow + state->settings.longestRetryWait);
  }

  try {
    // The worker gets its own shared_ptr, so the State lives as long as the thread does, whatever
    // happens to state_.
    worker_ = std::thread(RunWorker, state);
  } catch (const std::system_error&) {
    // Without a thread the reason is stored and state_ stays empty, so Submit logs the reason once
    // and queues nothing.
    inactiveReason_ = std::string(kLogPrefix) + " is on, but no thread could be started for it" +
                      ": violations are not e-mailed";
    return;
  }
  state_ = state;
}

void Mailer::Submit(const Violation& violation) {
  // Only violations whose actions include e-mail are taken.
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
  Pending& pending = state_->pending;
  // A full queue counts the violation as dropped; it shows only in the message's totals.
  if (pending.queue.size() >= state_->settings.queueLimit) {
    ++pending.dropped;
    return;
  }
  // Only the violation that starts a batch sets firstQueued and wakes the worker; later ones are
  // picked up when the worker's wait for that batch ends.
  bool wasIdle = pending.queue.empty() && pending.dropped == 0;
  if (wasIdle) state_->firstQueued = Clock::now();
  pending.queue.push_back(violation);
  if (wasIdle) state_->wake.notify_one();
}

// Called on the engine's thread, so the sink only ever runs there.
void Mailer::Poll() { EmitLog(); }

void Mailer::EmitLog() {
  // Lines from Submit come first, then the worker's; log_ is called after the mutex is released,
  // so a slow sink does not hold the worker up.
  std::vector<std::string> lines;
  lines.swap(pendingLog_);
  if (state_ != nullptr) {
    std::lock_guard lock(state_->mutex);
    lines.insert(lines.end(), state_->logLines.begin(), state_->logLines.end());
    state_->logLines.clear();
  }
  for (const std::string& line : lines) log_(line);
}

void Mailer::Stop() {
  if (!started_) return;
  started_ = false;
  // state_ is empty when mail was off, could not work or had no thread; then only the log is
  // flushed.
  if (state_ != nullptr) {
    State& state = *state_;
    {
      std::unique_lock lock(state.mutex);
      state.stopRequested = true;
      state.wake.notify_all();
      // Gives the worker stopWait to finish its current send. Past that it aborts: it wakes
      // libcurl's loop, shuts the sockets down so blocked I/O returns, and kills sendmail.
      if (!state.finished.wait_for(lock, state.settings.stopWait,
                                   [&] { return state.workerDone; })) {
        state.abortRequested = true;
        if (state.multi != nullptr) curl_multi_wakeup(state.multi);
        for (curl_socket_t socket : state.sockets) shutdown(socket, SHUT_RDWR);
        if (state.child > 0) kill(state.child, SIGKILL);
      }
    }
    worker_.join();
    // The final spool keeps a cut-off batch as outgoing, for the next Start.
    WriteSpool(state.settings.spoolPath, SpoolSnapshot(state));
  }
  // Flushes what the worker logged up to its end.
  EmitLog();
  state_.reset();
}

}  // namespace lumarkin::filter
