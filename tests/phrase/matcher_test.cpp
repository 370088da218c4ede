// The phrase compiler and matcher against the matching rules written at the
// top of phrase/matcher.h: a table of patterns and texts, every text also fed
// in two pieces split at every offset and byte by byte; random texts and
// random patterns against a plain backtracking matcher; MatchStart, Idle,
// Pending; Attach on damaged and forged blobs; compiling odd and oversized
// lists; the runtime in a program built without the C++ library.
#include "phrase/matcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "phrase/compiler.h"
#include "tests/phrase/sample_phrases.h"

namespace {

using namespace lumarkin::filter;

using Match = std::pair<std::uint32_t, std::size_t>;  // (pattern, end)
using Matches = std::set<Match>;

bool IsWord(std::uint8_t byte) {
  return std::isalnum(byte) != 0 || byte >= 0x80;  // "C" locale: ASCII only
}

std::uint8_t Lower(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + 32) : byte;
}

// The rules, followed to the letter by backtracking: every start, every way
// of choosing alternatives and of spending separators.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) parsed_.push_back(ParsePhrase(pattern));
  }

  Matches Find(const std::string& text) const {
    Matches matches;
    for (const auto& [match, start] : FindWithStarts(text)) matches.insert(match);
    return matches;
  }

  // Each match with the start of the longest match that ends there.
  std::map<Match, std::size_t> FindWithStarts(const std::string& text) const {
    std::map<Match, std::size_t> matches;
    for (std::uint32_t p = 0; p < parsed_.size(); ++p) {
      for (std::size_t start = 0; start < text.size(); ++start) {
        const auto first = static_cast<std::uint8_t>(text[start]);
        if (IsWord(first) && start > 0 && IsWord(static_cast<std::uint8_t>(text[start - 1]))) {
          continue;
        }
        std::set<std::size_t> ends;
        std::set<std::tuple<std::size_t, std::size_t, bool>> visited;
        Groups(parsed_[p], 0, start, false, text, ends, visited);
        for (std::size_t end : ends) {
          const auto last = static_cast<std::uint8_t>(text[end - 1]);
          if (IsWord(last) && end < text.size() && IsWord(static_cast<std::uint8_t>(text[end]))) {
            continue;
          }
          matches.emplace(Match{p, end}, start);  // starts rise: the first is the longest
        }
      }
    }
    return matches;
  }

 private:
  // Group g onwards from `at`; `matched` once some alternative took bytes.
  static void Groups(const PhrasePattern& pattern, std::size_t g, std::size_t at, bool matched,
                     const std::string& text, std::set<std::size_t>& ends,
                     std::set<std::tuple<std::size_t, std::size_t, bool>>& visited) {
    if (!visited.insert({g, at, matched}).second) return;
    if (g == pattern.groups.size()) {
      if (matched) ends.insert(at);
      return;
    }
    for (const std::string& alternative : pattern.groups[g]) {
      if (alternative.empty()) {
        Groups(pattern, g + 1, at, matched, text, ends, visited);
        continue;
      }
      // Before an alternative that follows another: any run of non-word
      // bytes, or none.
      std::size_t from = at;
      do {
        std::set<std::size_t> after;
        Alternative(alternative, 0, from, text, after);
        for (std::size_t end : after) Groups(pattern, g + 1, end, true, text, ends, visited);
      } while (matched && from < text.size() && !IsWord(static_cast<std::uint8_t>(text[from++])));
    }
  }

  static void Alternative(const std::string& alternative, std::size_t i, std::size_t at,
                          const std::string& text, std::set<std::size_t>& ends) {
    if (i == alternative.size()) {
      ends.insert(at);
      return;
    }
    if (alternative[i] == ' ') {
      std::size_t next = i;
      while (next < alternative.size() && alternative[next] == ' ') ++next;
      for (std::size_t k = at; k < text.size() && !IsWord(static_cast<std::uint8_t>(text[k]));
           ++k) {
        Alternative(alternative, next, k + 1, text, ends);
      }
      return;
    }
    if (at < text.size() && Lower(static_cast<std::uint8_t>(text[at])) ==
                                Lower(static_cast<std::uint8_t>(alternative[i]))) {
      Alternative(alternative, i + 1, at + 1, text, ends);
    }
  }

  std::vector<PhrasePattern> parsed_;
};

class Compiled {
 public:
  explicit Compiled(const std::vector<std::string>& patterns)
      : compiled_(CompilePhrases(patterns)) {
    // A copy in 8-byte aligned storage, as the image gives it.
    storage_.resize((compiled_.blob.size() + 7) / 8);
    std::memcpy(storage_.data(), compiled_.blob.data(), compiled_.blob.size());
    attached_ = matcher_.Attach(storage_.data(), compiled_.blob.size());
  }

  bool attached() const { return attached_; }
  const PhraseMatcher& matcher() const { return matcher_; }
  const CompiledPhrases& compiled() const { return compiled_; }

