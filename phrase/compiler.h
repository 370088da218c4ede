// The phrase compiler: turns the supervisor's phrase list into the blob that
// PhraseMatcher (phrase/matcher.h, which also holds the matching rules) runs.
// It runs in the engine; the blob goes into the filter image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phrase/matcher.h"

namespace lumarkin::filter {

// A pattern as read by the lenient notation: its groups in order, each a
// list of alternatives with the spaces at either end removed ("" for an
// empty one, which makes the group optional). Groups whose alternatives are
// all empty stand for nothing and are left out, so a pattern with no groups
// matches nothing.
struct PhrasePattern {
  std::vector<std::vector<std::string>> groups;
};
PhrasePattern ParsePhrase(std::string_view text);

// Why the notation cannot use a phrase as it is written, though ParsePhrase
// would read something from it: the supervisor is told before it is listed.
enum class PhraseProblem {
  kNone,
  kEmpty,           // nothing but blanks
  kNotClosed,       // a '[' with no ']' after it
  kNotOpened,       // a ']' with no '[' before it
  kNested,          // a '[' inside [...]: groups do not nest
  kEmptyGroup,      // "[]", "[ ]" or "[,]": a group with nothing in it
  kNothingToMatch,  // every group optional: the pattern would match nothing
};
PhraseProblem FindPhraseProblem(std::string_view text);

struct CompiledPhrases {
  std::vector<std::uint8_t> blob;     // for PhraseMatcher::Attach
  std::vector<bool> used;             // per input pattern: part of the automaton
  std::vector<std::string> problems;  // one line per pattern left out, and why
};

// Never fails the whole list: a pattern that is too long, has nothing to
// match, lies beyond the 63rd, or would make the blob reach `sizeLimit` is
// left out (the last kind greedily, keeping the others in list order) and
// named in `problems`. Pattern numbers are the indices into `patterns`.
CompiledPhrases CompilePhrases(const std::vector<std::string>& patterns,
                               std::size_t sizeLimit = kPhraseBlobSizeLimit);

}  // namespace lumarkin::filter
