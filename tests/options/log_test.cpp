// The violation log: appends with their time headers, clearing, reading.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fixture.h"

namespace lumarkin::options::test {
namespace {

int64_t clockNow = 0;
int64_t TestClock() { return clockNow; }

constexpr int64_t kMarch3rd1995 = 794239509;  // Fri Mar 03 14:05:09 1995 UTC

class optionsLog : public WindowsDirectoryTest {
 protected:
  void SetUp() override {
    WindowsDirectoryTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    clockNow = kMarch3rd1995;
    SetLogClock(&TestClock);
  }
  void TearDown() override {
    SetLogRotationSize(0);
    unsetenv("TZ");
    tzset();
    WindowsDirectoryTest::TearDown();
  }
  std::string Log() { return ReadFile(File("FILT.LOG")); }
  static std::string Header(int64_t when) { return "\r\n" + FormatTimeLine(when) + "\r\n\r\n"; }

  // Every line the reading calls give, in order.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> lines;
    char buffer[VARNOSK_LOG_LINE_BUFFER];
    for (int16_t more = VARNOSK_ReadFirstLogLine(buffer); more == 1;
         more = VARNOSK_ReadNextLogLine(buffer)) {
      lines.emplace_back(buffer);
    }
    return lines;
  }
};

TEST_F(optionsLog, TimeLineHasLeadingZerosAndIs24Characters) {
  struct Case {
    int64_t when;
    const char* line;
  } cases[] = {
      {kMarch3rd1995, "Fri Mar 03 14:05:09 1995"},
      {0, "Thu Jan 01 00:00:00 1970"},
      {4102444799, "Thu Dec 31 23:59:59 2099"},  // beyond 2038
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimeLine(c.when), c.line);
    EXPECT_EQ(FormatTimeLine(c.when).size(), 24u);
  }
}

TEST_F(optionsLog, ThreeAppendsGiveNineLines) {
  ASSERT_EQ(VARNOSK_AddLineToLogFile("first"), 1);
  clockNow += 10;
  ASSERT_EQ(VARNOSK_AddLineToLogFile("second"), 1);
  clockNow += 301;
  ASSERT_EQ(VARNOSK_AddLineToLogFile("third"), 1);
  EXPECT_EQ(Log(),
            "\r\nFri Mar 03 14:05:09 1995\r\n\r\nfirst\r\nsecond\r\n"
            "\r\nFri Mar 03 14:10:20 1995\r\n\r\nthird\r\n");
}

TEST_F(optionsLog, HeaderOnlyAfterMoreThan300Seconds) {
  struct Case {
    int64_t later;
    bool header;
  } cases[] = {{0, false},     {1, false},  {300, false},    {301, true},
               {100000, true}, {-1, false}, {-100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later);
    ResetLogState();
    VARNOSK_ClearLogFile();
    clockNow = kMarch3rd1995;
    VARNOSK_AddLineToLogFile("a");
    clockNow += c.later;
    VARNOSK_AddLineToLogFile("b");
    EXPECT_EQ(Log(),
              Header(kMarch3rd1995) + "a\r\n" + (c.header ? Header(clockNow) : "") + "b\r\n");
  }
}

TEST_F(optionsLog, AfterTheClockWasSetBackAppendsMeasureFromTheNewTime) {
  VARNOSK_AddLineToLogFile("a");
  clockNow -= 3600;
  VARNOSK_AddLineToLogFile("b");
  clockNow += 300;
  VARNOSK_AddLineToLogFile("c");
  clockNow += 301;
  VARNOSK_AddLineToLogFile("d");
  EXPECT_EQ(Log(), Header(kMarch3rd1995) + "a\r\nb\r\nc\r\n" + Header(clockNow) + "d\r\n");
}

