// The resolver with the subscribed lists and SafeSearch, against a stand-in
// upstream on loopback: a listed name (and those below) refused by its
// list's level, a new set taking effect without a restart; a search
// service's name answered with a CNAME to its SafeSearch host and that
// host's address as the upstream gave it, over UDP and TCP, with and
// without EDNS; the SafeSearch host itself and switched-off services
// passed on as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dns/resolver.h"
#include "engine/lists/compiler.h"
#include "engine/lists/host_set_file.h"
#include "engine/publish/image_writer.h"
#include "tests/engine/dns/dns_fixture.h"

namespace lumarkin::filter {
namespace {

namespace fs = std::filesystem;
using namespace dns_test;

constexpr int kNoError = 0;
constexpr int kServFail = 2;
// What the resolver answers for a name the filter refuses.
const std::vector<std::string> kBlockPage = {"203.0.113.251"};
constexpr const char* kUpstreamAnswer = "192.0.2.7";

// An image with no entries of its own: level 1 censors, level 2 logs;
// `safeSearch` bits on; the levels' hours of `schedule`.
std::shared_ptr<const std::vector<std::uint8_t>> Image(std::uint16_t safeSearch,
                                                       bool domainScanning = true,
                                                       const ScheduleTable& schedule = {}) {
  OptionsRecord record{};
  ScanList empty{};
  record.EnableSystem = 1;
  record.EnableDomainScanning = domainScanning ? 1 : 0;
  record.EnableLogging = 1;
  record.Levels[0] = {1, 1, 0, 0};
  record.Levels[1] = {0, 1, 0, 0};
  return std::make_shared<const std::vector<std::uint8_t>>(
      BuildImage(record, &empty, &empty, &empty, 1, schedule, safeSearch).bytes);
}

class ResolverLists : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "resolver-lists-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    upstream_ = std::make_unique<StandIn>("127.0.0.1", 0, kUpstreamAnswer);
    ASSERT_TRUE(upstream_->started());
  }
  void TearDown() override {
    resolver_.Stop();
    fs::remove_all(folder_);
  }
  void StartResolver(std::chrono::milliseconds timeout = 2000ms) {
    ResolverSettings settings;
    settings.port = 0;
    settings.upstreams = {upstream_->Upstream()};
    settings.upstreamTimeout = timeout;
    ASSERT_TRUE(resolver_.Start(settings));
  }
  // The lists' set, as the worker would map it.
  std::shared_ptr<const lists::MappedHostSet> HostSet(
      const std::vector<std::pair<int, std::vector<std::string>>>& levelsAndNames) {
    std::vector<lists::CompileList> inputs;
    for (const auto& [level, names] : levelsAndNames) {
      lists::CompileList input;
      input.name = "list" + std::to_string(inputs.size());
      input.level = level;
      input.read = [&names](lists::NameSink& sink) {
        for (const std::string& name : names) lists::ReadListLine(name, sink);
        return true;
      };
      inputs.push_back(std::move(input));
    }
    lists::CompileResult compiled = lists::CompileHostSet(inputs, {});
    EXPECT_TRUE(compiled.ok) << compiled.problem;
    std::string path = folder_ + "/set" + std::to_string(++sets_);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(compiled.bytes.data()),
               static_cast<std::streamsize>(compiled.bytes.size()));
    return lists::MappedHostSet::Map(path);
  }
  Answer Ask(const std::string& name, std::uint16_t type, Transport transport = Transport::kUdp,
             bool edns = false) {
    return Exchange("127.0.0.1", resolver_.Port(), transport, MakeQuery(0x4242, name, type, edns));
  }

  std::string folder_;
  int sets_ = 0;
  std::unique_ptr<StandIn> upstream_;
  Resolver resolver_;
};

TEST_F(ResolverLists, ANameOfAListIsRefusedByItsLevel) {
  resolver_.SetImage(Image(0));
  auto set = HostSet({{1, {"adult.example", "||casino.example^", "@@||ok.casino.example^"}},
                      {2, {"logged.example"}}});
  ASSERT_NE(set, nullptr);
  resolver_.SetHostSet(set);
  StartResolver();
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {"adult.example", true},      {"www.Adult.Example", true}, {"casino.example", true},
      {"ok.casino.example", false}, {"logged.example", false},   {"example", false},
      {"notadult.example", false},
  };
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(TransportName(transport)) + " " + c.name);
      upstream_->Clear();
      Answer answer = Ask(c.name, 1, transport);
      ASSERT_TRUE(answer.received);
      // A refused name leads to the block page's address.
      EXPECT_EQ(answer.Rcode(), kNoError);
      EXPECT_EQ(answer.Addresses() == kBlockPage, c.refused);
      EXPECT_EQ(upstream_->Saw(c.name), !c.refused);
    }
  }
  // Domain scanning off: the lists do not count.
  resolver_.SetImage(Image(0, false));
  EXPECT_EQ(Ask("adult.example", 1).Rcode(), kNoError);
  // A new set takes effect at once, and none refuses nothing.
  resolver_.SetImage(Image(0));
  resolver_.SetHostSet(HostSet({{1, {"other.example"}}}));
  EXPECT_EQ(Ask("adult.example", 1).Rcode(), kNoError);
  EXPECT_EQ(Ask("x.other.example", 1).Addresses(), kBlockPage);
  // Outside its level's hours a list does not count.
  ScheduleTable noHours;
  noHours.levels[0] = HourMask::None();
  resolver_.SetImage(Image(0, true, noHours));
  EXPECT_NE(Ask("x.other.example", 1).Addresses(), kBlockPage);
  resolver_.SetHostSet(nullptr);
  resolver_.SetImage(Image(0));
  EXPECT_NE(Ask("x.other.example", 1).Addresses(), kBlockPage);
}

