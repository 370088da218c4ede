// CompilePhrases: the patterns read and checked, then the largest set of
// them, kept in list order, whose automaton fits the blob's size and the
// time a compile may take.
#include <algorithm>
#include <optional>
#include <utility>

#include "phrase/compiler.h"
#include "phrase/compiler/parts.h"

namespace lumarkin::filter {

using namespace compiler;

namespace {

// Work allowed for one automaton (about 10 times what a full list of
// ordinary entries takes), for one pattern alone (about 50 times what an
// ordinary entry takes), and for all the automata that one compile tries
// (about 0.2 s at worst).
constexpr std::size_t kTrialWork = 1'000'000;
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
  if (fixed >= sizeLimit) return std::nullopt;
  const std::size_t rowBytes = std::size_t{1} << RowShift(automaton.classes.count);
  const Positions positions = CombinePositions(patterns, automaton.classes);
  if (!BuildStates(positions, automaton, (sizeLimit - fixed) / rowBytes, maxWork, work)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> blob = Assemble(automaton, patterns, patternCount, positions);
  if (blob.size() > sizeLimit) return std::nullopt;
  return blob;
}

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

CompiledPhrases CompilePhrases(const std::vector<std::string>& patterns, std::size_t sizeLimit) {
  CompiledPhrases result;
  result.used.assign(patterns.size(), false);
  const auto patternCount =
      static_cast<std::uint32_t>(std::min<std::size_t>(patterns.size(), kMaxPhrasePatterns));
  std::vector<std::pair<std::size_t, std::string>> problems;
  auto leaveOut = [&](std::size_t index, const std::string& why) {
    problems.emplace_back(
        index, "pattern " + std::to_string(index) + " " + Quoted(patterns[index]) + ": " + why);
  };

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

  std::vector<const Candidate*> all;
  for (const Candidate& candidate : candidates) all.push_back(&candidate);
  std::size_t work = 0;
  auto tryBuild = [&](const std::vector<const Candidate*>& patterns, std::size_t maxWork) {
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
      std::size_t fails = remaining + 1;
      if (next == 0) {
        if (auto trial = tryBuild(all, kTrialWork)) {
          fits = remaining;
          blob = std::move(trial);
        } else {
          fails = remaining;
        }
      }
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
      kept = keptAnd(fits);
      next += fits;
      if (next < all.size() && work < kCompileWork) {
        leaveOut(all[next]->pattern, tooBig);
        ++next;
      }
    }
    for (; next < all.size(); ++next) {
      leaveOut(all[next]->pattern, "not tried: the list takes too long to compile");
    }
    for (std::size_t i = notTried; i < candidates.size(); ++i) {
      leaveOut(candidates[i].pattern, "not tried: the list takes too long to compile");
    }
  }
  for (const Candidate* candidate : kept) result.used[candidate->pattern] = true;
  if (blob) result.blob = std::move(*blob);
  std::stable_sort(problems.begin(), problems.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, problem] : problems) result.problems.push_back(std::move(problem));
  return result;
}

}  // namespace lumarkin::filter
