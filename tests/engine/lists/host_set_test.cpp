// The host set: lists compiled and looked up (a name and its parents,
// exceptions within their own list, which list wins, names below a listed
// name dropped), the look-up against a plain reference over random lists,
// and a damaged or truncated set refused by the reader (the one the sockets
// module, the resolver and the TLS gateway share) and by the engine's
// mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/lists/compiler.h"
#include "engine/lists/host_set_file.h"
#include "format/host_set_view.h"

namespace lumarkin::filter::lists {
namespace {

// A named list, its level and its raw lines. Hit and Reference::Hit pick a list's action from
// their three-slot arrays at index level - 1, so levels run from 1 to 3.
struct TestList {
  std::string name;
  int level;
  std::vector<std::string> lines;
};

// Each list's read callback feeds every line through ReadListLine into the compiler's sink and
// reports success. The callback holds a reference to the caller's TestList, so it is only valid
// while `lists` lives. CompileHostSet gets no options beyond the lists.
CompileResult Compile(const std::vector<TestList>& lists) {
  std::vector<CompileList> inputs;
  for (const TestList& list : lists) {
    CompileList input;
    input.name = list.name;
    input.level = list.level;
    input.read = [&list](NameSink& sink) {
      for (const std::string& line : list.lines) ReadListLine(line, sink);
      return true;
    };
    inputs.push_back(std::move(input));
  }
  return CompileHostSet(inputs, {});
}

// Actions for the three levels: kCensor refuses and logs, kLogOnly only logs, and a 0 slot leaves
// that level idle.
constexpr std::uint16_t kCensor = kActionCensor | kActionLog;
constexpr std::uint16_t kLogOnly = kActionLog;

// "list:listed name", or "" when no list hits `name`.
std::string Hit(const HostSetView& view, const std::string& name,
                const std::uint16_t (&levels)[3] = {kCensor, kLogOnly, kActionDisconnect}) {
  // Find reads the actions for the three levels and fills `match` with the hit list and where the
  // listed part starts in `name`.
  HostSetMatch match;
  HostSetResult result = view.Find(name.data(), name.size(), levels, match);
  if (result == HostSetResult::kDamaged) return "damaged";
  if (result != HostSetResult::kListed) return "";
  std::string listed = name.substr(match.listedStart);
  if (!listed.empty() && listed.back() == '.') listed.pop_back();
  return std::string(view.ListName(match.list)) + ":" + listed;
}

struct LookUp {
  const char* name;
  const char* expected;
};

// A name matches itself and any name below it at a label boundary. "badexample.com" and
// "example.com.evil.org" must not match. Addresses, the empty name, "." and an empty label hit
// nothing.
TEST(HostSet, ANameAndEachOfItsParents) {
  CompileResult compiled = Compile({{"family", 1,
                                     {"example.com", "ads.tracker.net", "xxx", "bbc.co.uk",
                                      "deep.a.b.c.d.example.org"}}});
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  HostSetView view;
  ASSERT_TRUE(view.Attach(compiled.bytes.data(), compiled.bytes.size()));
  // All five names are kept, as none lies below another.
  EXPECT_EQ(view.NameCount(), 5u);
  const LookUp cases[] = {
      {"example.com", "family:example.com"},
      {"WWW.Example.COM.", "family:Example.COM"},
      {"a.b.c.example.com", "family:example.com"},
      {"badexample.com", ""},
      {"example.co", ""},
      {"com", ""},
      {"example.com.evil.org", ""},
      {"tracker.net", ""},
      {"x.ads.tracker.net", "family:ads.tracker.net"},
      {"site.xxx", "family:xxx"},
      {"shop.bbc.co.uk", "family:bbc.co.uk"},
      {"co.uk", ""},
      {"a.b.c.d.example.org", ""},
      {"x.deep.a.b.c.d.example.org", "family:deep.a.b.c.d.example.org"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"", ""},
      {".", ""},
      {"example..com", ""},
  };
  for (const LookUp& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hit(view, c.name), c.expected);
  }
}

// The ads list holds two names and two exceptions, and the adult list holds one name that lies
// below an ads exception.
TEST(HostSet, AnExceptionLetsItsNamesThroughItsOwnListOnly) {
  CompileResult compiled = Compile(
      {{"ads", 1, {"||example.com^", "@@||good.example.com^", "||ads.good.example.com^",
                   "@@||unrelated.org^"}},
       {"adult", 1, {"bad.good.example.com"}}});
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  HostSetView view;
  ASSERT_TRUE(view.Attach(compiled.bytes.data(), compiled.bytes.size()));
  const LookUp cases[] = {
      {"example.com", "ads:example.com"},
      {"x.example.com", "ads:example.com"},
      {"good.example.com", ""},
      {"www.good.example.com", ""},
      {"ads.good.example.com", ""},
      {"bad.good.example.com", "adult:bad.good.example.com"},
      {"unrelated.org", ""},
  };
  for (const LookUp& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hit(view, c.name), c.expected);
  }
  // The exception under no name of its list, and the name under an
  // exception of its list, lift or hold nothing: they are left out.
  ASSERT_EQ(compiled.lists.size(), 2u);
  EXPECT_EQ(compiled.lists[0].names, 2u);
  EXPECT_EQ(compiled.lists[0].exceptions, 2u);
  EXPECT_EQ(compiled.lists[0].kept, 1u);
  EXPECT_EQ(compiled.lists[0].keptExceptions, 1u);
  // The adult list's name lies below the ads list's exception and is still kept, so exceptions
  // reach only their own list.
  EXPECT_EQ(compiled.lists[1].kept, 1u);
}

