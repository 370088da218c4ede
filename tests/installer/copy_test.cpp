// The installer's copying, called directly: block sizes, replacing and keeping
// destinations, permission bits, the order of the install set, a running
// program replaced under its feet, and Windows directories too long for the
// destination buffer. Every test works in a fresh temporary Windows directory
// and a fresh temporary current directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "installer/install.h"

namespace fs = std::filesystem;
using lumarkin::installer::BlockWriter;
using lumarkin::installer::CopyFileTo;
using lumarkin::installer::InstallFile;
using lumarkin::installer::InstallSystemFiles;
using lumarkin::installer::kCopyBufferSize;
using lumarkin::installer::SetBlockWriter;

namespace {

std::string Bytes(std::size_t count, unsigned seed = 7) {
  std::string data(count, '\0');
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return data;
}

void WriteFile(const fs::path& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every block written, with the name of the file it went to.
struct WrittenBlock {
  std::string file;
  std::size_t size;
  bool operator==(const WrittenBlock&) const = default;
};
std::vector<WrittenBlock> writtenBlocks;
// Which write (counted from 1) comes up one byte short; 0 for none.
std::size_t shortWriteAt = 0;

std::size_t RecordingWriter(LPCSTR destination, const BYTE* block, std::size_t size,
                            std::FILE* stream) {
  writtenBlocks.push_back({fs::path(destination).filename(), size});
  if (writtenBlocks.size() == shortWriteAt) size -= 1;
  return std::fwrite(block, 1, size, stream);
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = MakeTemporaryFolder();
    windir_ = base_ / "windows";
    source_ = base_ / "source";
    fs::create_directories(windir_);
    fs::create_directories(source_);
    ASSERT_EQ(setenv("WINDIR", windir_.c_str(), 1), 0);
    previousDirectory_ = fs::current_path();
    fs::current_path(source_);
    writtenBlocks.clear();
    shortWriteAt = 0;
    previousWriter_ = SetBlockWriter(RecordingWriter);
  }

  void TearDown() override {
    SetBlockWriter(previousWriter_);
    fs::current_path(previousDirectory_);
    unsetenv("WINDIR");
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  static fs::path MakeTemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "installer-copy-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    return pattern;
  }

  fs::path base_, windir_, source_, previousDirectory_;
  BlockWriter previousWriter_ = nullptr;
};

// Sizes around the block size: every block is whole except perhaps the last,
// and an exact multiple ends without an empty write.
TEST_F(Copy, CopiesWholeFilesInFullBlocks) {
  const std::size_t block = kCopyBufferSize;
  const struct {
    std::size_t size;
    std::vector<std::size_t> blocks;
  } cases[] = {
      /* 1 */ {0, {}},
      /* 2 */ {1, {1}},
      /* 3 */ {block - 1, {block - 1}},
      /* 4 */ {block, {block}},
      /* 5 */ {block + 1, {block, 1}},
      /* 6 */ {2 * block + 1, {block, block, 1}},
      /* 7 */ {3 * block, {block, block, block}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(++number));
    writtenBlocks.clear();
    std::string data = Bytes(c.size, number);
    WriteFile(source_ / "varnosk.dll", data);
    ASSERT_TRUE(InstallFile("varnosk.dll"));
    EXPECT_EQ(ReadFile(windir_ / "varnosk.dll"), data);
    std::vector<std::size_t> sizes;
    for (const auto& written : writtenBlocks) sizes.push_back(written.size);
    EXPECT_EQ(sizes, c.blocks);
  }
  EXPECT_EQ(Listing(windir_), std::vector<std::string>{"varnosk.dll"});
}

TEST_F(Copy, ReplacesAnExistingFileWhole) {
  WriteFile(windir_ / "queldar.exe", Bytes(3 * kCopyBufferSize + 5, 1));
  WriteFile(source_ / "queldar.exe", "short");
  ASSERT_TRUE(InstallFile("queldar.exe"));
  EXPECT_EQ(ReadFile(windir_ / "queldar.exe"), "short");
  EXPECT_EQ(Listing(windir_), std::vector<std::string>{"queldar.exe"});
}

// Run from inside the Windows directory, source and destination are one
// file: truncating the destination first would wipe out the source.
TEST_F(Copy, InstallingOverItselfKeepsTheFile) {
  const std::string data = Bytes(2 * kCopyBufferSize + 1);
  WriteFile(windir_ / "varnosk.dll", data, 0755);
  fs::current_path(windir_);
  EXPECT_TRUE(InstallFile("varnosk.dll"));
  EXPECT_EQ(ReadFile(windir_ / "varnosk.dll"), data);
  EXPECT_EQ(Listing(windir_), std::vector<std::string>{"varnosk.dll"});
}

// A copy that cannot be completed leaves the old destination byte for byte
// and no temporary file behind.
TEST_F(Copy, FailedCopyLeavesTheDestinationWhole) {
  const std::string old = "the installed library";
  enum class Fault { kMissingSource, kUnreadableSource, kShortFirstWrite, kShortLastWrite };
  const Fault cases[] = {Fault::kMissingSource, Fault::kUnreadableSource, Fault::kShortFirstWrite,
                         Fault::kShortLastWrite};
  for (Fault fault : cases) {
    SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)));
    fs::remove_all(source_ / "varnosk.dll");
    writtenBlocks.clear();
    shortWriteAt = 0;
    WriteFile(windir_ / "varnosk.dll", old);
    switch (fault) {
      case Fault::kMissingSource:
        break;
      case Fault::kUnreadableSource:  // opens, but every read fails (EISDIR)
        fs::create_directory(source_ / "varnosk.dll");
        break;
      case Fault::kShortFirstWrite:
        WriteFile(source_ / "varnosk.dll", Bytes(2 * kCopyBufferSize + 1));
        shortWriteAt = 1;
        break;
      case Fault::kShortLastWrite:
        WriteFile(source_ / "varnosk.dll", Bytes(2 * kCopyBufferSize + 1));
        shortWriteAt = 3;
        break;
    }
    EXPECT_FALSE(InstallFile("varnosk.dll"));
    EXPECT_EQ(ReadFile(windir_ / "varnosk.dll"), old);
    EXPECT_EQ(Listing(windir_), std::vector<std::string>{"varnosk.dll"});
  }
}

