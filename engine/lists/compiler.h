// Compiling the subscribed lists into a host set (format/host_set.h): every
// list's names keyed and sorted, names below a name of the same list
// dropped, and so are exceptions that lift nothing of their list, then the
// file laid out with its index and checksums. Runs on the lists' worker
// thread; a 5-million-name set takes a few seconds and some 150 MB.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/lists/lines.h"

namespace lumarkin::filter::lists {

struct CompileList {
  std::string name;  // shown in the log lines of its hits
  int level = 1;     // 1..3
  // Gives the list's names to `sink`; called twice, and must give the same
  // names each time. False when they could not be read (or the compile was
  // cancelled): the compile then fails.
  std::function<bool(NameSink& sink)> read;
  // About how many names it holds, to size the compiler's tables (0: no idea).
  std::uint64_t expectedNames = 0;
};

struct CompileOptions {
  std::uint64_t generation = 1;
  std::uint64_t seed = 0x6C756D61726B696EULL;
  std::uint64_t sourcesDigest = 0;
  const std::atomic<bool>* cancel = nullptr;  // set: give up as soon as possible
};

struct CompiledListCounts {
  std::uint64_t names = 0;       // distinct names taken
  std::uint64_t exceptions = 0;  // distinct exceptions taken
  std::uint64_t kept = 0;        // names in the set (the others lie below a name of the list)
  std::uint64_t keptExceptions = 0;
};

struct CompileResult {
  bool ok = false;
  std::string problem;              // why not, when not ok
  std::vector<std::uint8_t> bytes;  // the whole file
  std::vector<CompiledListCounts> lists;
};

// At most kHostSetMaxLists lists; levels outside 1..3 count as 1.
CompileResult CompileHostSet(const std::vector<CompileList>& lists, const CompileOptions& options);

// Stamps another generation into a compiled set (its header checksum follows).
void RestampHostSet(std::vector<std::uint8_t>& bytes, std::uint64_t generation);

}  // namespace lumarkin::filter::lists