// The CNAME record right after the question, and its target as text.
std::string CnameTarget(const Answer& answer, std::size_t questionEnd) {
  const std::vector<std::uint8_t>& bytes = answer.bytes;
  if (bytes.size() < questionEnd + 12) return "no record";
  std::size_t at = questionEnd;
  if (bytes[at] != 0xC0 || bytes[at + 1] != 12) return "owner is not the question";
  if (bytes[at + 2] != 0 || bytes[at + 3] != 5) return "not a CNAME";
  std::size_t length = static_cast<std::size_t>(bytes[at + 10] << 8 | bytes[at + 11]);
  at += 12;
  std::string target;
  for (std::size_t end = at + length; at < end && bytes[at] != 0; at += 1 + bytes[at]) {
    if (!target.empty()) target += '.';
    target.append(reinterpret_cast<const char*>(bytes.data() + at + 1), bytes[at]);
  }
  return target;
}

TEST_F(ResolverLists, ASearchServiceIsAnsweredWithItsSafeSearchHost) {
  resolver_.SetImage(Image(kSafeSearchGoogle | kSafeSearchYouTubeStrict | kSafeSearchBing));
  StartResolver();
  struct Case {
    const char* name;
    const char* target;  // "" when it goes upstream as it is
  } cases[] = {
      {"www.google.com", "forcesafesearch.google.com"},
      {"WWW.Google.CO.UK", "forcesafesearch.google.com"},
      {"google.de", "forcesafesearch.google.com"},
      {"www.youtube.com", "restrict.youtube.com"},
      {"youtubei.googleapis.com", "restrict.youtube.com"},
      {"www.bing.com", "strict.bing.com"},
      {"forcesafesearch.google.com", ""},
      {"mail.google.com", ""},
      {"duckduckgo.com", ""},  // switched off
      {"bing.com", ""},
  };
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (bool edns : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TransportName(transport)) + (edns ? " edns " : " ") + c.name);
        upstream_->Clear();
        std::vector<std::uint8_t> query = MakeQuery(0x1234, c.name, 1, edns);
        Answer answer = Exchange("127.0.0.1", resolver_.Port(), transport, query);
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.Id(), 0x1234);
        EXPECT_EQ(answer.Rcode(), kNoError);
        auto seen = upstream_->Queries();
        ASSERT_EQ(seen.size(), 1u);
        if (c.target[0] == '\0') {
          EXPECT_EQ(seen[0].name, c.name);
          continue;
        }
        EXPECT_EQ(seen[0].name, c.target);
        // The client's own question, a CNAME to the SafeSearch host, the
        // host's address; an OPT record when the query had one.
        std::size_t questionEnd = query.size() - (edns ? 11 : 0);
        ASSERT_GE(answer.bytes.size(), questionEnd);
        EXPECT_TRUE(std::equal(query.begin() + 12, query.begin() + static_cast<long>(questionEnd),
                               answer.bytes.begin() + 12));
        EXPECT_EQ(answer.AnswerCount(), 2);
        EXPECT_EQ(CnameTarget(answer, questionEnd), c.target);
        EXPECT_EQ(answer.Addresses(), std::vector<std::string>{kUpstreamAnswer});
        EXPECT_EQ(answer.bytes[11], edns ? 1 : 0);
      }
    }
  }
}

TEST_F(ResolverLists, AnUnansweredSafeSearchQueryFailsWithTheClientsQuestion) {
  upstream_ = std::make_unique<StandIn>("127.0.0.1", 0, kUpstreamAnswer, StandIn::Mode::kSilent);
  ASSERT_TRUE(upstream_->started());
  resolver_.SetImage(Image(kSafeSearchDuckDuckGo));
  StartResolver(300ms);
  std::vector<std::uint8_t> query = MakeQuery(0x0707, "duckduckgo.com", 1);
  Answer answer = Exchange("127.0.0.1", resolver_.Port(), Transport::kUdp, query);
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.Id(), 0x0707);
  EXPECT_EQ(answer.Rcode(), kServFail);
  ASSERT_EQ(answer.bytes.size(), query.size());
  EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), answer.bytes.begin() + 12));
  EXPECT_TRUE(upstream_->Saw("safe.duckduckgo.com"));
}

}  // namespace
}  // namespace lumarkin::filter
