// The phrase matcher: finds the supervisor's phrase patterns in a stream of
// bytes. CompilePhrases (phrase/compiler.h) turns the phrase list into
// one read-only blob; PhraseMatcher runs it. This comment is the one
// reference for what a phrase pattern means.
//
// Notation
//  - A pattern is one or more groups "[alt,alt,...]" written one after
//    another. An alternative is a run of any bytes other than ',' '[' ']'; it
//    may be empty.
//  - Lenient reading of what a supervisor may type: text outside brackets
//    forms a group of its own ("badword" works; a ',' there separates
//    alternatives as inside brackets, a stray ']' ends that group); a '['
//    inside a group closes it and opens the next; a missing ']' closes at the
//    end; spaces at either end of an alternative are ignored. A group whose
//    alternatives are all empty stands for nothing, and a pattern that yields
//    nothing to match (all empty) matches nothing.
//
// Meaning
//  - Comparison is case-insensitive for ASCII letters only; every other byte
//    (UTF-8 included) compares as it is.
//  - Word bytes: ASCII letters, digits, and every byte 0x80-0xFF. All other
//    bytes are non-word bytes (blanks, punctuation, line breaks, '_', NUL...).
//  - Between two groups any run of non-word bytes, or nothing at all, may
//    stand: "[ass,cunt,twat][,hole]" finds "asshole", "ass hole" and
//    "ass\r\n-- hole". Inside an alternative, a blank (one or more spaces)
//    stands for a run of one or more non-word bytes ("hard on" finds
//    "hard  on" and "hard\non"); every other byte of an alternative stands for
//    itself.
//  - An empty alternative makes its group optional. A match is never empty.
//  - A match begins and ends at a word boundary: it does not begin right after
//    a word byte when its own first byte is a word byte, and does not end
//    right before a word byte when its own last byte is a word byte. So
//    "[sex]" fires neither inside "Essex" nor inside "sextant", and
//    "[Adult.html]" fires in "/Adult.html" but not in "xAdult.html". The
//    start of a stream counts as a non-word byte before it.
//  - Every (pattern, end) pair is reported: for each pattern, every position
//    where some match of it ends.
//  - Streams: the matcher runs over one stream (one direction of one
//    connection) in pieces; a match split across pieces is found just the
//    same. A match that ends in a word byte is confirmed only by the next
//    byte, so it is reported when that byte arrives (or, at the end of the
//    stream, by Pending). A match that ends in a non-word byte is reported at
//    that byte.
//  - Limits: at most 63 patterns, each at most 127 bytes; the blob stays
//    under 3.5 MiB and a list compiles in bounded time. The compiler leaves
//    out, and names, any pattern it cannot take (beyond the 63rd, too long,
//    nothing to match, one that would make the automaton too big, or, for a
//    list whose automata all blow up, those it had no time left to try).
//
// How it works
//  The blob holds one deterministic automaton over byte classes for the whole
//  list. Bytes that no pattern tells apart share a class (ASCII letters are
//  folded; unused word bytes are one class, unused non-word bytes another).
//  Each state knows whether the byte before was a word byte, which is how the
//  start boundary is kept; a match that ends in a word byte waits in a state
//  for one more byte. A state is the byte offset of its row in the transition
//  table and a class is the byte offset of its column, so one step is one
//  add and one load; states that report something are numbered last, so the
//  loop tests one comparison per byte. Each row has a spare column after its
//  transitions: the index of the state's description (what it reports, what
//  is pending, whether it is idle).
//  A step waits for the load of the one before, so a piece of 48 bytes or
//  more is cut into stretches run as chains at once, in lockstep (two chains,
//  or four from 512 bytes; each chain's bytes read eight at a time): the first
//  from the given state, each other one from Start, a few bytes (its warm-up)
//  before its stretch. Such a chain forgets where it began within a word or
//  two; when its state where its stretch begins is the state the stretch
//  before ends in, its result is exact and its reports (held meanwhile) are
//  given after that stretch's; otherwise its stretch is run again from the
//  right state.
//  For MatchStart the blob also keeps, per pattern, its position automaton
//  (at most 256 positions) run backwards with a fixed-size bitset.
//
// This header is the runtime; it is freestanding enough to live in the
// sockets module (no allocation, no exceptions, no locks, no libstdc++ at
// link time) and may be called from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "phrase/checksum.h"