TEST_F(optionsLog, FirstAppendWritesAHeaderAlsoIntoAnExistingFile) {
  WriteFile(File("FILT.LOG"), "old\r\n");
  VARNOSK_AddLineToLogFile("new");
  EXPECT_EQ(Log(), "old\r\n" + Header(kMarch3rd1995) + "new\r\n");
}

TEST_F(optionsLog, ClearingKeepsTheLastTime) {
  VARNOSK_AddLineToLogFile("a");
  EXPECT_EQ(VARNOSK_ClearLogFile(), 1);
  EXPECT_FALSE(Exists(File("FILT.LOG")));
  EXPECT_EQ(VARNOSK_ClearLogFile(), 1);  // nothing to delete
  clockNow += 200;
  VARNOSK_AddLineToLogFile("b");
  EXPECT_EQ(Log(), "b\r\n");
}

TEST_F(optionsLog, TextWithLfBecomesTwoLines) {
  VARNOSK_AddLineToLogFile("one\ntwo");
  EXPECT_EQ(Log(), Header(kMarch3rd1995) + "one\r\ntwo\r\n");
  EXPECT_EQ(ReadAll(),
            (std::vector<std::string>{"", FormatTimeLine(kMarch3rd1995), "", "one", "two"}));
}

TEST_F(optionsLog, AppendFailsWhenTheFileCannotBeOpened) {
  EXPECT_EQ(VARNOSK_AddLineToLogFile(nullptr), 0);
  ASSERT_EQ(mkdir(File("FILT.LOG").c_str(), 0700), 0);
  EXPECT_EQ(VARNOSK_AddLineToLogFile("lost"), 0);
  ASSERT_EQ(rmdir(File("FILT.LOG").c_str()), 0);
  // The failed append did not count: this one is still the first.
  VARNOSK_AddLineToLogFile("kept");
  EXPECT_EQ(Log(), Header(kMarch3rd1995) + "kept\r\n");
}

