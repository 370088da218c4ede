// The phrase compiler. Each pattern becomes a small position automaton (one
// position per literal byte, per blank and per separator between groups,
// each position accepting one byte class or every non-word byte); the
// positions of all patterns are combined by the subset construction into one
// deterministic automaton over byte classes, whose states also carry whether
// the byte before was a word byte (for the start boundary) and which matches
// the byte that led there confirmed (for the end boundary).
#include "phrase/compiler.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

namespace lumarkin::filter {

namespace {

// Lowercases only the ASCII capitals, so 'Q' becomes 'q' while digits, punctuation and every byte
// from 0x80 up pass through unchanged; positions store folded bytes, and ClassesOf then gives both
// cases of a letter one class.
std::uint8_t FoldCase(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

// Strips only space characters, not tabs; an empty text or one of spaces alone gives an empty
// string, which ParsePhrase keeps as an empty alternative that makes its group optional.
std::string TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One position of a pattern's automaton: a literal byte (folded), or any
// non-word byte, repeatable (a blank inside an alternative, or the
// separator between two groups).
struct Position {
  // Set for blank and separator positions; such a position accepts every non-word class, and its
  // follow list holds itself, so a run of non-word bytes of any length stays on it.
  bool anyNonWord = false;
  std::uint8_t byte = 0;
  bool begins = false;  // may hold a match's first byte
  bool ends = false;    // may hold a match's last byte
  // Indices into the same pattern's position list; sorted and free of repeats once BuildPositions
  // returns.
  std::vector<std::uint16_t> follow;
};

// The positions of one pattern, or none when it has nothing to match.
std::vector<Position> BuildPositions(const PhrasePattern& pattern) {
  // The first and last position of one alternative, used to wire it to the groups around it.
  struct Alternative {
    std::uint16_t first;
    std::uint16_t last;
  };
  const std::size_t groupCount = pattern.groups.size();
  std::vector<Position> positions;
  std::vector<std::vector<Alternative>> alternatives(groupCount);
  std::vector<bool> optional(groupCount, false);
  // Index of the repeating non-word position placed after group g, or -1 for the last group, which
  // gets none.
  std::vector<int> separator(groupCount, -1);
  auto add = [&](bool anyNonWord, std::uint8_t byte) {
    positions.push_back({anyNonWord, byte, false, false, {}});
    return static_cast<std::uint16_t>(positions.size() - 1);
  };
  for (std::size_t g = 0; g < groupCount; ++g) {
    for (const std::string& text : pattern.groups[g]) {
      // An empty alternative adds no positions; it only lets the whole group be skipped.
      if (text.empty()) {
        optional[g] = true;
        continue;
      }
      const std::uint16_t first = static_cast<std::uint16_t>(positions.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        // A run of spaces becomes one blank position that loops on itself, so "a  b" and "a b"
        // build the same positions, and either matches any run of non-word bytes between a and b.
        if (text[i] == ' ') {
          while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
          const std::uint16_t blank = add(true, 0);
          positions[blank].follow.push_back(blank);
        } else {
          add(false, FoldCase(static_cast<std::uint8_t>(text[i])));
        }
        // Links each position of this alternative after its first to the one before it; the first
        // position gets its predecessors from the wiring below.
        if (positions.size() - 1 > first) {
          positions[positions.size() - 2].follow.push_back(
              static_cast<std::uint16_t>(positions.size() - 1));
        }
      }
      alternatives[g].push_back({first, static_cast<std::uint16_t>(positions.size() - 1)});
    }
    if (g + 1 < groupCount) {
      separator[g] = add(true, 0);
      positions[separator[g]].follow.push_back(static_cast<std::uint16_t>(separator[g]));
    }
  }
  // Over the limit the pattern gets no positions at all, and CompilePhrases then reports it as
  // having nothing to match.
  if (positions.size() > kMaxPatternPositions) return {};

  // The groups that may hold the next alternative after group g: the next
  // one, and past it while the groups passed over are optional.
  auto nextFirsts = [&](std::size_t g) {
    std::vector<std::uint16_t> firsts;
    for (std::size_t m = g + 1; m < groupCount; ++m) {
      for (const Alternative& alternative : alternatives[m]) firsts.push_back(alternative.first);
      if (!optional[m]) break;
    }
    return firsts;
  };
  // The last byte of an alternative may go on to the separator or straight to the next group's
  // first byte, and the separator may go on to that first byte too. With groups [a], [b,] and [c],
  // numbered a=0, separator 1, b=2, separator 3, c=4, position 0 follows on to 1, 2 and 4, since
  // group 1 is optional.
  for (std::size_t g = 0; g < groupCount; ++g) {
    const std::vector<std::uint16_t> firsts = nextFirsts(g);
    for (const Alternative& alternative : alternatives[g]) {
      std::vector<std::uint16_t>& follow = positions[alternative.last].follow;
      if (separator[g] >= 0) follow.push_back(static_cast<std::uint16_t>(separator[g]));
      follow.insert(follow.end(), firsts.begin(), firsts.end());
    }
    if (separator[g] >= 0) {
      std::vector<std::uint16_t>& follow = positions[separator[g]].follow;
      follow.insert(follow.end(), firsts.begin(), firsts.end());
    }
  }
  // Match starts are the alternatives of the leading groups up to and including the first one that
  // cannot be skipped; ends are found the same way from the last group backwards.
  for (std::size_t g = 0; g < groupCount; ++g) {
    for (const Alternative& alternative : alternatives[g]) {
      positions[alternative.first].begins = true;
    }
    if (!optional[g]) break;
  }
  for (std::size_t g = groupCount; g-- > 0;) {
    for (const Alternative& alternative : alternatives[g]) positions[alternative.last].ends = true;
    if (!optional[g]) break;
  }
  // Sorting and dropping repeats gives each follow list a fixed order, which CombinePositions and
  // ReverseSets copy as they are.
  for (Position& position : positions) {
    std::sort(position.follow.begin(), position.follow.end());
    position.follow.erase(std::unique(position.follow.begin(), position.follow.end()),
                          position.follow.end());
  }
  return positions;
}

// A pattern that gave at least one position, with its index in the caller's list; that index is
// also its bit in the automaton's pattern masks and its byte in the description lists.
struct Candidate {
  std::uint32_t pattern;  // index in the input list
  std::vector<Position> positions;
};

// Byte classes of a set of patterns: every byte that some pattern names (as
// itself or, for letters, in either case) has a class of its own; the other
// word bytes share one, and so do the other non-word bytes.
struct ByteClasses {
  // Class id of each byte; ids are handed out in the order of the lowest byte of each class,
  // starting from 0.
  std::uint8_t of[256] = {};
  std::uint32_t count = 0;
  // Indexed by class id; tells whether the bytes of that class are word bytes.
  std::vector<bool> isWord;
  std::vector<std::uint32_t> nonWord;  // the classes of non-word bytes
};

// With the one pattern "ab", 'a' and 'A' share a class, 'b' and 'B' another, and every other byte
// lands in one shared word class or one shared non-word class by IsPhraseWordByte, so count is at
// most 4.
ByteClasses ClassesOf(const std::vector<const Candidate*>& patterns) {
  bool named[256] = {};
  for (const Candidate* candidate : patterns) {
    for (const Position& position : candidate->positions) {
      if (!position.anyNonWord) named[position.byte] = true;
    }
  }
  ByteClasses classes;
  int classOfNamed[256];
  std::fill(std::begin(classOfNamed), std::end(classOfNamed), -1);
  int otherWord = -1;
  int otherNonWord = -1;
  auto newClass = [&](bool word) {
    classes.isWord.push_back(word);
    if (!word) classes.nonWord.push_back(classes.count);
    return static_cast<int>(classes.count++);
  };
  for (int byte = 0; byte < 256; ++byte) {
    const std::uint8_t folded = FoldCase(static_cast<std::uint8_t>(byte));
    // Word-ness is taken from the unfolded byte, and a named letter's class takes it from its
    // capital, which comes first in this loop.
    const bool word = IsPhraseWordByte(static_cast<std::uint8_t>(byte));
    int id;
    if (named[folded]) {
      if (classOfNamed[folded] < 0) classOfNamed[folded] = newClass(word);
      id = classOfNamed[folded];
    } else if (word) {
      if (otherWord < 0) otherWord = newClass(true);
      id = otherWord;
    } else {
      if (otherNonWord < 0) otherNonWord = newClass(false);
      id = otherNonWord;
    }
    classes.of[byte] = static_cast<std::uint8_t>(id);
  }
  return classes;
}

// The positions of all chosen patterns, numbered together.
struct Positions {
  // What may follow position p: follow[followBegin[p] .. followBegin[p + 1]);
  // the classes it accepts, likewise.
  std::vector<std::uint32_t> followBegin;
  // Global position indices, already shifted by the base of the pattern they belong to.
  std::vector<std::uint32_t> follow;
  std::vector<std::uint32_t> classBegin;
  std::vector<std::uint32_t> classes;
  // The pattern index of each position, one byte each.
  std::vector<std::uint8_t> pattern;
  std::vector<std::uint8_t> endsWord;   // ends a match with a word byte
  std::vector<std::uint8_t> endsOther;  // ends a match with a non-word byte
  // Begin positions holding a word byte; Build lets them start a match only where the byte before
  // was not a word byte, which includes the start of text.
  std::vector<std::uint32_t> beginsWord;
  std::vector<std::uint32_t> beginsOther;
};

// Numbers the positions of each pattern base .. base + n - 1 in the order of `patterns` and lays
// out follows and classes as flat lists with one begin entry per position plus a closing one, so
// the range p .. p + 1 also works for the last position.
Positions CombinePositions(const std::vector<const Candidate*>& patterns,
                           const ByteClasses& byteClasses) {
  Positions all;
  std::uint32_t base = 0;
  for (const Candidate* candidate : patterns) {
    for (std::size_t local = 0; local < candidate->positions.size(); ++local) {
      const Position& position = candidate->positions[local];
      const std::uint32_t global = base + static_cast<std::uint32_t>(local);
      all.followBegin.push_back(static_cast<std::uint32_t>(all.follow.size()));
      for (std::uint16_t next : position.follow) all.follow.push_back(base + next);
      all.classBegin.push_back(static_cast<std::uint32_t>(all.classes.size()));
      if (position.anyNonWord) {
        all.classes.insert(all.classes.end(), byteClasses.nonWord.begin(),
                           byteClasses.nonWord.end());
      } else {
        all.classes.push_back(byteClasses.of[position.byte]);
      }
      // A match whose last byte is a non-word byte, such as a literal '!', is complete once that
      // byte is read; one ending on a word byte must wait to see that the next byte is not a word
      // byte.
      const bool word = !position.anyNonWord && IsPhraseWordByte(position.byte);
      all.pattern.push_back(static_cast<std::uint8_t>(candidate->pattern));
      all.endsWord.push_back(position.ends && word);
      all.endsOther.push_back(position.ends && !word);
      if (position.begins) (word ? all.beginsWord : all.beginsOther).push_back(global);
    }
    base += static_cast<std::uint32_t>(candidate->positions.size());
  }
  all.followBegin.push_back(static_cast<std::uint32_t>(all.follow.size()));
  all.classBegin.push_back(static_cast<std::uint32_t>(all.classes.size()));
  return all;
}

// A state of the deterministic automaton: the positions the last byte may
// stand for, whether that byte was a word byte, and the patterns whose match
// ended just before it and that it confirmed.
struct StateKey {
  // Offset into Automaton::keys of this state's sorted position list.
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

class SubsetBuilder {
 public:
  SubsetBuilder(const Positions& positions, Automaton& automaton, std::size_t maxStates,
                std::size_t maxWork)
      : positions_(positions), automaton_(automaton), maxStates_(maxStates), maxWork_(maxWork) {}

  // Positions taken from states, positions sorted into classes, and columns
  // filled: a measure of the time taken that does not depend on the
  // machine.
  std::size_t work() const { return work_; }

  // Breadth-first: state 0 is the empty key with no word byte before it, the state at the start of
  // text. Find appends new states while the loop runs, and each state pushes its classCount
  // targets in state order, so next[s * classCount + c] is the target of state s on class c.
  bool Build() {
    const std::uint32_t classCount = automaton_.classes.count;
    const std::size_t positionCount = positions_.pattern.size();
    mark_.assign(positionCount, 0);
    buckets_.assign(classCount, {});
    slots_.assign(1024, kEmptySlot);
    // Only a zero state budget makes this first Find fail.
    if (Find({}, false, 0) != 0) return false;
    std::vector<std::uint32_t> reached;
    for (std::uint32_t state = 0; state < automaton_.states.size(); ++state) {
      // Copied by value because Find below may push onto states and move its storage.
      const StateKey current = automaton_.states[state];
      // A new generation unmarks every position at once, so Reach collects each follower once per
      // state without clearing mark_.
      ++generation_;
      reached.clear();
      std::uint64_t pending = 0;
      for (std::uint32_t k = 0; k < current.keyLength; ++k) {
        const std::uint32_t position = automaton_.keys[current.keyBegin + k];
        // A match that ends here on a word byte is not yet confirmed; the mask carries it to the
        // targets of the non-word classes below.
        if (positions_.endsWord[position]) {
          pending |= std::uint64_t{1} << positions_.pattern[position];
        }
        for (std::uint32_t f = positions_.followBegin[position];
             f < positions_.followBegin[position + 1]; ++f) {
          Reach(positions_.follow[f], reached);
        }
      }
      // Non-word begins may start anywhere; word begins only after a non-word byte or at the
      // start, which gives the start boundary.
      for (std::uint32_t position : positions_.beginsOther) Reach(position, reached);
      if (!current.word) {
        for (std::uint32_t position : positions_.beginsWord) Reach(position, reached);
      }
      // Work counts the key scanned, one column per class, and below every class entry sorted into
      // a bucket.
      work_ += current.keyLength + classCount;
      for (std::uint32_t position : reached) {
        const std::uint32_t first = positions_.classBegin[position];
        const std::uint32_t last = positions_.classBegin[position + 1];
        for (std::uint32_t c = first; c < last; ++c) {
          buckets_[positions_.classes[c]].push_back(position);
        }
        work_ += last - first;
      }
      // The budget is checked once per state, after its positions are sorted into classes.
      if (work_ > maxWork_) return false;
      for (std::uint32_t c = 0; c < classCount; ++c) {
        std::vector<std::uint32_t>& bucket = buckets_[c];
        // Sorting makes the key independent of the order positions were reached, so one set of
        // positions always finds the same state.
        std::sort(bucket.begin(), bucket.end());
        const bool word = automaton_.classes.isWord[c];
        // On a word byte the pending matches are dropped, since their end boundary fails; on a
        // non-word byte they become the target's confirmed set. With "cat" pending after 't', a
        // following ' ' leads to a state whose confirmed has that pattern's bit, while 's' leads
        // to one without it.
        const std::int64_t target = Find(bucket, word, word ? 0 : pending);
        // Past the state budget the whole build fails, and TryBuild then gives no blob.
        if (target < 0) return false;
        automaton_.next.push_back(static_cast<std::uint32_t>(target));
        bucket.clear();
      }
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kEmptySlot = 0xffffffffu;

  // Adds a position to `reached` the first time it is seen in this generation and ignores it after
  // that.
  void Reach(std::uint32_t position, std::vector<std::uint32_t>& reached) {
    if (mark_[position] == generation_) return;
    mark_[position] = generation_;
    reached.push_back(position);
  }

  // Mixes the confirmed mask, the word flag and each position in order; equal keys give equal
  // hashes, and Same settles collisions.
  static std::uint64_t Hash(const std::vector<std::uint32_t>& key, bool word,
                            std::uint64_t confirmed) {
    std::uint64_t hash = (confirmed * 0x9e3779b97f4a7c15ull) ^ (word ? 0x5bd1e995u : 0u);
    for (std::uint32_t position : key) hash = (hash ^ position) * 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 32);
  }

  bool Same(const StateKey& state, const std::vector<std::uint32_t>& key, bool word,
            std::uint64_t confirmed) const {
    return state.word == word && state.confirmed == confirmed && state.keyLength == key.size() &&
           std::equal(key.begin(), key.end(), automaton_.keys.begin() + state.keyBegin);
  }

  // The state with this key, added when new; -1 past the state budget.
  std::int64_t Find(const std::vector<std::uint32_t>& key, bool word, std::uint64_t confirmed) {
    // Linear probing in a power-of-two table that the check below keeps at most half full, so a
    // probe always ends on either a match or an empty slot.
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = Hash(key, word, confirmed) & mask;
    while (slots_[slot] != kEmptySlot) {
      if (Same(automaton_.states[slots_[slot]], key, word, confirmed)) return slots_[slot];
      slot = (slot + 1) & mask;
    }
    // An existing state is returned even at the budget; only adding a new one is refused.
    if (automaton_.states.size() >= maxStates_) return -1;
    const auto index = static_cast<std::uint32_t>(automaton_.states.size());
    automaton_.states.push_back({static_cast<std::uint32_t>(automaton_.keys.size()),
                                 static_cast<std::uint32_t>(key.size()), word, confirmed});
    automaton_.keys.insert(automaton_.keys.end(), key.begin(), key.end());
    slots_[slot] = index;
    if (automaton_.states.size() * 2 > slots_.size()) Rehash();
    return index;
  }

  // Doubles the table and reinserts every state by hashing its stored key again; the indices stay
  // the same, only their slots move.
  void Rehash() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kEmptySlot);
    const std::size_t mask = slots.size() - 1;
    std::vector<std::uint32_t> key;
    for (std::uint32_t index = 0; index < automaton_.states.size(); ++index) {
      const StateKey& state = automaton_.states[index];
      // Hash takes a vector, so each stored key is copied out before hashing it.
      key.assign(automaton_.keys.begin() + state.keyBegin,
                 automaton_.keys.begin() + state.keyBegin + state.keyLength);
      std::size_t slot = Hash(key, state.word, state.confirmed) & mask;
      while (slots[slot] != kEmptySlot) slot = (slot + 1) & mask;
      slots[slot] = index;
    }
    slots_ = std::move(slots);
  }

  const Positions& positions_;
  Automaton& automaton_;
  const std::size_t maxStates_;
  const std::size_t maxWork_;
  std::size_t work_ = 0;
  std::vector<std::uint32_t> mark_;
  std::uint32_t generation_ = 0;
  std::vector<std::vector<std::uint32_t>> buckets_;
  std::vector<std::uint32_t> slots_;
};

// Rows of a power-of-two size in bytes, with room for the description's
// column after the transitions.
std::uint32_t RowShift(std::uint32_t classCount) {
  // Smallest power of two above four bytes per class, so at least one word is left for the
  // description. With 3 classes, 12 bytes needed gives shift 4 (16 bytes, 4 words); with 4
  // classes, 16 bytes gives shift 5 (32 bytes).
  std::uint32_t shift = 2;
  while ((1u << shift) <= 4 * classCount) ++shift;
  return shift;
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
std::size_t AlignUp(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

// The MatchStart section of one pattern, as PhraseReverseEntry describes it.
std::vector<std::uint64_t> ReverseSets(const Candidate& candidate, const ByteClasses& classes) {
  // Sets of `words` 64-bit words over this pattern's local positions: one per class (the positions
  // accepting it), one per position q (the positions that may come right before q), then the end
  // positions, the word-byte begins and the other begins. With 70 positions and 5 classes, words
  // is 2 and there are 5 + 70 + 3 = 78 sets, 156 words.
  const std::size_t count = candidate.positions.size();
  const std::size_t words = (count + 63) / 64;
  std::vector<std::uint64_t> sets((classes.count + count + 3) * words, 0);
  auto set = [&](std::size_t set, std::size_t position) {
    sets[set * words + position / 64] |= std::uint64_t{1} << (position % 64);
  };
  const std::size_t before = classes.count;
  const std::size_t ends = before + count;
  for (std::size_t p = 0; p < count; ++p) {
    const Position& position = candidate.positions[p];
    if (position.anyNonWord) {
      for (std::uint32_t c : classes.nonWord) set(c, p);
    } else {
      set(classes.of[position.byte], p);
    }
    // Stored backwards: p goes into the set of each of its followers, so the set of q lists q's
    // predecessors.
    for (std::uint16_t next : position.follow) set(before + next, p);
    if (position.ends) set(ends, p);
    if (position.begins) set(IsPhraseWordByte(position.byte) ? ends + 1 : ends + 2, p);
  }
  return sets;
}

// Bytes needed beside the transition table.
std::size_t FixedSize(const std::vector<const Candidate*>& patterns, std::uint32_t patternCount,
                      const ByteClasses& classes) {
  // Header, 256 two-byte column entries (512 bytes), eight bytes per pattern slot for the reverse
  // entries rounded up to 8, and every pattern's reverse sets; the state infos and lists are not
  // counted, which is why TryBuild checks the finished size again.
  std::size_t size = sizeof(PhraseBlobHeader) + 512 + AlignUp(patternCount * 8);
  for (const Candidate* candidate : patterns) {
    const std::size_t words = (candidate->positions.size() + 63) / 64;
    size += (classes.count + candidate->positions.size() + 3) * words * 8;
  }
  return size;
}

template <class T>
std::uint32_t Append(std::vector<std::uint8_t>& blob, const T* data, std::size_t count) {
  // Copies the items to the end of the blob, zero-pads the end to a multiple of 8 and returns
  // where they start, narrowed to 32 bits.
  const auto offset = static_cast<std::uint32_t>(blob.size());
  const std::size_t bytes = count * sizeof(T);
  blob.resize(AlignUp(offset + bytes), 0);
  if (bytes != 0) std::memcpy(blob.data() + offset, data, bytes);
  return offset;
}

std::vector<std::uint8_t> Assemble(const Automaton& automaton,
                                   const std::vector<const Candidate*>& patterns,
                                   std::uint32_t patternCount, const Positions& positions) {
  const ByteClasses& classes = automaton.classes;
  const std::uint32_t stateCount = static_cast<std::uint32_t>(automaton.states.size());

  // What each state reports, has pending, and whether it is idle; states
  // with the same description share one.
  struct Description {
    // Pattern masks: matches confirmed on entering the state, matches completed by a non-word last
    // byte, and matches that end on a word byte and still await a boundary.
    std::uint64_t confirmed, completed, pending;
    bool idle;
    bool operator<(const Description& other) const {
      return std::tie(confirmed, completed, pending, idle) <
             std::tie(other.confirmed, other.completed, other.pending, other.idle);
    }
  };
  std::vector<Description> descriptions;
  std::vector<std::uint32_t> descriptionOf(stateCount);
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    const StateKey& state = automaton.states[s];
    // Idle marks a state with nothing in progress and no word byte before it, such as the start
    // state.
    Description description{state.confirmed, 0, 0, state.keyLength == 0 && !state.word};
    for (std::uint32_t k = 0; k < state.keyLength; ++k) {
      const std::uint32_t position = automaton.keys[state.keyBegin + k];
      const std::uint64_t bit = std::uint64_t{1} << positions.pattern[position];
      if (positions.endsOther[position]) description.completed |= bit;
      if (positions.endsWord[position]) description.pending |= bit;
    }
    descriptions.push_back(description);
  }
  std::vector<Description> distinct = descriptions;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(
      std::unique(distinct.begin(), distinct.end(),
                  [](const Description& a, const Description& b) { return !(a < b) && !(b < a); }),
      distinct.end());
  std::vector<PhraseStateInfo> infos;
  std::vector<std::uint8_t> lists;
  // Each info's lists go into one byte array starting at listBegin: confirmed, then completed,
  // then pending, one pattern index per byte in ascending order. Confirmed {1}, completed {} and
  // pending {0, 3} write 1, 0, 3 with counts 1, 0 and 2.
  for (const Description& description : distinct) {
    PhraseStateInfo info{};
    info.listBegin = static_cast<std::uint32_t>(lists.size());
    auto list = [&](std::uint64_t patternsIn) {
      std::uint16_t count = 0;
      for (std::uint32_t p = 0; p < 64; ++p) {
        if ((patternsIn >> p) & 1) {
          lists.push_back(static_cast<std::uint8_t>(p));
          ++count;
        }
      }
      return count;
    };
    info.confirmed = list(description.confirmed);
    info.completed = list(description.completed);
    info.pending = list(description.pending);
    info.flags = description.idle ? kPhraseStateIdle : 0;
    infos.push_back(info);
  }
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    // Every state's description is in the sorted distinct list, so lower_bound lands on it
    // exactly.
    descriptionOf[s] = static_cast<std::uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), descriptions[s]) - distinct.begin());
  }