// Three lists at levels 1, 2 and 3, where "logged" and "idle" list the same deeper name and
// "refused" lists its parent.
TEST(HostSet, TheListWhoseLevelRefusesWinsThenTheNearestName) {
  CompileResult compiled = Compile({{"logged", 2, {"deep.example.org"}},
                                    {"refused", 1, {"example.org"}},
                                    {"idle", 3, {"deep.example.org", "idle.example.net"}}});
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  HostSetView view;
  ASSERT_TRUE(view.Attach(compiled.bytes.data(), compiled.bytes.size()));
  const std::uint16_t refusing[3] = {kCensor, kLogOnly, 0};
  const std::uint16_t logging[3] = {kLogOnly, kLogOnly, 0};
  // Under `refusing` only "refused" refuses, so its higher name beats the nearer one in "logged".
  EXPECT_EQ(Hit(view, "www.deep.example.org", refusing), "refused:example.org");
  // When both lists only log, the nearer name, the one with more labels, wins.
  EXPECT_EQ(Hit(view, "www.deep.example.org", logging), "logged:deep.example.org");
  // A level that does nothing is not looked at.
  EXPECT_EQ(Hit(view, "idle.example.net", refusing), "");
  const std::uint16_t disconnecting[3] = {kLogOnly, kLogOnly, kActionDisconnect};
  // "idle" wins though "logged" lists the same name first, because its level's action, disconnect,
  // outranks logging.
  EXPECT_EQ(Hit(view, "deep.example.org", disconnecting), "idle:deep.example.org");
}

TEST(HostSet, NamesBelowANameOfTheirListAreLeftOut) {
  CompileResult compiled =
      Compile({{"one", 1, {"example.com", "www.example.com", "a.b.example.com", "other.net",
                           "example.com", "EXAMPLE.com."}},
               {"two", 2, {"www.example.com"}}});
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  ASSERT_EQ(compiled.lists.size(), 2u);
  EXPECT_EQ(compiled.lists[0].names, 4u);
  EXPECT_EQ(compiled.lists[0].kept, 2u);
  EXPECT_EQ(compiled.lists[1].kept, 1u);
  HostSetView view;
  ASSERT_TRUE(view.Attach(compiled.bytes.data(), compiled.bytes.size()));
  EXPECT_EQ(view.NameCount(), 3u);
  EXPECT_EQ(Hit(view, "a.b.example.com"), "one:example.com");
  // Level 1 set to 0 leaves list one idle, so list two's name is the one seen.
  const std::uint16_t logging[3] = {0, kLogOnly, 0};
  EXPECT_EQ(Hit(view, "x.www.example.com", logging), "two:www.example.com");
}

// A plain reference: each list's names and exceptions as sets of strings,
// matched by walking the parents. A list's hit is its highest listed parent
// (the names below it are left out of the set); of the lists, the one whose
// level refuses wins, then the nearest hit, then the first list.
struct Reference {
  std::vector<std::set<std::string>> names, exceptions;
  std::vector<int> levels;

