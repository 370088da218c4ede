// What the sockets module adds to the calls it interposes, measured in one
// process against the C library's own functions, side by side:
//  - connect, TCP to a listener of this process on 127.0.0.1 (target: at
//    most 2 us more with the module);
//  - a 1-byte send and receive round trip on a connected TCP pair over
//    loopback, the client's send and recv through the module, the peer's
//    plain (target: at most 200 ns more);
//  - read of 64 bytes of a plain file, and of /dev/zero (target: at most
//    20 ns more);
//  - write and read of 16 KiB each way on a watched TCP connection, whose
//    data the module scans for phrases (no target: throughput);
//  - close_range over every descriptor from 1000 up, 8 of them open, with
//    watched connections below (what a child closes before it starts a
//    program);
//  - subprocess.run of /bin/true from Python, with the module preloaded
//    into Python and the child, after a socket made it active, and without
//    (each figure the median of 50 runs inside one Python process).
//
// winsock.dll is loaded with dlopen and its functions reached through dlsym,
// as a program that has it preloaded reaches them through its own calls. It
// works with a filter image in force: the options a fresh installation
// starts with (phrase scanning on) and a few entries of each kind, compiled
// and published in a temporary Windows directory by the engine's own pieces
// (BuildImage, Publisher), as zanderyl.dll does. Before timing, the module
// must be seen to censor a phrase, so that a module passing everything
// through cannot pass for a cheap one.
//
// Every benchmark alternates the two within each iteration (which goes
// first swaps every iteration), so that drifts of a shared machine fall on
// both alike, and reports per call, as the medians over the iterations:
// without_ns, with_ns and added_ns (the median of each iteration's
// difference; _us for connect). Each runs 9 times; the figures are the
// medians of the nine. The Time column is that of a whole iteration, both
// turns and what surrounds the measured calls, and says little.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/publish/image_writer.h"
#include "engine/publish/publisher.h"
#include "options/varnosk.h"
#include "platform/kernel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;
constexpr std::size_t kStreamBytes = 16 * 1024;
constexpr std::size_t kSmallRead = 64;

// The calls a benchmark makes, either the C library's or the module's.
struct Calls {
  int (*socket)(int, int, int);
  int (*connect)(int, const sockaddr*, socklen_t);
  int (*close)(int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*recv)(int, void*, size_t, int);
};

const Calls kLibraryCalls = {&::socket, &::connect, &::close, &::read, &::write, &::send, &::recv};

