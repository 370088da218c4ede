/*
 * Turns one line of a host list into names handed to a NameSink, into nothing, or into a refusal
 * with a short reason. ReadListLine sorts each line into a comment, an adblock domain rule, a
 * plain name or a hosts line. Each name goes through NormaliseListName, which drops a trailing dot
 * and a leading "*.", rejects addresses, converts non-ASCII names with libidn2, and checks the
 * result byte by byte against the kNameBytes table. A hosts line has all of its names checked
 * before any reaches the sink, so a sink never sees part of a refused line.
 */
#include "engine/lists/lines.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "format/address.h"
#include "format/host_set.h"

namespace lumarkin::filter::lists {
namespace {

constexpr std::string_view kBlanks = " \t";

// An all-blank text gives an empty view; otherwise the view runs from the first to the last
// non-blank, so "  a b \t" gives "a b".
std::string_view TrimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The next blank-separated word of `text`, taken off it.
std::string_view TakeWord(std::string_view& text) {
  text = TrimBlanks(text);
  std::size_t end = text.find_first_of(kBlanks);
  std::string_view word = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return word;
}

bool IsAddress(std::string_view text) {
  if (text.empty()) return false;
  std::uint8_t address[16];
  // IPv4 parsing is tried only when the text ends in a digit, and IPv6 only when it holds a colon,
  // so a name such as "example.com" reaches neither parser; the 16-byte buffer fits either form.
  bool digitLast = text.back() >= '0' && text.back() <= '9';
  return (digitLast && ParseIPv4(text.data(), text.size(), address)) ||
         (text.find(':') != std::string_view::npos && ParseIPv6(text.data(), text.size(), address));
}

// The addresses by which a hosts file blocks a name.
bool IsBlockingAddress(std::string_view text) {
  std::uint8_t address[16];
  if (ParseIPv4(text.data(), text.size(), address)) {
    static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
    static constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};
    return std::memcmp(address, kZero, 4) == 0 || std::memcmp(address, kLoopback, 4) == 0;
  }
  if (ParseIPv6(text.data(), text.size(), address)) {
    for (int i = 0; i < 15; ++i) {
      if (address[i] != 0) return false;
    }
    return address[15] <= 1;
  }
  return false;
}

// The names a hosts file gives its own machine.
bool IsOwnMachineName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "localhost",     "localhost.localdomain", "local",        "broadcasthost",
      "ip6-localhost", "ip6-loopback",          "ip6-localnet", "ip6-mcastprefix",
      "ip6-allnodes",  "ip6-allrouters",        "ip6-allhosts", "0.0.0.0"};
  for (std::string_view own : kNames) {
    // LowerAscii is applied only to the name's bytes, so every entry in kNames must stay lower
    // case for a name such as "LocalHost" to match.
    if (name.size() == own.size() &&
        std::equal(name.begin(), name.end(), own.begin(),
                   [](char a, char b) { return LowerAscii(a) == b; })) {
      return true;
    }
  }
  return false;
}

// What a byte of a name becomes: itself in lower case, '.', or 0 for a
// byte no host name has.
struct NameBytes {
  // Any byte not set below stays 0, which CheckAscii takes as a byte no host name has. Capitals
  // add 32, so 'A' (65) becomes 'a' (97).
  char map[256] = {};
  constexpr NameBytes() {
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<char>(c + 32);
    for (int c = '0'; c <= '9'; ++c) map[c] = static_cast<char>(c);
    map[static_cast<int>('-')] = '-';
    map[static_cast<int>('_')] = '_';
    map[static_cast<int>('.')] = '.';
  }
};
constexpr NameBytes kNameBytes;

// Checks and writes a name of ASCII bytes in lower case.
std::size_t CheckAscii(std::string_view name, char* out, const char*& reason) {
  // Writes out[i] for each byte with no terminator, so out needs name.size() bytes; "Ab.c" writes
  // "ab.c" and returns 4.
  if (name.empty() || name.size() > kHostSetMaxName) {
    reason = "not a host name";
    return 0;
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = kNameBytes.map[static_cast<unsigned char>(name[i])];
    if (c == '.') {
      // A dot with no label before it means a leading dot or "..", such as ".a" or "a..b".
      if (label == 0) {
        reason = "not a host name";
        return 0;
      }
      label = 0;
    } else if (c == 0 || ++label > kHostSetMaxLabel) {
      reason = "not a host name";
      return 0;
    }
    out[i] = c;
  }
  // After the loop, a label of 0 means the name ended in a dot. Only one trailing dot was removed
  // earlier, so "a.." fails here.
  if (label == 0) {
    reason = "not a host name";
    return 0;
  }
  return name.size();
}

// The options an adblock domain rule may carry and still block the whole
// domain.
bool WholeDomainOptions(std::string_view options) {
  // Every comma-separated option must be one of the four, so "important,doc" passes and "script"
  // fails.
  while (!options.empty()) {
    std::size_t comma = options.find(',');
    std::string_view option = options.substr(0, comma);
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
    if (option != "important" && option != "all" && option != "document" && option != "doc") {
      return false;
    }
  }
  return true;
}

LineResult Refused(const char* reason) { return {LineKind::kRefused, reason}; }