  // The whole text as one stream cut into pieces at `cuts`: the (pattern,
  // absolute end) pairs, with the stream's end; fails the test when calls do
  // not come in order of end.
  Matches Run(const std::string& text, const std::vector<std::size_t>& cuts) const {
    Matches matches;
    std::uint32_t state = matcher_.Start();
    std::size_t pieceStart = 0;
    std::size_t lastEnd = 0;
    std::vector<std::size_t> bounds = cuts;
    bounds.push_back(text.size());
    for (std::size_t bound : bounds) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(text.data()) + pieceStart;
      state = matcher_.Scan(
          state, data, bound - pieceStart, [&](std::uint32_t pattern, std::size_t end) {
            EXPECT_LE(lastEnd, pieceStart + end) << "calls out of order in \"" << text << "\"";
            EXPECT_LE(end, bound - pieceStart);
            lastEnd = pieceStart + end;
            matches.insert({pattern, pieceStart + end});
          });
      pieceStart = bound;
    }
    matcher_.Pending(state, [&](std::uint32_t pattern) { matches.insert({pattern, text.size()}); });
    return matches;
  }
  Matches Run(const std::string& text) const { return Run(text, {}); }

 private:
  CompiledPhrases compiled_;
  std::vector<std::uint64_t> storage_;
  PhraseMatcher matcher_;
  bool attached_ = false;
};

TEST(PhraseMatcher, TableOfPatternsAndTexts) {
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::size_t> ends;  // where the one pattern matches
  } cases[] = {
      // Case folds for ASCII letters only.
      {"[Sex][Massage]", "sexmassage", {10}},
      {"[Sex][Massage]", "SEX MASSAGE!", {11}},
      {"[fuck][you]", "FuCk YoU", {8}},
      {"[\xc3\xa9t\xc3\xa9]", "\xc3\x89T\xc3\x89", {}},
      {"[\xc3\xa9t\xc3\xa9]", "\xc3\xa9T\xc3\xa9.", {5}},
      // Runs of separators, or none, between groups.
      {"[ass,cunt,twat][,hole]", "asshole", {7}},
      {"[ass,cunt,twat][,hole]", "ass hole", {3, 8}},
      {"[ass,cunt,twat][,hole]", "ass\r\n-- hole", {3, 12}},
      {"[fuck][you]", "fuck_you", {8}},
      {"[fuck][you]", std::string("fuck\0you", 8), {8}},
      {"[fuck][you]", "fuck2you", {}},
      // Empty alternatives make groups optional, in any place.
      {"[,up][the][butt]", "up the butt", {11}},
      {"[,up][the][butt]", "the butt", {8}},
      {"[,up][the][butt]", "upthebutt", {9}},
      {"[up][,the][butt]", "up butt", {7}},
      {"[up][the][,butt]", "up the", {6}},
      {"[up][the][,butt]", "up the butt", {6, 11}},
      {"[up][,the,his][,my][butt]", "up   his butt", {13}},
      {"[,a][,b]", "a b ab", {1, 3, 6}},
      // Word boundaries.
      {"[sex]", "Essex", {}},
      {"[sex]", "sextant", {}},
      {"[sex]", "sex.", {3}},
      {"[sex]", "sex", {3}},
      {"[sex]", "(sex)", {4}},
      {"[sex]", "sex2", {}},
      {"[sex]", "2sex", {}},
      {"[sex]", "sex.", {3}},
      {"[Adult.html]", "/Adult.html", {11}},
      {"[Adult.html]", "xAdult.html", {}},
      {"[Adult.html]", "Adult.htmlx", {}},
      {"[Adult.html]", "Adult.html?x=1", {10}},
      {"[.com]", "x.com", {5}},
      {"[.com]", "x.comma", {}},
      {"[18+]", "18+", {3}},
      {"[18+]", "18+x", {3}},
      {"[18+]", "x18+", {}},
      {"[fuck,fucking,fucked]", "fucking", {7}},
      {"[fuck,fucking,fucked]", "fuckin", {}},
      {"[hot][sex]", "hotsex hot sex", {6, 14}},
      // UTF-8 words, and UTF-8 bytes as neighbours (inside a word).
      {"[verdammt]", "Verdammt!", {8}},
      {"[verdammt]", "\xc3\xa9verdammt", {}},
      {"[verdammt]", "verdammt\xc3\xa9", {}},
      {"[schei\xc3\x9f"
       "e]",
       "So eine Schei\xc3\x9f"
       "e.",
       {16}},
      {"[\xd1\x81\xd1\x83\xd0\xba\xd0\xb0]",
       "\xd1\x82\xd1\x8b \xd1\x81\xd1\x83\xd0\xba\xd0\xb0!",
       {13}},
      {"[\xd1\x81\xd1\x83\xd0\xba\xd0\xb0]", "\xd1\x81\xd1\x83\xd0\xba\xd0\xb0\xd0\xbc", {}},
      // Blanks inside alternatives: one or more non-word bytes.
      {"[hard on]", "hard  on", {8}},
      {"[hard on]", "hard\non", {7}},
      {"[hard on]", "hardon", {}},
      {"[hard on]", "hard - on", {9}},
      {"[jerked   off]", "jerked off", {10}},
      {"[f u c k]", "f.u.c.k", {7}},
      // Lenient notation.
      {"badword", "a badword!", {9}},
      {"  [  sex ]  ", "sex", {3}},
      {"[fuck][you", "fuck you", {8}},
      {"fuck[you]", "fuckyou", {7}},
      {"fuck,shit", "shit", {4}},
      {"[a[b]", "a b", {3}},
      {"sex]toy", "sex toy", {7}},
      {"[,]", "anything , at all", {}},
      {"[ ]", "   ", {}},
      {"", "", {}},
      {"[]", "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern \"" + c.pattern + "\", text \"" + c.text + "\"");
    const Compiled compiled({c.pattern});
    ASSERT_TRUE(compiled.attached());
    Matches expected;
    for (std::size_t end : c.ends) expected.insert({0, end});
    EXPECT_EQ(compiled.Run(c.text), expected);
    EXPECT_EQ(ReferenceMatcher({c.pattern}).Find(c.text), expected);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(compiled.Run(c.text, {cut}), expected) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(compiled.Run(c.text, everyByte), expected) << "byte by byte";
  }
}

