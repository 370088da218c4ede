// winstart: starts the programs of WIN.INI's "load" line from the Windows
// directory, and refuses names that would leave it.
#include <unistd.h>

#include <string>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

const std::string kMarker = KERNEL_MARKER;
const std::string kWinstart = KERNEL_WINSTART;

class WinstartTest : public KernelTest {
 protected:
  // Runs winstart from a folder other than the Windows directory.
  int RunWinstart() {
    std::string elsewhere = MakeFolder("elsewhere");
    EXPECT_EQ(chdir(elsewhere.c_str()), 0);
    return RunAndWait({kWinstart});
  }
  std::string MarkerIn(const std::string& folder, const std::string& name) {
    return folder + "/" + name + ".marker";
  }
};

TEST_F(WinstartTest, StartsEveryProgramOfTheLoadLine) {
  // Programs outside the Windows directory that the refused names point at.
  CopyFile(kMarker, Root() + "/outside.exe");
  MakeFolder("windows/sub");
  CopyFile(kMarker, WindirFile("sub/inner.exe"));
  for (const char* name : {"MarkA.exe", "markb.EXE", "MARKC.Exe", "markd.com"}) {
    CopyFile(kMarker, WindirFile(name));
  }
  WriteFile(WindirFile("WIN.INI"),
            "[Windows]\r\nLoad=../outside sub/inner " + Root() +
                "/outside.exe absent markA markb.exe,marKc\t,, MARKD.COM\r\n");

  EXPECT_EQ(RunWinstart(), 0);
  for (const char* name : {"MarkA.exe", "markb.EXE", "MARKC.Exe", "markd.com"}) {
    SCOPED_TRACE(name);
    std::string marker = MarkerIn(Windir(), name);
    ASSERT_TRUE(WaitFor([&] { return Exists(marker); }));
    std::string text = ReadFile(marker);
    EXPECT_NE(text.find("exe=" + WindirFile(name) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd=" + Windir() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("session=own\n"), std::string::npos) << text;
  }
  // The refused names came first on the line, and the programs they name
  // would have written beside the others by now.
  EXPECT_FALSE(Exists(MarkerIn(Windir(), "outside.exe")));
  EXPECT_FALSE(Exists(MarkerIn(Windir(), "inner.exe")));
  EXPECT_FALSE(Exists(MarkerIn(Root() + "/elsewhere", "outside.exe")));
}

// A relative $WINDIR names the folder as seen from where winstart starts,
// also after it has changed into that folder; the programs it starts get the
// full path.
TEST_F(WinstartTest, ARelativeWindowsDirectoryIsResolvedOnce) {
  CopyFile(kMarker, WindirFile("marka.exe"));
  WriteFile(WindirFile("WIN.INI"), "[windows]\r\nload=marka\r\n");
  ASSERT_EQ(chdir(Root().c_str()), 0);
  setenv("WINDIR", "windows", 1);
  EXPECT_EQ(RunAndWait({kWinstart}), 0);
  setenv("WINDIR", Windir().c_str(), 1);

  std::string marker = MarkerIn(Windir(), "marka.exe");
  ASSERT_TRUE(WaitFor([&] { return Exists(marker); })) << "the program was not started";
  std::string text = ReadFile(marker);
  EXPECT_NE(text.find("cwd=" + Windir() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("windir=" + Windir() + "\n"), std::string::npos) << text;
  EXPECT_FALSE(Exists(WindirFile("windows"))) << "a folder was made inside the Windows directory";
}

TEST_F(WinstartTest, EndsQuietlyWithoutWinIniOrLoadLine) {
  EXPECT_EQ(RunWinstart(), 0);
  WriteFile(WindirFile("WIN.INI"), "[windows]\r\nrun=x\r\n");
  EXPECT_EQ(RunWinstart(), 0);
  EXPECT_EQ(ReadFile(WindirFile("WIN.INI")), "[windows]\r\nrun=x\r\n");
}

}  // namespace
}  // namespace lumarkin::platform::test
