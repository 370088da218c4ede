// The engine's log lines: each with its own time, repeats of one violation
// within the fold window folded into one line with their count.
#include "engine/reports/log_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

using namespace lumarkin::filter;
using namespace std::chrono_literals;
using Clock = LogWriter::Clock;

Violation Blocked(const std::string& program, const std::string& entry, std::int32_t pid = 4242,
                  std::uint32_t uid = 1000) {
  Violation violation;
  violation.time = 1'765'000'000;
  violation.pid = pid;
  violation.uid = uid;
  violation.program = program;
  violation.kind = ViolationKind::kHost;
  violation.entry = entry;
  violation.seen = entry;
  violation.actions = kActionCensor | kActionLog;
  return violation;
}

class LogWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::vector<std::string> lines;
  LogWriter writer{[this](const std::string& line) { lines.push_back(line); }, 1500ms};
  Clock::time_point start = Clock::now();
};

TEST_F(LogWriterTest, EveryLineBeginsWithItsOwnTime) {
  EXPECT_EQ(LogTimePrefix(1'765'000'000), "Sat Dec 06 05:46:40 2025 ");
  writer.Line("The name resolver answers on port 53530", 1'765'000'001);
  writer.Add(Blocked("curl", "blocked.test"), start);
  writer.Finish();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Sat Dec 06 05:46:41 2025 The name resolver answers on port 53530");
  EXPECT_EQ(lines[1], "Sat Dec 06 05:46:40 2025 " + LogLine(Blocked("curl", "blocked.test")));
}

// Ten refused attempts of one program at one host in a second, as Firefox
// makes them, are one line; other hosts, programs, processes and users
// are lines of their own, in the order they first came.
TEST_F(LogWriterTest, RepeatsWithinTheWindowAreOneLineWithTheirCount) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    writer.Add(Blocked("firefox-esr", "blocked.test"), start + attempt * 100ms);
  }
  writer.Add(Blocked("firefox-esr", "other.test"), start + 200ms);
  writer.Add(Blocked("curl", "blocked.test"), start + 300ms);
  writer.Add(Blocked("firefox-esr", "blocked.test", 5000), start + 400ms);
  writer.Add(Blocked("firefox-esr", "blocked.test", 4242, 1001), start + 500ms);
  writer.Flush(start + 1400ms);
  EXPECT_TRUE(lines.empty()) << "written before its window closed";
  writer.Flush(start + 2100ms);
  const std::string prefix = "Sat Dec 06 05:46:40 2025 ";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], prefix + LogLine(Blocked("firefox-esr", "blocked.test")) + " (10 times)");
  EXPECT_EQ(lines[1], prefix + LogLine(Blocked("firefox-esr", "other.test")));
  EXPECT_EQ(lines[2], prefix + LogLine(Blocked("curl", "blocked.test")));
  EXPECT_EQ(lines[3], prefix + LogLine(Blocked("firefox-esr", "blocked.test", 5000)));
  EXPECT_EQ(lines[4], prefix + LogLine(Blocked("firefox-esr", "blocked.test", 4242, 1001)));

  // After the window, the same violation is a new line.
  writer.Add(Blocked("firefox-esr", "blocked.test"), start + 2200ms);
  writer.Add(Blocked("firefox-esr", "blocked.test"), start + 2300ms);
  writer.Flush(start + 3800ms);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], prefix + LogLine(Blocked("firefox-esr", "blocked.test")) + " (2 times)");
}

}  // namespace
