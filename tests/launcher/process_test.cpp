// The launcher as a real process in a temporary Windows directory: its one
// instance, its autostart entry in WIN.INI, its beep and exit code when it
// gets no window, waiting for the sockets module, binding and driving an
// engine, reloads sent from another process, and its end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/user.h"
#include "tests/launcher/fixture.h"

namespace {

using namespace launcher_test;
using Calls = std::vector<std::string>;

const std::string kBin = LUMARKIN_BIN_DIR;

// A time the launcher takes for a few timer steps (each 500 ms).
constexpr auto kThreeSteps = 1600ms;

timespec ModificationTime(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// Puts WIN.INI in place with an old modification time, so that any rewrite
// shows.
void PlantWinIni(const TemporaryWindows& windows, const std::string& content) {
  std::string path = windows.WindowsFile("WIN.INI");
  WriteWholeFile(path, content);
  timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

class LauncherProcess : public ::testing::Test {
 protected:
  void InstallLauncher() { windows.Install(kBin + "/timbrelo.exe", "timbrelo.exe"); }
  void InstallEngine(const std::string& engine) { windows.Install(engine, "zanderyl.dll"); }

  // Starts a program that has the sockets module loaded, and waits until the
  // module list shows it.
  void LoadSocketsModule() {
    windows.Start({LAUNCHER_SOCKETS_PEER, kBin + "/winsock.dll"});
    ASSERT_TRUE(WaitUntil([] { return ModuleListed("WINSOCK"); }, 10s))
        << "WINSOCK never appeared in the module list";
  }

  std::string RecordPath() const { return windows.WindowsFile("engine-calls.log"); }
  std::vector<EngineCall> Record() const { return ReadEngineCalls(RecordPath()); }
  // Waits until the engine has recorded `count` calls of `call`.
  bool WaitForCalls(const std::string& call, std::size_t count,
                    std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return CountCalls(Record(), call) >= count; }, timeout);
  }

  // The launcher started and its window up.
  pid_t StartLauncher() {
    pid_t launcher = windows.StartLauncher();
    EXPECT_NE(WaitForLauncherWindow(), 0u) << "the launcher's window never appeared";
    return launcher;
  }

  // Lets the launcher take a few steps; it must stay alive meanwhile.
  void LetStepsPass(pid_t launcher) {
    EXPECT_FALSE(windows.WaitExit(launcher, kThreeSteps)) << "the launcher ended by itself";
  }

  TemporaryWindows windows;
};

TEST_F(LauncherProcess, SecondStartEndsAtOnceAndTouchesNothing) {
  InstallLauncher();
  pid_t first = StartLauncher();
  EXPECT_NE(ReadWholeFile(windows.WindowsFile("WIN.INI")).value_or("").find("load= timbrelo\r\n"),
            std::string::npos);
  HWND window = FindWindow("TIMBRELOCLASS", "TIMBRELO");

  // Were the second copy to register itself, it would write this empty line.
  PlantWinIni(windows, "[windows]\r\nload=\r\n");
  std::string path = windows.WindowsFile("WIN.INI");
  timespec before = ModificationTime(path);

  pid_t second = windows.StartLauncher();
  EXPECT_EQ(windows.WaitExit(second), 0);
  EXPECT_EQ(ReadWholeFile(path), "[windows]\r\nload=\r\n");
  timespec after = ModificationTime(path);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  EXPECT_EQ(FindWindow("TIMBRELOCLASS", "TIMBRELO"), window);

  EXPECT_EQ(windows.Terminate(first), 0);
}

TEST_F(LauncherProcess, WithoutAWindowBeepsAndEndsWithOneAfterRegisteringAutostart) {
  InstallLauncher();
  // Another program holds every window slot of this Windows directory.
  std::string ready = windows.current() + "/peer-ready";
  pid_t peer = windows.Start({LAUNCHER_WINDOWS_PEER, ready});
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(ready).has_value(); }, 10s))
      << "the peer never took the window slots";
  EXPECT_EQ(ReadWholeFile(ready), "256\n") << "windows the peer got";

  std::string errors = windows.current() + "/launcher-stderr";
  pid_t launcher = windows.StartLauncher(errors);
  EXPECT_EQ(windows.WaitExit(launcher), 1);
  EXPECT_NE(ReadWholeFile(errors).value_or("").find('\a'), std::string::npos) << "no beep";
  EXPECT_NE(ReadWholeFile(windows.WindowsFile("WIN.INI")).value_or("").find("load= timbrelo\r\n"),
            std::string::npos);

  // Still waiting, so its windows were there all along.
  EXPECT_EQ(windows.Terminate(peer), 128 + SIGTERM);
}

