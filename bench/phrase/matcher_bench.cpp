// Benchmarks of the phrase matcher against Hyperscan:
//  - scanning one stream of at least 32 MiB of English text and HTML (the
//    Python documentation, files in a fixed order) fed in chunks of 64 B,
//    1460 B and 16 KiB, with the full list of 63 phrases; both engines side
//    by side (targets: ours at least 3x Hyperscan at 64 B and 1460 B, and
//    2 GiB/s on one core at 16 KiB);
//  - compiling the 63 phrases (target: well under 40 ms), with the blob's
//    size and state count.
// Hyperscan runs in streaming mode on the same patterns written as regexes
// of the same meaning, with the word boundaries spelt out as consuming
// classes (its \b counts '_' as a word byte and bytes from 0x80 as non-word
// bytes); it then reports a match that ends in a word byte at the byte that
// confirms it, as ours does. Before timing, each benchmark compares the
// (pattern, report offset) sets of both engines over the whole stream, and
// over 2 MiB of text made of the phrases' own words and separators (the
// documentation hits only a few single-group phrases), and fails when they
// differ.
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "phrase/matcher.h"
#include "phrase/compiler.h"
#include "tests/phrase/sample_phrases.h"

namespace {

using namespace lumarkin::filter;

constexpr std::size_t kCorpusBytes = 32u << 20;
const char kCorpusFolder[] = "/usr/share/doc/python3.11/html";

// The .html and .txt files of the Python documentation, by path, joined
// until there are at least 32 MiB (from the start again if need be); empty
// when the documentation is not installed.
const std::string& Corpus() {
  static const std::string corpus = [] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kCorpusFolder, error)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".html" || extension == ".txt")) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::string text;
    while (!files.empty() && text.size() < kCorpusBytes) {
      for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.size() >= kCorpusBytes) break;
      }
    }
    return text;
  }();
  return corpus;
}

const std::vector<std::string>& Phrases() {
  static const std::vector<std::string> phrases = phrase_samples::FullPhraseList();
  return phrases;
}

// Words of the phrases, whole or cut, and whole phrases (an alternative of
// each group, optional groups now and then left out), in mixed case, glued
// with nothing, blanks, punctuation, line breaks, '_', a letter, a UTF-8
// letter or a digit: every phrase matches often, in all its forms.
const std::string& MixedText() {
  static const std::string text = [] {
    std::vector<PhrasePattern> parsed;
    std::vector<std::string> words;
    for (const std::string& phrase : Phrases()) {
      parsed.push_back(ParsePhrase(phrase));
      for (const auto& group : parsed.back().groups) {
        for (const std::string& alternative : group) {
          if (!alternative.empty()) words.push_back(alternative);
        }
      }
    }
    static const char* const kGlue[] = {"",  "",     " ", " ", "  ",       ".", ", ",
                                        "-", "\r\n", "_", "x", "\xc3\xa9", "9", "/"};
    std::mt19937 random(1);
    auto glue = [&] { return kGlue[random() % std::size(kGlue)]; };
    std::string mixed;
    while (mixed.size() < (2u << 20)) {
      std::string piece;
      if (random() % 4 == 0) {
        for (const auto& group : parsed[random() % parsed.size()].groups) {
          piece += group[random() % group.size()];
          piece += glue();
        }
      } else {
        piece = words[random() % words.size()];
        if (random() % 5 == 0) piece = piece.substr(random() % piece.size());
      }
      for (char& ch : piece) {
        if (random() % 3 == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      mixed += piece;
      mixed += glue();
    }
    return mixed;
  }();
  return text;
}

// --- The same patterns as Hyperscan regexes ---------------------------------

constexpr char kNonWord[] = "[^A-Za-z0-9\\x80-\\xff]";
constexpr char kLead[] = "(?:\\A|[^A-Za-z0-9\\x80-\\xff])";
constexpr char kTrail[] = "(?:[^A-Za-z0-9\\x80-\\xff]|\\z)";

std::string RegexOf(const std::string& alternative) {
  std::string regex;
  for (std::size_t i = 0; i < alternative.size(); ++i) {
    const auto byte = static_cast<unsigned char>(alternative[i]);
    if (byte == ' ') {
      while (i + 1 < alternative.size() && alternative[i + 1] == ' ') ++i;
      regex += std::string(kNonWord) + "+";
    } else if (std::isalnum(byte)) {
      regex += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      regex += escaped;
    }
  }
  return regex;
}

std::string Either(const std::vector<std::string>& alternatives) {
  std::string regex = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) regex += '|';
    regex += RegexOf(alternatives[i]);
  }
  return regex + ")";
}

bool WordByte(char ch) { return IsPhraseWordByte(static_cast<std::uint8_t>(ch)); }

