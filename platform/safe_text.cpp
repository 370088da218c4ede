#include "platform/safe_text.h"

#include <cstdint>

namespace lumarkin::platform {

namespace {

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

std::size_t Utf8SequenceLength(const std::string_view text, std::size_t i) {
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

}  // namespace lumarkin::platform