namespace lumarkin::filter {

inline constexpr std::uint32_t kMaxPhrasePatterns = 63;
inline constexpr std::size_t kMaxPhrasePatternBytes = 127;
// Positions of one pattern's automaton (literal bytes, blanks, and the
// separators between groups): 127 bytes can never need more.
inline constexpr std::uint32_t kMaxPatternPositions = 256;
// A blob never reaches this size (3.5 MiB).
inline constexpr std::size_t kPhraseBlobSizeLimit = 3584u * 1024u;

inline constexpr char kPhraseBlobMagic[8] = {'L', 'M', 'K', 'P', 'H', 'R', 'A', 'S'};
inline constexpr std::uint32_t kPhraseBlobVersion = 1;

// The blob: this header, then its sections at the offsets it names, each
// 8-byte aligned and inside the blob. All integers little-endian (the host's
// order; the blob never leaves the machine that made it). A state is the
// byte offset of its row from the start of the transition table.
struct PhraseBlobHeader {
  char magic[8];                    // kPhraseBlobMagic
  std::uint64_t checksum;           // PhraseBlobChecksum of bytes 16 to size
  std::uint32_t version;            // kPhraseBlobVersion
  std::uint32_t size;               // whole blob, a multiple of 8
  std::uint32_t patternCount;       // input patterns, at most kMaxPhrasePatterns
  std::uint32_t classCount;         // byte classes, 1 to 255
  std::uint32_t rowShift;           // a row has 1 << rowShift bytes, > 4 * classCount
  std::uint32_t stateCount;         // rows of the transition table
  std::uint32_t startState;         // the state of a new stream
  std::uint32_t matchFloor;         // states at or above it report matches
  std::uint32_t columnsOffset;      // 256 uint16: byte -> 4 * its class
  std::uint32_t transitionsOffset;  // stateCount rows
  std::uint32_t infoOffset;         // infoCount PhraseStateInfo
  std::uint32_t infoCount;
  std::uint32_t listOffset;  // listSize bytes: pattern numbers
  std::uint32_t listSize;
  std::uint32_t reverseOffset;  // patternCount PhraseReverseEntry
  std::uint32_t reserved;       // 0
};
static_assert(sizeof(PhraseBlobHeader) == 80);

// A row is uint32 columns: columns 0 to classCount-1 hold the next state,
// column classCount the index of the state's PhraseStateInfo; further
// columns are 0.
struct PhraseStateInfo {
  std::uint32_t listBegin;  // into the list section
  // What entering the state reports: `confirmed` patterns whose match ended
  // just before the byte that led here (a non-word byte confirmed it), then
  // `completed` patterns whose match ends with that byte (a non-word byte).
  std::uint16_t confirmed;
  std::uint16_t completed;
  // Then `pending` patterns whose match ends with the byte that led here (a
  // word byte): confirmed by a following non-word byte or the stream's end.
  std::uint16_t pending;
  std::uint16_t flags;  // kPhraseStateIdle, kPhraseStateQuiet
  std::uint32_t reserved;
};
static_assert(sizeof(PhraseStateInfo) == 16);
inline constexpr std::uint16_t kPhraseStateIdle = 1;
// No partial match in progress (whatever the last byte was): no byte seen
// so far can be part of a match still to come.
inline constexpr std::uint16_t kPhraseStateQuiet = 2;

// One pattern's position automaton for MatchStart, at `offset`: with
// W = (positionCount + 63) / 64 words per set, classCount sets "positions
// that accept this class", positionCount sets "positions that may come just
// before this one", then the sets "may end a match", "may begin a match and
// is a word byte", "may begin a match and is a non-word byte".
// positionCount 0: the pattern is not in the automaton.
struct PhraseReverseEntry {
  std::uint32_t positionCount;
  std::uint32_t offset;
};
static_assert(sizeof(PhraseReverseEntry) == 8);

constexpr bool IsPhraseWordByte(std::uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z') || byte >= 0x80;
}

// The blob's checksum: BlobChecksum (phrase/checksum.h), under the name the
// blob's header gives it.
inline constexpr auto& PhraseBlobChecksum = BlobChecksum;

class PhraseMatcher {
 public:
  // Takes a blob made by CompilePhrases (8-byte aligned, read-only, may live
  // in a mapped file of another process's making). Checks it whole: header,
  // checksum, sizes, every offset and every transition in range, so that a
  // damaged or foreign blob can never make Scan read out of bounds.
  // false: not usable (and the matcher is left empty: it finds nothing).
  bool Attach(const void* blob, std::size_t size);
  // State of a new stream.
  std::uint32_t Start() const { return start_; }
  // No partial match in progress and the last byte was a non-word byte: the
  // state behaves as Start(), so a stream may be cut here.
  bool Idle(std::uint32_t state) const {
    return Valid(state) && (Info(state).flags & kPhraseStateIdle) != 0;
  }
  // No partial match in progress: whatever comes next, no match found later
  // begins in the bytes already scanned. Idle states are quiet; so is the
  // state after a word that begins no phrase.
  bool Quiet(std::uint32_t state) const {
    return Valid(state) && (Info(state).flags & kPhraseStateQuiet) != 0;
  }
  // Where the bytes that a match could still complete from begin: runs over
  // data from `state` and gives the offset just past the last byte after
  // which the state was quiet (0 when `state` itself was and none after
  // it), so that data[offset, size) holds every partial match in progress;
  // size when the state at the end is quiet; size + 1 when no quiet state
  // was seen at all (the partial match began before data).
  std::size_t PartialFrom(std::uint32_t state, const std::uint8_t* data, std::size_t size) const;
  // Runs over data from `state`, returns the new state. For each confirmed
  // match calls onMatch(std::uint32_t pattern, std::size_t end): `end` is the
  // offset in data just past the match's last byte (0 when it ended in an
  // earlier piece). Calls come in order of end. A state that this matcher
  // cannot have made is taken as Start().
  template <class OnMatch>
  std::uint32_t Scan(std::uint32_t state, const std::uint8_t* data, std::size_t size,
                     OnMatch&& onMatch) const;
  // The matches that the end of the stream would confirm (they end at the
  // last byte scanned): onMatch(std::uint32_t pattern) for each.
  template <class OnMatch>
  void Pending(std::uint32_t state, OnMatch&& onMatch) const;
  // Where the longest match of `pattern` that ends at data[end] (exclusive)
  // begins, looking no further back than data[0]: the offset of its first
  // byte, checked against the start boundary rule (data[0] counts as
  // following a boundary); 0 when no start is found within data (the match
  // began in an earlier piece). Linear in end; no allocation.
  std::size_t MatchStart(std::uint32_t pattern, const std::uint8_t* data, std::size_t end) const;
  std::uint32_t PatternCount() const { return patternCount_; }
  // Figures for the benchmark and the engine's log.
  std::uint32_t StateCount() const { return stateCount_; }
  std::uint32_t ClassCount() const { return classCount_; }