struct LoadLineCase {
  const char* name;
  std::string winIni;    // empty: no WIN.INI at all
  std::string expected;  // the "load" value afterwards; empty: the file as it was
};

void PrintTo(const LoadLineCase& loadLine, std::ostream* out) { *out << loadLine.name; }

class LauncherLoadLine : public LauncherProcess,
                         public ::testing::WithParamInterface<LoadLineCase> {};

TEST_P(LauncherLoadLine, RegistersAutostartOnlyWhereNeeded) {
  const LoadLineCase& param = GetParam();
  InstallLauncher();
  std::string path = windows.WindowsFile("WIN.INI");
  timespec before{};
  if (!param.winIni.empty()) {
    PlantWinIni(windows, param.winIni);
    before = ModificationTime(path);
  }
  pid_t launcher = StartLauncher();

  if (param.expected.empty()) {
    EXPECT_EQ(ReadWholeFile(path), param.winIni) << "WIN.INI was changed";
    timespec after = ModificationTime(path);
    EXPECT_EQ(after.tv_sec, before.tv_sec) << "WIN.INI was rewritten";
    EXPECT_EQ(after.tv_nsec, before.tv_nsec) << "WIN.INI was rewritten";
  } else {
    // Read back through the profile calls, a value loses its leading blank:
    // the file itself shows what was written.
    std::string text = ReadWholeFile(path).value_or("");
    EXPECT_NE(text.find("load=" + param.expected + "\r\n"), std::string::npos) << text;
    if (!param.winIni.empty()) {
      char other[64];
      GetProfileString("desktop", "Pattern", "", other, sizeof other);
      EXPECT_STREQ(other, "(None)") << "the rest of WIN.INI was lost";
    }
  }
  EXPECT_EQ(windows.Terminate(launcher), 0);
}

std::string WinIniWithLoad(const std::string& load) {
  return "[windows]\r\nload=" + load + "\r\nrun=\r\n[desktop]\r\nPattern=(None)\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherLoadLine,
    ::testing::Values(
        LoadLineCase{"NoWinIni", "", " timbrelo"},
        LoadLineCase{"Empty", WinIniWithLoad(""), " timbrelo"},
        LoadLineCase{"OtherPrograms", WinIniWithLoad("clock nwpopup"), "clock nwpopup timbrelo"},
        LoadLineCase{"CapitalsOnly", WinIniWithLoad("TIMBRELO"), "TIMBRELO timbrelo"},
        LoadLineCase{"InsidePath", WinIniWithLoad("clock c:\\filter\\timbrelo.exe"), ""},
        LoadLineCase{"InsideWord", WinIniWithLoad("nottimbrelos"), ""},
        LoadLineCase{"FillsBufferExactly", WinIniWithLoad(std::string(246, 'p')),
                     std::string(246, 'p') + " timbrelo"},
        LoadLineCase{"NoRoomLeft", WinIniWithLoad(std::string(247, 'p')), ""},
        LoadLineCase{"LongerThanBuffer", WinIniWithLoad(std::string(400, 'p')), ""},
        LoadLineCase{"PresentBeyondBuffer", WinIniWithLoad(std::string(300, 'p') + " timbrelo"),
                     ""}),
    [](const ::testing::TestParamInfo<LoadLineCase>& info) { return info.param.name; });

