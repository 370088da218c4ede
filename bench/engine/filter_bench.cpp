// Benchmarks of the filter engine, zanderyl.dll, as the launcher runs it:
//  - ZANDERYL_Start with all three lists full (63 phrases of several groups
//    and alternatives, some in UTF-8; 63 hosts: names, addresses, typed
//    with schemes, paths and wildcards; 63 news groups), from the options
//    saved with VARNOSK_Save to a published image (target: at most 50 ms),
//    with the image's size (target: at most 4 MiB). The engine is loaded
//    with dlopen from a temporary Windows directory. BM_BuildImage times
//    the compilation alone, so that Start's share of loading and
//    publishing shows;
//  - a violation to its line in FILT.LOG: the launcher running the real
//    engine, a client (python3 with winsock.dll preloaded) sends a phrase
//    the filter logs to a sink of this process on 127.0.0.1; the time from
//    just before its send until the line is in the log (target: at most
//    1 s). The launcher drains reports at each of its 500 ms steps, so
//    each client starts after a random pause of up to one step, and the
//    figures are the median and the largest over the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "format/image.h"
#include "engine/publish/image_writer.h"
#include "options/varnosk.h"
#include "platform/kernel.h"
#include "tests/winsock/filter_rig.h"
#include "tests/phrase/sample_phrases.h"

