// GetWindowsDirectory: WINDIR, the default under XDG_DATA_HOME, and buffers.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

using WindowsDirectoryTest = KernelTest;

TEST_F(WindowsDirectoryTest, FillsExactFitAndRefusesOneShort) {
  const std::string expected = Windir();
  const UINT length = static_cast<UINT>(expected.size());
  // A fit returns the length without the terminator. A buffer one byte short returns the size
  // needed, length + 1, and holds only an empty string. For a 14-character folder, size 15 gives
  // 14 and size 14 gives 15.
  struct Case {
    int number;
    UINT size;
    UINT result;
    std::string text;
  } cases[] = {
      {1, length + 1, length, expected},  // exact fit
      {2, length, length + 1, ""},        // one short: nothing cut off
      {3, 1, length + 1, ""},
      {4, 1024, length, expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    // The '#' fill shows that a terminator was written at the start even when the text did not
    // fit.
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(GetWindowsDirectory(buffer.data(), c.size), c.result);
    EXPECT_EQ(std::string(buffer.data()), c.text);
  }
  // No buffer and size zero ask only for the size needed, terminator included.
  EXPECT_EQ(GetWindowsDirectory(nullptr, 0), length + 1);
}

TEST_F(WindowsDirectoryTest, DefaultsToAFolderUnderTheDataHome) {
  const char* savedData = std::getenv("XDG_DATA_HOME");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = savedData != nullptr ? savedData : "";
  unsetenv("WINDIR");
  setenv("XDG_DATA_HOME", (Root() + "/data").c_str(), 1);
  char buffer[1024];
  UINT length = GetWindowsDirectory(buffer, sizeof buffer);
  std::string expected = Root() + "/data/lumarkin/windows";
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(length, expected.size());
  struct stat info {};
  // The default folder must exist afterwards, not just be named.
  EXPECT_EQ(stat(expected.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  if (savedData != nullptr) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(WindowsDirectoryTest, TrailingSlashesAreDropped) {
  // Both appended slashes go, not only the last one.
  setenv("WINDIR", (Windir() + "//").c_str(), 1);
  char buffer[1024];
  GetWindowsDirectory(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), Windir());
}

TEST_F(WindowsDirectoryTest, FindsFilesWithoutRegardToCase) {
  WriteFile(WindirFile("Timbrelo.EXE"), "a");
  WriteFile(WindirFile("both.dll"), "lower");
  WriteFile(WindirFile("BOTH.DLL"), "upper");
  // Names that are empty, are dot entries or contain a slash find nothing, so the lookup never
  // leaves the folder; when two names differ only in case, the exact one wins.
  struct Case {
    int number;
    const char* name;
    std::string found;
  } cases[] = {
      {1, "timbrelo.exe", WindirFile("Timbrelo.EXE")},
      {2, "TIMBRELO.EXE", WindirFile("Timbrelo.EXE")},
      {3, "BOTH.DLL", WindirFile("BOTH.DLL")},  // an exact match wins
      {4, "both.dll", WindirFile("both.dll")},
      {5, "absent.exe", ""},
      {6, "", ""},
      {7, ".", ""},
      {8, "..", ""},
      {9, "../windows/Timbrelo.EXE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    EXPECT_EQ(FindFileNoCase(Windir(), c.name), c.found);
  }
}

}  // namespace
}  // namespace lumarkin::platform::test