// Random texts that hit the patterns often: their alternatives, whole or
// cut, and whole patterns (an alternative of each group), in either case,
// glued with nothing, blanks, punctuation, line breaks, '_', a letter, a
// digit or a UTF-8 letter.
class TextMaker {
 public:
  TextMaker(const std::vector<std::string>& patterns, unsigned seed) : random_(seed) {
    for (const std::string& pattern : patterns) {
      parsed_.push_back(ParsePhrase(pattern));
      for (const auto& group : parsed_.back().groups) {
        for (const std::string& alternative : group) {
          if (!alternative.empty()) words_.push_back(alternative);
        }
      }
    }
    if (words_.empty()) words_.push_back("a");
  }

  std::string Make(std::size_t pieces) {
    static const char* const kGlue[] = {"",     "",  " ", " ",        "  ", ".", ", ", "-",
                                        "\r\n", "_", "x", "\xc3\xa9", "9",  "/", "\t"};
    auto glue = [&] { return kGlue[Pick(std::size(kGlue))]; };
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) {
      std::string piece;
      if (Pick(4) == 0) {
        for (const auto& group : parsed_[Pick(parsed_.size())].groups) {
          piece += group[Pick(group.size())];
          piece += glue();
        }
      } else {
        piece = words_[Pick(words_.size())];
        if (Pick(4) == 0) piece = piece.substr(Pick(piece.size()));
        if (Pick(4) == 0) piece = piece.substr(0, 1 + Pick(piece.size()));
      }
      for (char& ch : piece) {
        if (Pick(3) == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      text += piece;
      text += glue();
    }
    return text;
  }

  std::size_t Pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }

 private:
  std::mt19937 random_;
  std::vector<PhrasePattern> parsed_;
  std::vector<std::string> words_;
};

// Against the reference: the (pattern, end) set in one piece and split at
// two random places, and MatchStart for every match.
void ExpectSameAsReference(const std::vector<std::string>& patterns, TextMaker& maker, int texts,
                           std::size_t pieces) {
  const Compiled compiled(patterns);
  ASSERT_TRUE(compiled.attached());
  const ReferenceMatcher reference(patterns);
  for (int t = 0; t < texts; ++t) {
    const std::string text = maker.Make(1 + maker.Pick(pieces));
    const std::map<Match, std::size_t> expected = reference.FindWithStarts(text);
    Matches expectedSet;
    for (const auto& [match, start] : expected) expectedSet.insert(match);
    const Matches found = compiled.Run(text);
    ASSERT_EQ(found, expectedSet) << "text \"" << text << "\"";
    std::vector<std::size_t> cuts = {maker.Pick(text.size() + 1), maker.Pick(text.size() + 1)};
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(compiled.Run(text, cuts), expectedSet)
        << "text \"" << text << "\" cut at " << cuts[0] << ", " << cuts[1];
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    for (const auto& [match, start] : expected) {
      ASSERT_EQ(compiled.matcher().MatchStart(match.first, data, match.second), start)
          << "pattern " << match.first << " ending at " << match.second << " in \"" << text << "\"";
    }
  }
}

TEST(PhraseMatcher, FullListAgreesWithReference) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  TextMaker maker(patterns, 1);
  ExpectSameAsReference(patterns, maker, 3000, 12);
}

// Pieces of 48 bytes and more run as two chains, from 512 as four; texts of
// a few hundred to a few thousand bytes take those paths in one piece and in
// random pieces.
TEST(PhraseMatcher, LongTextsAgreeWithReference) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  TextMaker maker(patterns, 3);
  ExpectSameAsReference(patterns, maker, 60, 300);
}

// A chain after the first is taken only where it agrees with the chain
// before it at its join, and only while it could hold all its reports; the
// cases here defeat it both ways, and the result must not change.
TEST(PhraseMatcher, LongPiecesWhereTheSecondChainCannotBeTaken) {
  const Compiled compiled({"[a][b]", "[sex]"});
  struct Case {
    std::string text;
    Matches expected;
  };
  std::vector<Case> cases;
  // A run of blanks across the middle: the second chain starts in it
  // without knowing that "a" came before.
  cases.push_back({"a" + std::string(600, ' ') + "b", {{0, 602}}});
  cases.push_back({"a" + std::string(600, '\n') + "b!", {{0, 602}}});
  // More reporting states in the second half than it can hold.
  Case many;
  for (int i = 0; i < 200; ++i) {
    many.text += "sex ";
    many.expected.insert({1, many.text.size() - 1});
  }
  cases.push_back(many);
  // Few enough: held and given after the first half's.
  Case few;
  few.text = std::string(400, '.') + "sex " + std::string(400, '.') + "sex";
  few.expected = {{1, 403}, {1, 807}};
  cases.push_back(few);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + "...");
    EXPECT_EQ(compiled.Run(c.text), c.expected);
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(compiled.Run(c.text, everyByte), c.expected);
    EXPECT_EQ(compiled.Run(c.text, {c.text.size() / 3}), c.expected);
  }
}