 private:
  static constexpr std::uint32_t kSetWords = kMaxPatternPositions / 64;
  // Pieces of kTwoChains bytes and more are run as two chains, from
  // kFourChains as four; a chain after the first starts kShortWarmUp bytes
  // (two chains) or kLongWarmUp bytes (four) before its stretch and holds at
  // most kHeldReports reporting states.
  static constexpr std::size_t kTwoChains = 48;
  static constexpr std::size_t kFourChains = 512;
  static constexpr std::size_t kShortWarmUp = 16;
  static constexpr std::size_t kLongWarmUp = 32;
  static constexpr std::size_t kHeldReports = 32;

  bool Valid(std::uint32_t state) const {
    return table_ != nullptr && state < limit_ && (state & (rowBytes_ - 1)) == 0;
  }
  std::uint32_t Column(std::uint32_t state, std::uint32_t column) const {
    std::uint32_t value;
    std::memcpy(&value, table_ + state + column, sizeof value);
    return value;
  }
  // One step: the byte's column of the table, then the state's row in it.
  std::uint32_t Step(std::uint32_t state, std::uint8_t byte) const {
    std::uint32_t value;
    std::memcpy(&value, byteColumns_[byte] + state, sizeof value);
    return value;
  }
  const PhraseStateInfo& Info(std::uint32_t state) const {
    return infos_[Column(state, classCount_ * 4)];
  }
  template <class OnMatch>
  void Report(std::uint32_t state, std::size_t at, OnMatch& onMatch) const;
  template <class OnMatch>
  std::uint32_t Run(std::uint32_t state, const std::uint8_t* data, std::size_t from, std::size_t to,
                    OnMatch& onMatch) const;
  template <std::size_t N, std::size_t kWarmUp, class OnMatch>
  std::uint32_t RunChains(std::uint32_t state, const std::uint8_t* data, std::size_t size,
                          OnMatch& onMatch) const;
  template <class T>
  static bool Section(const std::uint8_t* base, std::size_t size, std::uint32_t offset,
                      std::uint64_t count, const T*& out);

