// The automaton's construction: the positions of every pattern numbered
// together, then the subset construction over byte classes, states found
// again by a hash of their key.
#include <algorithm>

#include "phrase/compiler/parts.h"

namespace lumarkin::filter::compiler {

// Numbers every position of every pattern in one sequence, each pattern's block after the one
// before, and flattens the per-position lists into shared arrays read through begin tables.
// Example: with patterns of 3 and 2 positions, the second pattern's local position 0 becomes 3,
// and its follow entry 1 becomes 4.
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
      // Only a position for a word byte counts as word. Its end goes in endsWord, which Build
      // reports only after a non-word byte follows, or else in endsOther.
      const bool word = !position.anyNonWord && IsPhraseWordByte(position.byte);
      all.pattern.push_back(static_cast<std::uint8_t>(candidate->pattern));
      all.endsWord.push_back(position.ends && word);
      all.endsOther.push_back(position.ends && !word);
      if (position.begins) (word ? all.beginsWord : all.beginsOther).push_back(global);
    }
    base += static_cast<std::uint32_t>(candidate->positions.size());
  }
  // The closing entries make followBegin[i + 1] and classBegin[i + 1] valid for the last position
  // too, which the range loops in Build rely on.
  all.followBegin.push_back(static_cast<std::uint32_t>(all.follow.size()));
  all.classBegin.push_back(static_cast<std::uint32_t>(all.classes.size()));
  return all;
}

namespace {

// Subset construction. Each state is a sorted set of positions, plus whether the byte that led to
// it was a word byte and which pending patterns that byte confirmed. States are explored in
// creation order, and transitions are appended row by row, so next[state * classCount + c] is the
// target on class c.
class SubsetBuilder {
 public:
  SubsetBuilder(const Positions& positions, Automaton& automaton, std::size_t maxStates,
                std::size_t maxWork)
      : positions_(positions), automaton_(automaton), maxStates_(maxStates), maxWork_(maxWork) {}

  // Positions taken from states, positions sorted into classes, and columns
  // filled: a measure of the time taken that does not depend on the
  // machine.
  std::size_t work() const { return work_; }

  bool Build() {
    const std::uint32_t classCount = automaton_.classes.count;
    const std::size_t positionCount = positions_.pattern.size();
    mark_.assign(positionCount, 0);
    buckets_.assign(classCount, {});
    slots_.assign(1024, kEmptySlot);
    // State 0 is the start state: no positions, treated as following a non-word byte. Find returns
    // -1 here only when maxStates_ is 0.
    if (Find({}, false, 0) != 0) return false;
    std::vector<std::uint32_t> reached;
    // The bound is reread each pass because Find appends the states it discovers.
    for (std::uint32_t state = 0; state < automaton_.states.size(); ++state) {
      // This is a copy rather than a reference, because Find may grow states and move its storage.
      const StateKey current = automaton_.states[state];
      // A new generation unmarks every position at once, so mark_ never needs clearing between
      // states.
      ++generation_;
      reached.clear();
      std::uint64_t pending = 0;
      for (std::uint32_t k = 0; k < current.keyLength; ++k) {
        const std::uint32_t position = automaton_.keys[current.keyBegin + k];
        // A pattern that ends on a word byte is only pending here. It is confirmed only if the
        // next byte is of a non-word class, so a match cannot end inside a longer word.
        if (positions_.endsWord[position]) {
          pending |= std::uint64_t{1} << positions_.pattern[position];
        }
        for (std::uint32_t f = positions_.followBegin[position];
             f < positions_.followBegin[position + 1]; ++f) {
          Reach(positions_.follow[f], reached);
        }
      }
      // Patterns restart at every byte, so a match may begin anywhere. Patterns that begin with a
      // word byte restart only after a non-word byte or at the start.
      for (std::uint32_t position : positions_.beginsOther) Reach(position, reached);
      if (!current.word) {
        for (std::uint32_t position : positions_.beginsWord) Reach(position, reached);
      }
      work_ += current.keyLength + classCount;
      for (std::uint32_t position : reached) {
        const std::uint32_t first = positions_.classBegin[position];
        const std::uint32_t last = positions_.classBegin[position + 1];
        for (std::uint32_t c = first; c < last; ++c) {
          buckets_[positions_.classes[c]].push_back(position);
        }
        work_ += last - first;
      }
      if (work_ > maxWork_) return false;
      for (std::uint32_t c = 0; c < classCount; ++c) {
        std::vector<std::uint32_t>& bucket = buckets_[c];
        std::sort(bucket.begin(), bucket.end());
        const bool word = automaton_.classes.isWord[c];
        // The sorted bucket is the target's key, so the same positions, word flag and confirmed
        // set find the existing state instead of making a new one.
        const std::int64_t target = Find(bucket, word, word ? 0 : pending);
        if (target < 0) return false;
        automaton_.next.push_back(static_cast<std::uint32_t>(target));
        bucket.clear();
      }
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kEmptySlot = 0xffffffffu;

  void Reach(std::uint32_t position, std::vector<std::uint32_t>& reached) {
    if (mark_[position] == generation_) return;
    mark_[position] = generation_;
    reached.push_back(position);
  }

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
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = Hash(key, word, confirmed) & mask;
    // Linear probing in a power-of-two table that Rehash keeps at most half full, so an empty slot
    // ends every search.
    while (slots_[slot] != kEmptySlot) {
      if (Same(automaton_.states[slots_[slot]], key, word, confirmed)) return slots_[slot];
      slot = (slot + 1) & mask;
    }
    // This is checked only on a miss, so existing states are still found once the budget is spent.
    if (automaton_.states.size() >= maxStates_) return -1;
    const auto index = static_cast<std::uint32_t>(automaton_.states.size());
    automaton_.states.push_back({static_cast<std::uint32_t>(automaton_.keys.size()),
                                 static_cast<std::uint32_t>(key.size()), word, confirmed});
    automaton_.keys.insert(automaton_.keys.end(), key.begin(), key.end());
    slots_[slot] = index;
    if (automaton_.states.size() * 2 > slots_.size()) Rehash();
    return index;
  }

  // Doubles the table and reinserts each state by its stored key. The states are all distinct, so
  // no comparison is needed.
  void Rehash() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kEmptySlot);
    const std::size_t mask = slots.size() - 1;
    std::vector<std::uint32_t> key;
    for (std::uint32_t index = 0; index < automaton_.states.size(); ++index) {
      const StateKey& state = automaton_.states[index];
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

}  // namespace

bool BuildStates(const Positions& positions, Automaton& automaton, std::size_t maxStates,
                 std::size_t maxWork, std::size_t& work) {
  SubsetBuilder builder(positions, automaton, maxStates, maxWork);
  const bool built = builder.Build();
  // Work is added even when building fails, so failed trials still count against the caller's
  // total.
  work += builder.work();
  return built;
}

}  // namespace lumarkin::filter::compiler