// Pieces from 48 bytes run as two chains, from 512 as four. A match
// slid across every place of a long text meets every join between chains:
// the blanks in "a ... b" make a chain that starts among them miss the "a"
// (its join fails and its stretch runs again); "sex " puts a report on every
// byte either side of a join. In one piece and in pieces of sizes that take
// each way.
TEST(PhraseMatcher, MatchesSlidAcrossEveryJoinBetweenChains) {
  const Compiled compiled({"[a][b]", "[sex]"});
  std::string filler;
  while (filler.size() < 2048) filler += "x ";
  const std::string blanks = "a" + std::string(60, ' ') + "b ";
  struct Case {
    std::string inserted;
    std::uint32_t pattern;
    std::size_t endInInserted;
  } cases[] = {{blanks, 0, blanks.size() - 1}, {"sex ", 1, 3}};
  for (std::size_t piece : {std::size_t{0}, std::size_t{48}, std::size_t{64}, std::size_t{300},
                            std::size_t{511}, std::size_t{600}}) {
    for (const Case& c : cases) {
      for (std::size_t at = 2; at + c.inserted.size() <= filler.size(); at += 2) {
        std::string text = filler;
        text.replace(at, c.inserted.size(), c.inserted);
        std::vector<std::size_t> cuts;
        for (std::size_t cut = piece; piece != 0 && cut < text.size(); cut += piece) {
          cuts.push_back(cut);
        }
        const Matches expected = {{c.pattern, at + c.endInInserted}};
        ASSERT_EQ(compiled.Run(text, cuts), expected)
            << "\"" << c.inserted.substr(0, 4) << "...\" at " << at << ", pieces of " << piece;
      }
    }
  }
}

// Whole texts fed in pieces of one size, for sizes on either side of where
// the number of chains changes.
TEST(PhraseMatcher, PiecesOfEverySizeAgreeWithReference) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  const Compiled compiled(patterns);
  ASSERT_TRUE(compiled.attached());
  const ReferenceMatcher reference(patterns);
  TextMaker maker(patterns, 5);
  for (int t = 0; t < 12; ++t) {
    const std::string text = maker.Make(200 + maker.Pick(600));
    Matches expected;
    for (const auto& [match, start] : reference.FindWithStarts(text)) expected.insert(match);
    for (std::size_t piece : {1, 47, 48, 49, 64, 100, 511, 512, 513, 1460, 4000}) {
      std::vector<std::size_t> cuts;
      for (std::size_t cut = piece; cut < text.size(); cut += piece) cuts.push_back(cut);
      ASSERT_EQ(compiled.Run(text, cuts), expected)
          << "text \"" << text << "\" in pieces of " << piece;
    }
  }
}

// Every piece size up to past where four chains begin, so that each chain
// ends its eight-byte reads at every remainder and every step within them
// meets a report; a text dense with matches (some chains hold more reports
// than they can) and one of the phrases' words.
TEST(PhraseMatcher, EveryPieceSizeAgreesWithReference) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  const Compiled compiled(patterns);
  ASSERT_TRUE(compiled.attached());
  const ReferenceMatcher reference(patterns);
  TextMaker maker(patterns, 11);
  std::string dense;
  while (dense.size() < 1300) dense += "sex. XXX fuck you\r\nthe ass hole ";
  for (const std::string& text : {dense, maker.Make(250)}) {
    Matches expected;
    for (const auto& [match, start] : reference.FindWithStarts(text)) expected.insert(match);
    for (std::size_t piece = 1; piece <= 640; ++piece) {
      std::vector<std::size_t> cuts;
      for (std::size_t cut = piece; cut < text.size(); cut += piece) cuts.push_back(cut);
      ASSERT_EQ(compiled.Run(text, cuts), expected) << "pieces of " << piece << ": " << text;
    }
  }
}

TEST(PhraseMatcher, RandomPatternsAgreeWithReference) {
  std::mt19937 random(7);
  auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  // Few distinct bytes, so that patterns overlap and share prefixes: letters,
  // a digit, a blank, punctuation and a UTF-8 letter.
  static const char* const kPieces[] = {"a", "b", "c", "B", "1", " ", ".", "-", "\xc3\xa9"};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns(1 + pick(6));
    for (std::string& pattern : patterns) {
      const std::size_t groups = 1 + pick(4);
      for (std::size_t g = 0; g < groups; ++g) {
        pattern += '[';
        const std::size_t alternatives = 1 + pick(3);
        for (std::size_t a = 0; a < alternatives; ++a) {
          if (a > 0) pattern += ',';
          const std::size_t length = pick(5);
          for (std::size_t i = 0; i < length; ++i) pattern += kPieces[pick(std::size(kPieces))];
        }
        pattern += ']';
      }
    }
    SCOPED_TRACE(::testing::PrintToString(patterns));
    TextMaker maker(patterns, static_cast<unsigned>(round));
    ExpectSameAsReference(patterns, maker, 40, 8);
    if (HasFatalFailure()) return;
  }
}

