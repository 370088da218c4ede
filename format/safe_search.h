// SafeSearch: the search services whose host names the filter answers with
// the address of the service's own SafeSearch host, which the services keep
// for exactly this (schools' and families' name servers do the same), so that
// the service shows filtered results whatever the browser asks for:
//   Google      www.google.<domain>, google.<domain>  forcesafesearch.google.com
//   YouTube     www.youtube.com, m.youtube.com, youtubei.googleapis.com,
//               youtube.googleapis.com, www.youtube-nocookie.com
//                                            restrictmoderate.youtube.com, or
//                                            restrict.youtube.com when strict
//   Bing        www.bing.com                 strict.bing.com
//   DuckDuckGo  duckduckgo.com, www.duckduckgo.com, start.duckduckgo.com
//                                            safe.duckduckgo.com
//   Brave       search.brave.com             forcesafe.search.brave.com
// A <domain> of Google's is "com" or a country's ("de", "co.uk", "com.br"):
// one or two labels of two or three letters. The SafeSearch hosts themselves
// are never rewritten. Freestanding (the sockets module includes it); the
// engine's resolver uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/address.h"
#include "format/image.h"

namespace lumarkin::filter {

namespace safe_search_detail {

// `name` (lower case) equals `text`.
inline bool Is(const char* name, std::size_t length, const char* text) {
  return std::strlen(text) == length && std::memcmp(name, text, length) == 0;
}

inline bool IsShortLetters(const char* label, std::size_t length) {
  if (length < 2 || length > 3) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (label[i] < 'a' || label[i] > 'z') return false;
  }
  return true;
}

// "google.<domain>" or "www.google.<domain>".
inline bool IsGoogleSearch(const char* name, std::size_t length) {
  if (length > 4 && std::memcmp(name, "www.", 4) == 0) {
    name += 4;
    length -= 4;
  }
  if (length < 8 || std::memcmp(name, "google.", 7) != 0) return false;
  const char* domain = name + 7;
  std::size_t rest = length - 7;
  const char* dot = static_cast<const char*>(std::memchr(domain, '.', rest));
  if (dot == nullptr) return IsShortLetters(domain, rest);
  std::size_t first = static_cast<std::size_t>(dot - domain);
  return IsShortLetters(domain, first) && IsShortLetters(dot + 1, rest - first - 1);
}

}  // namespace safe_search_detail

// The SafeSearch host to answer for `name` (any case, a trailing dot) when
// `services` (kSafeSearch* of format/image.h) says its service is on, or
// nullptr.
inline const char* SafeSearchTarget(const char* name, std::size_t length, std::uint16_t services) {
  using namespace safe_search_detail;
  if (services == 0 || name == nullptr) return nullptr;
  if (length > 0 && name[length - 1] == '.') --length;
  if (length == 0 || length > 64) return nullptr;
  char lower[64];
  for (std::size_t i = 0; i < length; ++i) lower[i] = LowerAscii(name[i]);
  if ((services & kSafeSearchGoogle) != 0 && IsGoogleSearch(lower, length)) {
    return "forcesafesearch.google.com";
  }
  if ((services & (kSafeSearchYouTubeModerate | kSafeSearchYouTubeStrict)) != 0 &&
      (Is(lower, length, "www.youtube.com") || Is(lower, length, "m.youtube.com") ||
       Is(lower, length, "youtubei.googleapis.com") ||
       Is(lower, length, "youtube.googleapis.com") ||
       Is(lower, length, "www.youtube-nocookie.com"))) {
    return (services & kSafeSearchYouTubeStrict) != 0 ? "restrict.youtube.com"
                                                       : "restrictmoderate.youtube.com";
  }
  if ((services & kSafeSearchBing) != 0 && Is(lower, length, "www.bing.com")) {
    return "strict.bing.com";
  }
  if ((services & kSafeSearchDuckDuckGo) != 0 &&
      (Is(lower, length, "duckduckgo.com") || Is(lower, length, "www.duckduckgo.com") ||
       Is(lower, length, "start.duckduckgo.com"))) {
    return "safe.duckduckgo.com";
  }
  if ((services & kSafeSearchBrave) != 0 && Is(lower, length, "search.brave.com")) {
    return "forcesafe.search.brave.com";
  }
  return nullptr;
}

}  // namespace lumarkin::filter
