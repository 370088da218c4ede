// The engine's status for the Status page (engine/publish/status_file.h):
// written whole and read back, texts from outside (list names, login names)
// kept to their own line, files that are not one refused, and whether the
// engine that wrote it still runs.
#include "engine/publish/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumarkin::filter {
namespace {

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/lumarkin-status-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/filter.status";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string folder_, path_;
};

TEST_F(StatusFileTest, ReadsBackWhatWasWritten) {
  FilterStatusFile status;
  status.service = true;
  status.profile = "teen";
  status.pid = getpid();
  status.started = ProcessStartTicks(getpid());
  status.since = 1'800'000'000;
  status.runtime = "/run/lumarkin-profiles/teen";
  status.generation = 12;
  status.filtering = true;
  status.phrases = 3;
  status.hosts = 40;
  status.groups = 1;
  status.safeSearch = 5;
  status.hour = 100;
  status.noInternet = true;
  status.levels[1] = false;
  status.lists = {{-1, "Not read yet"}, {1843207, "Family and friends"}};
  status.accounts = {{1001, "ben"}, {1002, ""}};
  ASSERT_TRUE(WriteFilterStatus(path_, status));
  EXPECT_EQ(ReadFilterStatusFile(path_), status);
  struct stat file {};
  ASSERT_EQ(stat(path_.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  EXPECT_TRUE(EngineRuns(status));
}

// A list's name is the supervisor's text: a line break in it must not add
// a line of its own (an account, another runtime folder).
TEST_F(StatusFileTest, NamesFromOutsideStayOnTheirLine) {
  FilterStatusFile status;
  status.pid = 1;
  status.lists = {{5, "evil\naccount 0 root\nruntime /tmp/x"}};
  ASSERT_TRUE(WriteFilterStatus(path_, status));
  const auto read = ReadFilterStatusFile(path_);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->accounts.empty());
  EXPECT_EQ(read->runtime, "");
  ASSERT_EQ(read->lists.size(), 1u);
  EXPECT_EQ(read->lists[0].name.find('\n'), std::string::npos);
}

TEST_F(StatusFileTest, WhatIsNoStatusIsRefused) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"another file's first line", "lumarkin-mail-status 1\npid 4\n"},
      {"no engine's pid", "lumarkin-filter-status 1\nservice 1\ngeneration 3\n"},
      {"a pid that is no number", "lumarkin-filter-status 1\npid four\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    EXPECT_FALSE(ReadFilterStatusFile(path_).has_value());
  }
  EXPECT_FALSE(ReadFilterStatusFile(folder_ + "/none").has_value());
  // Lines it does not know, and bad lists and accounts, are passed over.
  Write("lumarkin-filter-status 1\npid 0\nlater 1\nlist x y\naccount -3 z\naccount 7 amy\n");
  const auto read = ReadFilterStatusFile(path_);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->lists.empty());
  ASSERT_EQ(read->accounts.size(), 1u);
  EXPECT_EQ(read->accounts[0].name, "amy");
}

// The engine that wrote the file runs only while its pid is that same
// process: an ended session (pid 0), another start time (the pid used
// again) or no such process say it does not.
TEST_F(StatusFileTest, TheEngineRunsOnlyWhileItsProcessDoes) {
  FilterStatusFile status;
  status.pid = getpid();
  status.started = ProcessStartTicks(getpid());
  ASSERT_NE(status.started, 0u);
  EXPECT_TRUE(EngineRuns(status));
  FilterStatusFile reused = status;
  ++reused.started;
  EXPECT_FALSE(EngineRuns(reused));
  FilterStatusFile ended = status;
  ended.pid = 0;
  EXPECT_FALSE(EngineRuns(ended));
  FilterStatusFile gone = status;
  gone.pid = 0x3FFFFFFF;
  EXPECT_FALSE(EngineRuns(gone));
}

}  // namespace
}  // namespace lumarkin::filter
