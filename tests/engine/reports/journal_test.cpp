// The journal's writer against a real systemd-journald of the test's own
// (own_journal.sh), read back through the journal's library; and the
// writer on a machine with no journal. A test that would write refuses to
// run outside own_journal.sh's namespaces, so that nothing reaches the
// machine's journal.
#include "engine/reports/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/journal_ids.h"
#include "format/image.h"

namespace {

using namespace lumarkin::filter;
using Entry = std::map<std::string, std::string>;

std::string Mode() {
  const char* mode = std::getenv("LUMARKIN_TEST_JOURNAL");
  return mode != nullptr ? mode : "";
}

#define REQUIRE_OWN_JOURNAL()                                                   \
  if (Mode() != "own") GTEST_SKIP() << "runs in own_journal.sh's namespaces only"

// Every entry of ours in the test's journal, oldest first.
std::vector<Entry> ReadEntries() {
  std::vector<Entry> entries;
  sd_journal* journal = nullptr;
  if (sd_journal_open_directory(&journal, std::getenv("LUMARKIN_TEST_JOURNAL_DIR"), 0) < 0) {
    return entries;
  }
  sd_journal_add_match(journal, "SYSLOG_IDENTIFIER=lumarkin", 0);
  SD_JOURNAL_FOREACH(journal) {
    Entry entry;
    const void* data = nullptr;
    std::size_t length = 0;
    SD_JOURNAL_FOREACH_DATA(journal, data, length) {
      std::string field(static_cast<const char*>(data), length);
      std::size_t equals = field.find('=');
      if (equals != std::string::npos) entry[field.substr(0, equals)] = field.substr(equals + 1);
    }
    entries.push_back(std::move(entry));
  }
  sd_journal_close(journal);
  return entries;
}

// The entries once journald has stored at least `count` of ours (it takes
// them from its socket on its own time), or what it has after five seconds.
std::vector<Entry> WaitForEntries(std::size_t count) {
  std::vector<Entry> entries;
  for (int i = 0; i < 250; ++i) {
    entries = ReadEntries();
    if (entries.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return entries;
}

Violation Make(ViolationKind kind, int level, std::string entry, std::string seen) {
  Violation violation;
  violation.pid = 4242;
  violation.uid = 0;
  violation.program = "curl";
  violation.kind = kind;
  violation.level = level;
  violation.entry = std::move(entry);
  violation.seen = std::move(seen);
  violation.actions = kActionCensor | kActionLog;
  return violation;
}

// Each kind of violation with the fields a report reads it by, and two
// kinds of news; texts from outside reach the journal as safe as in the log.
TEST(JournalWriter, ViolationsAndNewsArriveWithTheirFields) {
  REQUIRE_OWN_JOURNAL();
  std::size_t before = ReadEntries().size();
  JournalWriter writer;
  ASSERT_TRUE(writer.Start("room12"));

  Violation listed = Make(ViolationKind::kHostList, 3, "adult: example.com", "www.example.com");
  listed.list = "adult";
  listed.listed = "example.com";
  Violation noInternet = Make(ViolationKind::kNoInternet, 1, "", "connection to 192.0.2.1 port 80 refused");
  noInternet.actions = kActionLog;
  Violation nameless = Make(ViolationKind::kNewsGroup, 2, "alt.sex", "alt.sex.stories");
  nameless.uid = 2000000000;
  while (!UserName(nameless.uid).empty()) ++nameless.uid;
  Violation phrase = Make(ViolationKind::kPhrase, 1, "[fuck][you]", "fuck\r\nyou\x1b[2J");
  phrase.where = "news.example\n";
  const std::vector<Violation> violations = {
      phrase,
      Make(ViolationKind::kHost, 2, "example.org", "example.org"), nameless, listed, noInternet};
  for (const Violation& violation : violations) writer.Add(violation);
  writer.Tell(EngineNews::kMail, "Mail to the supervisor is held: the SMTP server did not answer");
  writer.Tell(EngineNews::kFailed, "The filter engine cannot publish its rules\n: nothing is filtered");
  ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(5)));
  EXPECT_EQ(writer.Counts().written, 7u);

  std::vector<Entry> entries = WaitForEntries(before + 7);
  ASSERT_EQ(entries.size(), before + 7);
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(before));