  // Reporting states last, so that one comparison finds them.
  std::vector<std::uint32_t> row(stateCount);
  std::uint32_t nextRow = 0;
  // Non-reporting states get the low rows. With states 0 to 3 where 1 and 3 report, the rows are
  // 0, 2, 1 and 3, and firstReporting is 2.
  for (int reporting = 0; reporting < 2; ++reporting) {
    for (std::uint32_t s = 0; s < stateCount; ++s) {
      const bool reports = descriptions[s].confirmed != 0 || descriptions[s].completed != 0;
      if (reports == (reporting == 1)) row[s] = nextRow++;
    }
  }
  // Stays stateCount when no state reports, so matchFloor then lies past every row.
  std::uint32_t firstReporting = stateCount;
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    if (descriptions[s].confirmed != 0 || descriptions[s].completed != 0) {
      firstReporting = std::min(firstReporting, row[s]);
    }
  }
  const std::uint32_t shift = RowShift(classes.count);
  const std::uint32_t rowWords = (1u << shift) / 4;
  std::vector<std::uint32_t> table(std::size_t{stateCount} * rowWords, 0);
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    std::uint32_t* out = table.data() + std::size_t{row[s]} * rowWords;
    for (std::uint32_t c = 0; c < classes.count; ++c) {
      // Each transition holds the target's byte offset in the table, its row shifted left, so
      // stepping needs no multiply; with shift 4 the state in row 3 is stored as 48.
      out[c] = row[automaton.next[std::size_t{s} * classes.count + c]] << shift;
    }
    // The word after the transitions holds the state's description index into the infos.
    out[classes.count] = descriptionOf[s];
  }
  std::uint16_t columns[256];
  for (int byte = 0; byte < 256; ++byte) {
    // Byte offset of the class's word inside a row: class 2 sits at byte 8.
    columns[byte] = static_cast<std::uint16_t>(classes.of[byte] * 4);
  }

  PhraseBlobHeader header{};
  std::memcpy(header.magic, kPhraseBlobMagic, sizeof header.magic);
  header.version = kPhraseBlobVersion;
  header.patternCount = patternCount;
  header.classCount = classes.count;
  header.rowShift = shift;
  header.stateCount = stateCount;
  header.startState = row[0] << shift;
  header.matchFloor = firstReporting << shift;
  std::vector<std::uint8_t> blob(sizeof header, 0);
  header.columnsOffset = Append(blob, columns, 256);
  header.transitionsOffset = Append(blob, table.data(), table.size());
  header.infoOffset = Append(blob, infos.data(), infos.size());
  header.infoCount = static_cast<std::uint32_t>(infos.size());
  header.listOffset = Append(blob, lists.data(), lists.size());
  header.listSize = static_cast<std::uint32_t>(lists.size());
  // Space for the reverse entries is reserved first; patterns left out, and slots past the
  // candidates, keep {0, 0}.
  std::vector<PhraseReverseEntry> reverse(patternCount, PhraseReverseEntry{0, 0});
  header.reverseOffset = Append(blob, reverse.data(), reverse.size());
  for (const Candidate* candidate : patterns) {
    const std::vector<std::uint64_t> sets = ReverseSets(*candidate, classes);
    reverse[candidate->pattern] = {static_cast<std::uint32_t>(candidate->positions.size()),
                                   Append(blob, sets.data(), sets.size())};
  }
  // The entries, now filled with each pattern's position count and set offset, are copied over the
  // reserved space.
  std::memcpy(blob.data() + header.reverseOffset, reverse.data(),
              reverse.size() * sizeof(PhraseReverseEntry));
  header.size = static_cast<std::uint32_t>(blob.size());
  // The header goes in with its size and offsets first, so the checksum over everything after the
  // first 16 bytes covers them; it is then written again to store the checksum.
  std::memcpy(blob.data(), &header, sizeof header);
  header.checksum = PhraseBlobChecksum(blob.data() + 16, blob.size() - 16);
  std::memcpy(blob.data(), &header, sizeof header);
  return blob;
}

