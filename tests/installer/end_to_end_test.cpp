// End to end: the installer runs as a real process in a folder holding the
// built deliverables (and a recording engine as "zanderyl.dll"), with a fresh
// temporary Windows directory and the configuration program on the offscreen
// platform. Checks the installed files, the configuration program and the
// launcher running, the launcher's "load" entry, and a save of the options
// reaching the engine as Stop and Start. Every process the run started is
// ended afterwards.
//
// The test is skipped while one of the deliverables it needs has not been
// built yet, and says which.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "options/varnosk.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "platform/user.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
const char* const kDeliverables[] = {"palovern.exe", "varnosk.dll", "timbrelo.exe", "queldar.exe"};

// Polls `done` until it holds or the deadline passes; true when it held.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry))
    if (std::strcmp(entry.szModule, name) == 0) return true;
  return false;
}

HWND LauncherWindow() { return FindWindow("TIMBRELOCLASS", "TIMBRELO"); }

// Starts `program` with `folder` as its current directory.
pid_t Start(const fs::path& program, const fs::path& folder) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.filename().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// The exit code of `child`, or -1 when it did not end normally in time.
int ExitCodeOf(pid_t child) {
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Processes running a program file from under `folder`.
std::vector<pid_t> ProcessesRunningFrom(const fs::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = folder.string() + "/";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error);
    if (!error && exe.string().rfind(prefix, 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    for (const char* name : kDeliverables)
      if (!fs::exists(fs::path(LUMARKIN_BIN_DIR) / name)) missing += std::string(" ") + name;
    if (!fs::exists(fs::path(LUMARKIN_BIN_DIR) / "winsock.dll")) missing += " winsock.dll";
    if (!missing.empty()) GTEST_SKIP() << "not built yet in " LUMARKIN_BIN_DIR ":" << missing;

    std::string pattern = (fs::temp_directory_path() / "installer-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    base_ = pattern;
    windir_ = base_ / "windows";
    source_ = base_ / "source";
    fs::create_directories(windir_);
    fs::create_directories(source_);
    ASSERT_EQ(setenv("WINDIR", windir_.c_str(), 1), 0);
    ASSERT_EQ(setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);

    for (const char* name : kDeliverables)
      fs::copy_file(fs::path(LUMARKIN_BIN_DIR) / name, source_ / name);
    fs::copy_file(INSTALLER_RECORDING_ENGINE, source_ / "zanderyl.dll");
  }

  void TearDown() override {
    if (base_.empty()) return;
    for (pid_t pid : ProcessesRunningFrom(base_)) kill(pid, SIGTERM);
    if (!WaitFor([&] { return ProcessesRunningFrom(base_).empty(); })) {
      for (pid_t pid : ProcessesRunningFrom(base_)) kill(pid, SIGKILL);
      WaitFor([&] { return ProcessesRunningFrom(base_).empty(); });
    }
    EXPECT_TRUE(ProcessesRunningFrom(base_).empty());
    unsetenv("WINDIR");
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path base_, windir_, source_;
  // The libraries stay loaded until the test process ends: their
  // process-lifetime state would otherwise count as leaked.
  void* sockets_ = nullptr;
  void* options_ = nullptr;
};

TEST_F(EndToEnd, InstallsTheSystemAndASaveReachesTheEngine) {
  // The sockets module is loaded, so the launcher binds its engine at once.
  sockets_ = dlopen((fs::path(LUMARKIN_BIN_DIR) / "winsock.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sockets_, nullptr) << dlerror();
  auto openSocket = reinterpret_cast<int (*)(int, int, int)>(dlsym(sockets_, "socket"));
  ASSERT_NE(openSocket, nullptr);
  ASSERT_GE(openSocket(AF_INET, SOCK_STREAM, 0), 0);
  ASSERT_TRUE(ModuleListed("WINSOCK"));

  pid_t installer = Start(source_ / "palovern.exe", source_);
  ASSERT_GT(installer, 0);
  EXPECT_EQ(ExitCodeOf(installer), 0);

  // The four files in place, identical to their sources, with their modes.
  for (const char* name : {"varnosk.dll", "zanderyl.dll", "timbrelo.exe", "queldar.exe"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(windir_ / name));
    EXPECT_EQ(ReadFile(windir_ / name), ReadFile(source_ / name));
    EXPECT_EQ(fs::status(windir_ / name).permissions(), fs::status(source_ / name).permissions());
  }

  // The configuration program opened and started the launcher, which
  // registered itself for the start of the session and bound the engine.
  EXPECT_TRUE(WaitFor([] { return ModuleListed("QUELDAR"); })) << "queldar.exe did not open";
  ASSERT_TRUE(WaitFor([] { return LauncherWindow() != 0; })) << "no launcher window";
  // The launcher wrote " timbrelo" to an empty "load" value; profile strings
  // drop the blanks around a value, so it reads back as "timbrelo".
  EXPECT_TRUE(WaitFor([] {
    char load[256];
    GetProfileString("windows", "load", "", load, sizeof load);
    return std::string(load) == "timbrelo";
  })) << ReadFile(windir_ / "WIN.INI");
  const fs::path calls = windir_ / "engine-calls.txt";
  ASSERT_TRUE(WaitFor([&] { return Lines(calls).size() == 1; })) << ReadFile(calls);
  EXPECT_EQ(Lines(calls)[0].rfind("Start ", 0), 0u) << Lines(calls)[0];

  // The installed launcher runs: as a second copy it ends at once with 0.
  EXPECT_EQ(ExitCodeOf(Start(windir_ / "timbrelo.exe", windir_)), 0);

  // A save through the installed options library, then the reload message as
  // the configuration program sends it: the engine stops and starts again
  // with the saved options, before SendMessage returns.
  options_ = dlopen((windir_ / "varnosk.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(options_, nullptr) << dlerror();
  auto alloc = reinterpret_cast<OptionsRecord* (*)()>(dlsym(options_, "VARNOSK_Alloc"));
  auto load = reinterpret_cast<int16_t (*)(OptionsRecord*)>(dlsym(options_, "VARNOSK_Load"));
  auto save = reinterpret_cast<int16_t (*)(OptionsRecord*)>(dlsym(options_, "VARNOSK_Save"));
  auto release = reinterpret_cast<int16_t (*)(OptionsRecord*)>(dlsym(options_, "VARNOSK_Free"));
  ASSERT_TRUE(alloc && load && save && release);
  OptionsRecord* record = alloc();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(load(record), 1);
  std::snprintf(record->SupervisorName, sizeof record->SupervisorName,
                "Saved by the installer test");
  EXPECT_EQ(save(record), 1);
  release(record);

  EXPECT_EQ(SendMessage(LauncherWindow(), WM_USER, 0, 0), 0);
  std::vector<std::string> lines = Lines(calls);
  ASSERT_EQ(lines.size(), 3u) << ReadFile(calls);
  EXPECT_EQ(lines[1], "Stop");
  EXPECT_EQ(lines[2], "Start Saved by the installer test");
}

}  // namespace
