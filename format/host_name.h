// A host name as every rule of the filter reads it: the one normalisation
// of a name a program looks up, connects to or names in a request, used for
// matching it and for naming it in the log. Freestanding (no allocation, no
// libstdc++), for the sockets module.
//
// International names: the filter matches and logs a name in its ASCII
// form, the "xn--" labels of IDNA. That is the form the protocols carry (a
// DNS question, a TLS server name, an HTTP Host), and the form the engine
// gives every listed name when it reads a list (it converts an international
// one with libidn2, engine/lists/lines.cpp). Bytes beyond ASCII are kept as
// they are: such a name is no listed name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/address.h"

namespace lumarkin::filter {

struct HostName {
  char text[kMaxHostName + 1];  // ASCII letters in lower case, NUL-terminated
  std::size_t length = 0;
  // 4 or 6 when the name is an address literal, with its bytes; else 0.
  int family = 0;
  std::uint8_t address[16];
};

// Normalises `name` (`length` bytes): an IPv6 literal taken from its
// brackets ("[2001:db8::1]"), one trailing dot taken off, ASCII letters in
// lower case, and an address literal parsed. False, and `out` empty, for a
// null or empty name or one longer than kMaxHostName.
inline bool NormaliseHostName(const char* name, std::size_t length, HostName& out) {
  out.length = 0;
  out.family = 0;
  out.text[0] = '\0';
  if (name == nullptr) return false;
  if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
    ++name;
    length -= 2;
  }
  if (length > 0 && name[length - 1] == '.') --length;
  if (length == 0 || length > kMaxHostName) return false;
  for (std::size_t i = 0; i < length; ++i) out.text[i] = LowerAscii(name[i]);
  out.text[length] = '\0';
  out.length = length;
  if (ParseIPv4(out.text, length, out.address)) {
    out.family = 4;
  } else if (ParseIPv6(out.text, length, out.address)) {
    out.family = 6;
  }
  return true;
}

// Whether the normalised name `name` is `parent` (normalised too) or a name
// below it: "a.example.com" and "example.com" are at or below
// "example.com", "badexample.com" is not.
inline bool IsAtOrBelow(const char* name, std::size_t length, const char* parent,
                        std::size_t parentLength) {
  if (parentLength == 0 || parentLength > length) return false;
  const std::size_t start = length - parentLength;
  if (start > 0 && name[start - 1] != '.') return false;
  return std::memcmp(name + start, parent, parentLength) == 0;
}

}  // namespace lumarkin::filter
