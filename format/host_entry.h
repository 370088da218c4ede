// A host entry of the Domain Names list as the filter reads it: the one
// reading that the engine's image writer keeps and the configuration program
// shows the supervisor while an entry is typed. Freestanding (no
// allocation, no libstdc++), like the rest of format/.
#pragma once

#include <cstddef>

#include "format/address.h"

namespace lumarkin::filter {

// What an entry leaves after NormaliseHostEntry, NUL included, at most.
inline constexpr std::size_t kHostEntrySize = kMaxHostName + 1;

// The name the filter uses for a host entry as typed (`typed`, `length`
// bytes): lower case, with blanks at either end, a "scheme://" in front, a
// "*." in front, a path ("/", "?" or "#" and all after), a port (one colon)
// and trailing dots taken off; an IPv6 address in brackets is taken from
// inside them, without the port. Writes it into `out` with a NUL and returns
// its length; 0, with `out` empty, when nothing usable is left (no name, a
// bracket not closed, a blank, "@" or "\" inside, more than kMaxHostName
// bytes) or `out` (outSize bytes) cannot hold it.
inline std::size_t NormaliseHostEntry(const char* typed, std::size_t length, char* out,
                                      std::size_t outSize) {
  if (outSize == 0) return 0;
  out[0] = '\0';
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0;
  std::size_t end = length;
  while (begin < end && blank(typed[begin])) ++begin;
  while (end > begin && blank(typed[end - 1])) --end;
  for (std::size_t i = begin; i + 3 <= end; ++i) {
    if (typed[i] == ':' && typed[i + 1] == '/' && typed[i + 2] == '/') {
      begin = i + 3;
      break;
    }
  }
  if (end - begin >= 2 && typed[begin] == '*' && typed[begin + 1] == '.') begin += 2;
  auto copyLower = [&](std::size_t from, std::size_t to) -> std::size_t {
    if (to - from + 1 > outSize) return 0;
    for (std::size_t i = from; i < to; ++i) out[i - from] = LowerAscii(typed[i]);
    out[to - from] = '\0';
    return to - from;
  };
  if (begin < end && typed[begin] == '[') {
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (typed[i] == ']') return copyLower(begin + 1, i);
    }
    return 0;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (typed[i] == '/' || typed[i] == '?' || typed[i] == '#') {
      end = i;
      break;
    }
  }
  // One colon is a port; more make an IPv6 address.
  std::size_t colons = 0;
  std::size_t firstColon = end;
  for (std::size_t i = begin; i < end; ++i) {
    if (typed[i] != ':') continue;
    if (colons++ == 0) firstColon = i;
  }
  if (colons == 1) end = firstColon;
  while (end > begin && typed[end - 1] == '.') --end;
  if (end == begin || end - begin > kMaxHostName) return 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = typed[i];
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '\\') return 0;
  }
  return copyLower(begin, end);
}

}  // namespace lumarkin::filter