// Work allowed for one automaton (about 10 times what a full list of
// ordinary entries takes), for one pattern alone (about 50 times what an
// ordinary entry takes), and for all the automata that one compile tries
// (about 0.2 s at worst).
constexpr std::size_t kTrialWork = 1'000'000;
// Given to each one-pattern trial in CompilePhrases; every trial also draws on kCompileWork
// through the shared work counter.
constexpr std::size_t kSoloWork = 100'000;
constexpr std::size_t kCompileWork = 4'000'000;

// The blob for these patterns, or nothing when it would be larger than
// `sizeLimit` or take more than `maxWork` to build. Adds the work done to
// `work`.
std::optional<std::vector<std::uint8_t>> TryBuild(const std::vector<const Candidate*>& patterns,
                                                  std::uint32_t patternCount, std::size_t sizeLimit,
                                                  std::size_t maxWork, std::size_t& work) {
  Automaton automaton;
  automaton.classes = ClassesOf(patterns);
  const std::size_t fixed = FixedSize(patterns, patternCount, automaton.classes);
  // Here nothing has been built, so no work is added.
  if (fixed >= sizeLimit) return std::nullopt;
  const std::size_t rowBytes = std::size_t{1} << RowShift(automaton.classes.count);
  const Positions positions = CombinePositions(patterns, automaton.classes);
  // The state budget is how many rows fit in the space left: with a limit of 65536, fixed size
  // 1000 and 32-byte rows, 2016 states.
  SubsetBuilder builder(positions, automaton, (sizeLimit - fixed) / rowBytes, maxWork);
  const bool built = builder.Build();
  // Work is counted even for a failed build, so failures also use up the compile budget.
  work += builder.work();
  if (!built) return std::nullopt;
  std::vector<std::uint8_t> blob = Assemble(automaton, patterns, patternCount, positions);
  // Needed because infos and lists were left out of the fixed size.
  if (blob.size() > sizeLimit) return std::nullopt;
  return blob;
}

