// libFuzzer target for the phrase matcher's runtime (phrase/matcher.h): a
// stream scanned in pieces, which takes one chain, two or four by the
// pieces' sizes, must give exactly the reports (in order) and the final
// state that the same stream gives one byte at a time, where every step is
// the plain table walk. The first byte picks the pieces' size and the
// phrase list; with its top bit set, each further byte stands for a word of
// the phrases or a separator, so that matches and near-matches are common.
// The text is repeated up to 2 KiB so that the four-chain path is reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "phrase/compiler.h"
#include "phrase/matcher.h"
#include "tests/phrase/sample_phrases.h"

using namespace lumarkin::filter;

namespace {

struct Engine {
  std::vector<std::uint64_t> storage;
  PhraseMatcher matcher;

  explicit Engine(const std::vector<std::string>& phrases) {
    const CompiledPhrases compiled = CompilePhrases(phrases);
    storage.resize((compiled.blob.size() + 7) / 8);
    std::memcpy(storage.data(), compiled.blob.data(), compiled.blob.size());
    if (!matcher.Attach(storage.data(), compiled.blob.size())) std::abort();
  }
};

const Engine& FullList() {
  static const Engine engine(phrase_samples::FullPhraseList());
  return engine;
}

const Engine& SmallList() {
  static const Engine engine({"[a][b]", "[sex]", "[up][the,his][,ass]", "[s.e.x]", "[18+]"});
  return engine;
}

const char* const kTokens[] = {"fuck", "you", "the",  "his",  "ass", "hole", "sex", "a",
                               "b",    "up",  "s",    "e",    "x",   "18",   "+",   " ",
                               "  ",   ".",   "-",    "\r\n", "_",   "q",    "9",   "\xc3\xa9",
                               "hard", "on",  "porn", "free", "xxx", "www.", "com", "\xd0\xb5"};

using Reports = std::vector<std::pair<std::uint32_t, std::size_t>>;

Reports Scan(const PhraseMatcher& matcher, const std::string& text, std::size_t piece,
             std::uint32_t& state) {
  Reports reports;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  state = matcher.Start();
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t size = text.size() - at < piece ? text.size() - at : piece;
    state = matcher.Scan(state, data + at, size, [&](std::uint32_t pattern, std::size_t end) {
      if (end > size || matcher.MatchStart(pattern, data + at, end) > end) std::abort();
      reports.emplace_back(pattern, at + end);
    });
  }
  matcher.Pending(state,
                  [&](std::uint32_t pattern) { reports.emplace_back(pattern, text.size()); });
  return reports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const std::size_t kPieces[] = {47, 48, 64, 100, 300, 511, 512, 700, 1460, 1u << 20};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  const Engine& engine = (data[0] & 0x40) != 0 ? SmallList() : FullList();
  const bool tokens = (data[0] & 0x80) != 0;
  std::string text;
  while (text.size() < 2048) {
    for (std::size_t i = 1; i < size; ++i) {
      if (tokens) {
        text += kTokens[data[i] % std::size(kTokens)];
      } else {
        text += static_cast<char>(data[i]);
      }
    }
  }
  std::uint32_t inPieces = 0;
  std::uint32_t byteByByte = 0;
  if (Scan(engine.matcher, text, piece, inPieces) != Scan(engine.matcher, text, 1, byteByByte) ||
      inPieces != byteByByte) {
    std::abort();
  }
  return 0;
}
