// The lines of a subscribed host list, in the formats lists are published
// in, and the names in them made into the form the host set keeps.
//
// A line is read so (each line on its own; a list may mix them):
//   blank, "# ...", "! ..." or "[Adblock Plus 2.0]"    nothing (a comment)
//   example.com                                        a name (plain list)
//   0.0.0.0 example.com www.example.com  # note        names (hosts file; the
//                                                      address must be one that
//                                                      blocks: 0.0.0.0, 127.0.0.1,
//                                                      ::, ::1)
//   ||example.com^   ||example.com^$important           a name (adblock domain rule)
//   @@||example.com^                                   an exception (allow entry)
// A name is made lower case, loses a trailing dot and a leading "*.", and an
// international name becomes its ASCII form ("bücher.de" is
// "xn--bcher-kva.de", by IDNA 2008 with the UTS #46 mapping); it must then
// be a host name of labels of letters, digits, '-' and '_'. The names a
// hosts file gives its own machine ("localhost", "broadcasthost",
// "ip6-allnodes"...) are passed over. Every other line cannot be taken: an
// address where a name belongs, an adblock rule that says more than a
// domain ("||example.com/ads", "||example.com^$script", "example.com##.ad"),
// a hosts line that points a name elsewhere, and whatever else. Such lines
// are counted and reported, never guessed at.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumarkin::filter::lists {

inline constexpr std::size_t kMaxLine = 2048;

enum class LineKind {
  kNothing,  // blank, a comment, or only names a hosts file gives itself
  kTaken,    // one or more names (or exceptions)
  kRefused,  // cannot be taken: `reason` says why
};

struct LineResult {
  LineKind kind = LineKind::kNothing;
  const char* reason = "";  // for kRefused: a short phrase ("an address, not a name")
};

// Receives a name of the line, in the host set's form, and whether it is an
// exception.
class NameSink {
 public:
  virtual void Name(std::string_view name, bool exception) = 0;

 protected:
  ~NameSink() = default;
};

// Reads one line (without its line end; a CR at its end is dropped).
LineResult ReadListLine(std::string_view line, NameSink& sink);

// A name as the host set keeps it, written to `out` (at least 254 bytes):
// its length, or 0 with `reason` set when it is not a host name.
std::size_t NormaliseListName(std::string_view name, char* out, const char*& reason);

}  // namespace lumarkin::filter::lists