TEST_F(LauncherProcess, WaitsForWinsockThenStartsOncePollsSpacedAndStopsOnSigterm) {
  InstallLauncher();
  InstallEngine(LAUNCHER_ENGINE_COMPLETE);
  pid_t launcher = StartLauncher();

  LetStepsPass(launcher);
  EXPECT_TRUE(Record().empty()) << "the engine was loaded before WINSOCK was";

  LoadSocketsModule();
  ASSERT_TRUE(WaitForCalls("Poll", 4));
  std::vector<EngineCall> calls = Record();
  EXPECT_EQ(CountCalls(calls, "Start"), 1u);
  EXPECT_EQ(calls.front().call, "Start");
  EXPECT_EQ(CountCalls(calls, "Stop"), 0u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Start came in a step too. The gate reads whole milliseconds, so 400 of them may be a little
    // less in nanoseconds; a step skipped by the gate would show as ~1000 ms.
    EXPECT_GE(calls[i].nanoseconds - calls[i - 1].nanoseconds, 399'000'000)
        << "steps " << i - 1 << " and " << i << " too close";
  }

  EXPECT_EQ(windows.Terminate(launcher), 0);
  calls = Record();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2].call, "Stop");
  EXPECT_EQ(calls.back().call, "Unload freed");
  EXPECT_EQ(CountCalls(calls, "Start"), 1u);
}

TEST_F(LauncherProcess, ReloadFromAnotherProcessStopsThenStartsBeforeTheSenderReturns) {
  InstallLauncher();
  InstallEngine(LAUNCHER_ENGINE_COMPLETE);
  LoadSocketsModule();
  pid_t launcher = StartLauncher();
  ASSERT_TRUE(WaitForCalls("Start", 1));

  for (int reload = 1; reload <= 2; ++reload) {
    HWND window = FindWindow("TIMBRELOCLASS", "TIMBRELO");
    ASSERT_NE(window, 0u);
    std::int64_t sent = MonotonicNanoseconds();
    EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
    std::int64_t returned = MonotonicNanoseconds();

    std::vector<EngineCall> calls = Record();
    std::vector<EngineCall> during;
    for (const EngineCall& call : calls) {
      if (call.nanoseconds >= sent && call.call != "Poll") during.push_back(call);
    }
    ASSERT_EQ(CallNames(during), (Calls{"Stop", "Start"})) << "reload " << reload;
    EXPECT_LE(during.back().nanoseconds, returned) << "the sender returned before Start ended";
  }
  EXPECT_EQ(CountCalls(Record(), "Start"), 3u);
  EXPECT_EQ(windows.Terminate(launcher), 0);
}

// Any program of the user can post to the launcher's window, WM_TIMER with
// an address of its choosing in lParam among others: the launcher calls no
// such address and runs on.
TEST_F(LauncherProcess, ATimerMessageFromAnotherProgramCallsNothing) {
  InstallLauncher();
  InstallEngine(LAUNCHER_ENGINE_COMPLETE);
  LoadSocketsModule();
  pid_t launcher = StartLauncher();
  ASSERT_TRUE(WaitForCalls("Start", 1));
  HWND window = FindWindow("TIMBRELOCLASS", "TIMBRELO");
  ASSERT_NE(window, 0u);
  for (LPARAM procedure : {LPARAM{0x4141414141}, LPARAM{1}, LPARAM{-1}}) {
    EXPECT_TRUE(PostMessage(window, WM_TIMER, 1, procedure));
  }
  // The launcher serves a send only once the messages posted before it are
  // dispatched, so the second reload comes after all three.
  EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
  EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
  EXPECT_FALSE(windows.WaitExit(launcher, 100ms)) << "the launcher ended";
  EXPECT_EQ(CountCalls(Record(), "Start"), 3u);
  EXPECT_EQ(windows.Terminate(launcher), 0);
}

