// The spool (see spool.h).
#include "engine/mail/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/fnv.h"
#include "platform/textio.h"

namespace lumarkin::filter::mail {

namespace {

// ParseSpool checks the first line as the two words {"lumarkin-mail-spool", "1"}, so a change here
// needs that comparison changed to match.
constexpr char kSpoolMagic[] = "lumarkin-mail-spool 1";
// 4 << 20 is 4 MiB. ReadSpool treats a larger file as damaged.
constexpr std::size_t kSpoolSizeLimit = 4 << 20;

// Prefixes '=' so that even an empty text yields a non-empty word. Bytes up to 0x20, DEL and '%'
// become '%' plus two upper-case hex digits, and bytes from 0x80 up pass through unchanged. For
// example, "a b" becomes "=a%20b".
std::string EscapeWord(const std::string& text) {
  std::string out = "=";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      char escaped[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// The inverse of EscapeWord: "=a%20b" gives "a b". The word must start with '=', and each '%' must
// be followed by exactly two hex digits. from_chars also takes lower-case digits here.
std::optional<std::string> UnescapeWord(std::string_view word) {
  if (word.empty() || word.front() != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    unsigned value = 0;
    // Rejects a '%' with fewer than two characters after it. For "=%2" (size 3, i = 1), 3 >= 3
    // fails.
    if (i + 2 >= word.size()) return std::nullopt;
    auto [end, error] = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16);
    // The end check rejects "%2g", where from_chars would stop after one digit.
    if (error != std::errc() || end != word.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

// Always writes eleven words, including `where`, in the order ParseViolation reads them by index.
// The kind is written as its integer value.
std::string ViolationLine(const Violation& violation) {
  return "v " + std::to_string(violation.time) + " " + std::to_string(violation.pid) + " " +
         std::to_string(violation.uid) + " " + std::to_string(static_cast<int>(violation.kind)) +
         " " + std::to_string(violation.level) + " " + std::to_string(violation.actions) + " " +
         EscapeWord(violation.program) + " " + EscapeWord(violation.entry) + " " +
         EscapeWord(violation.seen) + " " + EscapeWord(violation.where) + "\n";
}

// Writes the lines in the order ParseSpool demands. The "queue" line is present even when the
// queue is empty. The checksum covers every byte before the check line, including the final
// newline.
std::string SpoolText(const PendingMail& pending) {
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
  // "check " (6) plus 16 hex digits, '\n' and NUL needs 24 bytes, which fits in 32.
  char check[32];
  std::snprintf(check, sizeof check, "check %016llx\n",
                static_cast<unsigned long long>(platform::Fnv1a(text.data(), text.size())));
  return text + check;
}

// Splits on every single space and keeps empty words. "a  b" gives {"a", "", "b"}, and an empty
// line gives {""}. The `<=` bound is what yields the trailing empty word.
std::vector<std::string_view> Words(std::string_view line) {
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

// True only when the whole word is a number of type Number. from_chars rejects an empty word, a
// leading '+' or blank, out-of-range values and trailing characters; "-5" is accepted for signed
// types.
template <typename Number>
bool ParseNumber(std::string_view word, Number& value) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

std::optional<Violation> ParseViolation(const std::vector<std::string_view>& words) {
  // Ten words, or eleven with the host seen on (spools of older engines
  // have none).
  if ((words.size() != 10 && words.size() != 11) || words[0] != "v") return std::nullopt;
  Violation violation;
  int kind = 0;
  if (!ParseNumber(words[1], violation.time) || !ParseNumber(words[2], violation.pid) ||
      !ParseNumber(words[3], violation.uid) || !ParseNumber(words[4], kind) ||
      !ParseNumber(words[5], violation.level) || !ParseNumber(words[6], violation.actions)) {
    return std::nullopt;
  }
  // Only kind values from 1 through kHostList's value are taken, so any other number makes the
  // line invalid.
  if (kind < 1 || kind > static_cast<int>(ViolationKind::kHostList)) return std::nullopt;
  violation.kind = static_cast<ViolationKind>(kind);
  auto program = UnescapeWord(words[7]);
  auto entry = UnescapeWord(words[8]);
  auto seen = UnescapeWord(words[9]);
  if (!program || !entry || !seen) return std::nullopt;
  violation.program = *program;
  violation.entry = *entry;
  violation.seen = *seen;
  // Without an eleventh word, `where` keeps its default value.
  if (words.size() == 11) {
    auto where = UnescapeWord(words[10]);
    if (!where) return std::nullopt;
    violation.where = *where;
  }
  return violation;
}

// The spool's content, or nothing when it is damaged.
std::optional<PendingMail> ParseSpool(std::string_view text) {
  // Escaped words hold no blanks, so the last "check " can only be the checksum line. It must
  // begin the text or follow a '\n'.
  std::size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos || (checkAt > 0 && text[checkAt - 1] != '\n')) {
    return std::nullopt;
  }
  std::uint64_t check = 0;
  // The 6 skips "check ". What follows must end in exactly one '\n' with nothing after it.
  std::string_view checkWord = text.substr(checkAt + 6);
  if (checkWord.empty() || checkWord.back() != '\n') return std::nullopt;
  checkWord.remove_suffix(1);
  auto [end, error] =
      std::from_chars(checkWord.data(), checkWord.data() + checkWord.size(), check, 16);
  if (error != std::errc() || end != checkWord.data() + checkWord.size()) return std::nullopt;
  std::string_view body = text.substr(0, checkAt);
  // Hashes the same range SpoolText hashed: everything before the check line.
  if (platform::Fnv1a(body.data(), body.size()) != check) return std::nullopt;

  std::vector<std::vector<std::string_view>> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t lineEnd = body.find('\n', start);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    lines.push_back(Words(body.substr(start, lineEnd - start)));
    start = lineEnd + 1;
  }
  PendingMail pending;
  std::size_t i = 0;
  // Hands out the lines in order and returns nullptr after the last one. `i` advances only here.
  auto next = [&]() -> const std::vector<std::string_view>* {
    return i < lines.size() ? &lines[i++] : nullptr;
  };
  const auto* line = next();
  // The next line is `keyword` and one number, read into `value`.
  auto numberLine = [&](std::string_view keyword, auto& value) {
    line = next();
    return line != nullptr && line->size() == 2 && (*line)[0] == keyword &&
           ParseNumber((*line)[1], value);
  };
  // The first line must be exactly the magic's two words.
  if (line == nullptr || *line != std::vector<std::string_view>{"lumarkin-mail-spool", "1"}) {
    return std::nullopt;
  }
  if (!numberLine("sent", pending.lastSent)) return std::nullopt;
  line = next();
  if (line == nullptr || line->size() != 3 || (*line)[0] != "retry" ||
      !ParseNumber((*line)[1], pending.failures) || !ParseNumber((*line)[2], pending.nextAttempt) ||
      pending.failures < 0) {
    return std::nullopt;
  }
  if (!numberLine("dropped", pending.dropped)) return std::nullopt;
  line = next();
  // The outgoing batch is optional. Without it, the line just read must already be "queue".
  if (line != nullptr && !line->empty() && (*line)[0] == "outgoing") {
    Batch batch;
    // Any word count other than four gives no id. An empty id ("=" alone) is rejected, so a parsed
    // batch always has a message id.
    auto id = line->size() == 4 ? UnescapeWord((*line)[1]) : std::nullopt;
    if (!id || id->empty() || !ParseNumber((*line)[2], batch.created) ||
        !ParseNumber((*line)[3], batch.dropped)) {
      return std::nullopt;
    }
    batch.messageId = *id;
    // Takes "v" lines until the first other line. That line stays in `line` for the "queue" check
    // that follows.
    while ((line = next()) != nullptr && !line->empty() && (*line)[0] == "v") {
      auto violation = ParseViolation(*line);
      if (!violation) return std::nullopt;
      batch.violations.push_back(*violation);
    }
    pending.outgoing = std::move(batch);
  }
  // The "queue" line is required even when no violations follow it.
  if (line == nullptr || *line != std::vector<std::string_view>{"queue"}) return std::nullopt;
  // Every remaining line must be a violation, so a blank line damages the spool.
  while ((line = next()) != nullptr) {
    auto violation = ParseViolation(*line);
    if (!violation) return std::nullopt;
    pending.queue.push_back(*violation);
  }
  return pending;
}

}  // namespace

// Only ENOENT counts as absent. Any other open failure, including a symbolic link refused by
// O_NOFOLLOW, counts as damaged.
SpoolRead ReadSpool(const std::string& path, PendingMail& pending) {
  if (path.empty()) return SpoolRead::kAbsent;
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) return errno == ENOENT ? SpoolRead::kAbsent : SpoolRead::kDamaged;
  std::string text;
  char buffer[8192];
  ssize_t got = 0;
  // Stops reading once the text has passed the limit. A file of exactly 4 MiB is still read whole.
  while ((got = read(file, buffer, sizeof buffer)) > 0 && text.size() <= kSpoolSizeLimit) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(file);
  // A negative `got` is a read error; a zero `got` is end of file.
  if (got < 0 || text.size() > kSpoolSizeLimit) return SpoolRead::kDamaged;
  auto parsed = ParseSpool(text);
  if (!parsed) return SpoolRead::kDamaged;
  // `pending` is replaced only here; every failure above leaves it untouched.
  pending = std::move(*parsed);
  return SpoolRead::kRead;
}

// An empty path means no spool is kept, and that counts as success. Otherwise the file is replaced
// whole with mode 0600.
bool WriteSpool(const std::string& path, const PendingMail& pending) {
  if (path.empty()) return true;
  return platform::ReplaceFileWhole(path, SpoolText(pending), 0600);
}

}  // namespace lumarkin::filter::mail