TEST(PhraseMatcher, MatchStartGivesTheLongestMatchWithinData) {
  const Compiled compiled({"[,up][the,his][butt]", "[sex]", "[a][,b]"});
  struct Case {
    std::uint32_t pattern;
    std::string data;
    std::size_t end;
    std::size_t start;
  } cases[] = {
      {0, "look up the butt", 16, 5},
      {0, "look upthe butt", 15, 5},
      {0, "cup the butt", 12, 4},  // "cup" is no "up": the longest begins at "the"
      {0, "p the butt", 10, 2},    // "up" began in an earlier piece: what lies in data
      {0, "the  \r\n butt", 12, 0},
      {1, "sex", 3, 0},
      {1, "xsex sex", 8, 5},
      {2, "a b", 3, 0},
      {2, "a b", 1, 0},
      {2, "xa b", 4, 0},  // no start within data: 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiled.matcher().MatchStart(
                  c.pattern, reinterpret_cast<const std::uint8_t*>(c.data.data()), c.end),
              c.start)
        << c.data;
  }
  const std::uint8_t byte = 'a';
  EXPECT_EQ(compiled.matcher().MatchStart(9, &byte, 1), 0u) << "no such pattern";
  EXPECT_EQ(compiled.matcher().MatchStart(2, &byte, 0), 0u) << "nothing before end";
}

