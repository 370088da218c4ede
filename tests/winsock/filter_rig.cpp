#include "tests/winsock/filter_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "format/image.h"
#include "platform/kernel.h"
#include "platform/user.h"

extern char** environ;

namespace filter_test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The exit code of a child once it has ended, or nothing at the deadline.
std::optional<int> WaitExit(pid_t child, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return code;
}

// Ends a child and whatever it started (each child leads a process group
// of its own).
void Stop(pid_t child) {
  if (child <= 0) return;
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace

void AddEntry(ScanList* list, const std::string& text, int level) {
  ScanElement element{};
  element.Level = static_cast<std::uint16_t>(level);
  std::strncpy(element.Text, text.c_str(), sizeof element.Text - 1);
  VARNOSK_AddScanElement(nullptr, list, &element);
}

void ClearList(ScanList* list) { list->Count = 0; }

FilterRig::FilterRig() {
  std::string pattern = (fs::temp_directory_path() / "lumarkin-filter-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  windows_ = root_ + "/windows";
  fs::create_directory(windows_);
  if (const char* previous = std::getenv("WINDIR")) {
    hadWindir_ = true;
    previousWindir_ = previous;
  }
  setenv("WINDIR", windows_.c_str(), 1);
  for (const char* name : {"varnosk.dll", "zanderyl.dll", "timbrelo.exe"}) {
    fs::copy_file(kBin + "/" + name, windows_ + "/" + name, fs::copy_options::overwrite_existing);
  }
}

FilterRig::~FilterRig() {
  EndChildren();
  std::error_code ignored;
  std::string runtime = lumarkin::platform::RuntimeDirectory();
  fs::remove_all(root_, ignored);
  if (!runtime.empty()) fs::remove_all(runtime, ignored);
  if (hadWindir_) {
    setenv("WINDIR", previousWindir_.c_str(), 1);
  } else {
    unsetenv("WINDIR");
  }
}

void FilterRig::EndChildren() {
  for (pid_t server : servers_) Stop(server);
  servers_.clear();
  Stop(socketsPeer_);
  socketsPeer_ = 0;
  Stop(launcher_);
  launcher_ = 0;
}

std::vector<std::string> FilterRig::Environment(
    bool filtered, const std::map<std::string, std::string>& extra) const {
  static const char* const kDropped[] = {"http_proxy", "https_proxy", "HTTP_PROXY",  "HTTPS_PROXY",
                                         "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY",
                                         "LD_PRELOAD", "WINDIR",      "ASAN_OPTIONS"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) continue;
    if (extra.count(name) != 0) continue;
    environment.push_back(text);
  }
  environment.push_back("WINDIR=" + windows_);
  if (filtered) environment.push_back("LD_PRELOAD=" + kBin + "/winsock.dll");
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  return environment;
}

pid_t FilterRig::Spawn(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, int out, int err,
                       int in) const {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> variables;
  for (const std::string& variable : environment) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Each child leads a process group of its own, so that Stop ends what it
  // started too (a server's workers).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  int result =
      posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(), variables.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? child : -1;
}

void FilterRig::SetOptions(const std::function<void(OptionsRecord&, const Lists&)>& change,
                           bool keepDefaults) {
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr) throw std::runtime_error("VARNOSK_Alloc failed");
  // Defaults appended to an empty record, so each list holds them once.
  VARNOSK_Load(record);
  Lists lists{static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList)),
              static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList)),
              static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->NewsGroupList))};
  if (!keepDefaults) {
    ClearList(lists.phrases);
    ClearList(lists.domains);
    ClearList(lists.groups);
  }
  change(*record, lists);
  int saved = VARNOSK_Save(record);
  VARNOSK_Free(record);
  if (saved == 0) throw std::runtime_error("VARNOSK_Save failed");
}

namespace {

// A field of the engine's control block, read as it is now (0 while there
// is no control block).
std::uint64_t ReadControlBlock(
    const std::function<std::uint64_t(const lumarkin::filter::ControlBlock&)>& field) {
  std::string path =
      lumarkin::platform::RuntimeDirectory() + "/" + lumarkin::filter::kControlFileName;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The engine may be making the file right now: map it only once it has
  // its size, or reading it would fault.
  struct stat info {};
  if (fstat(fd, &info) != 0 ||
      info.st_size < static_cast<off_t>(lumarkin::filter::kControlFileSize)) {
    close(fd);
    return 0;
  }
  void* block = mmap(nullptr, lumarkin::filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (block == MAP_FAILED) return 0;
  std::uint64_t value = field(*static_cast<const lumarkin::filter::ControlBlock*>(block));
  munmap(block, lumarkin::filter::kControlFileSize);
  return value;
}

}  // namespace

std::uint64_t FilterRig::PublishedGeneration() const {
  return ReadControlBlock([](const lumarkin::filter::ControlBlock& control) {
    return control.state.load() == lumarkin::filter::kControlPublished ? control.generation.load()
                                                                       : 0;
  });
}

std::uint64_t FilterRig::AnnouncedHostSet() const {
  return ReadControlBlock([](const lumarkin::filter::ControlBlock& control) {
    return control.hostSetGeneration.load();
  });
}

bool FilterRig::WaitForPublication(std::uint64_t after, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return PublishedGeneration() > after; }, timeout);
}