// The installed file carries the source's permission bits, whatever the
// umask, less write for group and others.
TEST_F(Copy, KeepsPermissionBitsButWriteForOthers) {
  const struct {
    mode_t source;
    mode_t installed;
  } cases[] = {
      {0755, 0755}, {0700, 0700}, {0644, 0644}, {0640, 0640}, {0600, 0600},
      {0555, 0555}, {0777, 0755}, {0775, 0755}, {0666, 0644}, {0622, 0600},
  };
  mode_t oldMask = umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.source));
    WriteFile(source_ / "timbrelo.exe", "#!/bin/sh\n", c.source);
    ASSERT_TRUE(InstallFile("timbrelo.exe"));
    struct stat info {};
    ASSERT_EQ(stat((windir_ / "timbrelo.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.installed);
  }
  umask(oldMask);
}

// The temporary copies of killed installs go at the next copy of that name,
// once no process claims them and they have not changed for a while.
TEST_F(Copy, RemovesTheTemporaryCopiesOfKilledInstalls) {
  auto plant = [&](const std::string& name, bool old) {
    WriteFile(windir_ / name, "part of a copy");
    if (old) {
      timespec times[2] = {{946684800, 0}, {946684800, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, (windir_ / name).c_str(), times, 0), 0);
    }
  };
  plant(".varnosk.dll.a1B2c3", true);    // a killed install's
  plant(".varnosk.dll.Zz9Yy8", true);    // an install at work: claimed below
  plant(".varnosk.dll.q7W8e9", false);   // just written
  plant(".varnosk.dll.toolong1", true);  // not one of ours
  plant(".zanderyl.dll.a1B2c3", true);   // another file's, removed at its own copy
  plant("varnosk.dll.a1B2c3", true);     // not hidden: not one of ours
  int claim = open((windir_ / ".varnosk.dll.Zz9Yy8").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(claim, 0);
  ASSERT_EQ(flock(claim, LOCK_EX), 0);

  WriteFile(source_ / "varnosk.dll", "new library");
  ASSERT_TRUE(InstallFile("varnosk.dll"));
  close(claim);
  EXPECT_EQ(Listing(windir_),
            (std::vector<std::string>{".varnosk.dll.Zz9Yy8", ".varnosk.dll.q7W8e9",
                                      ".varnosk.dll.toolong1", ".zanderyl.dll.a1B2c3",
                                      "varnosk.dll", "varnosk.dll.a1B2c3"}));

  WriteFile(source_ / "zanderyl.dll", "new engine");
  ASSERT_TRUE(InstallFile("zanderyl.dll"));
  EXPECT_FALSE(fs::exists(windir_ / ".zanderyl.dll.a1B2c3"));
}

// Every name is tried, in order, whatever happened to the ones before it.
TEST_F(Copy, InstallsTheSetInOrderPastFailures) {
  WriteFile(windir_ / "varnosk.dll", "old options library");
  // varnosk.dll is missing; zanderyl.dll opens but cannot be read.
  fs::create_directory(source_ / "zanderyl.dll");
  WriteFile(source_ / "timbrelo.exe", Bytes(kCopyBufferSize + 2, 3), 0755);
  WriteFile(source_ / "queldar.exe", Bytes(5, 4), 0755);

  InstallSystemFiles();

  const std::vector<WrittenBlock> expected = {
      {"timbrelo.exe", kCopyBufferSize}, {"timbrelo.exe", 2}, {"queldar.exe", 5}};
  EXPECT_EQ(writtenBlocks, expected);
  EXPECT_EQ(ReadFile(windir_ / "varnosk.dll"), "old options library");
  EXPECT_EQ(ReadFile(windir_ / "timbrelo.exe"), Bytes(kCopyBufferSize + 2, 3));
  EXPECT_EQ(ReadFile(windir_ / "queldar.exe"), Bytes(5, 4));
  EXPECT_EQ(Listing(windir_),
            (std::vector<std::string>{"queldar.exe", "timbrelo.exe", "varnosk.dll"}));
}

// Replacing the launcher while it runs: the new file is in place and the
// running process goes on undisturbed (writing into its file would fail with
// ETXTBSY or corrupt it).
TEST_F(Copy, ReplacesARunningProgram) {
  fs::copy_file("/bin/sleep", windir_ / "timbrelo.exe");
  pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    std::string program = (windir_ / "timbrelo.exe").string();
    execl(program.c_str(), "timbrelo.exe", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the child runs the program rather than the test binary.
  std::string exeLink = "/proc/" + std::to_string(running) + "/exe";
  for (int attempt = 0; attempt < 5000; ++attempt) {
    std::error_code error;
    if (fs::read_symlink(exeLink, error) == windir_ / "timbrelo.exe") break;
    usleep(1000);
  }
  ASSERT_EQ(fs::read_symlink(exeLink), windir_ / "timbrelo.exe");

  std::string replacement = "#!/bin/sh\nexit 0\n" + Bytes(kCopyBufferSize, 9);
  WriteFile(source_ / "timbrelo.exe", replacement, 0755);
  EXPECT_TRUE(InstallFile("timbrelo.exe"));
  EXPECT_EQ(ReadFile(windir_ / "timbrelo.exe"), replacement);

  int status = 0;
  EXPECT_EQ(waitpid(running, &status, WNOHANG), 0) << "the running program was disturbed";
  kill(running, SIGKILL);
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The destination buffer holds 256 bytes: the Windows directory, "/", the name
// and the terminator. A name that does not fit is not copied at all, never to
// a cut-off path; "varnosk.dll" and "queldar.exe" are one byte shorter than
// the other two names.
TEST_F(Copy, WindowsDirectoryTooLongForTheBufferCopiesNothing) {
  for (const char* name : lumarkin::installer::kInstallSet) WriteFile(source_ / name, name, 0755);
  const struct {
    std::size_t length;
    std::vector<std::string> installed;
  } cases[] = {
      /* 1 */ {242, {"queldar.exe", "timbrelo.exe", "varnosk.dll", "zanderyl.dll"}},
      /* 2 */ {243, {"queldar.exe", "varnosk.dll"}},
      /* 3 */ {244, {}},
      /* 4 */ {255, {}},
      /* 5 */ {256, {}},
      /* 6 */ {400, {}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(++number));
    // A folder under the test's own base whose path is exactly c.length bytes.
    std::string path = (base_ / ("w" + std::to_string(number))).string();
    ASSERT_LT(path.size() + 2, c.length);
    while (path.size() < c.length) {
      std::size_t room = c.length - path.size() - 1;
      path += "/" + std::string(std::min<std::size_t>(room, 200), 'd');
    }
    ASSERT_EQ(path.size(), c.length);
    fs::create_directories(path);
    ASSERT_EQ(setenv("WINDIR", path.c_str(), 1), 0);

    InstallSystemFiles();

    EXPECT_EQ(Listing(path), c.installed);
    // Nothing appeared under a shortened form of the path either.
    std::vector<std::string> stray;
    for (const auto& entry :
         fs::recursive_directory_iterator(base_ / ("w" + std::to_string(number))))
      if (entry.is_regular_file() && entry.path().parent_path() != path)
        stray.push_back(entry.path());
    EXPECT_TRUE(stray.empty()) << stray.front();
  }
  // An empty Windows directory taken as given would have put them at the root.
  for (const char* name : lumarkin::installer::kInstallSet)
    EXPECT_FALSE(fs::exists(fs::path("/") / name)) << name;
}

}  // namespace