// A tab becomes \x09 and a double quote \x22; bytes from 0x80 up are copied as they are.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f || ch == '"' || ch == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

}  // namespace

// Text outside brackets forms groups too: "[a,b] c" gives groups [a, b] and [c], and "[x,]y" gives
// an optional group [x, ""] followed by [y].
PhrasePattern ParsePhrase(std::string_view text) {
  PhrasePattern pattern;
  std::vector<std::string> group;
  std::string alternative;
  bool groupOpen = false;
  auto closeAlternative = [&] {
    group.push_back(TrimSpaces(alternative));
    alternative.clear();
  };
  auto closeGroup = [&] {
    // A no-op when no group is open, as for a ']' right after another ']'.
    if (!groupOpen) return;
    closeAlternative();
    // A group holding only empty alternatives, such as "[ , ]", is dropped whole.
    const bool somethingToMatch =
        std::any_of(group.begin(), group.end(), [](const std::string& a) { return !a.empty(); });
    if (somethingToMatch) pattern.groups.push_back(std::move(group));
    group.clear();
    groupOpen = false;
  };
  for (char ch : text) {
    switch (ch) {
      // An open group is closed first, so "ab[cd" gives groups [ab] and [cd], the second closed at
      // the end of the text.
      case '[':
        closeGroup();
        groupOpen = true;
        break;
      case ']':
        closeGroup();
        break;
      // A comma also opens a group, so ",a" outside brackets gives the optional group ["", "a"].
      case ',':
        groupOpen = true;
        closeAlternative();
        break;
      default:
        groupOpen = true;
        alternative += ch;
        break;
    }
  }
  closeGroup();
  return pattern;
}

