#include "engine/reports/violation.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace lumarkin::filter {

const char* KindName(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::kPhrase:
      return "phrase";
    case ViolationKind::kHost:
      return "host";
    case ViolationKind::kNewsGroup:
      return "news group";
    case ViolationKind::kHostList:
      return "host list";
    case ViolationKind::kNoInternet:
      return "no Internet";
  }
  return "unknown";
}

std::string ActionNames(std::uint16_t actions) {
  static constexpr struct {
    std::uint16_t bit;
    const char* name;
  } kNames[] = {{kActionCensor, "censor"},
                {kActionLog, "log"},
                {kActionEmail, "e-mail"},
                {kActionDisconnect, "disconnect"}};
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((actions & bit) == 0) continue;
    if (!names.empty()) names += '+';
    names += name;
  }
  return names.empty() ? "none" : names;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at text[i].
std::uint32_t CodePoint(const std::string& text, std::size_t i, std::size_t length) {
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k]));
  };
  static constexpr std::uint32_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t point = byte(i) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) point = point << 6 | (byte(i + k) & 0x3F);
  return point;
}

// Characters that move or break what a log line, a mail or a header shows
// without being control bytes: the C1 controls, the line and paragraph
// separators, and the marks and overrides that change the direction of
// the text around them.
bool IsDisguisingCharacter(std::uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string SafeText(const std::string& text, std::size_t limit) {
  std::string safe;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::string piece;
    if (c < 0x20 || c == 0x7F) {
      piece = "?";
    } else if (c < 0x80) {
      piece.assign(1, static_cast<char>(c));
    } else if ((length = Utf8SequenceLength(text, i)) != 0) {
      piece = IsDisguisingCharacter(CodePoint(text, i, length)) ? "?" : text.substr(i, length);
    } else {
      length = 1;
      piece = "?";
    }
    if (safe.size() + piece.size() > limit) {
      // Make room for the mark of a cut on a character boundary.
      while (!safe.empty() && safe.size() + 3 > limit) {
        std::size_t end = safe.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xC0) == 0x80) --end;
        safe.resize(end);
      }
      if (limit >= 3) safe += "...";
      return safe;
    }
    safe += piece;
    i += length;
  }
  return safe;
}

std::string UserLabel(std::uint32_t uid) {
  std::string label = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // A larger buffer for an entry with long fields; any other failure, or
  // no entry, leaves the uid alone.
  while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
  }
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return label;
  return "user " + SafeText(found->pw_name, 32) + ", " + label;
}

std::string LogLine(const Violation& violation) {
  std::string line = SafeText(violation.program, 32);
  line += " (pid " + std::to_string(violation.pid) + ", " + UserLabel(violation.uid) + "): ";
  if (violation.kind == ViolationKind::kNoInternet) {
    return line + "no Internet at this hour, " + SafeText(violation.seen, 80);
  }
  line += KindName(violation.kind);
  line += " \"" + SafeText(violation.entry, 127) + "\" level " + std::to_string(violation.level);
  line += ", seen \"" + SafeText(violation.seen, 80) + "\", ";
  line += ActionNames(violation.actions);
  return line;
}

}  // namespace lumarkin::filter