// One branch for each choice of first group f and last group l present, and
// of whether the match begins and ends with a word byte, so that the
// boundary classes go exactly where the rules put them.
std::string HyperscanRegex(const std::string& pattern) {
  std::vector<std::vector<std::string>> groups;
  std::vector<bool> optional;
  for (const auto& group : ParsePhrase(pattern).groups) {
    std::vector<std::string> alternatives;
    for (const std::string& alternative : group) {
      if (!alternative.empty()) alternatives.push_back(alternative);
    }
    optional.push_back(alternatives.size() < group.size());
    groups.push_back(alternatives);
  }
  auto split = [](const std::vector<std::string>& alternatives, bool atStart, bool word) {
    std::vector<std::string> part;
    for (const std::string& alternative : alternatives) {
      if (WordByte(atStart ? alternative.front() : alternative.back()) == word) {
        part.push_back(alternative);
      }
    }
    return part;
  };
  // The first group present comes no later than the first required one, the
  // last no earlier than the last required one.
  std::size_t firstRequired = groups.size() - 1;
  std::size_t lastRequired = 0;
  for (std::size_t g = groups.size(); g-- > 0;) {
    if (!optional[g]) firstRequired = g;
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!optional[g]) lastRequired = g;
  }
  std::vector<std::string> branches;
  for (std::size_t f = 0; f <= firstRequired && f < groups.size(); ++f) {
    for (std::size_t l = std::max(f, lastRequired); l < groups.size(); ++l) {
      for (bool startsWord : {false, true}) {
        for (bool endsWord : {false, true}) {
          std::string body;
          if (f == l) {
            std::vector<std::string> both;
            for (const std::string& alternative : split(groups[f], true, startsWord)) {
              if (WordByte(alternative.back()) == endsWord) both.push_back(alternative);
            }
            if (both.empty()) continue;
            body = Either(both);
          } else {
            const auto firsts = split(groups[f], true, startsWord);
            const auto lasts = split(groups[l], false, endsWord);
            if (firsts.empty() || lasts.empty()) continue;
            body = Either(firsts) + kNonWord + "*";
            for (std::size_t m = f + 1; m < l; ++m) {
              body += "(?:" + Either(groups[m]) + kNonWord + "*)" + (optional[m] ? "?" : "");
            }
            body += Either(lasts);
          }
          branches.push_back((startsWord ? kLead : "") + body + (endsWord ? kTrail : ""));
        }
      }
    }
  }
  std::string regex;
  for (const std::string& branch : branches) regex += (regex.empty() ? "" : "|") + branch;
  return regex;
}

struct Hyperscan {
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  std::string error;

  explicit Hyperscan(const std::vector<std::string>& patterns) {
    std::vector<std::string> regexes;
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < patterns.size(); ++i)
      regexes.push_back(HyperscanRegex(patterns[i]));
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (regexes[i].empty()) continue;
      expressions.push_back(regexes[i].c_str());
      flags.push_back(HS_FLAG_CASELESS);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* compileError = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(expressions.size()), HS_MODE_STREAM, nullptr,
                         &database, &compileError) != HS_SUCCESS) {
      error = std::string("Hyperscan compile: ") + compileError->message;
      hs_free_compile_error(compileError);
      return;
    }
    if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) error = "Hyperscan scratch";
  }
  ~Hyperscan() {
    hs_free_scratch(scratch);
    hs_free_database(database);
  }
};

const Hyperscan& HyperscanEngine() {
  static const Hyperscan engine(Phrases());
  return engine;
}

struct Ours {
  CompiledPhrases compiled;
  std::vector<std::uint64_t> storage;  // the blob, 8-byte aligned
  PhraseMatcher matcher;
  bool attached = false;

  Ours() : compiled(CompilePhrases(Phrases())) {
    storage.resize((compiled.blob.size() + 7) / 8);
    std::memcpy(storage.data(), compiled.blob.data(), compiled.blob.size());
    attached = matcher.Attach(storage.data(), compiled.blob.size());
  }
};

const Ours& OurEngine() {
  static const Ours engine;
  return engine;
}

// --- One stream, in chunks --------------------------------------------------

using Reports = std::set<std::pair<std::uint32_t, std::size_t>>;  // (pattern, report offset)

// Ours over the corpus in chunks; onReport(pattern, offset just past the
// byte at which the match was reported).
template <class OnReport>
void ScanOurs(const PhraseMatcher& matcher, const std::string& text, std::size_t chunk,
              OnReport&& onReport) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint32_t state = matcher.Start();
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::size_t size = std::min(chunk, text.size() - at);
    state = matcher.Scan(state, data + at, size, [&](std::uint32_t pattern, std::size_t end) {
      const std::size_t absolute = at + end;
      // A match ending in a word byte was confirmed by the byte after it.
      onReport(pattern, IsPhraseWordByte(data[absolute - 1]) ? absolute + 1 : absolute);
    });
  }
  matcher.Pending(state, [&](std::uint32_t pattern) { onReport(pattern, text.size()); });
}

