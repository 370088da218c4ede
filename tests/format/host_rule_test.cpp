// The host rule (format/host_rule.h) with an image built by the engine's
// writer and a host set compiled by its list compiler: the one normalisation
// of names, an entry in force before the lists, a level's hours at their
// edges (one reading of the clock for the entry and the lists alike),
// addresses, and the lists' check whatever the hour that the engine makes of
// a program's report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/lists/compiler.h"
#include "engine/lists/lines.h"
#include "engine/publish/image_writer.h"
#include "format/host_rule.h"

namespace lumarkin::filter {
namespace {

TEST(HostName, OneNormalisationForMatchingAndTheLog) {
  const std::string longest(kMaxHostName, 'a');
  struct Case {
    std::string name;
    bool ok;
    const char* text;
    int family;
  } cases[] = {
      {"example.com", true, "example.com", 0},
      {"WWW.Example.COM", true, "www.example.com", 0},
      {"listed.example.", true, "listed.example", 0},
      {"Listed.Example.", true, "listed.example", 0},
      {"xn--bcher-kva.Example", true, "xn--bcher-kva.example", 0},
      // Beyond ASCII a name is kept as it is: no listed name is such.
      {"B\xc3\xbc" "cher.example", true, "b\xc3\xbc" "cher.example", 0},
      {"192.0.2.1", true, "192.0.2.1", 4},
      {"192.0.2.1.", true, "192.0.2.1", 4},
      {"[2001:DB8::1]", true, "2001:db8::1", 6},
      {"2001:db8::1", true, "2001:db8::1", 6},
      {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1", 6},
      {"192.0.2", true, "192.0.2", 0},
      {"", false, "", 0},
      {".", false, "", 0},
      {"[]", false, "", 0},
      {longest, true, longest.c_str(), 0},
      {longest + ".", true, longest.c_str(), 0},
      {longest + "a", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostName name;
    EXPECT_EQ(NormaliseHostName(c.name.data(), c.name.size(), name), c.ok);
    EXPECT_STREQ(name.text, c.text);
    EXPECT_EQ(name.length, std::strlen(c.text));
    EXPECT_EQ(name.family, c.family);
  }
  HostName none;
  EXPECT_FALSE(NormaliseHostName(nullptr, 3, none));
}

TEST(HostName, AtOrBelowIsByWholeLabels) {
  struct Case {
    const char* name;
    const char* parent;
    bool below;
  } cases[] = {
      {"example.com", "example.com", true},   {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false}, {"example.com", "a.example.com", false},
      {"com", "example.com", false},           {"example.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.parent);
    EXPECT_EQ(IsAtOrBelow(c.name, std::strlen(c.name), c.parent, std::strlen(c.parent)), c.below);
  }
}

// Monday 2026-12-14 10:00:00 UTC, the start of an hour.
constexpr std::int64_t kHourStart = 1797242400;

// Three levels: 1 censors and logs, 2 only logs, 3 disconnects.
// Host entries: "refused.example" and 192.0.2.1 at level 1, "logged.example"
// at level 2, "night.example" at level 3. Lists: "Family" at level 1 with
// "listed.example", "logged.example" and "night.example"; "Ads" at level 2
// with "ads.example" and "listed.example"; "Late" at level 3 with
// "late.example". Level 3 counts only in the hour that starts at
// kHourStart, when `scheduled`.
class HostRule : public ::testing::Test {
 protected:
  void Build(bool scheduled, bool filtering = true, bool domainScanning = true) {
    OptionsRecord options{};
    options.EnableSystem = filtering ? 1 : 0;
    options.EnableDomainScanning = domainScanning ? 1 : 0;
    options.EnableLogging = 1;
    options.Levels[0] = {1, 1, 0, 0};
    options.Levels[1] = {0, 1, 0, 0};
    options.Levels[2] = {0, 0, 0, 1};
    ScanList domains{};
    auto add = [&domains](const char* text, std::uint16_t level) {
      ScanElement& element = domains.Elements[domains.Count++];
      element.Level = level;
      std::strncpy(element.Text, text, sizeof element.Text - 1);
    };
    add("refused.example", 1);
    add("192.0.2.1", 1);
    add("logged.example", 2);
    add("night.example", 3);
    ScheduleTable table;
    if (scheduled) {
      ImageView probe;
      std::vector<std::uint8_t> plain = BuildImage(options, nullptr, nullptr, nullptr, 1).bytes;
      storage_.assign(plain.size() / 8 + 1, 0);
      std::memcpy(storage_.data(), plain.data(), plain.size());
      ASSERT_TRUE(probe.Attach(storage_.data(), plain.size()));
      table.levels[2] = HourMask::None();
      table.levels[2].Set(probe.HourAt(kHourStart), true);
    }
    std::vector<std::uint8_t> bytes = BuildImage(options, nullptr, &domains, nullptr, 1, table).bytes;
    storage_.assign(bytes.size() / 8 + 1, 0);
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(image_.Attach(storage_.data(), bytes.size()));

    std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"Family", {"listed.example", "logged.example", "night.example"}},
        {"Ads", {"ads.example", "listed.example"}},
        {"Late", {"late.example"}},
    };
    std::vector<lists::CompileList> inputs;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      lists::CompileList input;
      input.name = lists[i].first;
      input.level = static_cast<int>(i) + 1;
      const std::vector<std::string>& names = lists[i].second;
      input.read = [&names](lists::NameSink& sink) {
        for (const std::string& name : names) lists::ReadListLine(name, sink);
        return true;
      };
      inputs.push_back(std::move(input));
    }
    lists::CompileResult compiled = lists::CompileHostSet(inputs, {});
    ASSERT_TRUE(compiled.ok) << compiled.problem;
    setStorage_.assign(compiled.bytes.size() / 8 + 1, 0);
    std::memcpy(setStorage_.data(), compiled.bytes.data(), compiled.bytes.size());
    ASSERT_TRUE(set_.Attach(setStorage_.data(), compiled.bytes.size()));
  }

  int EntryOf(const char* text) const {
    for (std::uint32_t i = 0; i < image_.EntryCount(); ++i) {
      if (std::strcmp(image_.EntryText(image_.Entry(i)), text) == 0) return static_cast<int>(i);
    }
    return -2;
  }

  HostVerdict Judge(const std::string& name, std::int64_t at = kHourStart) {
    clockReads_ = 0;
    return JudgeHost(image_, &set_, name.data(), name.size(), [this, at] {
      ++clockReads_;
      return at;
    });
  }

  std::vector<std::uint64_t> storage_, setStorage_;
  ImageView image_;
  HostSetView set_;
  int clockReads_ = 0;
};

TEST_F(HostRule, AnEntryInForceDecidesBeforeTheLists) {
  Build(false);
  struct Case {
    const char* name;
    HostVerdict::By by;
    const char* entryOrList;  // the entry's text, or the list's name
    const char* listed;
    std::uint8_t level;
    bool refused;
    bool reports;
  } cases[] = {
      {"refused.example", HostVerdict::kEntry, "refused.example", "", 1, true, true},
      {"WWW.Refused.Example.", HostVerdict::kEntry, "refused.example", "", 1, true, true},
      // An entry whose level only logs decides too: the lists, which would
      // refuse the name, are not asked.
      {"www.logged.example", HostVerdict::kEntry, "logged.example", "", 2, false, true},
      // Two lists: the one whose level refuses wins; the listed name is
      // given as the list has it, whatever the spelling looked up.
      {"WWW.Listed.Example.", HostVerdict::kList, "Family", "listed.example", 1, true, true},
      {"ads.example", HostVerdict::kList, "Ads", "ads.example", 2, false, true},
      {"deep.down.ads.example", HostVerdict::kList, "Ads", "ads.example", 2, false, true},
      {"badads.example", HostVerdict::kNothing, "", "", 0, false, false},
      {"other.example", HostVerdict::kNothing, "", "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostVerdict verdict = Judge(c.name);
    EXPECT_EQ(verdict.by, c.by);
    EXPECT_EQ(verdict.level, c.level);
    EXPECT_EQ(verdict.refused, c.refused);
    EXPECT_EQ(verdict.Reports(), c.reports);
    if (c.by == HostVerdict::kEntry) {
      EXPECT_EQ(verdict.entry, EntryOf(c.entryOrList));
    }
    if (c.by == HostVerdict::kList) {
      EXPECT_STREQ(set_.ListName(verdict.list), c.entryOrList);
      EXPECT_EQ(std::string(verdict.Listed(), verdict.ListedLength()), c.listed);
    }
    EXPECT_LE(clockReads_, 1);
  }
}

TEST_F(HostRule, AddressesAreJudgedByAddressEntriesOnly) {
  Build(false);
  const int entry = EntryOf("192.0.2.1");
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const std::uint8_t other[4] = {192, 0, 2, 2};
  auto now = [] { return kHourStart; };
  struct Case {
    const char* what;
    HostVerdict verdict;
    bool refused;
  } cases[] = {
      {"IPv4", JudgeAddress(image_, 4, v4, now), true},
      {"IPv4-mapped IPv6", JudgeAddress(image_, 6, mapped, now), true},
      {"another address", JudgeAddress(image_, 4, other, now), false},
      {"no family", JudgeAddress(image_, 5, v4, now), false},
      {"a literal", Judge("192.0.2.1"), true},
      {"a literal in brackets", Judge("[::ffff:192.0.2.1]"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.verdict.refused, c.refused);
    EXPECT_EQ(c.verdict.by, c.refused ? HostVerdict::kEntry : HostVerdict::kNothing);
    if (c.refused) {
      EXPECT_EQ(c.verdict.entry, entry);
    }
  }
}

TEST_F(HostRule, ALevelCountsOnlyInItsHoursForEntriesAndListsAlike) {
  Build(true);
  struct Case {
    const char* name;
    std::int64_t at;
    HostVerdict::By by;
    std::uint8_t level;
  } cases[] = {
      // The entry at level 3 and the list at level 3, at the hour's edges.
      {"night.example", kHourStart - 1, HostVerdict::kList, 1},
      {"night.example", kHourStart, HostVerdict::kEntry, 3},
      {"night.example", kHourStart + 3599, HostVerdict::kEntry, 3},
      {"night.example", kHourStart + 3600, HostVerdict::kList, 1},
      {"late.example", kHourStart - 1, HostVerdict::kNothing, 0},
      {"late.example", kHourStart, HostVerdict::kList, 3},
      {"late.example", kHourStart + 3599, HostVerdict::kList, 3},
      {"late.example", kHourStart + 3600, HostVerdict::kNothing, 0},
      // Levels without hours count at every one.
      {"refused.example", kHourStart + 3600, HostVerdict::kEntry, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.at - kHourStart));
    HostVerdict verdict = Judge(c.name, c.at);
    EXPECT_EQ(verdict.by, c.by);
    EXPECT_EQ(verdict.level, c.level);
    EXPECT_EQ(clockReads_, 1) << "one reading of the clock for the entry and the lists";
  }
}

TEST_F(HostRule, NothingIsJudgedWhileTheImageFiltersNothing) {
  Build(false, false);
  EXPECT_FALSE(Judge("refused.example").Hit());
  EXPECT_FALSE(Judge("listed.example").Hit());
  EXPECT_FALSE(JudgeListedHost(image_, &set_, "listed.example", 14).Hit());
  Build(false, true, false);  // no domain scanning: neither entries nor lists
  EXPECT_FALSE(Judge("refused.example").Hit());
  EXPECT_FALSE(Judge("listed.example").Hit());
}

TEST_F(HostRule, TheListsSetIsAskedForOnlyWhenTheListsDecide) {
  Build(false);
  int asked = 0;
  auto source = [this, &asked]() -> const HostSetView* {
    ++asked;
    return &set_;
  };
  auto now = [] { return kHourStart; };
  EXPECT_EQ(JudgeHost(image_, source, "refused.example", 15, now).by, HostVerdict::kEntry);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(JudgeHost(image_, source, "listed.example", 14, now).by, HostVerdict::kList);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(JudgeHost(image_, nullptr, "listed.example", 14, now).Hit());
}

TEST_F(HostRule, AReportedListHitIsCheckedWhateverTheHour) {
  Build(true);
  // Outside level 3's hour the lists' check still knows the hit; a name no
  // list holds, or one only an entry holds, is no list's hit.
  const std::string late = "WWW.Late.Example.";
  HostVerdict verdict = JudgeListedHost(image_, &set_, late.data(), late.size());
  EXPECT_EQ(verdict.by, HostVerdict::kList);
  EXPECT_STREQ(set_.ListName(verdict.list), "Late");
  EXPECT_EQ(std::string(verdict.Listed(), verdict.ListedLength()), "late.example");
  EXPECT_FALSE(JudgeListedHost(image_, &set_, "refused.example", 15).Hit());
  EXPECT_FALSE(JudgeListedHost(image_, nullptr, "late.example", 12).Hit());
}

}  // namespace
}  // namespace lumarkin::filter