  const std::uint16_t* columns_ = nullptr;
  // Per byte, the table's start plus the byte's column: a step is then one
  // load at this plus the state.
  const std::uint8_t* byteColumns_[256] = {};
  const std::uint8_t* table_ = nullptr;
  const PhraseStateInfo* infos_ = nullptr;
  const std::uint8_t* lists_ = nullptr;
  const PhraseReverseEntry* reverse_ = nullptr;
  const std::uint64_t* reverseBase_ = nullptr;  // the blob, as 8-byte words
  std::uint32_t patternCount_ = 0;
  std::uint32_t classCount_ = 0;
  std::uint32_t rowBytes_ = 4;
  std::uint32_t stateCount_ = 0;
  std::uint32_t limit_ = 0;  // stateCount_ * rowBytes_
  std::uint32_t start_ = 0;
  std::uint32_t matchFloor_ = 0;
};

template <class T>
bool PhraseMatcher::Section(const std::uint8_t* base, std::size_t size, std::uint32_t offset,
                            std::uint64_t count, const T*& out) {
  if (offset % 8 != 0 || offset > size) return false;
  if (count > (size - offset) / sizeof(T)) return false;
  out = reinterpret_cast<const T*>(base + offset);
  return true;
}

inline bool PhraseMatcher::Attach(const void* blob, std::size_t size) {
  *this = PhraseMatcher();
  const auto* base = static_cast<const std::uint8_t*>(blob);
  if (base == nullptr || reinterpret_cast<std::uintptr_t>(base) % 8 != 0) return false;
  if (size < sizeof(PhraseBlobHeader) || size > kPhraseBlobSizeLimit) return false;
  PhraseBlobHeader header;
  std::memcpy(&header, base, sizeof header);
  if (std::memcmp(header.magic, kPhraseBlobMagic, sizeof header.magic) != 0) return false;
  if (header.version != kPhraseBlobVersion || header.size != size || size % 8 != 0) return false;
  if (header.checksum != PhraseBlobChecksum(base + 16, size - 16)) return false;
  if (header.patternCount > kMaxPhrasePatterns) return false;
  if (header.classCount == 0 || header.classCount > 255) return false;
  if (header.rowShift > 11 || (1u << header.rowShift) <= 4 * header.classCount) return false;
  if (header.stateCount == 0 || header.stateCount > (size >> header.rowShift)) return false;
  const std::uint32_t rowBytes = 1u << header.rowShift;
  const std::uint32_t limit = header.stateCount * rowBytes;

  const std::uint16_t* columns;
  const std::uint32_t* rows;
  const PhraseStateInfo* infos;
  const std::uint8_t* lists;
  const PhraseReverseEntry* reverse;
  if (!Section(base, size, header.columnsOffset, 256, columns) ||
      !Section(base, size, header.transitionsOffset, std::uint64_t{limit / 4}, rows) ||
      !Section(base, size, header.infoOffset, header.infoCount, infos) ||
      !Section(base, size, header.listOffset, header.listSize, lists) ||
      !Section(base, size, header.reverseOffset, header.patternCount, reverse)) {
    return false;
  }
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (columns[byte] % 4 != 0 || columns[byte] / 4 >= header.classCount) return false;
  }
  if (header.startState >= limit || (header.startState & (rowBytes - 1)) != 0) return false;
  if (header.matchFloor > limit || (header.matchFloor & (rowBytes - 1)) != 0) return false;