  // Walks every list. A best hit found earlier is replaced only by a higher rank, or by the same
  // nonzero rank that is deeper. On an equal rank and depth the earlier list stays. A rank-0 hit
  // never counts.
  std::string Hit(const std::string& name, const std::uint16_t (&actions)[3]) const {
    int best = -1, bestRank = 0;
    std::string bestListed;
    std::size_t bestDepth = 0;
    for (std::size_t list = 0; list < names.size(); ++list) {
      std::vector<std::string> parents;
      // For "a.b.com" the parents are "a.b.com", "b.com" and "com": each find lands on a dot, and
      // ++at steps past it.
      for (std::size_t at = 0;; ++at) {
        parents.push_back(name.substr(at));
        at = name.find('.', at);
        if (at == std::string::npos) break;
      }
      bool excepted = false;
      // An exception on the name or on any of its parents leaves the whole list out for this name.
      for (const std::string& parent : parents) excepted = excepted || exceptions[list].count(parent);
      if (excepted) continue;
      // Within a list its highest name counts: those below it are left out.
      for (auto parent = parents.rbegin(); parent != parents.rend(); ++parent) {
        if (names[list].count(*parent) == 0) continue;
        // The list's level picks its action: level 1 reads actions[0].
        std::uint16_t level = actions[levels[list] - 1];
        // Rank 2 refuses, rank 1 acts without refusing, and rank 0 does nothing.
        int rank = RefusesHost(level) ? 2 : level != 0 ? 1 : 0;
        // Depth counts dots, so a nearer, longer listed name ranks deeper.
        std::size_t depth =
            static_cast<std::size_t>(std::count(parent->begin(), parent->end(), '.'));
        if (rank > bestRank || (rank == bestRank && rank > 0 && depth > bestDepth)) {
          best = static_cast<int>(list);
          bestRank = rank;
          bestListed = *parent;
          bestDepth = depth;
        }
        break;
      }
    }
    return best < 0 ? "" : "L" + std::to_string(best) + ":" + bestListed;
  }
};

// The fixed seed makes every run draw the same lists and names.
TEST(HostSet, LooksUpAsAPlainReferenceDoes) {
  std::mt19937 random(7);
  // pick(n) gives 0 to n - 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A few short labels make the random names repeat and nest often, so parents, exceptions and
  // clashes between lists all come up.
  static const char* const kLabels[] = {"a", "b", "c", "dd", "example", "com", "co", "uk"};
  auto makeName = [&] {
    std::string name;
    // Builds a name of one to four labels by putting each new label in front.
    for (int depth = 1 + pick(4); depth > 0; --depth) {
      name = std::string(kLabels[pick(8)]) + (name.empty() ? "" : "." + name);
    }
    return name;
  };
  std::vector<TestList> lists;
  Reference reference;
  for (int list = 0; list < 4; ++list) {
    // The four lists get levels 1, 2, 3 and 1.
    TestList test{"L" + std::to_string(list), 1 + list % 3, {}};
    std::set<std::string> names, exceptions;
    for (int i = 0; i < 400; ++i) {
      std::string name = makeName();
      // About one line in five is an exception. The rest are written either bare or as hosts-file
      // lines, and both forms are expected to compile to the same name.
      if (pick(5) == 0) {
        test.lines.push_back("@@||" + name + "^");
        exceptions.insert(name);
      } else {
        test.lines.push_back(pick(2) == 0 ? name : "0.0.0.0 " + name);
        names.insert(name);
      }
    }
    lists.push_back(test);
    reference.names.push_back(names);
    reference.exceptions.push_back(exceptions);
    reference.levels.push_back(test.level);
  }
  CompileResult compiled = Compile(lists);
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  HostSetView view;
  ASSERT_TRUE(view.Attach(compiled.bytes.data(), compiled.bytes.size()));
  // The first set refuses at level 1 and disconnects at level 3, the second only logs, and the
  // third acts only at level 2.
  const std::uint16_t actionSets[3][3] = {{kCensor, kLogOnly, kActionDisconnect},
                                          {kLogOnly, kLogOnly, kLogOnly},
                                          {0, kCensor, 0}};
  int listed = 0;
  for (const auto& actions : actionSets) {
    for (int i = 0; i < 3000; ++i) {
      std::string name = makeName();
      std::string expected = reference.Hit(name, actions);
      ASSERT_EQ(Hit(view, name, actions), expected) << name;
      listed += !expected.empty();
    }
  }
  // Without enough hits, matching the reference would prove little.
  EXPECT_GT(listed, 1000) << "the random lists hit too little to tell";
}