TEST(PhraseMatcher, IdleBetweenWordsAndPendingAtTheEnd) {
  const Compiled compiled(phrase_samples::FullPhraseList());
  const PhraseMatcher& matcher = compiled.matcher();
  auto after = [&](const std::string& text) {
    return matcher.Scan(matcher.Start(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        text.size(), [](std::uint32_t, std::size_t) {});
  };
  auto pending = [&](const std::string& text) {
    std::vector<std::uint32_t> patterns;
    matcher.Pending(after(text), [&](std::uint32_t pattern) { patterns.push_back(pattern); });
    return patterns;
  };
  EXPECT_TRUE(matcher.Idle(matcher.Start()));
  EXPECT_TRUE(matcher.Idle(after("hello, world ")));
  EXPECT_TRUE(matcher.Idle(after("the asshole ")));  // reported, nothing left open
  EXPECT_FALSE(matcher.Idle(after("hello")));        // inside a word: "sex" may not begin here
  EXPECT_FALSE(matcher.Idle(after("up the ")));      // "up the ass" may follow
  EXPECT_FALSE(matcher.Idle(after("fuck")));         // waits for the next byte
  EXPECT_FALSE(matcher.Idle(0xffffffffu));
  EXPECT_EQ(pending("fuck"), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(pending("up the asshole"), (std::vector<std::uint32_t>{1, 3, 9}));
  EXPECT_EQ(pending("fuck "), std::vector<std::uint32_t>{});
  EXPECT_EQ(pending("fucker"), std::vector<std::uint32_t>{});
  EXPECT_EQ(pending("Adult.html"), (std::vector<std::uint32_t>{18}));
}

// What a reader holds back at a pause: the bytes a match could still
// complete from, and nothing when none could.
TEST(PhraseMatcher, PartialFromFindsTheBytesAMatchCouldStillCompleteFrom) {
  const Compiled compiled(phrase_samples::FullPhraseList());
  const PhraseMatcher& matcher = compiled.matcher();
  auto bytes = [](const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
  };
  auto after = [&](const std::string& text) {
    return matcher.Scan(matcher.Start(), bytes(text), text.size(),
                        [](std::uint32_t, std::size_t) {});
  };
  EXPECT_TRUE(matcher.Quiet(matcher.Start()));
  EXPECT_TRUE(matcher.Quiet(after("hello")));  // a word that begins no phrase
  EXPECT_TRUE(matcher.Quiet(after("hello, world ")));
  EXPECT_FALSE(matcher.Quiet(after("up the ")));
  EXPECT_FALSE(matcher.Quiet(after("fuck")));
  EXPECT_FALSE(matcher.Quiet(0xffffffffu));
  struct Case {
    std::string text;
    std::size_t from;
  };
  const Case cases[] = {
      {"hello world", 11},          // nothing open: nothing held
      {"hello fu", 6},              // a word's beginning
      {"the last word: fuck", 15},  // a match waiting for its confirming byte
      {"we went up the ", 8},       // "up the ass" may follow
      {"hello fuck you", 6},        // "fuck you" waits for its confirming byte
      {"hello fuck you.", 15},      // done and reported
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matcher.PartialFrom(matcher.Start(), bytes(c.text), c.text.size()), c.from) << c.text;
  }
  // Begun before the data: no quiet point within it.
  const std::string rest = "ck";
  EXPECT_EQ(matcher.PartialFrom(after("fu"), bytes(rest), rest.size()), rest.size() + 1);
}

// A blob in a heap block of exactly its size, so that the sanitizer sees
// any read past its end.
class BlobCopy {
 public:
  explicit BlobCopy(const std::vector<std::uint8_t>& blob, std::size_t size)
      : bytes_(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size)) {}
  explicit BlobCopy(const std::vector<std::uint8_t>& blob) : BlobCopy(blob, blob.size()) {}

  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  PhraseBlobHeader header() const {
    PhraseBlobHeader header;
    std::memcpy(&header, bytes_.data(), sizeof header);
    return header;
  }
  // Writes the header back and makes the checksum fit again, as a forger
  // would.
  void Forge(const PhraseBlobHeader& header) {
    std::memcpy(bytes_.data(), &header, sizeof header);
    Reseal();
  }
  void Reseal() {
    const std::uint64_t checksum = PhraseBlobChecksum(bytes_.data() + 16, bytes_.size() - 16);
    std::memcpy(bytes_.data() + 8, &checksum, 8);
  }
  template <class T>
  void Put(std::size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    Reseal();
  }
  bool Attach(PhraseMatcher& matcher) { return matcher.Attach(bytes_.data(), bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Whatever a blob that passed Attach holds, the runtime stays inside it.
void Exercise(const PhraseMatcher& matcher, std::mt19937& random) {
  std::uint8_t data[600];
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  std::uint32_t state = matcher.Start();
  for (std::size_t size : {std::size_t{40}, std::size_t{300}, std::size_t{600}}) {
    state = matcher.Scan(state, data, size, [&](std::uint32_t pattern, std::size_t end) {
      EXPECT_LT(pattern, matcher.PatternCount());
      EXPECT_LE(end, size);
      EXPECT_LE(matcher.MatchStart(pattern, data, end), end);
    });
    matcher.Pending(state, [&](std::uint32_t pattern) { EXPECT_LT(pattern, 64u); });
    matcher.Idle(state);
  }
  for (std::uint32_t pattern = 0; pattern < 64; ++pattern) matcher.MatchStart(pattern, data, 600);
}

TEST(PhraseMatcherAttach, RefusesCutFlippedAndForeignBlobs) {
  const Compiled compiled({"[sex]", "[up][the,his][,ass]"});
  const std::vector<std::uint8_t>& blob = compiled.compiled().blob;
  PhraseMatcher matcher;
  for (std::size_t size : {std::size_t{0}, std::size_t{8}, sizeof(PhraseBlobHeader),
                           blob.size() - 8, blob.size() - 1}) {
    BlobCopy cut(blob, size);
    EXPECT_FALSE(cut.Attach(matcher)) << "cut to " << size;
  }
  for (std::size_t at = 0; at < blob.size(); ++at) {
    BlobCopy flipped(blob);
    flipped.data()[at] ^= 0x10;
    EXPECT_FALSE(flipped.Attach(matcher)) << "byte " << at << " flipped";
  }
  {
    std::vector<std::uint8_t> longer = blob;
    longer.resize(blob.size() + 8, 0);
    BlobCopy padded(longer);
    EXPECT_FALSE(padded.Attach(matcher)) << "size differs from the header's";
  }
  {
    BlobCopy misaligned(std::vector<std::uint8_t>(blob.size() + 4));
    std::memcpy(misaligned.data() + 4, blob.data(), blob.size());
    EXPECT_FALSE(matcher.Attach(misaligned.data() + 4, blob.size()));
  }
  EXPECT_FALSE(matcher.Attach(nullptr, blob.size()));
  // A refused blob leaves a matcher that finds nothing.
  const std::string text = "sex ";
  bool found = false;
  matcher.Scan(matcher.Start(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
               [&](std::uint32_t, std::size_t) { found = true; });
  EXPECT_FALSE(found);
  BlobCopy intact(blob);
  EXPECT_TRUE(intact.Attach(matcher));
}

TEST(PhraseMatcherAttach, RefusesForgedBlobsWithAFittingChecksum) {
  const Compiled compiled({"[sex]", "[up][the,his][,ass]"});
  const std::vector<std::uint8_t>& blob = compiled.compiled().blob;
  const PhraseBlobHeader original = BlobCopy(blob).header();
  const std::uint32_t rowBytes = 1u << original.rowShift;
  PhraseMatcher matcher;
  struct Forgery {
    const char* what;
    void (*forge)(BlobCopy&, const PhraseBlobHeader&, std::uint32_t rowBytes);
  } forgeries[] = {
      {"magic",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.magic[0] = 'X';
         b.Forge(changed);
       }},
      {"version",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.version = kPhraseBlobVersion + 1;
         b.Forge(changed);
       }},
      {"more states than fit",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.stateCount = h.stateCount + 1000;
         b.Forge(changed);
       }},
      {"rows too narrow for the classes",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.classCount = (1u << h.rowShift) / 4;
         b.Forge(changed);
       }},
      {"start off a row",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.startState = h.startState + 4;
         b.Forge(changed);
       }},
      {"section past the end",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.infoOffset = h.size - 8;
         b.Forge(changed);
       }},
      {"section offset misaligned",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         PhraseBlobHeader changed = h;
         changed.listOffset = h.listOffset + 1;
         b.Forge(changed);
       }},
      {"match floor moved",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t rowBytes) {
         PhraseBlobHeader changed = h;
         changed.matchFloor = h.matchFloor - rowBytes;
         b.Forge(changed);
       }},
      {"class column out of range",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint16_t>(h.columnsOffset + 2 * 'q',
                              static_cast<std::uint16_t>(4 * h.classCount));
       }},
      {"transition past the last row",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t rowBytes) {
         b.Put<std::uint32_t>(h.transitionsOffset, h.stateCount * rowBytes);
       }},
      {"transition between rows",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint32_t>(h.transitionsOffset + 4, 4);
       }},
      {"description past the last",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint32_t>(h.transitionsOffset + 4 * h.classCount, h.infoCount);
       }},
      {"list past its section",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint32_t>(h.infoOffset, h.listSize + 1);
       }},
      {"pattern number out of range", [](BlobCopy& b, const PhraseBlobHeader& h,
                                         std::uint32_t) { b.Put<std::uint8_t>(h.listOffset, 63); }},
      {"reverse automaton past the end",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint32_t>(h.reverseOffset + 4, h.size - 8);
       }},
      {"reverse automaton too big",
       [](BlobCopy& b, const PhraseBlobHeader& h, std::uint32_t) {
         b.Put<std::uint32_t>(h.reverseOffset, kMaxPatternPositions + 1);
       }},
  };
  for (const Forgery& forgery : forgeries) {
    BlobCopy forged(blob);
    forgery.forge(forged, original, rowBytes);
    EXPECT_FALSE(forged.Attach(matcher)) << forgery.what;
  }
}