  // Every transition lands on a row; every row names a description.
  const std::uint32_t rowWords = rowBytes / 4;
  std::uint32_t bad = 0;
  for (std::uint32_t row = 0; row < limit / 4; row += rowWords) {
    for (std::uint32_t column = 0; column < header.classCount; ++column) {
      const std::uint32_t next = rows[row + column];
      bad |= static_cast<std::uint32_t>(next >= limit) | (next & (rowBytes - 1));
    }
    bad |= static_cast<std::uint32_t>(rows[row + header.classCount] >= header.infoCount);
  }
  if (bad != 0) return false;
  for (std::uint32_t i = 0; i < header.infoCount; ++i) {
    const PhraseStateInfo& info = infos[i];
    const std::uint64_t end =
        std::uint64_t{info.listBegin} + info.confirmed + info.completed + info.pending;
    if (end > header.listSize) return false;
  }
  for (std::uint32_t i = 0; i < header.listSize; ++i) {
    if (lists[i] >= header.patternCount) return false;
  }
  // A state's description must agree with its place: reporting states, and
  // only they, lie at or above the floor.
  for (std::uint32_t row = 0; row < limit / 4; row += rowWords) {
    const PhraseStateInfo& info = infos[rows[row + header.classCount]];
    const bool reports = info.confirmed + info.completed != 0;
    if (reports != (row * 4 >= header.matchFloor)) return false;
  }
  for (std::uint32_t pattern = 0; pattern < header.patternCount; ++pattern) {
    const PhraseReverseEntry& entry = reverse[pattern];
    if (entry.positionCount > kMaxPatternPositions) return false;
    const std::uint64_t words = (entry.positionCount + 63) / 64;
    const std::uint64_t sets = std::uint64_t{header.classCount} + entry.positionCount + 3;
    const std::uint64_t* unused;
    if (!Section(base, size, entry.offset, sets * words, unused)) return false;
  }

  columns_ = columns;
  for (std::size_t byte = 0; byte < 256; ++byte) {
    byteColumns_[byte] = reinterpret_cast<const std::uint8_t*>(rows) + columns[byte];
  }
  table_ = reinterpret_cast<const std::uint8_t*>(rows);
  infos_ = infos;
  lists_ = lists;
  reverse_ = reverse;
  reverseBase_ = reinterpret_cast<const std::uint64_t*>(base);
  patternCount_ = header.patternCount;
  classCount_ = header.classCount;
  rowBytes_ = rowBytes;
  stateCount_ = header.stateCount;
  limit_ = limit;
  start_ = header.startState;
  matchFloor_ = header.matchFloor;
  return true;
}

template <class OnMatch>
inline void PhraseMatcher::Report(std::uint32_t state, std::size_t at, OnMatch& onMatch) const {
  const PhraseStateInfo& info = Info(state);
  const std::uint8_t* entry = lists_ + info.listBegin;
  for (std::uint32_t i = 0; i < info.confirmed; ++i) onMatch(std::uint32_t{*entry++}, at);
  for (std::uint32_t i = 0; i < info.completed; ++i) onMatch(std::uint32_t{*entry++}, at + 1);
}

template <class OnMatch>
inline std::uint32_t PhraseMatcher::Run(std::uint32_t state, const std::uint8_t* data,
                                        std::size_t from, std::size_t to, OnMatch& onMatch) const {
  const std::uint32_t floor = matchFloor_;
  for (std::size_t i = from; i < to; ++i) {
    state = Step(state, data[i]);
    if (state >= floor) [[unlikely]]
      Report(state, i, onMatch);
  }
  return state;
}