template <class OnReport>
bool ScanHyperscan(const Hyperscan& engine, const std::string& text, std::size_t chunk,
                   OnReport& onReport) {
  auto onMatch = [](unsigned id, unsigned long long, unsigned long long to, unsigned,
                    void* context) -> int {
    (*static_cast<OnReport*>(context))(id, static_cast<std::size_t>(to));
    return 0;
  };
  hs_stream_t* stream = nullptr;
  if (hs_open_stream(engine.database, 0, &stream) != HS_SUCCESS) return false;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const auto size = static_cast<unsigned>(std::min(chunk, text.size() - at));
    if (hs_scan_stream(stream, text.data() + at, size, 0, engine.scratch, onMatch, &onReport) !=
        HS_SUCCESS) {
      hs_close_stream(stream, engine.scratch, nullptr, nullptr);
      return false;
    }
  }
  return hs_close_stream(stream, engine.scratch, onMatch, &onReport) == HS_SUCCESS;
}

// Where the two engines' reports on `text` differ ("" when they do not).
std::string Disagreement(const std::string& text, std::size_t chunk) {
  Reports ours, theirs;
  ScanOurs(OurEngine().matcher, text, chunk, [&](std::uint32_t pattern, std::size_t offset) {
    ours.insert({pattern, offset});
  });
  auto collect = [&](std::uint32_t pattern, std::size_t offset) {
    theirs.insert({pattern, offset});
  };
  if (!ScanHyperscan(HyperscanEngine(), text, chunk, collect)) return "Hyperscan scan failed";
  if (ours == theirs) return "";
  std::ostringstream message;
  message << "the engines disagree: " << ours.size() << " reports against " << theirs.size();
  std::vector<std::pair<std::uint32_t, std::size_t>> onlyOurs, onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::back_inserter(onlyTheirs));
  auto show = [&](const char* whose, const auto& reports) {
    for (std::size_t i = 0; i < std::min<std::size_t>(reports.size(), 3); ++i) {
      const auto& [pattern, offset] = reports[i];
      const std::size_t from = offset < 30 ? 0 : offset - 30;
      message << "; only " << whose << ": pattern " << pattern << " at " << offset << " \""
              << text.substr(from, offset - from) << "\"";
    }
  };
  show("ours", onlyOurs);
  show("Hyperscan's", onlyTheirs);
  std::fprintf(stderr, "%s\n", message.str().c_str());
  return message.str();
}

// Why the run cannot go on ("" when it can): a missing corpus, an engine
// that failed, or the two engines disagreeing at this chunk size.
std::string FindProblem(std::size_t chunk) {
  if (Corpus().size() < kCorpusBytes) return std::string("no corpus in ") + kCorpusFolder;
  if (!OurEngine().attached) return "the compiled phrases do not attach";
  if (!HyperscanEngine().error.empty()) return HyperscanEngine().error;
  if (std::string problem = Disagreement(Corpus(), chunk); !problem.empty()) {
    return "documentation: " + problem;
  }
  if (std::string problem = Disagreement(MixedText(), chunk); !problem.empty()) {
    return "phrase words: " + problem;
  }
  return "";
}

// FindProblem, once per chunk size.
const std::string& Problem(std::size_t chunk) {
  static std::map<std::size_t, std::string> problems;
  auto found = problems.find(chunk);
  if (found == problems.end()) found = problems.emplace(chunk, FindProblem(chunk)).first;
  return found->second;
}

void BM_PhraseMatcher(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  if (const std::string& problem = Problem(chunk); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const std::string& text = Corpus();
  std::size_t reports = 0;
  for (auto _ : state) {
    ScanOurs(OurEngine().matcher, text, chunk, [&](std::uint32_t, std::size_t) { ++reports; });
    benchmark::DoNotOptimize(reports);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["reports"] = static_cast<double>(reports / state.iterations());
}

void BM_Hyperscan(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  if (const std::string& problem = Problem(chunk); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const std::string& text = Corpus();
  std::size_t reports = 0;
  auto count = [&](std::uint32_t, std::size_t) { ++reports; };
  for (auto _ : state) {
    if (!ScanHyperscan(HyperscanEngine(), text, chunk, count)) {
      state.SkipWithError("Hyperscan scan failed");
      return;
    }
    benchmark::DoNotOptimize(reports);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["reports"] = static_cast<double>(reports / state.iterations());
}

void BM_CompilePhrases(benchmark::State& state) {
  const std::vector<std::string>& phrases = Phrases();
  std::size_t blobBytes = 0;
  for (auto _ : state) {
    CompiledPhrases compiled = CompilePhrases(phrases);
    blobBytes = compiled.blob.size();
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["patterns"] = static_cast<double>(phrases.size());
  state.counters["blob_bytes"] = static_cast<double>(blobBytes);
  state.counters["states"] = OurEngine().matcher.StateCount();
  state.counters["classes"] = OurEngine().matcher.ClassCount();
  state.counters["left_out"] = static_cast<double>(OurEngine().compiled.problems.size());
}

}  // namespace

BENCHMARK(BM_PhraseMatcher)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hyperscan)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhraseMatcher)->Arg(1460)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hyperscan)->Arg(1460)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhraseMatcher)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hyperscan)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompilePhrases)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
