// SafeSearch's names (format/safe_search.h), which the sockets module and
// the resolver share: each service's names and only those, each only while
// its switch is on, and never the SafeSearch hosts themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/safe_search.h"

namespace lumarkin::filter {
namespace {

// kAll sets every service's switch except YouTube's strict one, so a case under kAll expects the
// moderate YouTube host, and only the cases that name kSafeSearchYouTubeStrict check the strict
// one.
constexpr std::uint16_t kAll = kSafeSearchGoogle | kSafeSearchYouTubeModerate | kSafeSearchBing |
                               kSafeSearchDuckDuckGo | kSafeSearchBrave;

// One name looked up under one set of service switches, with the target it must map to, or nullptr
// when it must map to nothing.
struct Case {
  const char* name;
  std::uint16_t services;
  const char* target;  // nullptr: none
};

// Upper case, a trailing dot and country domains all map to the one Google host. A service's own
// switch being off, a sibling name such as mail.google.com, a lookalike domain, the SafeSearch
// hosts themselves, no switches at all and the empty name must all give nothing.
const Case kCases[] = {
    {"www.google.com", kAll, "forcesafesearch.google.com"},
    {"google.com", kAll, "forcesafesearch.google.com"},
    {"WWW.GOOGLE.DE.", kAll, "forcesafesearch.google.com"},
    {"www.google.co.uk", kAll, "forcesafesearch.google.com"},
    {"google.com.br", kAll, "forcesafesearch.google.com"},
    {"google.cat", kAll, "forcesafesearch.google.com"},
    {"www.google.com", kAll & ~kSafeSearchGoogle, nullptr},
    {"mail.google.com", kAll, nullptr},
    {"google.example.org", kAll, nullptr},
    {"googleapis.com", kAll, nullptr},
    {"forcesafesearch.google.com", kAll, nullptr},
    {"www.youtube.com", kAll, "restrictmoderate.youtube.com"},
    {"m.youtube.com", kAll, "restrictmoderate.youtube.com"},
    {"youtubei.googleapis.com", kAll, "restrictmoderate.youtube.com"},
    {"youtube.googleapis.com", kAll, "restrictmoderate.youtube.com"},
    {"www.youtube-nocookie.com", kAll, "restrictmoderate.youtube.com"},
    {"www.youtube.com", kSafeSearchYouTubeStrict, "restrict.youtube.com"},
    {"www.youtube.com", kSafeSearchYouTubeStrict | kSafeSearchYouTubeModerate,
     "restrict.youtube.com"},
    {"restrict.youtube.com", kAll | kSafeSearchYouTubeStrict, nullptr},
    {"i.ytimg.com", kAll, nullptr},
    {"www.bing.com", kAll, "strict.bing.com"},
    {"bing.com", kAll, nullptr},
    {"strict.bing.com", kAll, nullptr},
    {"duckduckgo.com", kAll, "safe.duckduckgo.com"},
    {"www.duckduckgo.com", kAll, "safe.duckduckgo.com"},
    {"start.duckduckgo.com", kAll, "safe.duckduckgo.com"},
    {"safe.duckduckgo.com", kAll, nullptr},
    {"search.brave.com", kAll, "forcesafe.search.brave.com"},
    {"forcesafe.search.brave.com", kAll, nullptr},
    {"www.google.com", 0, nullptr},
    {"", kAll, nullptr},
};

TEST(SafeSearch, EachServicesNamesAndOnlyThose) {
  for (const Case& c : kCases) {
    // One test walks every case, so the trace tags each failure with the name and its switch bits.
    SCOPED_TRACE(std::string(c.name) + " services " + std::to_string(c.services));
    // The length is passed apart from the text, so the empty name goes in as length zero.
    const char* target = SafeSearchTarget(c.name, std::strlen(c.name), c.services);
    if (c.target == nullptr) {
      // A target that should not be there is printed with the failure.
      EXPECT_EQ(target, nullptr) << target;
    } else {
      // ASSERT returns from the whole test, so a missing target stops the remaining cases from
      // being checked.
      ASSERT_NE(target, nullptr);
      EXPECT_STREQ(target, c.target);
    }
  }
}

}  // namespace
}  // namespace lumarkin::filter
