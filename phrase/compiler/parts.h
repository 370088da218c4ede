// The phrase compiler's parts (phrase/compiler.h is its interface). Each
// pattern becomes a small position automaton (one position per literal byte,
// per blank and per separator between groups, each position accepting one
// byte class or every non-word byte); the positions of all patterns are
// combined by the subset construction into one deterministic automaton over
// byte classes, whose states also carry whether the byte before was a word
// byte (for the start boundary) and which matches the byte that led there
// confirmed (for the end boundary).
//
//   notation.cpp      a pattern's text read, and made into its positions
//   byte_classes.cpp  the bytes that the patterns of a list tell apart
//   automaton.cpp     the deterministic automaton, by the subset construction
//   blob.cpp          the automaton laid out as PhraseMatcher's blob
//   compile.cpp       CompilePhrases: which patterns the blob can take
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "phrase/compiler.h"

namespace lumarkin::filter::compiler {

inline std::uint8_t FoldCase(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

// ---- A pattern's positions (notation.cpp) --------------------------------------

// One position of a pattern's automaton: a literal byte (folded), or any
// non-word byte, repeatable (a blank inside an alternative, or the
// separator between two groups).
struct Position {
  bool anyNonWord = false;
  std::uint8_t byte = 0;
  bool begins = false;  // may hold a match's first byte
  bool ends = false;    // may hold a match's last byte
  std::vector<std::uint16_t> follow;
};

// The positions of one pattern, or none when it has nothing to match.
std::vector<Position> BuildPositions(const PhrasePattern& pattern);

struct Candidate {
  std::uint32_t pattern;  // index in the input list
  std::vector<Position> positions;
};

// ---- Byte classes (byte_classes.cpp) -------------------------------------------

// Byte classes of a set of patterns: every byte that some pattern names (as
// itself or, for letters, in either case) has a class of its own; the other
// word bytes share one, and so do the other non-word bytes.
struct ByteClasses {
  std::uint8_t of[256] = {};
  std::uint32_t count = 0;
  std::vector<bool> isWord;
  std::vector<std::uint32_t> nonWord;  // the classes of non-word bytes
};

ByteClasses ClassesOf(const std::vector<const Candidate*>& patterns);

// ---- The automaton (automaton.cpp) ---------------------------------------------

// The positions of all chosen patterns, numbered together.
struct Positions {
  // What may follow position p: follow[followBegin[p] .. followBegin[p + 1]);
  // the classes it accepts, likewise.
  std::vector<std::uint32_t> followBegin;
  std::vector<std::uint32_t> follow;
  std::vector<std::uint32_t> classBegin;
  std::vector<std::uint32_t> classes;
  std::vector<std::uint8_t> pattern;
  std::vector<std::uint8_t> endsWord;   // ends a match with a word byte
  std::vector<std::uint8_t> endsOther;  // ends a match with a non-word byte
  std::vector<std::uint32_t> beginsWord;
  std::vector<std::uint32_t> beginsOther;
};

Positions CombinePositions(const std::vector<const Candidate*>& patterns,
                           const ByteClasses& byteClasses);

// A state of the deterministic automaton: the positions the last byte may
// stand for, whether that byte was a word byte, and the patterns whose match
// ended just before it and that it confirmed.
struct StateKey {
  std::uint32_t keyBegin;
  std::uint32_t keyLength;
  bool word;
  std::uint64_t confirmed;
};

struct Automaton {
  ByteClasses classes;
  std::vector<StateKey> states;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> next;  // states.size() x classes.count, state indices
};

// Fills in `automaton`'s states and transitions from its classes and the
// positions: false when it would have more than `maxStates` states or take
// more than `maxWork` (positions taken from states, positions sorted into
// classes, and columns filled: a measure of the time taken that does not
// depend on the machine). Adds the work done to `work`.
bool BuildStates(const Positions& positions, Automaton& automaton, std::size_t maxStates,
                 std::size_t maxWork, std::size_t& work);

// ---- The blob (blob.cpp) -------------------------------------------------------

// Rows of a power-of-two size in bytes, with room for the description's
// column after the transitions.
std::uint32_t RowShift(std::uint32_t classCount);

// Bytes needed beside the transition table.
std::size_t FixedSize(const std::vector<const Candidate*>& patterns, std::uint32_t patternCount,
                      const ByteClasses& classes);

std::vector<std::uint8_t> Assemble(const Automaton& automaton,
                                   const std::vector<const Candidate*>& patterns,
                                   std::uint32_t patternCount, const Positions& positions);

}  // namespace lumarkin::filter::compiler