// Random damage behind a fitting checksum: Attach refuses it, or the
// runtime stays inside the blob (the sanitizers watch).
TEST(PhraseMatcherAttach, ForgedDamageNeverLeadsOutOfTheBlob) {
  const Compiled compiled(phrase_samples::FullPhraseList());
  const std::vector<std::uint8_t>& blob = compiled.compiled().blob;
  std::mt19937 random(11);
  int attached = 0;
  for (int round = 0; round < 300; ++round) {
    BlobCopy forged(blob);
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      // Mostly inside the header, the tables' first bytes and the
      // MatchStart sets, where damage matters most.
      const std::size_t at = round % 3 == 0   ? 16 + random() % 64
                             : round % 3 == 1 ? random() % blob.size()
                                              : blob.size() - 1 - random() % 2048;
      forged.data()[at] = static_cast<std::uint8_t>(random());
    }
    forged.Reseal();
    PhraseMatcher matcher;
    if (forged.Attach(matcher)) {
      ++attached;
      Exercise(matcher, random);
    }
  }
  EXPECT_GT(attached, 0) << "some damage (to the MatchStart sets, say) is not detectable";
}

// The compile result names exactly the patterns left out, in order, and its
// blob attaches.
void ExpectConsistent(const std::vector<std::string>& patterns, const CompiledPhrases& compiled) {
  ASSERT_EQ(compiled.used.size(), patterns.size());
  std::vector<std::string> expectedPrefixes;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!compiled.used[i]) expectedPrefixes.push_back("pattern " + std::to_string(i) + " ");
  }
  ASSERT_EQ(compiled.problems.size(), expectedPrefixes.size());
  for (std::size_t i = 0; i < expectedPrefixes.size(); ++i) {
    EXPECT_EQ(compiled.problems[i].rfind(expectedPrefixes[i], 0), 0u) << compiled.problems[i];
  }
  BlobCopy copy(compiled.blob);
  PhraseMatcher matcher;
  EXPECT_TRUE(copy.Attach(matcher));
  EXPECT_EQ(matcher.PatternCount(), std::min<std::size_t>(patterns.size(), 63));
  EXPECT_LE(compiled.blob.size(), kPhraseBlobSizeLimit);
}

TEST(CompilePhrases, OddEntriesAreTakenOrNamed) {
  std::string openCommas;
  while (openCommas.size() + 3 <= 127) openCommas += "[a,";
  struct Case {
    std::string entry;
    bool used;
    const char* why;  // in the problem line when left out
  } cases[] = {
      {"", false, "nothing to match"},
      {"[", false, "nothing to match"},
      {"]", false, "nothing to match"},
      {"[,]", false, "nothing to match"},
      {"[[", false, "nothing to match"},
      {"[ , ,  ]", false, "nothing to match"},
      {",,,]]][[[", false, "nothing to match"},
      {openCommas, true, ""},
      {std::string(127, 'x'), true, ""},
      {std::string(128, 'x'), false, "longer than 127 bytes"},
      {std::string(127, ' '), false, "nothing to match"},
      {std::string("[\0\x01\xff]", 5), true, ""},
      {"[" + std::string(125, '.') + "]", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const CompiledPhrases compiled = CompilePhrases({c.entry});
    ExpectConsistent({c.entry}, compiled);
    EXPECT_EQ(compiled.used[0], c.used);
    if (!c.used) {
      EXPECT_NE(compiled.problems[0].find(c.why), std::string::npos);
    }
  }
  // "[a,[a,..." is 42 optional groups of "a" in a row: every run of one to
  // 42 "a"s matches.
  const Compiled compiled({openCommas});
  std::string text;
  Matches expected;
  for (int i = 0; i < 43; ++i) {
    text += "a ";
    expected.insert({0, text.size() - 1});
  }
  EXPECT_EQ(compiled.Run(text), expected);
}

TEST(CompilePhrases, NoMoreThan63Patterns) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 70; ++i) patterns.push_back("[word" + std::to_string(i) + "]");
  const Compiled compiled(patterns);
  ExpectConsistent(patterns, compiled.compiled());
  EXPECT_EQ(std::count(compiled.compiled().used.begin(), compiled.compiled().used.end(), true), 63);
  EXPECT_EQ(compiled.Run("word62 word63"), (Matches{{62, 6}}));
}