void FilterRig::StartLauncher() {
  int output =
      open((root_ + "/filter.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  launcher_ = Spawn({windows_ + "/timbrelo.exe"}, Environment(false, {}), output, output, -1);
  close(output);
  if (launcher_ < 0) throw std::runtime_error("the launcher did not start");
  if (!WaitUntil([] { return FindWindow("TIMBRELOCLASS", "TIMBRELO") != 0; }, 15s)) {
    throw std::runtime_error("the launcher made no window");
  }
}

void FilterRig::EndLauncher() {
  if (launcher_ <= 0) return;
  kill(launcher_, SIGTERM);
  std::optional<int> code = WaitExit(launcher_, 15s);
  if (!code) Stop(launcher_);
  launcher_ = 0;
}

void FilterRig::StartFilter(bool launcherPreloaded) {
  std::vector<std::string> environment = Environment(false, {});
  // Their output goes to files: a test that dies must not leave them
  // holding the test runner's pipes.
  int output =
      open((root_ + "/filter.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A launcher built with the address sanitizer wants its run time first
  // among the libraries; with the module preloaded ahead of it, it must be
  // told not to mind.
  std::map<std::string, std::string> sanitizer;
  if (launcherPreloaded) sanitizer["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  launcher_ = Spawn({windows_ + "/timbrelo.exe"}, Environment(launcherPreloaded, sanitizer), output,
                    output, -1);
  // A program that uses the sockets module: the launcher then starts the
  // engine at its next step.
  socketsPeer_ = Spawn({SOCKETS_PEER, kBin + "/winsock.dll"}, environment, output, output, -1);
  close(output);
  if (launcher_ < 0) throw std::runtime_error("the launcher did not start");
  if (!WaitForPublication(0, 15s)) throw std::runtime_error("the engine never published");
}

void FilterRig::Reload() {
  std::uint64_t before = PublishedGeneration();
  HWND window = FindWindow("TIMBRELOCLASS", "TIMBRELO");
  if (window == 0) throw std::runtime_error("no launcher window");
  SendMessage(window, WM_USER, 0, 0);
  if (!WaitForPublication(before, 10s)) throw std::runtime_error("no new image after a reload");
}

void FilterRig::KillLauncher() {
  Stop(launcher_);
  launcher_ = 0;
}

bool FilterRig::LauncherRunning() const { return launcher_ > 0 && kill(launcher_, 0) == 0; }

Finished FilterRig::Run(const std::vector<std::string>& argv, bool filtered,
                        const std::string& input, std::chrono::milliseconds timeout,
                        const std::map<std::string, std::string>& extraEnvironment) {
  static int counter = 0;
  std::string stem = root_ + "/run-" + std::to_string(++counter);
  WriteFile(fs::path(stem).filename().string() + ".in", input);
  int in = open((stem + ".in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = Spawn(argv, Environment(filtered, extraEnvironment), out, err, in);
  close(in);
  close(out);
  close(err);
  Finished finished;
  if (child < 0) {
    finished.err = "could not start " + argv[0];
    return finished;
  }
  std::optional<int> code = WaitExit(child, timeout);
  if (!code) {
    Stop(child);
    finished.exitCode = -1;
  } else {
    finished.exitCode = *code;
  }
  finished.out = ReadAll(stem + ".out");
  finished.err = ReadAll(stem + ".err");
  return finished;
}

int FilterRig::StartServer(const std::vector<std::string>& argv) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int errors =
      open((root_ + "/servers.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t server = Spawn(argv, Environment(false, {}), pipeEnds[1], errors, -1);
  close(errors);
  close(pipeEnds[1]);
  if (server < 0) {
    close(pipeEnds[0]);
    throw std::runtime_error("could not start " + argv[0]);
  }
  servers_.push_back(server);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{pipeEnds[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeEnds[0]);
  int port = std::atoi(line.c_str());
  if (port <= 0) throw std::runtime_error("the server " + argv[0] + " gave no port");
  return port;
}

int FilterRig::StartScriptServer(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3", SERVERS_SCRIPT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return StartServer(argv);
}

std::string FilterRig::Certificate() {
  std::string certificate = root_ + "/server.crt";
  if (fs::exists(certificate)) return certificate;
  Finished made =
      Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-days", "2", "-subj", "/CN=lumarkin.test", "-addext",
           "subjectAltName=DNS:lumarkin.test,DNS:blocked.test,IP:127.0.0.1", "-keyout",
           CertificateKey(), "-out", certificate},
          false);
  if (made.exitCode != 0) throw std::runtime_error("openssl req failed: " + made.err);
  return certificate;
}

std::string FilterRig::Log() const { return ReadAll(windows_ + "/FILT.LOG"); }

bool FilterRig::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

void FilterRig::WriteFile(const std::string& name, const std::string& content) const {
  fs::path path = fs::path(root_) / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string FilterRig::ReadFile(const std::string& name) const {
  return ReadAll(root_ + "/" + name);
}

}  // namespace filter_test