TEST_F(LauncherProcess, WithoutALoadableEngineRunsOnAndAnswersReloads) {
  // Neither a library that is not one, nor an engine in the launcher's
  // current directory (which is never searched), gets loaded.
  InstallLauncher();
  WriteWholeFile(windows.WindowsFile("ZANDERYL.DLL"), "not a library\n");
  std::filesystem::copy_file(LAUNCHER_ENGINE_COMPLETE, windows.current() + "/zanderyl.dll");
  LoadSocketsModule();
  pid_t launcher = StartLauncher();

  LetStepsPass(launcher);
  EXPECT_EQ(SendMessage(FindWindow("TIMBRELOCLASS", "TIMBRELO"), WM_USER, 0, 0), 0);
  LetStepsPass(launcher);
  EXPECT_TRUE(ReadEngineCalls(windows.current() + "/engine-calls.log").empty())
      << "the engine in the current directory was loaded";
  EXPECT_EQ(windows.Terminate(launcher), 0);
}

TEST_F(LauncherProcess, StaysHiddenAndMinimisedButClosesOnTheSystemMenusClose) {
  InstallLauncher();
  InstallEngine(LAUNCHER_ENGINE_COMPLETE);
  LoadSocketsModule();
  pid_t launcher = StartLauncher();
  ASSERT_TRUE(WaitForCalls("Start", 1));
  HWND window = FindWindow("TIMBRELOCLASS", "TIMBRELO");

  EXPECT_EQ(SendMessage(window, WM_SYSCOMMAND, SC_RESTORE, 0), 0);
  EXPECT_EQ(SendMessage(window, WM_SHOWWINDOW, 1, 0), 0);
  EXPECT_EQ(SendMessage(window, WM_LBUTTONDBLCLK, 0, 0), 0);
  EXPECT_EQ(FindWindow("TIMBRELOCLASS", "TIMBRELO"), window);
  EXPECT_EQ(CountCalls(Record(), "Stop"), 0u);

  // Close takes the default path: the window is destroyed, the engine
  // stopped and freed, and the launcher ends with 0.
  SendMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(windows.WaitExit(launcher), 0);
  std::vector<std::string> calls = CallNames(Record());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "Stop");
  EXPECT_EQ(calls.back(), "Unload freed");
}

struct PartialEngineCase {
  const char* name;
  const char* engine;
  Calls afterReload;  // the calls a reload causes
  Calls atTheEnd;     // the calls SIGTERM causes
};

void PrintTo(const PartialEngineCase& engine, std::ostream* out) { *out << engine.name; }

class LauncherPartialEngine : public LauncherProcess,
                              public ::testing::WithParamInterface<PartialEngineCase> {
 protected:
  // The calls recorded after the first `count`, Polls left out.
  Calls CallsAfter(std::size_t count) const {
    Calls later;
    Calls all = CallNames(Record());
    for (std::size_t i = count; i < all.size(); ++i) {
      if (all[i] != "Poll") later.push_back(all[i]);
    }
    return later;
  }
};

TEST_P(LauncherPartialEngine, SkipsTheMissingEntryPoint) {
  const PartialEngineCase& param = GetParam();
  InstallLauncher();
  InstallEngine(param.engine);
  LoadSocketsModule();
  pid_t launcher = StartLauncher();

  // Polled within a few steps of WINSOCK, if it can be; a busy machine may
  // take longer than the steps themselves, so the calls are waited for.
  LetStepsPass(launcher);
  bool hasStart = std::string(param.name) != "WithoutStart";
  bool hasPoll = std::string(param.name) != "WithoutPoll";
  if (hasPoll) {
    EXPECT_TRUE(WaitForCalls("Poll", 2));
  }
  if (hasStart) {
    EXPECT_TRUE(WaitForCalls("Start", 1));
  }
  std::vector<EngineCall> calls = Record();
  EXPECT_EQ(CountCalls(calls, "Start"), hasStart ? 1u : 0u);
  if (hasPoll) {
    EXPECT_GE(CountCalls(calls, "Poll"), 2u);
  } else {
    EXPECT_EQ(CountCalls(calls, "Poll"), 0u);
  }

  std::size_t before = calls.size();
  EXPECT_EQ(SendMessage(FindWindow("TIMBRELOCLASS", "TIMBRELO"), WM_USER, 0, 0), 0);
  EXPECT_EQ(CallsAfter(before), param.afterReload) << ::testing::PrintToString(CallNames(Record()));

  before = Record().size();
  EXPECT_EQ(windows.Terminate(launcher), 0);
  EXPECT_EQ(CallsAfter(before), param.atTheEnd) << ::testing::PrintToString(CallNames(Record()));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, LauncherPartialEngine,
    ::testing::Values(
        PartialEngineCase{
            "WithoutStart", LAUNCHER_ENGINE_WITHOUT_START, {"Stop"}, {"Stop", "Unload freed"}},
        PartialEngineCase{"WithoutStop", LAUNCHER_ENGINE_WITHOUT_STOP, {}, {"Unload at-exit"}},
        PartialEngineCase{"WithoutPoll",
                          LAUNCHER_ENGINE_WITHOUT_POLL,
                          {"Stop", "Start"},
                          {"Stop", "Unload freed"}}),
    [](const ::testing::TestParamInfo<PartialEngineCase>& info) { return info.param.name; });

