// LoadLibrary, GetProcAddress, FreeLibrary and SetErrorMode with a real
// library: where a bare name is looked for (and where never), lookups with
// and without regard to case, and files that are not libraries.
#include <unistd.h>

#include <string>

#include "platform/kernel.h"
#include "tests/platform/kernel/fixture.h"

namespace lumarkin::platform::test {
namespace {

// Handles at or below 32 are error codes. Going by the cases, 2 comes back when nothing is found
// and 11 when a file exists but cannot load as a library.
const std::string kLibrary = KERNEL_TESTLIB;  // built outside every searched folder
// The marker program is a real executable but not a library, so loading it as one must give 11.
const std::string kMarker = KERNEL_MARKER;

using AnswerFunction = int (*)();
using WhereFunction = const char* (*)();

using LibraryTest = CurrentFolderTest;

TEST_F(LibraryTest, LoadsFromTheWindowsDirectoryAndBindsWithoutRegardToCase) {
  CopyFile(kLibrary, WindirFile("testlib.dll"));
  // The lower-case copy in WINDIR is found through an upper-case name, so file lookup ignores
  // case.
  HINSTANCE library = LoadLibrary("TESTLIB.DLL");
  ASSERT_GT(library, 32u);

  FARPROC exact = GetProcAddress(library, "TESTLIB_Answer");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(reinterpret_cast<AnswerFunction>(exact)(), 42);
  // Export names match in any case, and every spelling must return the very same address.
  EXPECT_EQ(GetProcAddress(library, "testlib_answer"), exact);
  EXPECT_EQ(GetProcAddress(library, "TESTLIB_ANSWER"), exact);
  FARPROC where = GetProcAddress(library, "TestLib_Where");
  ASSERT_NE(where, nullptr);
  EXPECT_STREQ(reinterpret_cast<WhereFunction>(where)(), "copy");

  EXPECT_EQ(GetProcAddress(library, "TESTLIB_Nothing"), nullptr);
  EXPECT_EQ(GetProcAddress(library, "TESTLIB_Answe"), nullptr);
  EXPECT_EQ(GetProcAddress(library, ""), nullptr);
  EXPECT_EQ(GetProcAddress(library, "malloc"), nullptr);  // a dependency's, not its own
  // Values this small are taken as ordinals, which the lookup does not resolve.
  EXPECT_EQ(GetProcAddress(library, reinterpret_cast<LPCSTR>(1)), nullptr);  // an ordinal
  EXPECT_EQ(GetProcAddress(library, nullptr), nullptr);
  // 2 is an error code, not a handle, so it must not bind anything.
  EXPECT_EQ(GetProcAddress(2, "TESTLIB_Answer"), nullptr);
  FreeLibrary(library);
}

TEST_F(LibraryTest, ALibraryPlantedInTheCurrentDirectoryIsNotLoaded) {
  CopyFile(kLibrary, Current() + "/testlib.dll");
  HINSTANCE library = LoadLibrary("testlib.dll");
  EXPECT_LE(library, 32u);
  // Gives the same code as an absent file, so the current directory is not searched at all.
  EXPECT_EQ(library, 2u);
}

TEST_F(LibraryTest, LooksInTheProgramsOwnDirectoryBeforeTheWindowsDirectory) {
  CopyFile(kLibrary, WindirFile("kernelprogdir.dll"));
  HINSTANCE library = LoadLibrary("KernelProgDir.DLL");
  ASSERT_GT(library, 32u);
  auto where = reinterpret_cast<WhereFunction>(GetProcAddress(library, "TESTLIB_Where"));
  ASSERT_NE(where, nullptr);
  // The copy made here lies in WINDIR, yet "program" comes back, so a file beside the test binary
  // was found first.
  EXPECT_STREQ(where(), "program");
  FreeLibrary(library);
}

TEST_F(LibraryTest, EachLoadNeedsItsOwnFree) {
  CopyFile(kLibrary, WindirFile("testlib.dll"));
  HINSTANCE library = LoadLibrary(WindirFile("testlib.dll").c_str());  // a path as it stands
  ASSERT_GT(library, 32u);
  // A full path and then a bare name reach the same file, so they share one handle and count two
  // loads.
  EXPECT_EQ(LoadLibrary("testlib.dll"), library);
  FreeLibrary(library);
  // After one of the two frees the library stays bound; the second free unloads it.
  EXPECT_NE(GetProcAddress(library, "TESTLIB_Answer"), nullptr);
  FreeLibrary(library);
  EXPECT_EQ(GetProcAddress(library, "TESTLIB_Answer"), nullptr);
  FreeLibrary(library);  // once too often: ignored
}

TEST_F(LibraryTest, AFileThatIsNoLibraryFailsWithoutHarm) {
  WriteFile(WindirFile("text.dll"), "no library here\n");
  WriteFile(WindirFile("empty.dll"), "");
  WriteFile(WindirFile("cut.dll"), ReadFile(kLibrary).substr(0, 300));
  CopyFile(kMarker, WindirFile("program.dll"));
  // A directory bearing a library's name counts as absent (2), not as a bad file (11).
  MakeFolder("windows/folder.dll");
  struct Case {
    int number;
    std::string name;
    HINSTANCE result;
  } cases[] = {
      {1, "absent.dll", 2},
      {2, "", 2},
      {3, "TEXT.DLL", 11},
      {4, "empty.dll", 11},
      {5, "cut.dll", 11},
      {6, "program.dll", 11},
      {7, "folder.dll", 2},
      {8, WindirFile("text.dll"), 11},
      {9, Root() + "/nowhere/absent.dll", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.number));
    EXPECT_EQ(LoadLibrary(c.name.c_str()), c.result);
  }
  EXPECT_EQ(LoadLibrary(nullptr), 2u);
}

TEST(ErrorModeTest, ReturnsThePreviousMode) {
  UINT original = SetErrorMode(SEM_NOOPENFILEERRORBOX);
  EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
  // Each call returns the mode it replaced. The last call also restores the original mode for the
  // other tests.
  EXPECT_EQ(SetErrorMode(original), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

}  // namespace
}  // namespace lumarkin::platform::test
