// The one way a file is replaced whole (platform/textio.h's
// ReplaceFileWhole): the new content and mode arrive together, a writer
// that fails or is killed halfway leaves the old file and nothing beside
// it, and a new file a killed writer left behind under its name goes at
// the next write. Real files in the test's Windows directory; the killed
// writer a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/textio.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

class ReplaceFileTest : public KernelTest {
 protected:
  std::string Target() const { return WindirFile("STATE.DAT"); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Windir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  mode_t Mode() const {
    struct stat info {};
    EXPECT_EQ(stat(Target().c_str(), &info), 0);
    return info.st_mode & 07777;
  }
};

TEST_F(ReplaceFileTest, TheNewContentArrivesWithItsMode) {
  for (mode_t mode : {0600u, 0640u, 0644u}) {
    ASSERT_TRUE(ReplaceFileWhole(Target(), "mode " + std::to_string(mode), mode));
    EXPECT_EQ(ReadFile(Target()), "mode " + std::to_string(mode));
    EXPECT_EQ(Mode(), mode);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"STATE.DAT"});
}

TEST_F(ReplaceFileTest, AFailingWriterLeavesTheOldFileAlone) {
  WriteFile(Target(), "old", 0600);
  bool called = false;
  EXPECT_FALSE(ReplaceFileWhole(
      Target(),
      [&called](int fd) {
        called = true;
        WriteAll(fd, "half of the n");
        return false;
      },
      0644));
  EXPECT_TRUE(called);
  EXPECT_EQ(ReadFile(Target()), "old");
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"STATE.DAT"});
}

// A writer killed in the middle of its write, as a crash or the OOM killer
// would: the old file stays whole, and nothing of the new one is left.
TEST_F(ReplaceFileTest, AWriterKilledHalfwayLeavesTheOldFile) {
  const std::string old(64 * 1024, 'o');
  WriteFile(Target(), old, 0644);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplaceFileWhole(
        Target(),
        [](int fd) {
          WriteAll(fd, std::string(32 * 1024, 'n'));
          kill(getpid(), SIGKILL);
          return true;
        },
        0644);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(ReadFile(Target()), old);
  EXPECT_EQ(Names(), std::vector<std::string>{"STATE.DAT"});
  ASSERT_TRUE(ReplaceFileWhole(Target(), "new", 0644));
  EXPECT_EQ(ReadFile(Target()), "new");
}

// A new file named from the start (or named, and then its writer killed
// before the rename) that no process claims any more goes at the next
// write of that file; another file's stays.
TEST_F(ReplaceFileTest, TheNewFilesOfKilledWritersGoAtTheNextWrite) {
  auto plantOld = [&](const std::string& name) {
    WriteFile(WindirFile(name), "left behind");
    timespec times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, WindirFile(name).c_str(), times, 0), 0);
  };
  plantOld("STATE.DAT.new-Ab3dE9");
  plantOld("STATE.DAT.new-4242-0");
  plantOld("OTHER.DAT.new-4242-0");
  ASSERT_TRUE(ReplaceFileWhole(Target(), "new", 0644));
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"OTHER.DAT.new-4242-0", "STATE.DAT"}));
}

}  // namespace
}  // namespace lumarkin::platform::test