namespace {

using Clock = std::chrono::steady_clock;
using filter_test::AddEntry;
using filter_test::FilterRig;
using filter_test::Lists;

// Hosts as a supervisor types them: the three a fresh installation starts
// with, then names with and without "www.", schemes, paths, ports and
// wildcards, an internationalised name in UTF-8, IPv4 and IPv6 addresses.
std::vector<std::string> FullHostList() {
  std::vector<std::string> hosts = {"www.playboy.com", "www.penthouse.com", "www.hustler.com"};
  const char* const names[] = {"pornhub.com",
                               "xvideos.com",
                               "xnxx.com",
                               "redtube.com",
                               "youporn.com",
                               "xhamster.com",
                               "spankbang.com",
                               "chaturbate.com",
                               "livejasmin.com",
                               "stripchat.com",
                               "onlyfans.com",
                               "brazzers.com",
                               "adultfriendfinder.com",
                               "ashleymadison.com",
                               "bet365.com",
                               "pokerstars.com",
                               "888casino.com",
                               "williamhill.com",
                               "betway.com",
                               "draftkings.com",
                               "thepiratebay.org",
                               "1337x.to",
                               "rarbg.to",
                               "kickass.to",
                               "4chan.org",
                               "8kun.top",
                               "liveleak.com",
                               "bestgore.com",
                               "silkroad.example",
                               "weed-delivery.example"};
  for (const char* name : names) hosts.push_back(name);
  const char* const typed[] = {"http://www.sex.com/",
                               "https://www.porn.com/videos?page=2",
                               "*.camsoda.com",
                               "www.slots.example:8080",
                               "ERotica.Example.",
                               "http://bücher-für-erwachsene.example/",
                               "порно.example",
                               "casino-en-ligne.example/fr/",
                               "https://*.gambling.example/",
                               "warez.example/downloads",
                               "192.0.2.10",
                               "192.0.2.11",
                               "198.51.100.7",
                               "203.0.113.99:443",
                               "[2001:db8::10]",
                               "2001:db8:0:1::20",
                               "http://[2001:db8::30]:8080/",
                               "198.51.100.200",
                               "proxy.anonymizer.example",
                               "vpn-unblock.example",
                               "hide-my-surf.example",
                               "darkweb-links.example",
                               "adult-dating.example",
                               "hookup-tonight.example",
                               "nude-celebs.example",
                               "hentai-haven.example",
                               "fap-house.example",
                               "tube8.example",
                               "motherless.example",
                               "heavy-r.example"};
  for (const char* text : typed) hosts.push_back(text);
  return hosts;
}

// News groups: the eighteen of a fresh installation, then more of the kinds
// people add.
std::vector<std::string> FullGroupList() {
  std::vector<std::string> groups = {
      "alt.sex",      "rec.arts.erotica", "alt.pantyhose", "alt.personals", "alt.satanism",
      "alt.binaries", "rec.nude",         "alt.tasteless", "alt.sexual",    "alt.politics.sex",
      "alt.irc",      "alt.flame",        "alt.drugs",     "alt.humor",     "alt.evil",
      "alt.drunken",  "alt.abortion",     "alt.2600"};
  const char* const added[] = {"alt.sex.stories",
                               "alt.sex.fetish",
                               "alt.sex.bondage",
                               "alt.sex.movies",
                               "alt.sex.pictures",
                               "alt.sex.wanted",
                               "alt.binaries.pictures.erotica",
                               "alt.binaries.erotica",
                               "alt.binaries.nude",
                               "alt.binaries.warez",
                               "alt.binaries.games",
                               "alt.binaries.movies",
                               "alt.drugs.hard",
                               "alt.drugs.pot",
                               "alt.hacker",
                               "alt.hackers.malicious",
                               "alt.anarchism",
                               "alt.suicide.holiday",
                               "alt.gambling",
                               "alt.gambling.poker",
                               "alt.personals.adult",
                               "alt.personals.bondage",
                               "alt.fan.porn",
                               "alt.tv.erotica",
                               "de.alt.sex",
                               "de.talk.sex",
                               "fr.rec.sexe",
                               "es.charla.sexo",
                               "fido7.ru.sex",
                               "alt.flame.roommate",
                               "alt.tasteless.jokes",
                               "alt.shock-sites",
                               "alt.gore",
                               "alt.weapons",
                               "alt.explosives",
                               "alt.cracks",
                               "alt.2600.hackers",
                               "alt.phreaking",
                               "alt.nudism",
                               "rec.nude.pictures",
                               "alt.magick.sex",
                               "alt.religion.satanism",
                               "alt.drinking",
                               "alt.cigarettes",
                               "alt.hate"};
  for (const char* group : added) groups.push_back(group);
  return groups;
}

void FillFullLists(OptionsRecord& options, const Lists& lists) {
  // Each level logs as well, so that every entry counts and the log
  // names any entry the engine leaves out.
  options.EnableLogging = 1;
  options.Levels[0] = {1, 1, 0, 0};
  options.Levels[1] = {0, 1, 0, 0};
  options.Levels[2] = {0, 1, 0, 1};
  int level = 0;
  for (const std::string& phrase : phrase_samples::FullPhraseList()) {
    AddEntry(lists.phrases, phrase, level++ % 3 + 1);
  }
  for (const std::string& host : FullHostList()) AddEntry(lists.domains, host, level++ % 3 + 1);
  for (const std::string& group : FullGroupList()) AddEntry(lists.groups, group, level++ % 3 + 1);
}

// The engine loaded from a temporary Windows directory whose stored
// options hold three full lists; for the whole run. `error` says what
// failed, if anything.
struct LoadedEngine {
  LoadedEngine() {
    try {
      rig = std::make_unique<FilterRig>();
      rig->SetOptions(FillFullLists);
    } catch (const std::exception& failure) {
      error = failure.what();
      return;
    }
    if (std::string problem = CheckLists(); !problem.empty()) {
      error = problem;
      return;
    }
    library = dlopen((rig->Windows() + "/zanderyl.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      error = std::string("zanderyl.dll: ") + dlerror();
      return;
    }
    start = reinterpret_cast<void (*)()>(dlsym(library, "ZANDERYL_Start"));
    stop = reinterpret_cast<void (*)()>(dlsym(library, "ZANDERYL_Stop"));
    if (start == nullptr || stop == nullptr) error = "zanderyl.dll lacks Start or Stop";
  }

  // Every list is full and every entry makes it into the image.
  std::string CheckLists() {
    OptionsRecord* options = VARNOSK_Alloc();
    if (options == nullptr) return "VARNOSK_Alloc failed";
    VARNOSK_Load(options);
    const auto* phrases =
        static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->PhraseList));
    const auto* hosts =
        static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->DomainList));
    const auto* groups =
        static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->NewsGroupList));
    std::string problem;
    if (phrases->Count != VARNOSK_MAX_ELEMENTS || hosts->Count != VARNOSK_MAX_ELEMENTS ||
        groups->Count != VARNOSK_MAX_ELEMENTS) {
      problem = "a list is not full: " + std::to_string(phrases->Count) + " phrases, " +
                std::to_string(hosts->Count) + " hosts, " + std::to_string(groups->Count) +
                " groups";
    } else {
      lumarkin::filter::ImageBuild build =
          lumarkin::filter::BuildImage(*options, phrases, hosts, groups, 1);
      if (!build.problems.empty()) problem = "left out: " + build.problems.front();
    }
    VARNOSK_Free(options);
    return problem;
  }

  std::unique_ptr<FilterRig> rig;
  void* library = nullptr;
  void (*start)() = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

LoadedEngine& TheEngine() {
  static LoadedEngine engine;
  return engine;
}

