// The notation (phrase/matcher.h): a pattern's text read leniently into
// groups of alternatives, and the groups made into the pattern's positions.
#include <algorithm>

#include "phrase/compiler/parts.h"
#include "platform/textio.h"

namespace lumarkin::filter {

namespace compiler {

// Each non-space byte of an alternative becomes a case-folded position. Each run of spaces becomes
// one self-following position for one or more non-word bytes. Groups are joined by a similar
// separator that may also be skipped. Example: "[a,bc][d]" gives a=0, b=1, c=2, separator 3, d=4;
// positions 0, 2 and 3 are followed by 3 and 4, positions 0 and 1 begin, and 4 ends.
std::vector<Position> BuildPositions(const PhrasePattern& pattern) {
  struct Alternative {
    std::uint16_t first;
    std::uint16_t last;
  };
  const std::size_t groupCount = pattern.groups.size();
  std::vector<Position> positions;
  std::vector<std::vector<Alternative>> alternatives(groupCount);
  std::vector<bool> optional(groupCount, false);
  std::vector<int> separator(groupCount, -1);
  auto add = [&](bool anyNonWord, std::uint8_t byte) {
    positions.push_back({anyNonWord, byte, false, false, {}});
    return static_cast<std::uint16_t>(positions.size() - 1);
  };
  for (std::size_t g = 0; g < groupCount; ++g) {
    for (const std::string& text : pattern.groups[g]) {
      if (text.empty()) {
        optional[g] = true;
        continue;
      }
      const std::uint16_t first = static_cast<std::uint16_t>(positions.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
          while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
          const std::uint16_t blank = add(true, 0);
          positions[blank].follow.push_back(blank);
        } else {
          add(false, FoldCase(static_cast<std::uint8_t>(text[i])));
        }
        // This is true from the alternative's second position on, which chains it after the one
        // before.
        if (positions.size() - 1 > first) {
          positions[positions.size() - 2].follow.push_back(
              static_cast<std::uint16_t>(positions.size() - 1));
        }
      }
      alternatives[g].push_back({first, static_cast<std::uint16_t>(positions.size() - 1)});
    }
    // The last group gets no separator, so separator[g] stays -1 there.
    if (g + 1 < groupCount) {
      separator[g] = add(true, 0);
      positions[separator[g]].follow.push_back(static_cast<std::uint16_t>(separator[g]));
    }
  }
  // Too many positions give an empty list, the same as a pattern with nothing to match.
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
  // A match may begin in any group up to the first non-optional one, and the loop below lets it
  // end in any group from the last non-optional one on.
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
  for (Position& position : positions) {
    std::sort(position.follow.begin(), position.follow.end());
    position.follow.erase(std::unique(position.follow.begin(), position.follow.end()),
                          position.follow.end());
  }
  return positions;
}

}  // namespace compiler

// Reading is lenient: '[' and ']' close the open group, '[' opens one, and a comma or any other
// byte opens one if none is open, so text outside brackets forms groups too. Example: in "[a] [b]"
// the space forms a group whose only alternative trims to "", which is dropped.
PhrasePattern ParsePhrase(std::string_view text) {
  PhrasePattern pattern;
  std::vector<std::string> group;
  std::string alternative;
  bool groupOpen = false;
  auto closeAlternative = [&] {
    group.push_back(std::string(platform::Trim(alternative, " ")));
    alternative.clear();
  };
  auto closeGroup = [&] {
    // A second ']' in a row finds no open group and does nothing.
    if (!groupOpen) return;
    closeAlternative();
    const bool somethingToMatch =
        std::any_of(group.begin(), group.end(), [](const std::string& a) { return !a.empty(); });
    if (somethingToMatch) pattern.groups.push_back(std::move(group));
    group.clear();
    groupOpen = false;
  };
  for (char ch : text) {
    switch (ch) {
      case '[':
        closeGroup();
        groupOpen = true;
        break;
      case ']':
        closeGroup();
        break;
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

// Scans left to right and returns the first problem met; text outside brackets is not checked.
// Example: "[a]]" gives kNotOpened and "[ , ]" gives kEmptyGroup. "," passes the scan, but
// ParsePhrase drops its all-empty group, so it gives kNothingToMatch.
PhraseProblem FindPhraseProblem(std::string_view text) {
  if (platform::Trim(text, " ").empty()) return PhraseProblem::kEmpty;
  bool open = false;
  bool groupHasText = false;
  for (char ch : text) {
    if (ch == '[') {
      if (open) return PhraseProblem::kNested;
      open = true;
      groupHasText = false;
    } else if (ch == ']') {
      if (!open) return PhraseProblem::kNotOpened;
      if (!groupHasText) return PhraseProblem::kEmptyGroup;
      open = false;
    } else if (open && ch != ' ' && ch != ',') {
      groupHasText = true;
    }
  }
  if (open) return PhraseProblem::kNotClosed;
  return ParsePhrase(text).groups.empty() ? PhraseProblem::kNothingToMatch : PhraseProblem::kNone;
}

}  // namespace lumarkin::filter