LineResult ReadAdblockRule(std::string_view rule, bool exception, NameSink& sink) {
  // The domain is everything before the first '^'. After the '^' only an optional '|' may follow,
  // then "$" with whole-domain options. A path such as "example.com/ads^" is refused later,
  // because '/' maps to 0 in CheckAscii.
  std::size_t caret = rule.find('^');
  if (caret == std::string_view::npos) {
    return Refused("an adblock rule without \"^\" after the domain");
  }
  std::string_view rest = rule.substr(caret + 1);
  if (!rest.empty() && rest.front() == '|') rest.remove_prefix(1);
  if (!rest.empty()) {
    if (rest.front() != '$' || !WholeDomainOptions(rest.substr(1))) {
      return Refused("an adblock rule that says more than a domain");
    }
  }
  char name[kHostSetMaxName + 1];
  const char* reason = "";
  std::size_t length = NormaliseListName(rule.substr(0, caret), name, reason);
  if (length == 0) return Refused(reason);
  sink.Name(std::string_view(name, length), exception);
  return {LineKind::kTaken, ""};
}

}  // namespace

std::size_t NormaliseListName(std::string_view name, char* out, const char*& reason) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() >= 2 && name[0] == '*' && name[1] == '.') name.remove_prefix(2);
  if (IsAddress(name)) {
    reason = "an address, not a name";
    return 0;
  }
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return CheckAscii(name, out, reason);
  // Up to four UTF-8 bytes are allowed per character of the longest name, so the input and its NUL
  // (which idn2 needs) fit in `input`.
  if (name.size() > kHostSetMaxName * 4) {
    reason = "not a host name";
    return 0;
  }
  char input[kHostSetMaxName * 4 + 1];
  std::memcpy(input, name.data(), name.size());
  input[name.size()] = '\0';
  char* converted = nullptr;
  // NFC-normalised, nontransitional conversion. The library allocates `converted`, which is freed
  // with free on both paths; the ASCII form then faces the same length and byte checks as any
  // ASCII name.
  int status = idn2_to_ascii_8z(input, &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (status != IDN2_OK || converted == nullptr) {
    std::free(converted);
    reason = "an international name that has no ASCII form";
    return 0;
  }
  std::size_t length = CheckAscii(converted, out, reason);
  std::free(converted);
  return length;
}

LineResult ReadListLine(std::string_view line, NameSink& sink) {
  // Comments and section headers are recognised before the length check, so an overlong comment
  // counts as nothing rather than refused. "@@||" is tested before "||".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimBlanks(line);
  if (line.empty() || line.front() == '#' || line.front() == '!') return {};
  if (line.front() == '[' && line.back() == ']') return {};
  if (line.size() > kMaxLine) return Refused("a line too long for a host name");
  if (line.starts_with("@@||")) return ReadAdblockRule(line.substr(4), true, sink);
  if (line.starts_with("||")) return ReadAdblockRule(line.substr(2), false, sink);
  // A comment after the names of a hosts line or a plain name.
  std::size_t hash = line.find('#');
  // A '#' starts a comment only after a blank, so "example.com #note" keeps its name while
  // "example.com#x" is refused.
  if (hash != std::string_view::npos) {
    if (hash > 0 && (line[hash - 1] == ' ' || line[hash - 1] == '\t')) {
      line = TrimBlanks(line.substr(0, hash));
    } else {
      return Refused("not a host name");  // "example.com##.ad" and the like
    }
  }
  std::string_view rest = line;
  std::string_view first = TakeWord(rest);
  // A single word is a plain-list name. The machine's own names are checked first, so a lone
  // "localhost" gives kNothing.
  if (TrimBlanks(rest).empty()) {
    if (IsOwnMachineName(first)) return {};
    char name[kHostSetMaxName + 1];
    const char* reason = "";
    std::size_t length = NormaliseListName(first, name, reason);
    if (length == 0) return Refused(reason);
    sink.Name(std::string_view(name, length), false);
    return {LineKind::kTaken, ""};
  }
  // With more than one word, the first must be an address; "example.com example.org" is refused.
  if (!IsAddress(first)) return Refused("not a host name");
  // Every name is checked before any is taken: a line is taken whole or not.
  // A line of only the machine's own names ("255.255.255.255 broadcasthost")
  // says nothing whatever its address.
  char names[8][kHostSetMaxName + 1];
  std::size_t lengths[8];
  int count = 0;
  // Skipped machine names do not count towards the limit of eight; a ninth real name refuses the
  // whole line.
  while (!TrimBlanks(rest).empty()) {
    std::string_view word = TakeWord(rest);
    if (IsOwnMachineName(word)) continue;
    if (count == 8) return Refused("a hosts line of more than 8 names");
    const char* reason = "";
    lengths[count] = NormaliseListName(word, names[count], reason);
    if (lengths[count] == 0) return Refused(reason);
    ++count;
  }
  if (count == 0) return {};
  if (!IsBlockingAddress(first)) return Refused("a hosts line that points a name elsewhere");
  for (int i = 0; i < count; ++i) {
    sink.Name(std::string_view(names[i], lengths[i]), false);
  }
  return {LineKind::kTaken, ""};
}

}  // namespace lumarkin::filter::lists