template <class Function>
bool Bind(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

void AddEntry(ScanList* list, const char* text, std::uint16_t level) {
  ScanElement element{};
  element.Level = level;
  std::strncpy(element.Text, text, sizeof element.Text - 1);
  VARNOSK_AddScanElement(nullptr, list, &element);
}

// Text of the kind a page carries, hitting none of the entries in force.
std::string PlainText(std::size_t size) {
  static const char* const kWords[] = {
      "the",    "river",  "runs",   "past",    "old",    "mills",  "and",   "quiet",
      "farms",  "while",  "a",      "heron",   "waits",  "near",   "stone", "bridge,",
      "where",  "market", "stalls", "open",    "early.", "Prices", "of",    "apples",
      "rose",   "again",  "this",   "autumn;", "the",    "town",   "hall",  "clock",
      "struck", "nine",   "as",     "buses",   "left",   "for",    "the",   "coast.",
  };
  std::string text;
  std::size_t word = 0;
  while (text.size() < size) {
    text += kWords[word++ % (sizeof kWords / sizeof kWords[0])];
    text += (word % 12 == 0) ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// Sends all of `size` bytes; false on failure.
bool SendAll(const Calls& calls, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = calls.write(fd, data, size);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Receives exactly `size` bytes; false on failure or end of stream.
bool ReceiveAll(const Calls& calls, int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = calls.read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A temporary Windows directory with a filter image in force, the module
// loaded, and a listener on 127.0.0.1; for the whole run. `error` says what
// failed, if anything.
class Setting {
 public:
  Setting() { error_ = Prepare(); }
  ~Setting() {
    if (listener_ >= 0) ::close(listener_);
    publisher_.Withdraw();
    publisher_.Close();
    std::error_code ignored;
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const std::string& Error() const { return error_; }
  const Calls& Module() const { return module_; }
  int (*ModuleCloseRange() const)(unsigned, unsigned, int) { return moduleCloseRange_; }
  const std::string& Root() const { return root_; }

  // A connected TCP pair made with `calls`: the client's end (made by
  // `calls`) and the peer's (accepted plainly). Both with TCP_NODELAY.
  std::pair<int, int> Connect(const Calls& calls) const {
    int client = calls.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return {-1, -1};
    if (calls.connect(client, Address(), sizeof address_) != 0) {
      calls.close(client);
      return {-1, -1};
    }
    int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (peer >= 0) setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {client, peer};
  }
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  int Listener() const { return listener_; }

 private:
  std::string Prepare() {
    std::string pattern = (fs::temp_directory_path() / "winsock-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
    root_ = pattern;
    std::string windows = root_ + "/windows";
    fs::create_directory(windows);
    // Only this process's Windows directory: the module takes it from here
    // at its first network call.
    setenv("WINDIR", windows.c_str(), 1);
    runtime_ = lumarkin::platform::RuntimeDirectory();
    if (runtime_.empty()) return "no runtime folder";
    if (std::string error = PublishImage(); !error.empty()) return error;

    void* library = dlopen(LUMARKIN_BIN_DIR "/winsock.dll", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::string("winsock.dll: ") + dlerror();
    if (!Bind(library, "socket", module_.socket) || !Bind(library, "connect", module_.connect) ||
        !Bind(library, "close", module_.close) || !Bind(library, "read", module_.read) ||
        !Bind(library, "write", module_.write) || !Bind(library, "send", module_.send) ||
        !Bind(library, "recv", module_.recv) || !Bind(library, "close_range", moduleCloseRange_)) {
      return "winsock.dll lacks a function";
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (listener_ < 0 || bind(listener_, Address(), length) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      return "no listener on 127.0.0.1";
    }
    return CheckFiltering();
  }

  // The options of a fresh installation and a few entries of each kind.
  std::string PublishImage() {
    OptionsRecord* options = VARNOSK_Alloc();
    if (options == nullptr) return "VARNOSK_Alloc failed";
    VARNOSK_Load(options);
    auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(options->PhraseList));
    auto* hosts = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(options->DomainList));
    auto* groups = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(options->NewsGroupList));
    AddEntry(phrases, "[kill][yourself,urself]", 1);
    AddEntry(phrases, "[online][casino,gambling,poker]", 2);
    AddEntry(phrases, "[buy,sell][cocaine,heroin]", 3);
    AddEntry(hosts, "blocked.test", 1);
    AddEntry(hosts, "192.0.2.1", 1);
    AddEntry(hosts, "2001:db8::1", 1);
    AddEntry(groups, "alt.test.blocked", 1);
    bool opened = publisher_.Open(runtime_);
    lumarkin::filter::ImageBuild build;
    if (opened) {
      build = lumarkin::filter::BuildImage(*options, phrases, hosts, groups,
                                           publisher_.NextGeneration());
    }
    VARNOSK_Free(options);
    if (!opened) return "the publisher could not open the runtime folder";
    if (!build.problems.empty()) return "an entry was left out: " + build.problems.front();
    if (!publisher_.Publish(build.bytes)) return "the image could not be published";
    return {};
  }

  // A phrase sent through the module must reach the peer masked.
  std::string CheckFiltering() {
    auto [client, peer] = Connect(module_);
    if (client < 0 || peer < 0) return "no connection through the module";
    const std::string sent = "well fuck you said the heron\n";
    const std::string expected = "well ******** said the heron\n";
    std::string received(sent.size(), '\0');
    bool moved = SendAll(module_, client, sent.data(), sent.size()) &&
                 ReceiveAll(kLibraryCalls, peer, received.data(), received.size());
    module_.close(client);
    ::close(peer);
    if (!moved) return "no data through the module";
    if (received != expected) return "the module did not censor (the peer got: " + received + ")";
    return {};
  }

  std::string error_;
  std::string root_;
  std::string runtime_;
  lumarkin::filter::Publisher publisher_;
  Calls module_{};
  int (*moduleCloseRange_)(unsigned, unsigned, int) = nullptr;
  int listener_ = -1;
  sockaddr_in address_{};
};

Setting& TheSetting() {
  static Setting setting;
  return setting;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Runs `work(calls)` for the C library and for the module in turn, which
// goes first swapping every iteration. Each `work` does `callsPerWork`
// calls and returns the time they took (the measured part only), or a
// negative duration on failure. The counters are medians over the
// iterations, per call, in `unit`: an iteration that another program's
// turn on the processor stretched does not move them.
template <class Work>
void SideBySide(benchmark::State& state, double callsPerWork, Work&& work,
                const char* unit = "ns") {
  Setting& setting = TheSetting();
  if (!setting.Error().empty()) {
    state.SkipWithError(setting.Error().c_str());
    return;
  }
  const double scale = (std::string(unit) == "us" ? 1e-3 : 1.0) / callsPerWork;
  std::vector<double> without, with, added;
  bool moduleFirst = false;
  for (auto _ : state) {
    double spent[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      bool withModule = (turn == 0) == moduleFirst;
      Clock::duration took = work(withModule ? setting.Module() : kLibraryCalls);
      if (took < Clock::duration::zero()) {
        state.SkipWithError(withModule ? "a call through the module failed"
                                       : "a call of the C library failed");
        return;
      }
      spent[withModule ? 1 : 0] = std::chrono::duration<double, std::nano>(took).count() * scale;
    }
    without.push_back(spent[0]);
    with.push_back(spent[1]);
    added.push_back(spent[1] - spent[0]);
    moduleFirst = !moduleFirst;
  }
  std::string suffix = std::string("_") + unit;
  state.counters["without" + suffix] = Median(std::move(without));
  state.counters["with" + suffix] = Median(std::move(with));
  state.counters["added" + suffix] = Median(std::move(added));
}

constexpr Clock::duration kFailed = Clock::duration(-1);

// socket, connect (timed), the peer accepted, both closed; the client
// closes with a reset, so that no connection lingers in TIME_WAIT and the
// listener's queue never holds more than one.
void BM_Connect(benchmark::State& state) {
  const Setting& setting = TheSetting();
  SideBySide(
      state, 1,
      [&](const Calls& calls) {
        int client = calls.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return kFailed;
        auto start = Clock::now();
        int connected = calls.connect(client, setting.Address(), sizeof(sockaddr_in));
        auto end = Clock::now();
        int peer =
            connected == 0 ? accept4(setting.Listener(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
        linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        calls.close(client);
        if (peer >= 0) ::close(peer);
        return connected == 0 && peer >= 0 ? end - start : kFailed;
      },
      "us");
}
BENCHMARK(BM_Connect)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// One connection each, kept for the run of the benchmark.
class Pairs {
 public:
  Pairs() {
    const Setting& setting = TheSetting();
    if (!setting.Error().empty()) return;
    plain_ = setting.Connect(kLibraryCalls);
    module_ = setting.Connect(setting.Module());
  }
  ~Pairs() {
    if (plain_.first >= 0) ::close(plain_.first);
    if (plain_.second >= 0) ::close(plain_.second);
    if (module_.first >= 0) TheSetting().Module().close(module_.first);
    if (module_.second >= 0) ::close(module_.second);
  }
  Pairs(const Pairs&) = delete;
  Pairs& operator=(const Pairs&) = delete;

  bool Ready() const {
    return plain_.first >= 0 && plain_.second >= 0 && module_.first >= 0 && module_.second >= 0;
  }
  // The client's end and the peer's of the pair `calls` made.
  std::pair<int, int> For(const Calls& calls) const {
    return &calls == &kLibraryCalls ? plain_ : module_;
  }

 private:
  std::pair<int, int> plain_{-1, -1};
  std::pair<int, int> module_{-1, -1};
};

// The client sends one byte, the peer receives it and answers with one,
// the client receives that: all on this thread, so that the figures hold
// the calls' cost and no thread's waking. Bytes of plain text, so that the
// phrase automaton takes real steps.
void BM_RoundTrip(benchmark::State& state) {
  constexpr int kTrips = 16;
  Pairs pairs;
  if (TheSetting().Error().empty() && !pairs.Ready()) {
    state.SkipWithError("no connected pair");
    return;
  }
  const std::string text = PlainText(4096);
  std::size_t at = 0;
  SideBySide(state, kTrips, [&](const Calls& calls) {
    auto [client, peer] = pairs.For(calls);
    char byte = 0;
    auto start = Clock::now();
    for (int trip = 0; trip < kTrips; ++trip) {
      const char out = text[at++ % text.size()];
      if (calls.send(client, &out, 1, 0) != 1 || ::recv(peer, &byte, 1, 0) != 1 ||
          ::send(peer, &byte, 1, 0) != 1 || calls.recv(client, &byte, 1, 0) != 1) {
        return kFailed;
      }
    }
    return Clock::now() - start;
  });
}
// Two system calls of several microseconds each around a difference of a
// few hundred nanoseconds: more iterations than the others.
BENCHMARK(BM_RoundTrip)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// A file of `size` bytes of text under the run's root folder, opened for
// reading; -1 on failure.
int OpenTextFile(const std::string& name, std::size_t size) {
  std::string path = TheSetting().Root() + "/" + name;
  std::ofstream(path, std::ios::binary) << PlainText(size);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Small reads through a file, from its start again at its end.
void BM_ReadFile(benchmark::State& state) {
  constexpr int kReads = 256;
  if (!TheSetting().Error().empty()) {
    state.SkipWithError(TheSetting().Error().c_str());
    return;
  }
  int fd = OpenTextFile("read.txt", 64 * 1024);
  if (fd < 0) {
    state.SkipWithError("no file to read");
    return;
  }
  char buffer[kSmallRead];
  SideBySide(state, kReads, [&](const Calls& calls) {
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      ssize_t got = calls.read(fd, buffer, sizeof buffer);
      if (got == 0) {
        lseek(fd, 0, SEEK_SET);
      } else if (got < 0) {
        return kFailed;
      }
    }
    return Clock::now() - start;
  });
  ::close(fd);
}
BENCHMARK(BM_ReadFile)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_ReadDevZero(benchmark::State& state) {
  constexpr int kReads = 256;
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("no /dev/zero");
    return;
  }
  char buffer[kSmallRead];
  SideBySide(state, kReads, [&](const Calls& calls) {
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      if (calls.read(fd, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer)) {
        return kFailed;
      }
    }
    return Clock::now() - start;
  });
  ::close(fd);
}
BENCHMARK(BM_ReadDevZero)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The client writes 16 KiB of text and the peer reads it; the peer writes
// 16 KiB back and the client reads it. Both directions of the client's
// data pass the phrase automaton with the module. Counters per 16 KiB
// each way, and the throughput of the client's two calls together.
void BM_Stream16K(benchmark::State& state) {
  Pairs pairs;
  if (TheSetting().Error().empty() && !pairs.Ready()) {
    state.SkipWithError("no connected pair");
    return;
  }
  const std::string text = PlainText(kStreamBytes);
  std::string received(kStreamBytes, '\0');
  SideBySide(state, 1, [&](const Calls& calls) {
    auto [client, peer] = pairs.For(calls);
    auto start = Clock::now();
    if (!SendAll(calls, client, text.data(), text.size()) ||
        !ReceiveAll(kLibraryCalls, peer, received.data(), received.size()) ||
        !SendAll(kLibraryCalls, peer, text.data(), text.size()) ||
        !ReceiveAll(calls, client, received.data(), received.size())) {
      return kFailed;
    }
    auto spent = Clock::now() - start;
    return received == text ? spent : kFailed;
  });
  if (state.counters.count("with_ns") != 0) {
    auto mibPerSecond = [](double nanoseconds) {
      return 2.0 * kStreamBytes / (nanoseconds * 1e-9) / (1 << 20);
    };
    state.counters["without_MiBps"] = mibPerSecond(state.counters["without_ns"]);
    state.counters["with_MiBps"] = mibPerSecond(state.counters["with_ns"]);
  }
}
BENCHMARK(BM_Stream16K)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Eight descriptors opened at 1000 and up, then close_range from 1000 to
// the end, as a child does before it starts a program; the module watches
// connections of its own below (the pairs of the other benchmarks).
void BM_CloseRange(benchmark::State& state) {
  constexpr unsigned kFirst = 1000;
  Pairs pairs;
  if (TheSetting().Error().empty() && !pairs.Ready()) {
    state.SkipWithError("no connected pair");
    return;
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    state.SkipWithError("no /dev/null");
    return;
  }
  auto moduleCloseRange = TheSetting().ModuleCloseRange();
  SideBySide(state, 1, [&](const Calls& calls) {
    for (int i = 0; i < 8; ++i) {
      if (fcntl(null, F_DUPFD_CLOEXEC, kFirst) < 0) return kFailed;
    }
    auto closeRange = &calls == &kLibraryCalls ? &::close_range : moduleCloseRange;
    auto start = Clock::now();
    int closed = closeRange(kFirst, ~0u, 0);
    auto end = Clock::now();
    return closed == 0 ? end - start : kFailed;
  });
  ::close(null);
}
BENCHMARK(BM_CloseRange)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// One Python process: makes a socket (the module becomes active), then
// runs /bin/true 50 times through subprocess.run and prints the median
// time of one run, in microseconds; negative on failure.
double SubprocessRunMicroseconds(bool withModule) {
  static const char kScript[] =
      "import socket, statistics, subprocess, time\n"
      "socket.socket().close()\n"
      "times = []\n"
      "for _ in range(50):\n"
      "    start = time.perf_counter()\n"
      "    subprocess.run(['/bin/true'], check=True)\n"
      "    times.append(time.perf_counter() - start)\n"
      "print(statistics.median(times) * 1e6)\n";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*entry);
  }
  if (withModule) environment.push_back("LD_PRELOAD=" LUMARKIN_BIN_DIR "/winsock.dll");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string python = "/usr/bin/python3", dashC = "-c", script = kScript;
  char* argv[] = {python.data(), dashC.data(), script.data(), nullptr};
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  pid_t child = -1;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t got; spawned == 0 && (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || out.empty()) {
    return -1;
  }
  return std::strtod(out.c_str(), nullptr);
}

void BM_SubprocessRun(benchmark::State& state) {
  if (!TheSetting().Error().empty()) {
    state.SkipWithError(TheSetting().Error().c_str());
    return;
  }
  std::vector<double> without, with, added;
  bool moduleFirst = false;
  for (auto _ : state) {
    double spent[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      bool withModule = (turn == 0) == moduleFirst;
      spent[withModule ? 1 : 0] = SubprocessRunMicroseconds(withModule);
      if (spent[withModule ? 1 : 0] < 0) {
        state.SkipWithError("Python's subprocess.run failed");
        return;
      }
    }
    without.push_back(spent[0]);
    with.push_back(spent[1]);
    added.push_back(spent[1] - spent[0]);
    moduleFirst = !moduleFirst;
  }
  state.counters["without_us"] = Median(std::move(without));
  state.counters["with_us"] = Median(std::move(with));
  state.counters["added_us"] = Median(std::move(added));
}
BENCHMARK(BM_SubprocessRun)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