  struct Expected {
    std::string_view id;
    int priority;
    Entry fields;           // present, with these values
    std::vector<std::string> absent;
  };
  const Expected expected[] = {
      {journal::kPhraseViolation, LOG_NOTICE,
       {{"LUMARKIN_KIND", "phrase"}, {"LUMARKIN_LEVEL", "1"}, {"LUMARKIN_ENTRY", "[fuck][you]"},
        {"LUMARKIN_TEXT", "fuck??you?[2J"}, {"LUMARKIN_USER", "root"}, {"LUMARKIN_UID", "0"},
        {"LUMARKIN_HOST", "news.example?"}},
       {"LUMARKIN_LIST"}},
      {journal::kHostViolation, LOG_WARNING,
       {{"LUMARKIN_KIND", "host"}, {"LUMARKIN_LEVEL", "2"}, {"LUMARKIN_ENTRY", "example.org"}},
       {"LUMARKIN_LIST", "LUMARKIN_HOST"}},
      {journal::kNewsGroupViolation, LOG_WARNING,
       {{"LUMARKIN_KIND", "news group"}, {"LUMARKIN_ENTRY", "alt.sex"},
        {"LUMARKIN_UID", std::to_string(nameless.uid)}},
       {"LUMARKIN_USER"}},
      {journal::kHostListViolation, LOG_WARNING,
       {{"LUMARKIN_KIND", "host list"}, {"LUMARKIN_LEVEL", "3"}, {"LUMARKIN_LIST", "adult"},
        {"LUMARKIN_LISTED_NAME", "example.com"}, {"LUMARKIN_TEXT", "www.example.com"}},
       {"LUMARKIN_ENTRY"}},
      {journal::kNoInternetViolation, LOG_NOTICE,
       {{"LUMARKIN_KIND", "no Internet"}, {"LUMARKIN_ACTIONS", "log"},
        {"LUMARKIN_TEXT", "connection to 192.0.2.1 port 80 refused"}},
       {"LUMARKIN_ENTRY", "LUMARKIN_LIST"}},
      {journal::kMailProblem, LOG_WARNING,
       {{"LUMARKIN_NEWS", "mail"},
        {"MESSAGE", "Mail to the supervisor is held: the SMTP server did not answer"}},
       {"LUMARKIN_KIND"}},
      {journal::kEngineFailed, LOG_ERR,
       {{"LUMARKIN_NEWS", "failed"},
        {"MESSAGE", "The filter engine cannot publish its rules?: nothing is filtered"}},
       {"LUMARKIN_KIND"}},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const Entry& entry = entries[i];
    EXPECT_EQ(entry.at("MESSAGE_ID"), expected[i].id);
    EXPECT_EQ(entry.at("PRIORITY"), std::to_string(expected[i].priority));
    EXPECT_EQ(entry.at("LUMARKIN_PROFILE"), "room12");
    EXPECT_EQ(entry.at("_HOSTNAME"), "lumarkin-test");
    for (const auto& [name, value] : expected[i].fields) {
      ASSERT_EQ(entry.count(name), 1u) << name;
      EXPECT_EQ(entry.at(name), value) << name;
    }
    for (const std::string& name : expected[i].absent) EXPECT_EQ(entry.count(name), 0u) << name;
    if (i < violations.size()) {
      EXPECT_EQ(entry.at("MESSAGE"), LogLine(violations[i]));
      EXPECT_EQ(entry.at("LUMARKIN_PROGRAM"), "curl");
      EXPECT_EQ(entry.at("LUMARKIN_PID"), "4242");
    }
  }
  EXPECT_EQ(entries[0].at("LUMARKIN_ACTIONS"), "censor+log");