// With the options library beside it, the launcher tells the violation log
// when the engine cannot be loaded or started, and when it stops the engine
// at its end; each line with its own time and the launcher's pid.
TEST_F(LauncherProcess, TellsTheLogWhenTheEngineFailsToStartOrStops) {
  struct Case {
    const char* name;
    std::string engine;  // empty: a file that is no library
    const char* logged;
  } cases[] = {
      {"no library", "", "could not be loaded: it is not a library this system can load"},
      {"no Start", LAUNCHER_ENGINE_WITHOUT_START, "has no ZANDERYL_Start, so it cannot start"},
      {"stopped at the end", LAUNCHER_ENGINE_COMPLETE, "the filter engine stopped"},
  };
  InstallLauncher();
  windows.Install(kBin + "/varnosk.dll", "varnosk.dll");
  LoadSocketsModule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(windows.WindowsFile("FILT.LOG"));
    if (c.engine.empty()) {
      WriteWholeFile(windows.WindowsFile("zanderyl.dll"), "not a library\n");
    } else {
      InstallEngine(c.engine);
    }
    pid_t launcher = StartLauncher();
    LetStepsPass(launcher);
    EXPECT_EQ(windows.Terminate(launcher), 0);
    std::string log = ReadWholeFile(windows.WindowsFile("FILT.LOG")).value_or("");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find(" timbrelo (pid " + std::to_string(launcher) + "): "), std::string::npos)
        << log;
    // One line about the engine: a failed start is not followed by a stop.
    EXPECT_EQ(log.find("filter engine", log.find("filter engine") + 1), std::string::npos) << log;
  }
}

TEST_F(LauncherProcess, DrivesTheStandInEngine) {
  InstallLauncher();
  windows.Install(kBin + "/varnosk.dll", "varnosk.dll");
  windows.Install(kBin + "/zanderyl.dll", "zanderyl.dll");
#if defined(__SANITIZE_ADDRESS__)
  // The layer's and the options library's per-process state, kept alive on
  // purpose until the process ends, is lost when the launcher unloads the
  // engine and with it varnosk.dll; the leak checker would fail the launcher
  // for it. The launcher's own leaks are checked by the other tests.
  setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
#endif
  pid_t launcher = StartLauncher();
  EXPECT_TRUE(ModuleListed("TIMBRELO"));
  EXPECT_FALSE(ModuleListed("ZANDERYL"));

  LoadSocketsModule();
  ASSERT_TRUE(WaitUntil([] { return ModuleListed("ZANDERYL"); }, 10s))
      << "the stand-in engine was never loaded";
  EXPECT_EQ(SendMessage(FindWindow("TIMBRELOCLASS", "TIMBRELO"), WM_USER, 0, 0), 0);
  EXPECT_TRUE(ModuleListed("ZANDERYL"));

  EXPECT_EQ(windows.Terminate(launcher), 0);
  EXPECT_FALSE(ModuleListed("ZANDERYL"));
  EXPECT_FALSE(ModuleListed("TIMBRELO"));
}

}  // namespace