// Parses each pattern, tries to build one blob from all of them, and if that fails leaves out
// patterns, with a reason each, until the rest fit the size limit and the work budget; used marks
// the patterns in the blob.
CompiledPhrases CompilePhrases(const std::vector<std::string>& patterns, std::size_t sizeLimit) {
  CompiledPhrases result;
  result.used.assign(patterns.size(), false);
  // Patterns past the cap still get a used entry and a problem, but no slot in the blob.
  const auto patternCount =
      static_cast<std::uint32_t>(std::min<std::size_t>(patterns.size(), kMaxPhrasePatterns));
  std::vector<std::pair<std::size_t, std::string>> problems;
  auto leaveOut = [&](std::size_t index, const std::string& why) {
    problems.emplace_back(
        index, "pattern " + std::to_string(index) + " " + Quoted(patterns[index]) + ": " + why);
  };

  // Filled completely before any pointers into it are taken, so no later push_back can move them.
  std::vector<Candidate> candidates;
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    if (index >= kMaxPhrasePatterns) {
      leaveOut(index, "beyond the first " + std::to_string(kMaxPhrasePatterns) + " patterns");
    } else if (patterns[index].size() > kMaxPhrasePatternBytes) {
      leaveOut(index, "longer than " + std::to_string(kMaxPhrasePatternBytes) + " bytes");
    } else {
      std::vector<Position> positions = BuildPositions(ParsePhrase(patterns[index]));
      if (positions.empty()) {
        leaveOut(index, "nothing to match");
      } else {
        candidates.push_back({static_cast<std::uint32_t>(index), std::move(positions)});
      }
    }
  }

  // Same order as candidates, so an index into this first list is also an index into candidates,
  // which the not-tried report below relies on.
  std::vector<const Candidate*> all;
  for (const Candidate& candidate : candidates) all.push_back(&candidate);
  std::size_t work = 0;
  auto tryBuild = [&](const std::vector<const Candidate*>& patterns, std::size_t maxWork) {
    // Each trial gets at most the budget left, and none once it is used up.
    const std::size_t left = kCompileWork > work ? kCompileWork - work : 0;
    return TryBuild(patterns, patternCount, sizeLimit, std::min(maxWork, left), work);
  };
  const std::string tooBig = "would make the automaton too big";
  std::vector<const Candidate*> kept = all;
  std::optional<std::vector<std::uint8_t>> blob = tryBuild(all, kTrialWork);
  if (!blob) {
    // First leave out the patterns that are too big on their own.
    std::vector<const Candidate*> fitting;
    std::size_t next = 0;
    for (; next < all.size() && work < kCompileWork; ++next) {
      if (tryBuild({all[next]}, kSoloWork)) {
        fitting.push_back(all[next]);
      } else if (work < kCompileWork) {
        leaveOut(all[next]->pattern, tooBig);
      } else {
        break;
      }
    }
    const std::size_t notTried = next;
    all = std::move(fitting);
    // Then keep patterns in list order: find the longest run of the
    // remaining patterns that still fits beside those kept (adding a pattern
    // never makes the automaton smaller): all of them, else runs of 1, 2,
    // 4... and then halving; leave out the pattern after that run and go on
    // behind it.
    kept.clear();
    // A blob with no patterns, kept as the result when nothing more fits.
    blob = tryBuild(kept, kTrialWork);
    next = 0;
    while (next < all.size() && work < kCompileWork) {
      auto keptAnd = [&](std::size_t count) {
        std::vector<const Candidate*> trial = kept;
        trial.insert(trial.end(), all.begin() + next, all.begin() + next + count);
        return trial;
      };
      const std::size_t remaining = all.size() - next;
      std::size_t fits = 0;
      // Smallest run known not to fit; remaining + 1 means none is known yet.
      std::size_t fails = remaining + 1;
      // The whole remainder is tried at once only in the first round.
      if (next == 0) {
        if (auto trial = tryBuild(all, kTrialWork)) {
          fits = remaining;
          blob = std::move(trial);
        } else {
          fails = remaining;
        }
      }
      // Runs double until one fails or the remainder fits. With 10 remaining, runs of 1, 2 and 4
      // fitting and 8 failing, the search below tries 6, which fits, then 7, which fails; 6 are
      // kept and the 7th is left out.
      for (std::size_t count = 1; fits < remaining && count < fails;
           count = std::min(2 * count, remaining)) {
        if (auto trial = tryBuild(keptAnd(count), kTrialWork)) {
          fits = count;
          blob = std::move(trial);
        } else {
          fails = count;
        }
      }
      while (fits + 1 < fails) {
        const std::size_t middle = (fits + fails) / 2;
        if (auto trial = tryBuild(keptAnd(middle), kTrialWork)) {
          fits = middle;
          blob = std::move(trial);
        } else {
          fails = middle;
        }
      }
      // Blob always belongs to this kept list: fits only grows on a success that also stores its
      // blob, and with fits at 0 blob is still that of the previous kept list.
      kept = keptAnd(fits);
      next += fits;
      // Left out only while budget remains; otherwise the failure may come from the budget and the
      // pattern is reported as not tried below.
      if (next < all.size() && work < kCompileWork) {
        leaveOut(all[next]->pattern, tooBig);
        ++next;
      }
    }
    for (; next < all.size(); ++next) {
      leaveOut(all[next]->pattern, "not tried: the list takes too long to compile");
    }
    // Candidates from notTried on never got a solo trial.
    for (std::size_t i = notTried; i < candidates.size(); ++i) {
      leaveOut(candidates[i].pattern, "not tried: the list takes too long to compile");
    }
  }
  for (const Candidate* candidate : kept) result.used[candidate->pattern] = true;
  if (blob) result.blob = std::move(*blob);
  // Stable, so the messages come out in list order, with any two messages for one pattern kept in
  // the order they were added.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, problem] : problems) result.problems.push_back(std::move(problem));
  return result;
}

}  // namespace lumarkin::filter
