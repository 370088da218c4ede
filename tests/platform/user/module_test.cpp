// The module list within one process.
#include <cstring>
#include <string>

#include "platform/toolhelp.h"
#include "tests/platform/user/support.h"

namespace lumarkin::platform::test {
namespace {

using ModuleListTest = WindowsDirectoryTest;

TEST_F(ModuleListTest, WalkNeedsTheRightEntrySize) {
  ASSERT_TRUE(RegisterModule("SIZED"));
  for (DWORD size : {0u, 275u, 277u}) {
    MODULEENTRY entry{};
    entry.dwSize = size;
    EXPECT_FALSE(ModuleFirst(&entry)) << size;
    EXPECT_FALSE(ModuleNext(&entry)) << size;
  }
  EXPECT_FALSE(ModuleFirst(nullptr));
  EXPECT_TRUE(IsModuleListed("SIZED"));
  UnregisterModule("SIZED");
}

TEST_F(ModuleListTest, RegisteredNamesComeAndGo) {
  const char* names[] = {"TIMBRELO", "QUELDAR", "VARNOSK", "ZANDERYL", "WINSOCK"};
  EXPECT_FALSE(IsModuleListed("WINSOCK"));
  for (const char* name : names) ASSERT_TRUE(RegisterModule(name)) << name;
  for (const char* name : names) EXPECT_TRUE(IsModuleListed(name)) << name;

  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(ModuleFirst(&entry));
  EXPECT_NE(entry.hModule, 0);
  EXPECT_NE(entry.szExePath[0], '\0');

  UnregisterModule("WINSOCK");
  EXPECT_FALSE(IsModuleListed("WINSOCK"));
  EXPECT_FALSE(IsModuleListed("winsock"));  // names are compared as they stand
  EXPECT_TRUE(IsModuleListed("ZANDERYL"));
  for (const char* name : names) UnregisterModule(name);
  EXPECT_FALSE(ModuleFirst(&entry));
}

TEST_F(ModuleListTest, NamesMustFitTheEntry) {
  EXPECT_TRUE(RegisterModule("NINECHARS"));
  EXPECT_FALSE(RegisterModule("TENCHARSXX"));
  EXPECT_FALSE(RegisterModule(""));
  EXPECT_FALSE(RegisterModule(nullptr));
  EXPECT_TRUE(IsModuleListed("NINECHARS"));
  UnregisterModule("NINECHARS");
}

// Each Windows directory has its own list.
TEST_F(ModuleListTest, ListsOfOtherWindowsDirectoriesStayApart) {
  ASSERT_TRUE(RegisterModule("HERE"));
  std::string other = ExtraFolder();
  setenv("WINDIR", other.c_str(), 1);
  EXPECT_FALSE(IsModuleListed("HERE"));
  setenv("WINDIR", Folder().c_str(), 1);
  EXPECT_TRUE(IsModuleListed("HERE"));
  UnregisterModule("HERE");
}

}  // namespace
}  // namespace lumarkin::platform::test