template <std::size_t N, std::size_t kWarmUp, class OnMatch>
inline std::uint32_t PhraseMatcher::RunChains(std::uint32_t state, const std::uint8_t* data,
                                              std::size_t size, OnMatch& onMatch) const {
  // Chain 0 runs from `state` over data[0, steps); chain k (k >= 1) from
  // Start over data[first_k, first_k + steps), first_k = k * (steps -
  // kWarmUp), its result counting from first_k + kWarmUp, where the chain
  // before it ends. All take the same number of steps, the last one up to
  // N - 1 fewer (it stops at the end of data).
  const std::size_t steps = (size + (N - 1) * kWarmUp + N - 1) / N;
  const std::size_t stride = steps - kWarmUp;
  const std::size_t lastSteps = size - (N - 1) * stride;
  const std::uint32_t floor = matchFloor_;
  std::uint32_t states[N];
  const std::uint8_t* starts[N];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < N; ++k) {
    states[k] = k == 0 ? state : start_;
    starts[k] = data + k * stride;
  }
  std::size_t i = 0;
  for (; i < kWarmUp; ++i) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) states[k] = Step(states[k], starts[k][i]);
    if (states[0] >= floor) [[unlikely]]
      Report(states[0], i, onMatch);
  }
  std::uint32_t atJoin[N];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < N; ++k) atJoin[k] = states[k];
  struct Held {
    std::uint32_t state;
    std::size_t at;
  } held[N][kHeldReports];
  std::size_t heldCount[N] = {};
  bool heldAll[N];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < N; ++k) heldAll[k] = true;
  auto check = [&](std::size_t k, std::size_t at) {
    if (states[k] < floor) [[likely]]
      return;
    if (k == 0) {
      Report(states[0], at, onMatch);
    } else if (heldCount[k] < kHeldReports) {
      held[k][heldCount[k]++] = {states[k], k * stride + at};
    } else {
      heldAll[k] = false;
    }
  };
  // Each chain's bytes are read eight at a time and taken apart in
  // registers: a load less per step.
  constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  constexpr unsigned kByteShift[8] = {kLittle ? 0u : 56u,  kLittle ? 8u : 48u, kLittle ? 16u : 40u,
                                      kLittle ? 24u : 32u, kLittle ? 32u : 24u, kLittle ? 40u : 16u,
                                      kLittle ? 48u : 8u,  kLittle ? 56u : 0u};
  for (; i + 8 <= lastSteps; i += 8) {
    std::uint64_t words[N];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) std::memcpy(&words[k], starts[k] + i, 8);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      bool any = false;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < N; ++k) {
        states[k] = Step(states[k], static_cast<std::uint8_t>(words[k] >> kByteShift[j]));
        any |= states[k] >= floor;
      }
      if (any) [[unlikely]] {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < N; ++k) check(k, i + j);
      }
    }
  }
  for (; i < lastSteps; ++i) {
    bool any = false;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) {
      states[k] = Step(states[k], starts[k][i]);
      any |= states[k] >= floor;
    }
    if (any) [[unlikely]] {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < N; ++k) check(k, i);
    }
  }
  for (; i < steps; ++i) {
    for (std::size_t k = 0; k + 1 < N; ++k) {
      states[k] = Step(states[k], starts[k][i]);
      check(k, i);
    }
  }
  // Where chain k's state where it takes over is the state the chains
  // before it end in, its result is exact; otherwise its stretch is run again.
  std::uint32_t end = states[0];
  for (std::size_t k = 1; k < N; ++k) {
    const std::size_t from = k * stride + kWarmUp;
    const std::size_t to = k + 1 < N ? from + stride : size;
    if (end == atJoin[k] && heldAll[k]) {
      for (std::size_t h = 0; h < heldCount[k]; ++h)
        Report(held[k][h].state, held[k][h].at, onMatch);
      end = states[k];
    } else {
      end = Run(end, data, from, to, onMatch);
    }
  }
  return end;
}