// The patterns that are used against the reference, on random texts.
void ExpectUsedAgreeWithReference(const std::vector<std::string>& patterns,
                                  const CompiledPhrases& compiled, unsigned seed) {
  std::vector<std::string> usedOnly = patterns;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!compiled.used[i]) usedOnly[i] = "";
  }
  BlobCopy copy(compiled.blob);
  PhraseMatcher matcher;
  ASSERT_TRUE(copy.Attach(matcher));
  const ReferenceMatcher reference(usedOnly);
  TextMaker maker(usedOnly, seed);
  for (int t = 0; t < 100; ++t) {
    const std::string text = maker.Make(1 + maker.Pick(10));
    Matches found;
    const std::uint32_t state =
        matcher.Scan(matcher.Start(), reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size(), [&](std::uint32_t p, std::size_t end) {
                       found.insert({p, end});
                     });
    matcher.Pending(state, [&](std::uint32_t p) { found.insert({p, text.size()}); });
    ASSERT_EQ(found, reference.Find(text)) << text;
  }
}

TEST(CompilePhrases, SixtyThreeEntriesOf127BytesCompile) {
  std::mt19937 random(5);
  static const char kBytes[] = "[[[,,,]]abcdeab   .-";
  std::vector<std::string> patterns;
  for (int i = 0; i < 63; ++i) {
    std::string pattern;
    for (int k = 0; k < 127; ++k) pattern += kBytes[random() % (sizeof kBytes - 1)];
    patterns.push_back(pattern);
  }
  const CompiledPhrases compiled = CompilePhrases(patterns);
  ExpectConsistent(patterns, compiled);
  ExpectUsedAgreeWithReference(patterns, compiled, 5);
}

// Where the whole list does not fit, patterns are left out one by one in
// list order, the rest kept and working.
TEST(CompilePhrases, LeavesOutWhatDoesNotFitAndKeepsTheRest) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  const std::size_t limit = 160 * 1024;
  const CompiledPhrases compiled = CompilePhrases(patterns, limit);
  ASSERT_FALSE(compiled.blob.empty());
  EXPECT_LE(compiled.blob.size(), limit);
  ExpectConsistent(patterns, compiled);
  const auto kept = std::count(compiled.used.begin(), compiled.used.end(), true);
  EXPECT_GT(kept, 20);
  EXPECT_LT(kept, 63);
  for (const std::string& problem : compiled.problems) {
    EXPECT_NE(problem.find("too big"), std::string::npos) << problem;
  }
  // Greedy: none of those left out would have fitted beside those kept.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (compiled.used[i]) continue;
    std::vector<std::string> trial;
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      trial.push_back(compiled.used[k] || k == i ? patterns[k] : "");
    }
    const CompiledPhrases more = CompilePhrases(trial, limit);
    EXPECT_FALSE(more.used[i]) << "pattern " << i << " would have fitted";
  }
  ExpectUsedAgreeWithReference(patterns, compiled, 9);
}

// The program's standard output, or "exit N" when it did not end with 0.
std::string Output(const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
  return output;
}

// The runtime in a program without the C++ library finds what it finds here.
TEST(PhraseMatcher, RunsWithoutTheCppLibrary) {
  const std::vector<std::string> patterns = phrase_samples::FullPhraseList();
  const Compiled compiled(patterns);
  char path[] = "/tmp/phrase-blob-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(compiled.compiled().blob.data()),
             static_cast<std::streamsize>(compiled.compiled().blob.size()));
  TextMaker maker(patterns, 17);
  const std::string text = maker.Make(150) + " fuck";
  for (std::size_t piece : {std::size_t{7}, std::size_t{1460}}) {
    std::string expected;
    std::uint32_t state = compiled.matcher().Start();
    for (std::size_t at = 0; at < text.size(); at += piece) {
      state = compiled.matcher().Scan(
          state, reinterpret_cast<const std::uint8_t*>(text.data()) + at,
          std::min(piece, text.size() - at), [&](std::uint32_t pattern, std::size_t end) {
            expected += std::to_string(pattern) + " " + std::to_string(at + end) + "\n";
          });
    }
    compiled.matcher().Pending(state, [&](std::uint32_t pattern) {
      expected += "pending " + std::to_string(pattern) + "\n";
    });
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 5);
    EXPECT_NE(expected.find("pending 2"), std::string::npos);
    EXPECT_EQ(Output({MATCHER_FREESTANDING, path, text, std::to_string(piece)}), expected);
  }
  std::remove(path);
}

}  // namespace
