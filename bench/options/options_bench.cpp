// Benchmarks of the options library, each beside the bare system calls it
// is measured against:
//   Save          vs HandWrittenSave (write + fsync + rename + folder fsync
//                 of the same bytes): at most 1.5 times.
//   Load          median at most 100 us.
//   AppendLogLine at least 50,000 lines/s, at most 1.3 times
//                 BareOpenWriteClose of the same line.
//   ReadLog100MB  at least 200 MB/s through the line-reading calls.
// Everything happens in a temporary Windows directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "options/internal.h"

namespace {

using namespace lumarkin::options;

// Set once by main to the temporary directory before any benchmark runs; Path joins names onto it,
// and WINDIR points at it too.
std::string folder;
const char kLine[] = "Phrase violation: [fuck][you] in a news article from 10.1.2.3 on alt.flame";

std::string Path(const char* name) { return folder + "/" + name; }

// Sets the phrase, domain and news-group list counts to zero so that every timed Load starts from
// the same empty lists.
void ResetLists(OptionsRecord* record) {
  for (uint32_t far : {record->PhraseList, record->DomainList, record->NewsGroupList}) {
    ResolveList(far)->Count = 0;
  }
}

// The record is loaded once outside the loop, so each iteration times only the save of unchanged
// contents; any result other than 1 marks the run as failed, but the loop goes on.
void Save(benchmark::State& state) {
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  for (auto _ : state) {
    if (VARNOSK_Save(record) != 1) state.SkipWithError("save failed");
  }
  VARNOSK_Free(record);
}
BENCHMARK(Save)->UseRealTime()->Unit(benchmark::kMicrosecond);

void HandWrittenSave(benchmark::State& state) {
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  VARNOSK_Save(record);
  VARNOSK_Free(record);
  // Reads back the library's own saved file, so the hand-written save writes exactly as many
  // bytes; the bytes counter reports that size.
  std::ifstream in(Path(kStoredOptionsName), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string target = Path("HAND.DAT");
  std::string temporary = Path("HAND.DAT.new");
  for (auto _ : state) {
    // Writes to a temporary name, fsyncs it, then renames it over the target, so the target is
    // always either the old file or the whole new one; the folder fsync makes the rename itself
    // durable.
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = descriptor >= 0 &&
              write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fsync(descriptor) == 0;
    close(descriptor);
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(directory);
    close(directory);
    if (!ok) state.SkipWithError("hand-written save failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(HandWrittenSave)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Load(benchmark::State& state) {
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  // Saves once so that stored options exist for every timed Load to read.
  VARNOSK_Save(record);
  for (auto _ : state) {
    ResetLists(record);
    VARNOSK_Load(record);
    benchmark::DoNotOptimize(record->SupervisorName[0]);
  }
  VARNOSK_Free(record);
}
// Nine repetitions, reported only as aggregates, give the median that the 100 us target is checked
// against.
BENCHMARK(Load)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void AppendLogLine(benchmark::State& state) {
  // Clearing the log before and after keeps each run from starting on, or leaving behind, a grown
  // log.
  VARNOSK_ClearLogFile();
  for (auto _ : state) VARNOSK_AddLineToLogFile(kLine);
  state.SetItemsProcessed(state.iterations());
  VARNOSK_ClearLogFile();
}
BENCHMARK(AppendLogLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BareOpenWriteClose(benchmark::State& state) {
  std::string path = Path("BARE.LOG");
  // The baseline does the same append with raw calls, opening and closing the file for every line.
  std::string line = std::string(kLine) + "\r\n";
  for (auto _ : state) {
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(write(descriptor, line.data(), line.size()));
    close(descriptor);
  }
  state.SetItemsProcessed(state.iterations());
  unlink(path.c_str());
}
BENCHMARK(BareOpenWriteClose)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ReadLog100MB(benchmark::State& state) {
  std::string path = Path("FILT.LOG");
  size_t size = 0;
  {
    std::string line = std::string(kLine) + " and some more words\r\n";
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += line;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    while (size < 100u * 1000 * 1000) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      size += chunk.size();
    }
  }
  char buffer[VARNOSK_LOG_LINE_BUFFER];
  for (auto _ : state) {
    size_t lines = 0;
    // Counts lines while the read returns 1; any other value ends the pass.
    for (int16_t more = VARNOSK_ReadFirstLogLine(buffer); more == 1;
         more = VARNOSK_ReadNextLogLine(buffer)) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  // Bytes per iteration is the file size, so the reported rate can be checked against 200 MB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  unlink(path.c_str());
}
BENCHMARK(ReadLog100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp fills in the XXXXXX in place; WINDIR is set before any benchmark runs, and the folder
  // is removed afterwards without throwing on failure.
  char pattern[] = "/tmp/lumarkin-options-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  folder = pattern;
  setenv("WINDIR", folder.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