  // Each violation numbered in this writer's session (128 random bits);
  // the news are not numbered, and another writer draws a session of its
  // own.
  const std::string session = entries[0].at("LUMARKIN_SERIAL").substr(0, 32);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < violations.size()) {
      EXPECT_EQ(entries[i].at("LUMARKIN_SERIAL"), session + "-" + std::to_string(i + 1));
    } else {
      EXPECT_EQ(entries[i].count("LUMARKIN_SERIAL"), 0u);
    }
  }
  JournalWriter another;
  ASSERT_TRUE(another.Start(""));
  another.Add(violations[0]);
  ASSERT_TRUE(another.WaitWritten(std::chrono::seconds(5)));
  std::vector<Entry> more = WaitForEntries(before + 8);
  ASSERT_EQ(more.size(), before + 8);
  const std::string serial = more.back().at("LUMARKIN_SERIAL");
  EXPECT_EQ(serial.size(), 34u) << serial;
  EXPECT_NE(serial.substr(0, 32), session);
  EXPECT_EQ(serial.substr(32), "-1");
}

// While the journal takes nothing (its journald stopped), the intake goes
// on: what does not fit the queue is dropped and counted, none is lost
// uncounted, and once the journal takes entries again the journal is told
// how many were dropped.
TEST(JournalWriter, AStalledJournalDropsAndCountsWithoutHoldingTheIntake) {
  REQUIRE_OWN_JOURNAL();
  const pid_t journald = static_cast<pid_t>(std::atoi(std::getenv("LUMARKIN_TEST_JOURNALD_PID")));
  std::size_t before = ReadEntries().size();
  JournalWriter writer;
  ASSERT_TRUE(writer.Start("", 64));
  ASSERT_EQ(kill(journald, SIGSTOP), 0);
  constexpr int kSent = 3000;
  Violation violation = Make(ViolationKind::kHost, 2, "example.org", "example.org");
  for (int i = 0; i < kSent; ++i) {
    violation.pid = 10000 + i;
    writer.Add(violation);
  }
  JournalWriter::Totals stalled = writer.Counts();
  ASSERT_EQ(kill(journald, SIGCONT), 0);
  ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(10)));
  JournalWriter::Totals totals = writer.Counts();
  EXPECT_GT(stalled.dropped, 0u);
  EXPECT_EQ(totals.dropped, stalled.dropped);
  EXPECT_EQ(totals.unsent, 0u);
  EXPECT_EQ(totals.written + totals.dropped, static_cast<std::uint64_t>(kSent));

  // The losses are told after a batch that was written, each time with
  // what was dropped since last told: once, or more often when a batch got
  // through between the drops (as a slow writer's may).
  std::uint64_t violations = 0;
  std::uint64_t told = 0;
  std::vector<Entry> losses;
  std::size_t others = 0;
  for (int wait = 0; wait < 250; ++wait) {
    std::vector<Entry> entries = ReadEntries();
    violations = told = others = 0;
    losses.clear();
    for (std::size_t i = before; i < entries.size(); ++i) {
      if (entries[i].at("MESSAGE_ID") == journal::kHostViolation) {
        ++violations;
      } else if (entries[i].at("MESSAGE_ID") == journal::kOverload) {
        losses.push_back(entries[i]);
        told += std::stoull(entries[i].at("LUMARKIN_DROPPED"));
      } else {
        ++others;
      }
    }
    if (violations >= totals.written && told >= totals.dropped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(violations, totals.written);
  EXPECT_EQ(told, totals.dropped) << "what was dropped, told in all";
  EXPECT_EQ(others, 0u);
  ASSERT_GE(losses.size(), 1u);
  for (const Entry& loss : losses) {
    EXPECT_EQ(loss.at("LUMARKIN_UNSENT"), "0");
    EXPECT_EQ(loss.at("PRIORITY"), std::to_string(LOG_WARNING));
  }
}

// A machine with no journal: the writer stays off, and takes violations
// and news as if there were none.
TEST(JournalWriterWithoutJournal, StaysOffAndTakesEverything) {
  if (Mode() != "none") GTEST_SKIP() << "runs in own_journal.sh --none only";
  JournalWriter writer;
  EXPECT_FALSE(writer.Start("room12"));
  EXPECT_FALSE(writer.IsOn());
  writer.Add(Make(ViolationKind::kHost, 2, "example.org", "example.org"));
  writer.Tell(EngineNews::kStarted, "The filter engine started");
  EXPECT_TRUE(writer.WaitWritten(std::chrono::milliseconds(0)));
  JournalWriter::Totals totals = writer.Counts();
  EXPECT_EQ(totals.written + totals.dropped + totals.unsent, 0u);
}

}  // namespace