std::uint64_t ImageSize() {
  struct stat info {};
  std::string path =
      lumarkin::platform::RuntimeDirectory() + "/" + lumarkin::filter::kImageFileName;
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Start timed, Stop (as at a reload) after it, not timed.
void BM_EngineStart(benchmark::State& state) {
  LoadedEngine& engine = TheEngine();
  if (!engine.error.empty()) {
    state.SkipWithError(engine.error.c_str());
    return;
  }
  std::uint64_t imageBytes = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    engine.start();
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    imageBytes = ImageSize();
    engine.stop();
  }
  if (imageBytes == 0) {
    state.SkipWithError("no image was published");
    return;
  }
  // With logging on, Start logs every entry it leaves out.
  if (std::string log = engine.rig->Log(); !log.empty()) {
    state.SkipWithError(("the engine logged: " + log.substr(0, 200)).c_str());
    return;
  }
  state.counters["image_KiB"] = static_cast<double>(imageBytes) / 1024;
}
BENCHMARK(BM_EngineStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The compilation of the same options alone, in this process.
void BM_BuildImage(benchmark::State& state) {
  LoadedEngine& engine = TheEngine();
  if (!engine.error.empty()) {
    state.SkipWithError(engine.error.c_str());
    return;
  }
  OptionsRecord* options = VARNOSK_Alloc();
  VARNOSK_Load(options);
  const auto* phrases =
      static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->PhraseList));
  const auto* hosts = static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->DomainList));
  const auto* groups =
      static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(options->NewsGroupList));
  std::size_t imageBytes = 0;
  for (auto _ : state) {
    lumarkin::filter::ImageBuild build =
        lumarkin::filter::BuildImage(*options, phrases, hosts, groups, 1);
    imageBytes = build.bytes.size();
    benchmark::DoNotOptimize(build.bytes.data());
  }
  VARNOSK_Free(options);
  state.counters["image_KiB"] = static_cast<double>(imageBytes) / 1024;
}
BENCHMARK(BM_BuildImage)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// A TCP sink on 127.0.0.1: takes connections and reads them to their end,
// on a thread of its own, until destroyed.
class Sink {
 public:
  Sink() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    done_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) close(listener_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!done_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buffer[4096];
      while (read(client, buffer, sizeof buffer) > 0) {
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread worker_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One violation: the client's send time, the time the log held its line
// (CLOCK_MONOTONIC both, which Python's monotonic_ns and steady_clock
// read), as the difference in seconds; negative on failure.
double OneViolation(const FilterRig& rig, const std::vector<std::string>& environment, int port,
                    const std::string& logged) {
  const std::string script =
      "import socket, time\n"
      "s = socket.create_connection(('127.0.0.1', " +
      std::to_string(port) +
      "))\n"
      "sent = time.monotonic_ns()\n"
      "s.sendall(b'well fuck you said the heron\\n')\n"
      "print(sent, flush=True)\n"
      "s.close()\n";
  std::size_t before = Count(rig.Log(), logged);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  pid_t client = rig.Spawn({"/usr/bin/python3", "-c", script}, environment, ends[1], -1, -1);
  close(ends[1]);
  int output = ends[0];
  if (client < 0) {
    close(output);
    return -1;
  }
  std::string printed;
  Clock::time_point appeared{};
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    pollfd wait{output, POLLIN, 0};
    if (poll(&wait, 1, 1) > 0) {
      char buffer[64];
      ssize_t got = read(output, buffer, sizeof buffer);
      if (got > 0) printed.append(buffer, static_cast<std::size_t>(got));
    }
    if (Count(rig.Log(), logged) > before) {
      appeared = Clock::now();
      break;
    }
  }
  // The rest of what the client printed, up to its end.
  char buffer[64];
  for (ssize_t got; (got = read(output, buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  close(output);
  int status = 0;
  waitpid(client, &status, 0);
  if (appeared == Clock::time_point{} || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long long sent = std::atoll(printed.c_str());
  if (sent <= 0) return -1;
  auto since = appeared.time_since_epoch() - std::chrono::nanoseconds(sent);
  return std::chrono::duration<double>(since).count();
}

void BM_ViolationToLog(benchmark::State& state) {
  const std::string logged = "seen \"fuck you\"";
  std::unique_ptr<FilterRig> rig;
  try {
    rig = std::make_unique<FilterRig>();
    rig->SetOptions([](OptionsRecord& options, const Lists& lists) {
      options.EnableLogging = 1;
      options.Levels[0] = {1, 1, 0, 0};
      AddEntry(lists.phrases, "[fuck][you]", 1);
    });
    rig->StartFilter();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  Sink sink;
  if (sink.Port() == 0) {
    state.SkipWithError("no sink on 127.0.0.1");
    return;
  }
  const std::vector<std::string> environment = rig->Environment(true, {});
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause(0, 499);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    double latency = OneViolation(*rig, environment, sink.Port(), logged);
    if (latency < 0) {
      state.SkipWithError("the violation never reached FILT.LOG");
      return;
    }
    state.SetIterationTime(latency);
    latencies.push_back(latency);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
  state.counters["max_ms"] = latencies.back() * 1e3;
  state.counters["min_ms"] = latencies.front() * 1e3;
}
BENCHMARK(BM_ViolationToLog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);

}  // namespace

BENCHMARK_MAIN();