template <class OnMatch>
inline std::uint32_t PhraseMatcher::Scan(std::uint32_t state, const std::uint8_t* data,
                                         std::size_t size, OnMatch&& onMatch) const {
  if (table_ == nullptr) return state;
  if (!Valid(state)) state = start_;
  if (size < kTwoChains) return Run(state, data, 0, size, onMatch);
  if (size < kFourChains) return RunChains<2, kShortWarmUp>(state, data, size, onMatch);
  return RunChains<4, kLongWarmUp>(state, data, size, onMatch);
}

template <class OnMatch>
inline void PhraseMatcher::Pending(std::uint32_t state, OnMatch&& onMatch) const {
  if (!Valid(state)) return;
  const PhraseStateInfo& info = Info(state);
  const std::uint8_t* entry = lists_ + info.listBegin + info.confirmed + info.completed;
  for (std::uint32_t i = 0; i < info.pending; ++i) onMatch(std::uint32_t{*entry++});
}

inline std::size_t PhraseMatcher::PartialFrom(std::uint32_t state, const std::uint8_t* data,
                                              std::size_t size) const {
  if (table_ == nullptr) return size;
  if (!Valid(state)) state = start_;
  std::size_t from = Quiet(state) ? 0 : size + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = Step(state, data[i]);
    if ((Info(state).flags & kPhraseStateQuiet) != 0) from = i + 1;
  }
  return from;
}

inline std::size_t PhraseMatcher::MatchStart(std::uint32_t pattern, const std::uint8_t* data,
                                             std::size_t end) const {
  if (table_ == nullptr || pattern >= patternCount_ || end == 0 || data == nullptr) return 0;
  const PhraseReverseEntry& entry = reverse_[pattern];
  if (entry.positionCount == 0) return 0;
  const std::uint32_t words = (entry.positionCount + 63) / 64;
  const std::uint64_t* const accepts = reverseBase_ + entry.offset / 8;
  const std::uint64_t* const before = accepts + std::size_t{classCount_} * words;
  const std::uint64_t* const ends = before + std::size_t{entry.positionCount} * words;
  const std::uint64_t* const beginsWord = ends + words;
  const std::uint64_t* const beginsOther = beginsWord + words;
  auto acceptsByte = [&](std::uint8_t byte) {
    return accepts + std::size_t{columns_[byte] / 4u} * words;
  };

  // Bits past the last position are never taken, whatever the blob holds.
  std::uint64_t inRange[kSetWords] = {};
  for (std::uint32_t w = 0; w < words; ++w) {
    const std::uint32_t left = entry.positionCount - w * 64;
    inRange[w] = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
  }
  // active: positions that the byte at `at` can stand for, in a match whose
  // remainder reaches `end`.
  std::uint64_t active[kSetWords] = {};
  std::size_t at = end - 1;
  const std::uint64_t* accept = acceptsByte(data[at]);
  bool any = false;
  for (std::uint32_t w = 0; w < words; ++w) {
    active[w] = ends[w] & accept[w] & inRange[w];
    any |= active[w] != 0;
  }
  std::size_t start = 0;
  while (any) {
    const bool boundary = at == 0 || !IsPhraseWordByte(data[at - 1]);
    for (std::uint32_t w = 0; w < words; ++w) {
      if ((active[w] & beginsOther[w]) != 0 || (boundary && (active[w] & beginsWord[w]) != 0)) {
        start = at;
        break;
      }
    }
    if (at == 0) break;
    --at;
    std::uint64_t previous[kSetWords] = {};
    for (std::uint32_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = active[w]; bits != 0; bits &= bits - 1) {
        const std::uint32_t position = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
        const std::uint64_t* predecessors = before + std::size_t{position} * words;
        for (std::uint32_t v = 0; v < words; ++v) previous[v] |= predecessors[v];
      }
    }
    accept = acceptsByte(data[at]);
    any = false;
    for (std::uint32_t w = 0; w < words; ++w) {
      active[w] = previous[w] & accept[w] & inRange[w];
      any |= active[w] != 0;
    }
  }
  return start;
}

}  // namespace lumarkin::filter
