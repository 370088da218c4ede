// Several processes at once: saves killed halfway, appends side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "fixture.h"

namespace lumarkin::options::test {
namespace {

class optionsProcesses : public WindowsDirectoryTest {};

// Fills a record so that every part of it tells which of two versions it is.
void MakeVersion(OptionsRecord* record, char version) {
  std::memset(record->SupervisorName, version, 100);
  record->SupervisorName[100] = '\0';
  record->MailPort = version;
  for (uint32_t far : {record->PhraseList, record->DomainList, record->NewsGroupList}) {
    auto* list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(far));
    list->Count = 0;
    for (int i = 0; i < 63; ++i) {
      std::string text(120, version);
      AddScanText(record, list, text.c_str(), static_cast<uint16_t>(version));
    }
  }
}

// 'A', 'B', or 0 when the loaded record is neither version whole.
char VersionOf(OptionsRecord* record) {
  char version = record->SupervisorName[0];
  if (version != 'A' && version != 'B') return 0;
  if (record->MailPort != version) return 0;
  if (std::string(record->SupervisorName) != std::string(100, version)) return 0;
  for (uint32_t far : {record->PhraseList, record->DomainList, record->NewsGroupList}) {
    auto* list = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(far));
    if (list->Count != 63) return 0;
    for (int i = 0; i < 63; ++i) {
      if (list->Elements[i].Level != version) return 0;
      if (std::string(list->Elements[i].Text) != std::string(120, version)) return 0;
    }
  }
  return version;
}

// A child saves the two versions by turns and reports each finished save on
// a pipe; it is killed at some moment in the middle of the next save.
TEST_F(optionsProcesses, KillingASaveLeavesTheOldOptionsOrTheNew) {
  std::mt19937 random(12345);
  std::map<char, int> seen;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      OptionsRecord* record = VARNOSK_Alloc();
      for (int save = 0;; ++save) {
        MakeVersion(record, save % 2 == 0 ? 'A' : 'B');
        if (VARNOSK_Save(record) != 1) _exit(3);
        char done = 1;
        if (write(report[1], &done, 1) != 1) _exit(4);
      }
    }
    close(report[1]);
    int saves = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < saves; ++i) {
      pollfd wait{report[0], POLLIN, 0};
      ASSERT_EQ(poll(&wait, 1, 30000), 1) << "the saving child stalled";
      char done;
      ASSERT_EQ(read(report[0], &done, 1), 1);
    }
    // Let the next save get anywhere between its start and its rename.
    for (int spin = static_cast<int>(random() % 200000); spin > 0; --spin) {
      asm volatile("" ::: "memory");
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    OptionsRecord* loaded = VARNOSK_Alloc();
    VARNOSK_Load(loaded);
    char version = VersionOf(loaded);
    EXPECT_NE(version, 0) << "the stored options are neither the old nor the new";
    ++seen[version];
    VARNOSK_Free(loaded);
    EXPECT_TRUE(FilesStartingWith(Folder(), std::string(kStoredOptionsName) + ".damaged").empty());
  }
  // The kills fell at different moments: both versions were seen.
  EXPECT_GT(seen['A'], 0);
  EXPECT_GT(seen['B'], 0);
}

// Eight processes append 10,000 tagged lines each at the same time: every
// line is in the file once and whole.
TEST_F(optionsProcesses, ConcurrentAppendsNeitherInterleaveNorGetLost) {
  constexpr int kProcesses = 8;
  constexpr int kLines = 10000;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      ResetLogState();
      for (int i = 0; i < kLines; ++i) {
        std::string line = "process " + std::to_string(p) + " line " + std::to_string(i) +
                           " with some padding to make the line longer";
        if (VARNOSK_AddLineToLogFile(line.c_str()) != 1) _exit(2);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string log = ReadFile(File("FILT.LOG"));
  std::vector<std::vector<int>> counts(kProcesses, std::vector<int>(kLines, 0));
  int headers = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without its CR LF at " << start;
    std::string line = log.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    int p = -1, i = -1;
    char padding[64] = {};
    if (std::sscanf(line.c_str(), "process %d line %d %63[^\n]", &p, &i, padding) == 3) {
      ASSERT_TRUE(p >= 0 && p < kProcesses && i >= 0 && i < kLines) << line;
      ASSERT_STREQ(padding, "with some padding to make the line longer") << line;
      ++counts[p][i];
    } else {
      ASSERT_EQ(line.size(), 24u) << "not an entry nor a time line: " << line;
      ++headers;
    }
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(counts[p][i], 1) << p << " " << i;
  }
  EXPECT_GE(headers, kProcesses);  // each process's first append has one
}

}  // namespace
}  // namespace lumarkin::options::test
