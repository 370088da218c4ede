// Benchmarks of violations in the journal and of the room's report, run
// against a systemd-journald of their own in namespaces of their own
// (tests/engine/reports/own_journal.sh, which the program runs itself under
// when started plainly), so that nothing reaches the machine's journal:
//  - the engine's intake of a violation (the FILT.LOG writer's Add, as the
//    engine's step does it) without and with the journal's writer: the
//    writer must not slow the intake;
//  - violations per second into the journal (queued, sent, taken by
//    journald);
//  - the room's report over a week of a room: 30 machines x 7 days x 300
//    violations a day (63,000 entries with the fields journald adds to the
//    engine's), written by systemd-journal-remote as its collecting server
//    writes them, one file per machine; read and counted, as a table and as
//    a page. Also what an entry costs the collecting server's disk, and the
//    report's peak of resident memory, also over a school's 1,000 machines
//    (2.1 million entries), where it must stay under 200 MB.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/reports/journal.h"
#include "engine/reports/journal_ids.h"
#include "engine/reports/log_writer.h"
#include "engine/reports/tools/room_report.h"
#include "format/image.h"

namespace {

namespace fs = std::filesystem;
using namespace lumarkin::filter;

constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";
constexpr int kDays = 7;
constexpr int kPerDay = 300;
// 2026-12-07 08:00 UTC, a Monday morning.
constexpr std::int64_t kWeekStart = 1796601600 + 8 * 3600;

Violation Sample(int i) {
  Violation violation;
  violation.time = 1796601600 + i;
  violation.pid = 4000 + i % 7;
  violation.uid = 0;
  violation.program = "firefox-esr";
  violation.kind = ViolationKind::kHost;
  violation.level = 2;
  violation.entry = "example.org";
  violation.seen = "www.example.org";
  violation.actions = kActionCensor | kActionLog;
  return violation;
}

// The engine's intake of violations in bursts of `burst` (what one of its
// steps delivers), as the step delivers them: to the FILT.LOG writer alone
// (journal:0), or also gathered for the journal's writer and handed to it
// at once (journal:1). The journal's writer empties its queue between
// bursts, outside the time measured; so each burst pays the wake of the
// writer's thread once.
void BM_IntakeOfAViolation(benchmark::State& state) {
  const bool withJournal = state.range(0) != 0;
  const int size = static_cast<int>(state.range(1));
  LogWriter log([](const std::string& line) { benchmark::DoNotOptimize(line.data()); });
  JournalWriter journal;
  if (withJournal && !journal.Start("")) {
    state.SkipWithError("no journal socket");
    return;
  }
  std::vector<Violation> burst;
  for (int i = 0; i < size; ++i) burst.push_back(Sample(i));
  for (auto _ : state) {
    std::vector<Violation> forJournal;
    for (const Violation& violation : burst) {
      log.Add(violation);
      if (journal.IsOn()) forJournal.push_back(violation);
    }
    journal.Add(std::move(forJournal));
    state.PauseTiming();
    log.Finish();
    journal.WaitWritten(std::chrono::seconds(10));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * size);
  state.counters["dropped"] = static_cast<double>(journal.Counts().dropped);
}
BENCHMARK(BM_IntakeOfAViolation)
    ->ArgsProduct({{0, 1}, {1, 64, 1024}})
    ->ArgNames({"journal", "burst"});

// Violations into the journal: 1,000 queued, then waited for until the
// writer has handed every one to journald.
void BM_ViolationsIntoTheJournal(benchmark::State& state) {
  JournalWriter journal;
  if (!journal.Start("room12", 2000)) {
    state.SkipWithError("no journal socket");
    return;
  }
  std::vector<Violation> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(Sample(i));
  for (auto _ : state) {
    for (const Violation& violation : batch) journal.Add(violation);
    journal.WaitWritten(std::chrono::seconds(60));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["dropped"] = static_cast<double>(journal.Counts().dropped);
  state.counters["unsent"] = static_cast<double>(journal.Counts().unsent);
}
BENCHMARK(BM_ViolationsIntoTheJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

// "room12-pc07"; four digits past 99.
std::string MachineName(int machine) {
  const std::string number = std::to_string(machine);
  const std::size_t digits = machine < 100 ? 2 : 4;
  return "room12-pc" + std::string(digits - std::min(digits, number.size()), '0') + number;
}

// One machine's entries of a week, in the journal's export format, with the
// fields journald adds to what the engine sends.
std::string MachineWeek(int machine, std::mt19937& random) {
  static const char* kUsers[] = {"pupil01", "pupil02", "pupil03", "pupil04", "pupil05", "teacher"};
  static const char* kKinds[] = {"host", "phrase", "host list"};
  std::string text;
  const std::string host = MachineName(machine);
  std::int64_t monotonic = 5000000;
  for (int day = 0; day < kDays; ++day) {
    for (int i = 0; i < kPerDay; ++i) {
      // Within the school day's eight hours, in order.
      const std::int64_t usec = (kWeekStart + day * 86400) * 1000000 +
                                static_cast<std::int64_t>(i) * (8LL * 3600 * 1000000 / kPerDay) +
                                random() % 1000000;
      const int user = static_cast<int>(random() % 6);
      const int kind = static_cast<int>(random() % 3);
      const int site = static_cast<int>(random() % 400);
      const int pid = 2000 + static_cast<int>(random() % 300);
      const int level = 1 + static_cast<int>(random() % 3);
      const std::string entry = kind == 1 ? "[bad][word" + std::to_string(site % 40) + "]"
                                          : "site" + std::to_string(site) + ".example";
      const std::string seen = kind == 1 ? "some bad words " + std::to_string(random() % 100000)
                                         : "www.site" + std::to_string(site) + ".example";
      text += "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n";
      text += "__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic += 90000000) + "\n";
      text += "_BOOT_ID=5f1c0a3e8d3b4c6a9e7f" + std::to_string(100000000000 + machine) + "\n";
      text += "_MACHINE_ID=3d1219c7c4c5404aaa1f6d2" + std::to_string(100000000 + machine) + "\n";
      text += "_HOSTNAME=" + host + "\n";
      text += "_TRANSPORT=journal\n_UID=998\n_GID=998\n_COMM=timbrelo.exe\n"
              "_EXE=/usr/lib/lumarkin/timbrelo\n_CMDLINE=/usr/lib/lumarkin/timbrelo --service\n"
              "_CAP_EFFECTIVE=1ffffffffff\n_SYSTEMD_CGROUP=/system.slice/lumarkin.service\n"
              "_SYSTEMD_UNIT=lumarkin.service\n_SYSTEMD_SLICE=system.slice\n"
              "_SYSTEMD_INVOCATION_ID=0e8b3c2d5f6a4b1c9d7e8f0a1b2c3d4e\n_PID=812\n";
      text += "_SOURCE_REALTIME_TIMESTAMP=" + std::to_string(usec - 150) + "\n";
      text += "SYSLOG_IDENTIFIER=lumarkin\nPRIORITY=" + std::string(level == 1 ? "5" : "4") + "\n";
      text += "MESSAGE_ID=" +
              std::string(kind == 0   ? journal::kHostViolation
                          : kind == 1 ? journal::kPhraseViolation
                                      : journal::kHostListViolation) +
              "\n";
      text += "MESSAGE=firefox-esr (pid " + std::to_string(pid) + ", user " + kUsers[user] +
              ", uid " + std::to_string(1001 + user) + "): " + kKinds[kind] + " \"" + entry +
              "\" level " + std::to_string(level) + ", seen \"" + seen + "\", censor+log\n";
      text += "LUMARKIN_USER=" + std::string(kUsers[user]) + "\nLUMARKIN_UID=" +
              std::to_string(1001 + user) + "\nLUMARKIN_PROGRAM=firefox-esr\nLUMARKIN_PID=" +
              std::to_string(pid) + "\nLUMARKIN_KIND=" + kKinds[kind] +
              "\nLUMARKIN_LEVEL=" + std::to_string(level) + "\n";
      if (kind == 2) {
        text += "LUMARKIN_LIST=adult\nLUMARKIN_LISTED_NAME=" + entry + "\n";
      } else {
        text += "LUMARKIN_ENTRY=" + entry + "\n";
      }
      text += "LUMARKIN_ACTIONS=censor+log\nLUMARKIN_TEXT=" + seen + "\nLUMARKIN_PROFILE=room12\n";
      // The engine's session on this machine (one a week, as if never
      // restarted) and the violation's number in it.
      text += "LUMARKIN_SERIAL=9c41d2e07b5a4f3e8d16" + std::to_string(100000000000 + machine) +
              "-" + std::to_string(day * kPerDay + i + 1) + "\n\n";
    }
  }
  return text;
}

bool WriteJournal(const fs::path& file, const std::string& exported) {
  const fs::path input = file.string() + ".export";
  std::ofstream(input, std::ios::binary) << exported;
  pid_t child = fork();
  if (child == 0) {
    if (!freopen(input.c_str(), "rb", stdin) || !freopen("/dev/null", "wb", stderr)) _exit(127);
    execl(kJournalRemote, kJournalRemote, "-o", file.c_str(), "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove(input);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a journal file holds (the header's tail object's end): its size
// without the room it keeps for growing. Read from the file's header as the
// journal's file format lays it out.
std::uint64_t UsedBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t tail = 0;
  in.seekg(136);
  in.read(reinterpret_cast<char*>(&tail), sizeof tail);
  std::uint64_t size = 0;
  in.seekg(static_cast<std::streamoff>(tail + 8));
  in.read(reinterpret_cast<char*>(&size), sizeof size);
  return in ? tail + size : 0;
}

struct Week {
  fs::path folder;
  bool made = false;
  double bytesPerEntry = 0;
};

// The room's week of `machines` machines, made once, in the namespace's own
// /run (memory, gone with the namespace).
std::map<int, Week> weeks;

const Week& RoomWeek(int machines) {
  auto found = weeks.find(machines);
  if (found != weeks.end()) return found->second;
  Week& week = weeks[machines];
  week = [machines] {
    Week made;
    made.folder = fs::path("/run") / ("lumarkin-room-week-" + std::to_string(getpid()) + "-" +
                                      std::to_string(machines));
    fs::remove_all(made.folder);
    fs::create_directories(made.folder / "remote");
    std::mt19937 random(12);
    std::uint64_t used = 0;
    for (int machine = 1; machine <= machines; ++machine) {
      const fs::path file =
          made.folder / "remote" / ("remote-" + MachineName(machine) + ".journal");
      if (!WriteJournal(file, MachineWeek(machine, random))) return made;
      used += UsedBytes(file);
    }
    // A file of one entry: what every file holds besides its entries.
    const fs::path one = made.folder / "one.journal";
    std::string single = MachineWeek(99, random);
    single.resize(single.find("\n\n") + 2);
    if (!WriteJournal(one, single)) return made;
    const double entries = static_cast<double>(machines) * kDays * kPerDay;
    made.bytesPerEntry =
        (static_cast<double>(used) - machines * static_cast<double>(UsedBytes(one))) / entries;
    fs::remove(one);
    made.made = true;
    return made;
  }();
  return week;
}

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot
// be read.
long StatusKib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// The week of a room (30 machines) and of a school (1,000), as a table or
// as a page. peak_rss_mib is the figure to watch: the report aggregates as
// it reads, so it must not grow with the entries.
void BM_RoomReportOfAWeek(benchmark::State& state) {
  const Week& week = RoomWeek(static_cast<int>(state.range(1)));
  if (!week.made) {
    state.SkipWithError("systemd-journal-remote could not write the week");
    return;
  }
  report::Source source;
  source.kind = report::Source::kDirectory;
  source.directory = (week.folder / "remote").string();
  std::size_t read = 0;
  std::size_t bytes = 0;
  // The process's peak of resident memory from here on (the kernel's
  // VmHWM, set back to what is resident now): the report's own, with the
  // journal files' pages it reads (mapped, and the kernel's to take back).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKib("VmRSS");
  for (auto _ : state) {
    std::string error;
    auto reading = report::Read(source, {}, report::Accounts::kPerMachine, &error);
    if (!reading) {
      state.SkipWithError(error.c_str());
      return;
    }
    read = reading->tally.violations();
    std::string out = state.range(0) == 0 ? report::Table(*reading, std::nullopt)
                                          : report::Html(*reading, "Room 12");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(read));
  state.counters["entries"] = static_cast<double>(read);
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["disk_bytes_per_entry"] = week.bytesPerEntry;
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["peak_rss_mib"] = static_cast<double>(StatusKib("VmHWM")) / 1024;
}
BENCHMARK(BM_RoomReportOfAWeek)
    ->Args({0, 30})
    ->Args({1, 30})
    ->Args({0, 1000})
    ->ArgNames({"html", "machines"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A journal of its own: started plainly, the program runs itself again
  // inside own_journal.sh's namespaces.
  if (std::getenv("LUMARKIN_TEST_JOURNAL") == nullptr) {
    std::vector<char*> args = {const_cast<char*>(OWN_JOURNAL)};
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(OWN_JOURNAL, args.data());
    std::perror(OWN_JOURNAL);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [machines, week] : weeks) fs::remove_all(week.folder);
  return 0;
}
