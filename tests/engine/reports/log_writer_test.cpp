// The engine's log lines: each with its own time, repeats of one violation
// within the fold window folded into one line with their count.
#include "engine/reports/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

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

// Enters a private mount namespace (within a user namespace of its own when
// this account may not make one alone), so that /etc/localtime can be
// covered for this process only; false when the system allows neither.
bool EnterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto write = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY | O_CLOEXEC);
      const bool written =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return written;
    };
    if (!write("/proc/self/setgroups", "deny") ||
        !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// With TZ unset the zone is the machine's, /etc/localtime; when it changes,
// the next line is in the new zone, without a restart. Tried in a child with
// its own mounts: the zones are put over /etc/localtime there only.
TEST(LogTime, FollowsAChangedMachineZone) {
  constexpr int kCannotTry = 77;
  const std::int64_t moment = 1'765'000'000;  // Sat Dec 06 05:46:40 2025 UTC
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe[0]);
    unsetenv("TZ");
    if (!EnterPrivateMounts()) _exit(kCannotTry);
    std::string told;
    for (const char* zone : {"Asia/Tokyo", "America/New_York", "Asia/Tokyo"}) {
      const std::string file = std::string("/usr/share/zoneinfo/") + zone;
      if (mount(file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) _exit(kCannotTry);
      told += LogTimePrefix(moment) + "\n";
    }
    _exit(::write(pipe[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 1);
  }
  close(pipe[1]);
  std::string told;
  char buffer[256];
  for (ssize_t got; (got = read(pipe[0], buffer, sizeof buffer)) > 0;) told.append(buffer, got);
  close(pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotTry) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(told,
            "Sat Dec 06 14:46:40 2025 \n"   // Tokyo, UTC+9
            "Sat Dec 06 00:46:40 2025 \n"   // New York, UTC-5
            "Sat Dec 06 14:46:40 2025 \n");  // and back
}

}  // namespace