// A pipe planted under the log's name neither holds up an append nor a
// reading: it is no log. Run in a child that an alarm ends, should a call
// wait on the pipe after all.
TEST_F(optionsLog, APipeUnderTheLogsNameIsNoLog) {
  ASSERT_EQ(mkfifo(File("FILT.LOG").c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    char buffer[VARNOSK_LOG_LINE_BUFFER];
    int16_t appended = VARNOSK_AddLineToLogFile("into a pipe");
    int16_t read = VARNOSK_ReadFirstLogLine(buffer);
    _exit(appended == 0 && read == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "a call waited on the pipe";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the pipe was taken as a log";
}

TEST_F(optionsLog, LogLivesInTheWindowsDirectory) {
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir("/"), 0);
  VARNOSK_AddLineToLogFile("here");
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_EQ(Log(), Header(kMarch3rd1995) + "here\r\n");
}

TEST_F(optionsLog, ReadingGivesLinesInPiecesOfAtMost254) {
  std::string s254(254, 'x'), s300(300, 'y'), s508(508, 'z');
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"no lines", "", {}},
      {"empty line", "\r\n", {""}},
      {"two lines", "a\r\nb\r\n", {"a", "b"}},
      {"last without CR LF", "a\r\nlast", {"a", "last"}},
      {"CR anywhere", "a\rb\r\r\nc\r", {"ab", "c"}},
      {"bare LF", "a\nb\n", {"a", "b"}},
      {"0x1A ends",
       "a\r\nb\x1A"
       "c\r\nd\r\n",
       {"a", "b"}},
      {"254", s254 + "\r\n", {s254, ""}},
      {"300", s300 + "\r\n", {s300.substr(0, 254), s300.substr(254)}},
      {"508", s508 + "\r\nend\r\n", {s508.substr(0, 254), s508.substr(254), "", "end"}},
      {"253", std::string(253, 'w') + "\r\n", {std::string(253, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File("FILT.LOG"), c.file);
    EXPECT_EQ(ReadAll(), c.lines);
    char buffer[VARNOSK_LOG_LINE_BUFFER];
    EXPECT_EQ(VARNOSK_ReadNextLogLine(buffer), 0) << "the reading ended";
  }
}

TEST_F(optionsLog, ReadingCallsOutOfOrder) {
  char buffer[VARNOSK_LOG_LINE_BUFFER];
  EXPECT_EQ(VARNOSK_ReadFirstLogLine(buffer), 0) << "no log";
  EXPECT_EQ(VARNOSK_ReadNextLogLine(buffer), 0) << "never begun";
  WriteFile(File("FILT.LOG"), "1\r\n2\r\n3\r\n");
  ASSERT_EQ(VARNOSK_ReadFirstLogLine(buffer), 1);
  ASSERT_EQ(VARNOSK_ReadNextLogLine(buffer), 1);
  EXPECT_STREQ(buffer, "2");
  ASSERT_EQ(VARNOSK_ReadFirstLogLine(buffer), 1);  // restarts
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(VARNOSK_ReadFirstLogLine(nullptr), 0);
  EXPECT_EQ(VARNOSK_ReadNextLogLine(buffer), 0) << "the reading was ended";
  EXPECT_EQ(VARNOSK_GetLogFileData(), nullptr);
}

TEST_F(optionsLog, AFullLogIsSetAsideAndReadAndClearedWithTheNewOne) {
  // Each append here is an entry line of 12 bytes; the first has a header.
  SetLogRotationSize(100);
  for (int i = 10; i < 20; ++i)
    ASSERT_EQ(VARNOSK_AddLineToLogFile(("entry " + std::to_string(i) + "..").c_str()), 1);
  std::string older = ReadFile(File("FILT.LOG.1"));
  std::string newer = Log();
  // The older part holds what came before the append that would have taken
  // the log past 100 bytes; no line is cut; nothing is lost or doubled.
  EXPECT_LE(older.size(), 100u);
  EXPECT_LE(newer.size(), 100u);
  EXPECT_EQ(older.rfind("\r\n"), older.size() - 2);
  EXPECT_EQ(
      older + newer, Header(kMarch3rd1995) + [] {
        std::string lines;
        for (int i = 10; i < 20; ++i) lines += "entry " + std::to_string(i) + "..\r\n";
        return lines;
      }());
  std::vector<std::string> read = ReadAll();
  ASSERT_EQ(read.size(), 13u) << "the header's three lines and ten entries, older part first";
  EXPECT_EQ(read[3], "entry 10..");
  EXPECT_EQ(read.back(), "entry 19..");

  // A second rotation replaces the older part.
  for (int i = 20; i < 30; ++i)
    VARNOSK_AddLineToLogFile(("entry " + std::to_string(i) + "..").c_str());
  EXPECT_EQ(ReadFile(File("FILT.LOG.1")).find("entry 10.."), std::string::npos);
  EXPECT_EQ(ReadAll().back(), "entry 29..");

  EXPECT_EQ(VARNOSK_ClearLogFile(), 1);
  struct stat info {};
  EXPECT_NE(stat(File("FILT.LOG").c_str(), &info), 0);
  EXPECT_NE(stat(File("FILT.LOG.1").c_str(), &info), 0);
  EXPECT_TRUE(ReadAll().empty());
}

TEST_F(optionsLog, AppendersInSeveralProcessesRotateOnceAndLoseNothing) {
  // Four processes, 25 lines each, some 1,100 bytes in all: one rotation at
  // 700 bytes, whoever appends when the log is full.
  SetLogRotationSize(700);
  std::vector<pid_t> children;
  for (int process = 0; process < 4; ++process) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ResetLogState();
      for (int i = 0; i < 25; ++i) {
        VARNOSK_AddLineToLogFile(("p" + std::to_string(process) + "-" + std::to_string(i)).c_str());
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all = ReadFile(File("FILT.LOG.1")) + Log();
  EXPECT_FALSE(ReadFile(File("FILT.LOG.1")).empty());
  for (int process = 0; process < 4; ++process) {
    for (int i = 0; i < 25; ++i) {
      std::string line = "\r\np" + std::to_string(process) + "-" + std::to_string(i) + "\r\n";
      std::size_t at = all.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_EQ(all.find(line, at + 1), std::string::npos) << line << " twice";
    }
  }
}

// A new log's mode comes from its folder, not from the umask of whoever
// appends first: 0660 where the group may write (the supervised accounts'
// folders, where the service and the supervisors' programs share the log),
// 0666 less the umask elsewhere. Also the new log a rotation begins.
TEST_F(optionsLog, ANewLogInAFolderItsGroupWritesIsTheGroupsToWrite) {
  struct Case {
    mode_t folder;
    mode_t umask;
    mode_t log;
  } cases[] = {
      {02770, 022, 0660},                                      // a supervisor's desktop
      {02770, 077, 0660}, {0770, 0, 0660}, {0700, 022, 0644},  // a user's own folder, as before
      {0755, 077, 0600},
  };
  const mode_t saved = umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.folder << " umask " << c.umask);
    VARNOSK_ClearLogFile();
    ASSERT_EQ(chmod(Folder().c_str(), c.folder), 0);
    umask(c.umask);
    SetLogRotationSize(0);
    EXPECT_EQ(VARNOSK_AddLineToLogFile("first"), 1);
    struct stat info {};
    ASSERT_EQ(stat(File("FILT.LOG").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.log);
    SetLogRotationSize(10);
    EXPECT_EQ(VARNOSK_AddLineToLogFile("rotated"), 1);
    ASSERT_EQ(stat(File("FILT.LOG").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.log) << "after a rotation";
  }
  umask(saved);
}

// The service's account finds a log in its shared folder that a supervisor's
// program made without group write (as the configuration program did under
// the desktop's umask). The append copies it into a log of its own, 0660,
// and goes on: nothing earlier is lost. A link under the log's name is not
// followed by that mending. Run as root, the test takes another account for
// the appender (nobody), as the service runs as one of its own.
class SharedFolderLog : public optionsLog {
 protected:
  static constexpr uid_t kService = 65534;
  static constexpr gid_t kGroup = 65534;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to append as another account";
    optionsLog::SetUp();
    ASSERT_EQ(chown(Folder().c_str(), kService, kGroup), 0);
    ASSERT_EQ(chmod(Folder().c_str(), 02770), 0);
  }
  // Appends `text` as the service's account, in a child; its result.
  int AppendAsService(const char* text) {
    pid_t child = fork();
    if (child == 0) {
      ResetLogState();
      if (setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kService) != 0) _exit(9);
      _exit(VARNOSK_AddLineToLogFile(text));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SharedFolderLog, ALogTheServiceCannotWriteIsMendedAndAppendedTo) {
  WriteFile(File("FILT.LOG"), "earlier\r\n");
  ASSERT_EQ(chown(File("FILT.LOG").c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(File("FILT.LOG").c_str(), 0644), 0);
  EXPECT_EQ(AppendAsService("later"), 1);
  EXPECT_EQ(Log(), "earlier\r\n" + Header(kMarch3rd1995) + "later\r\n");
  struct stat info {};
  ASSERT_EQ(stat(File("FILT.LOG").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kService);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_TRUE(FilesStartingWith(Folder(), "FILT.LOG.").empty()) << "a new file was left behind";
}

TEST_F(SharedFolderLog, ALinkUnderTheLogsNameIsNotMended) {
  const std::string target = File("elsewhere");
  WriteFile(target, "kept\n");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), File("FILT.LOG").c_str()), 0);
  EXPECT_EQ(AppendAsService("later"), 0);
  struct stat info {};
  ASSERT_EQ(lstat(File("FILT.LOG").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFile(target), "kept\n");
}

}  // namespace
}  // namespace lumarkin::options::test
