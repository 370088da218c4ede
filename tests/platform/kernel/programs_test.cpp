// WinExec: the search order for bare names, the command line, what the
// started program inherits and what it does not, and the error results.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

// Each copy of this program writes a marker named after its own file, giving its executable path,
// working folder and arguments, so a test can tell which copy WinExec started.
const std::string kMarker = KERNEL_MARKER;  // tests/bin/kernelmark.exe

class WinExecTest : public CurrentFolderTest {
 protected:
  // The marker the program `name` leaves in the current directory, once it
  // has appeared.
  std::string MarkerOf(const std::string& name) {
    // The marker lands in the current folder; if it never appears, the failure is recorded but the
    // read still runs.
    std::string path = Current() + "/" + name + ".marker";
    EXPECT_TRUE(WaitFor([&] { return Exists(path); })) << path;
    return ReadFile(path);
  }
};

TEST_F(WinExecTest, FindsABareNameInTheCurrentDirectoryFirst) {
  CopyFile(kMarker, Current() + "/MarkHere.Exe");
  CopyFile(kMarker, WindirFile("MarkHere.Exe"));
  // Both copies match the lower-case name regardless of case, and the current folder's copy must
  // win. Quotes keep "two  words" whole with its double blank, "" is an empty argument, and extra
  // blanks only separate arguments.
  EXPECT_EQ(WinExec("markhere.exe one \"two  words\" \"\"  three", SW_SHOW), 33u);
  std::string marker = MarkerOf("MarkHere.Exe");
  EXPECT_NE(marker.find("exe=" + Current() + "/MarkHere.Exe\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("cwd=" + Current() + "\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("arg=one\narg=two  words\narg=\narg=three\n"), std::string::npos) << marker;
}

TEST_F(WinExecTest, FindsABareNameInTheWindowsDirectoryBeforeTheProgramsOwn) {
  CopyFile(kMarker, WindirFile("KernelMark.EXE"));
  // Nothing is in the current folder, so the Windows directory's copy beats the one in the
  // program's own folder.
  EXPECT_EQ(WinExec("KERNELMARK.exe", SW_HIDE), 33u);
  EXPECT_NE(MarkerOf("KernelMark.EXE").find("exe=" + WindirFile("KernelMark.EXE") + "\n"),
            std::string::npos);
}

TEST_F(WinExecTest, FindsABareNameInTheProgramsOwnDirectory) {
  EXPECT_EQ(WinExec("KernelMark.Exe", SW_SHOW), 33u);
  EXPECT_NE(MarkerOf("kernelmark.exe").find("exe=" + kMarker + "\n"), std::string::npos);
}

TEST_F(WinExecTest, StartsAPathAsItStands) {
  std::string folder = MakeFolder("elsewhere with blanks");
  CopyFile(kMarker, folder + "/mark.exe");
  // The quoted path, blanks and all, is started as given, with no search.
  EXPECT_EQ(WinExec(("\"" + folder + "/mark.exe\" x").c_str(), SW_SHOW), 33u);
  EXPECT_NE(MarkerOf("mark.exe").find("arg=x\n"), std::string::npos);
}

TEST_F(WinExecTest, TheProgramHasItsOwnSessionTheEnvironmentAndNoOtherDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  setenv("LUMARKIN_TEST_MARK", "inherited", 1);
  // --fd makes the program report whether descriptor leaked is still open in it.
  UINT result = WinExec(("kernelmark.exe --fd=" + std::to_string(leaked)).c_str(), SW_SHOW);
  // These are undone right after the call, so env=inherited shows the environment was taken when
  // the program started.
  unsetenv("LUMARKIN_TEST_MARK");
  close(leaked);
  EXPECT_EQ(result, 33u);
  // Nothing is left to reap: the intermediate child is gone already and the
  // program is not our child.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string marker = MarkerOf("kernelmark.exe");
  EXPECT_NE(marker.find("session=own\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("env=inherited\n"), std::string::npos) << marker;
  EXPECT_NE(marker.find("fd=closed\n"), std::string::npos) << marker;
}

TEST_F(WinExecTest, ReportsWhyAProgramDidNotStart) {
  WriteFile(WindirFile("plain.exe"), "#!/bin/sh\nexit 0\n", 0644);
  WriteFile(WindirFile("text.exe"), "no program here\n", 0755);
  WriteFile(WindirFile("script.exe"), "#!/nonexistent/shell\n", 0755);
  MakeFolder("windows/folder.exe");
  // A file without execute permission gives 5, and an executable that is not a program gives 11; a
  // missing file, interpreter or command gives 2.
  struct Case {
    int number;
    const char* commandLine;
    UINT result;
  } cases[] = {
      {1, "absent.exe", 2}, {2, "", 2},
      {3, "   ", 2},        {4, "/nonexistent/folder/prog.exe", 2},
      {5, "plain.exe", 5},  {6, "TEXT.EXE", 11},
      {7, "script.exe", 2}, {8, "folder.exe", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    EXPECT_EQ(WinExec(c.commandLine, SW_SHOW), c.result);
  }
  EXPECT_EQ(WinExec(nullptr, SW_SHOW), 2u);
  // A folder named by its path gives 5, though the same folder reached by bare name (case 8) gives
  // 2.
  EXPECT_EQ(WinExec((Windir() + "/folder.exe").c_str(), SW_SHOW), 5u);
}

}  // namespace
}  // namespace lumarkin::platform::test
