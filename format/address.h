// Address literals as programs and lists write them: the parsers that the
// filter image's host records and the programs' look-ups share.
// Freestanding (no allocation, no libstdc++), for the sockets module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::filter {

inline constexpr std::size_t kMaxHostName = 255;

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Parses a dotted IPv4 address (four decimal parts, 0..255, no leading
// zeros beyond "0") into four bytes.
inline bool ParseIPv4(const char* text, std::size_t length, std::uint8_t out[4]) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255 || (text[start] == '0' && i - start > 1)) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == length;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses an IPv6 address in its text forms (with "::" and an embedded IPv4
// tail; no zone) into 16 bytes.
inline bool ParseIPv6(const char* text, std::size_t length, std::uint8_t out[16]) {
  std::uint16_t words[8] = {};
  int count = 0;
  int gap = -1;
  std::size_t i = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
  } else if (length >= 1 && text[0] == ':') {
    return false;
  }
  while (i < length) {
    if (count == 8) return false;
    // An IPv4 tail takes the last two words.
    std::size_t end = i;
    while (end < length && text[end] != ':') ++end;
    bool dotted = false;
    for (std::size_t k = i; k < end; ++k) dotted = dotted || text[k] == '.';
    if (dotted) {
      std::uint8_t v4[4];
      if (end != length || count > 6 || !ParseIPv4(text + i, end - i, v4)) return false;
      words[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      words[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = end;
      break;
    }
    if (end == i || end - i > 4) return false;
    unsigned value = 0;
    for (std::size_t k = i; k < end; ++k) {
      int digit = HexValue(text[k]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    words[count++] = static_cast<std::uint16_t>(value);
    i = end;
    if (i == length) break;
    ++i;  // the ':'
    if (i < length && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == length) {
      return false;  // a trailing single ':'
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count == 8) return false;
  std::uint16_t full[8] = {};
  if (gap >= 0) {
    int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = words[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = words[gap + k];
  } else {
    for (int k = 0; k < 8; ++k) full[k] = words[k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return true;
}

}  // namespace lumarkin::filter
