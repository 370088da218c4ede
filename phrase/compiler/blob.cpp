// The blob's assembly: the automaton laid out as PhraseMatcher's blob
// (phrase/matcher.h): its header, the byte columns, the transition table with
// reporting states last, the states' descriptions, the lists of pattern
// numbers, and each pattern's positions for MatchStart; the checksum last.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "phrase/compiler/parts.h"

namespace lumarkin::filter::compiler {

namespace {

// Rounds up to a multiple of 8, e.g. 13 to 16 and 16 to 16.
std::size_t AlignUp(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

// The MatchStart section of one pattern, as PhraseReverseEntry describes it.
std::vector<std::uint64_t> ReverseSets(const Candidate& candidate, const ByteClasses& classes) {
  const std::size_t count = candidate.positions.size();
  const std::size_t words = (count + 63) / 64;
  // Each set is `words` 64-bit words over this pattern's positions. There is one set per byte
  // class (the positions accepting it) and one per position (the positions it follows). Then come
  // the ending positions, those beginning with a word byte, and those beginning otherwise.
  // Example: 70 positions and 5 classes give words = 2 and (5 + 70 + 3) * 2 = 156 words.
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
    for (std::uint16_t next : position.follow) set(before + next, p);
    if (position.ends) set(ends, p);
    if (position.begins) set(IsPhraseWordByte(position.byte) ? ends + 1 : ends + 2, p);
  }
  return sets;
}

template <class T>
std::uint32_t Append(std::vector<std::uint8_t>& blob, const T* data, std::size_t count) {
  // Pads after the data to a multiple of 8, so each later section starts on an 8-byte boundary.
  // Returns where this section starts.
  const auto offset = static_cast<std::uint32_t>(blob.size());
  const std::size_t bytes = count * sizeof(T);
  blob.resize(AlignUp(offset + bytes), 0);
  if (bytes != 0) std::memcpy(blob.data() + offset, data, bytes);
  return offset;
}

}  // namespace

// Picks the smallest shift of at least 2 whose 1 << shift bytes exceed 4 * classCount, so a row
// holds one 4-byte entry per class plus the description word. Example: 5 classes need more than 20
// bytes, so the shift is 5 and rows are 32 bytes.
std::uint32_t RowShift(std::uint32_t classCount) {
  std::uint32_t shift = 2;
  while ((1u << shift) <= 4 * classCount) ++shift;
  return shift;
}

// Sums the parts whose size does not depend on the state count: the header, 256 two-byte columns,
// 8 bytes per reverse entry, and each pattern's sets as in ReverseSets. TryBuild divides what is
// left of the limit by the row size to cap the states.
std::size_t FixedSize(const std::vector<const Candidate*>& patterns, std::uint32_t patternCount,
                      const ByteClasses& classes) {
  std::size_t size = sizeof(PhraseBlobHeader) + 512 + AlignUp(patternCount * 8);
  for (const Candidate* candidate : patterns) {
    const std::size_t words = (candidate->positions.size() + 63) / 64;
    size += (classes.count + candidate->positions.size() + 3) * words * 8;
  }
  return size;
}

std::vector<std::uint8_t> Assemble(const Automaton& automaton,
                                   const std::vector<const Candidate*>& patterns,
                                   std::uint32_t patternCount, const Positions& positions) {
  const ByteClasses& classes = automaton.classes;
  const std::uint32_t stateCount = static_cast<std::uint32_t>(automaton.states.size());

  // What each state reports, has pending, whether it is idle or quiet; states
  // with the same description share one.
  struct Description {
    std::uint64_t confirmed, completed, pending;
    bool idle;
    bool quiet;
    bool operator<(const Description& other) const {
      return std::tie(confirmed, completed, pending, idle, quiet) <
             std::tie(other.confirmed, other.completed, other.pending, other.idle, other.quiet);
    }
  };
  std::vector<Description> descriptions;
  std::vector<std::uint32_t> descriptionOf(stateCount);
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    const StateKey& state = automaton.states[s];
    // A state with no positions is quiet. It is also idle when the byte before it was not a word
    // byte, as for the start state.
    Description description{state.confirmed, 0, 0, state.keyLength == 0 && !state.word,
                            state.keyLength == 0};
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
  // Sorting and dropping equal neighbours leaves one entry per description, in order, so
  // lower_bound below finds each state's index.
  distinct.erase(
      std::unique(distinct.begin(), distinct.end(),
                  [](const Description& a, const Description& b) { return !(a < b) && !(b < a); }),
      distinct.end());
  std::vector<PhraseStateInfo> infos;
  std::vector<std::uint8_t> lists;
  for (const Description& description : distinct) {
    PhraseStateInfo info{};
    info.listBegin = static_cast<std::uint32_t>(lists.size());
    // Appends the pattern numbers set in the mask in ascending order and returns how many there
    // were. A description's three lists lie back to back from listBegin.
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
    info.flags = static_cast<std::uint16_t>((description.idle ? kPhraseStateIdle : 0) |
                                            (description.quiet ? kPhraseStateQuiet : 0));
    infos.push_back(info);
  }
  for (std::uint32_t s = 0; s < stateCount; ++s) {
    descriptionOf[s] = static_cast<std::uint32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), descriptions[s]) - distinct.begin());
  }

  // Reporting states last, so that one comparison finds them.
  std::vector<std::uint32_t> row(stateCount);
  std::uint32_t nextRow = 0;
  // Pass 0 numbers the rows of non-reporting states and pass 1 those that confirm or complete a
  // pattern; pending alone is not reporting. Example: for states 0 to 3 where only 1 reports, the
  // rows are 0, 3, 1, 2, and firstReporting is 3.
  for (int reporting = 0; reporting < 2; ++reporting) {
    for (std::uint32_t s = 0; s < stateCount; ++s) {
      const bool reports = descriptions[s].confirmed != 0 || descriptions[s].completed != 0;
      if (reports == (reporting == 1)) row[s] = nextRow++;
    }
  }
  // This stays stateCount when no state reports, which puts matchFloor past every row.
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
      // Targets are stored as row << shift, a byte offset into the table. The word after the class
      // entries holds the state's description index.
      out[c] = row[automaton.next[std::size_t{s} * classes.count + c]] << shift;
    }
    out[classes.count] = descriptionOf[s];
  }
  std::uint16_t columns[256];
  for (int byte = 0; byte < 256; ++byte) {
    // Times 4 gives the byte offset of the class's 4-byte entry within a row.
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
  // Zeroed entries reserve the section first, so patterns left out keep count and offset 0. The
  // real entries overwrite them once all sets are appended.
  std::vector<PhraseReverseEntry> reverse(patternCount, PhraseReverseEntry{0, 0});
  header.reverseOffset = Append(blob, reverse.data(), reverse.size());
  for (const Candidate* candidate : patterns) {
    const std::vector<std::uint64_t> sets = ReverseSets(*candidate, classes);
    reverse[candidate->pattern] = {static_cast<std::uint32_t>(candidate->positions.size()),
                                   Append(blob, sets.data(), sets.size())};
  }
  std::memcpy(blob.data() + header.reverseOffset, reverse.data(),
              reverse.size() * sizeof(PhraseReverseEntry));
  header.size = static_cast<std::uint32_t>(blob.size());
  // The header is first written without the checksum, so the checksum over bytes past the first 16
  // covers the size and offsets. It is then written again with the checksum.
  std::memcpy(blob.data(), &header, sizeof header);
  header.checksum = PhraseBlobChecksum(blob.data() + 16, blob.size() - 16);
  std::memcpy(blob.data(), &header, sizeof header);
  return blob;
}

}  // namespace lumarkin::filter::compiler
