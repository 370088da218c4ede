// varnosk.dll as built: exactly the header's functions are exported, and an
// importer that binds them by name gets a working library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixture.h"
#include "platform/toolhelp.h"

namespace lumarkin::options::test {
namespace {

// Each test loads the built library with RTLD_LOCAL, so its symbols are reached only through dlsym
// on library_ and not through the global namespace. A failed load stops the test at the ASSERT and
// shows dlerror's text.
class optionsExports : public WindowsDirectoryTest {
 protected:
  void SetUp() override {
    WindowsDirectoryTest::SetUp();
    // RTLD_NOW resolves every import at load time, so an unresolved symbol in the library fails
    // here rather than at its first call.
    library_ = dlopen(LUMARKIN_BIN_DIR "/varnosk.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  // The library stays loaded to the end of the process, as in a program.

  template <typename Function>
  Function* Bind(const char* name) {
    // Gives null when the name is not exported, which is why the caller checks every bound pointer
    // before calling any of them.
    return reinterpret_cast<Function*>(dlsym(library_, name));
  }
  void* library_ = nullptr;
};

TEST_F(optionsExports, TheHeadersFunctionsAndNothingElse) {
  const char* exported[] = {"WEP",
                            "VARNOSK_Free",
                            "VARNOSK_Alloc",
                            "VARNOSK_Load",
                            "VARNOSK_Save",
                            "VARNOSK_GetScanElement",
                            "VARNOSK_AddScanElement",
                            "VARNOSK_DeleteScanElement",
                            "VARNOSK_AddLineToLogFile",
                            "VARNOSK_ClearLogFile",
                            "VARNOSK_GetLogFileData",
                            "VARNOSK_ReadFirstLogLine",
                            "VARNOSK_ReadNextLogLine",
                            "VARNOSK_ResolveFarPointer",
                            "VARNOSK_SetPassword",
                            "VARNOSK_SetDefaultPassword",
                            "VARNOSK_CheckPassword"};
  for (const char* name : exported) EXPECT_NE(dlsym(library_, name), nullptr) << name;
  // Helper names and two C++ functions of lumarkin::options must stay hidden. The C++ ones are
  // given in mangled form because dlsym matches raw symbol names.
  const char* internal[] = {"GlobalAlloc",
                            "MapSL",
                            "StreamOpen",
                            "StreamGetcSlow",
                            "_ZN8lumarkin7options8BlockSumEv",
                            "_ZN8lumarkin7options12FillDefaultsEP13OptionsRecord"};
  for (const char* name : internal) EXPECT_EQ(dlsym(library_, name), nullptr) << name;
}

// The PhraseList handle resolves to a list while its record lives, and to null once that record is
// freed.
TEST_F(optionsExports, AnImporterReachesTheListsThroughTheFarPointerCall) {
  auto alloc = Bind<OptionsRecord*()>("VARNOSK_Alloc");
  auto load = Bind<int16_t(OptionsRecord*)>("VARNOSK_Load");
  auto resolve = Bind<void*(uint32_t)>("VARNOSK_ResolveFarPointer");
  auto check = Bind<int16_t(const OptionsRecord*, const char*)>("VARNOSK_CheckPassword");
  auto release = Bind<int16_t(OptionsRecord*)>("VARNOSK_Free");
  ASSERT_TRUE(alloc && load && resolve && check && release);
  OptionsRecord* record = alloc();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(load(record), 1);
  auto* phrases = static_cast<ScanList*>(resolve(record->PhraseList));
  ASSERT_NE(phrases, nullptr);
  EXPECT_EQ(phrases->Count, 20);
  EXPECT_STREQ(phrases->Elements[0].Text, "[fuck][you]");
  EXPECT_EQ(check(record, "bramblex"), 1);
  // The handle is copied before release, because the record must not be read after it is freed.
  uint32_t list = record->PhraseList;
  EXPECT_EQ(release(record), 1);
  EXPECT_EQ(resolve(list), nullptr);
}

// Another process (as the launcher would) finds VARNOSK in the module list.
TEST_F(optionsExports, TheLoadedLibraryIsInTheModuleList) {
  // The module list is read from a forked child, so it is seen from another process. The child
  // answers only by exit status, and _exit skips the parent's test teardown and atexit handlers.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MODULEENTRY entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
      if (std::strcmp(entry.szModule, "VARNOSK") == 0) _exit(0);
    }
    // Reached only when the list ends without a VARNOSK entry.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "VARNOSK is not in the list";
}

}  // namespace
}  // namespace lumarkin::options::test