// Compiles 20000 names so the set spans several blocks, and keeps a copy of the header so each
// test can aim its damage at a given section.
class DamagedHostSet : public ::testing::Test {
 protected:
  void SetUp() override {
    TestList list{"many", 1, {}};
    for (int i = 0; i < 20000; ++i) list.lines.push_back("host" + std::to_string(i) + ".example");
    compiled_ = Compile({list});
    ASSERT_TRUE(compiled_.ok) << compiled_.problem;
    ASSERT_TRUE(HostSetView().Attach(compiled_.bytes.data(), compiled_.bytes.size()));
    // The header sits at the start of the bytes, and its offsets locate the sections below.
    header_ = *reinterpret_cast<const HostSetHeader*>(compiled_.bytes.data());
    ASSERT_GT(header_.blockCount, 4u);
  }
  // A copy with the byte at `offset` changed.
  std::vector<std::uint8_t> Flipped(std::uint64_t offset) const {
    std::vector<std::uint8_t> bytes = compiled_.bytes;
    // XOR with a nonzero value always changes the byte.
    bytes[offset] ^= 0x5A;
    return bytes;
  }

  CompileResult compiled_;
  HostSetHeader header_{};
};

TEST_F(DamagedHostSet, ATruncatedSetOrADamagedHeaderOrIndexIsRefusedAtOnce) {
  const std::vector<std::uint8_t>& bytes = compiled_.bytes;
  // Cuts at zero bytes, inside the header, right after the header, at the start of the data, and
  // just short of the end.
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, sizeof(HostSetHeader),
                           static_cast<std::size_t>(header_.dataOffset), bytes.size() - 8,
                           bytes.size() - 1}) {
    SCOPED_TRACE("size " + std::to_string(size));
    HostSetView view;
    EXPECT_FALSE(view.Attach(bytes.data(), size));
  }
  // Damage at the start, inside the header, at the lists table and inside the block sums.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{20}, std::uint64_t{100},
                               header_.lists.offset, header_.blockSums.offset + 8}) {
    SCOPED_TRACE("byte " + std::to_string(offset));
    std::vector<std::uint8_t> damaged = Flipped(offset);
    HostSetView view;
    EXPECT_FALSE(view.Attach(damaged.data(), damaged.size()));
  }
}

// Damage in the middle of the keys passes Attach, so the blocks are checked only when a lookup
// first reads them.
TEST_F(DamagedHostSet, ADamagedBlockIsRefusedWhenFirstRead) {
  std::vector<std::uint8_t> damaged =
      Flipped(header_.keys.offset + header_.keys.size / 2);
  HostSetView view;
  ASSERT_TRUE(view.Attach(damaged.data(), damaged.size()));
  int refused = 0;
  // The loop stops once the view turns unusable, so at most one lookup can answer "damaged", and
  // every name read before that hits normally.
  for (int i = 0; i < 20000 && view.Usable(); ++i) {
    std::string name = "host" + std::to_string(i) + ".example";
    std::string hit = Hit(view, name);
    if (hit == "damaged") {
      ++refused;
    } else {
      EXPECT_EQ(hit, "many:" + name);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(view.Usable());
  // Once unusable, the view answers no name at all.
  EXPECT_EQ(Hit(view, "host1.example"), "") << "a damaged set still answers";

  // VerifyAll checks every block at once, finds the same damage before any lookup, and leaves the
  // view unusable.
  HostSetView whole;
  ASSERT_TRUE(whole.Attach(damaged.data(), damaged.size()));
  EXPECT_FALSE(whole.VerifyAll());
  EXPECT_FALSE(whole.Usable());
  HostSetView sound;
  ASSERT_TRUE(sound.Attach(compiled_.bytes.data(), compiled_.bytes.size()));
  EXPECT_TRUE(sound.VerifyAll());
}

TEST_F(DamagedHostSet, TheEnginesMappingRefusesADamagedOrTruncatedFile) {
  namespace fs = std::filesystem;
  // mkdtemp fills in the X's of the string in place, which needs the non-const data() of a
  // std::string.
  std::string folder = (fs::temp_directory_path() / "host-set-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // Each call overwrites the same file with the first `size` bytes.
  auto write = [&](const std::vector<std::uint8_t>& bytes, std::size_t size) {
    std::string path = folder + "/filter.hosts";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return path;
  };
  EXPECT_NE(MappedHostSet::Map(write(compiled_.bytes, compiled_.bytes.size())), nullptr);
  // Damage in the keys, which Attach alone lets through, makes Map return null, so Map checks more
  // than the header.
  std::vector<std::uint8_t> damaged = Flipped(header_.keys.offset + 3);
  EXPECT_EQ(MappedHostSet::Map(write(damaged, damaged.size())), nullptr);
  EXPECT_EQ(MappedHostSet::Map(write(compiled_.bytes, compiled_.bytes.size() - 4096)), nullptr);
  // A file that does not exist also maps to null.
  EXPECT_EQ(MappedHostSet::Map(folder + "/missing"), nullptr);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumarkin::filter::lists
