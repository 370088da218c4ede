// The module list within one process.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A forked child shares its parent's memory image but none of its entries.
TEST_F(ModuleListTest, ForkedChildDoesNotOwnItsParentsEntries) {
  ASSERT_TRUE(RegisterModule("PARENT"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UnregisterModule("PARENT");
    _exit(RegisterModule("CHILD") && IsModuleListed("CHILD") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(IsModuleListed("PARENT"));
  EXPECT_FALSE(IsModuleListed("CHILD"));
  UnregisterModule("PARENT");
}

// The sockets module keeps its users apart from the table: a program that
// loads it is no user until it opens an Internet socket through it, and the
// layer's own registrations are untouched by it.
TEST_F(ModuleListTest, SocketsModuleIsListedFromItsFirstInternetSocket) {
  ASSERT_TRUE(RegisterModule("MINE"));
  void* library = dlopen(LUMARKIN_BIN_DIR "/winsock.dll", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_FALSE(IsModuleListed("WINSOCK")) << "listed at load";
  auto openSocket = reinterpret_cast<int (*)(int, int, int)>(dlsym(library, "socket"));
  auto closeSocket = reinterpret_cast<int (*)(int)>(dlsym(library, "close"));
  ASSERT_NE(openSocket, nullptr);
  ASSERT_NE(closeSocket, nullptr);
  int local = openSocket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(local, 0);
  EXPECT_FALSE(IsModuleListed("WINSOCK")) << "listed for a UNIX socket";
  int internet = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(internet, 0);
  EXPECT_TRUE(IsModuleListed("WINSOCK"));
  UnregisterModule("WINSOCK");  // no entry of the table
  EXPECT_TRUE(IsModuleListed("WINSOCK"));
  EXPECT_TRUE(IsModuleListed("MINE"));
  closeSocket(local);
  closeSocket(internet);
  UnregisterModule("MINE");
  // The library stays loaded: this process uses it until it ends.
}

}  // namespace
}  // namespace lumarkin::platform::test
