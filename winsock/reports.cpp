// The sockets module's violation reports to the engine (reports.h).
#include "winsock/reports.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "format/report.h"
#include "winsock/activation.h"
#include "winsock/errno_guard.h"
#include "winsock/real_functions.h"

extern "C" char* program_invocation_short_name;

namespace lumarkin::winsock {

using filter::EntryRecord;
using filter::ImageView;

namespace {

constexpr long kReportWaitMicroseconds = 50000;

// Fills in what every report carries and sends it.
void Send(filter::Report& report, const std::uint8_t* seen, std::size_t seenLength) {
  static std::atomic<std::uint32_t> dropped{0};
  report.magic = filter::kReportMagic;
  report.version = filter::kReportVersion;
  report.dropped = dropped.load(std::memory_order_relaxed);
  const char* program = program_invocation_short_name;
  if (program != nullptr) std::strncpy(report.program, program, sizeof report.program - 1);
  if (seenLength > sizeof report.seen - 1) seenLength = sizeof report.seen - 1;
  if (seen != nullptr) std::memcpy(report.seen, seen, seenLength);
  socklen_t addressLength = 0;
  const sockaddr_un& address = ReportAddress(&addressLength);
  // A connection of its own (format/report.h). It waits only when the
  // engine's queue of new connections is full, which takes a flood, and then
  // for at most kReportWaitMicroseconds.
  int fd = REAL(socket)(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool sent = false;
  if (fd >= 0) {
    timeval wait{0, kReportWaitMicroseconds};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sent =
        REAL(connect)(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0 &&
        REAL(send)(fd, &report, sizeof report, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report);
    REAL(close)(fd);
  }
  if (!sent) dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void SendReport(const ImageView& image, std::uint32_t entryIndex, const std::uint8_t* seen,
                std::size_t seenLength, const char* where, std::size_t whereLength) {
  if (!ModuleKnownActive()) return;
  ErrnoGuard guard;
  filter::Report report{};
  if (whereLength > sizeof report.where - 1) whereLength = sizeof report.where - 1;
  if (where != nullptr) std::memcpy(report.where, where, whereLength);
  report.generation = image.Generation();
  report.entry = entryIndex;
  report.kind = image.Entry(entryIndex).kind;
  Send(report, seen, seenLength);
}

void SendHostListReport(const ImageView& image, std::uint64_t hostSet, std::uint32_t list,
                        const char* name, std::size_t length) {
  if (!ModuleKnownActive()) return;
  ErrnoGuard guard;
  filter::Report report{};
  if (!filter::SetHostListSeen(report, name, length)) return;
  report.generation = image.Generation();
  report.entry = list;
  report.kind = filter::kEntryHostList;
  report.hostSet = hostSet;
  Send(report, nullptr, 0);
}

void ReportHost(const ImageView& image, int entryIndex, const char* seen, std::size_t length) {
  static std::atomic<std::uint64_t> lastReport[4];
  static std::atomic<int> lastEntry[4];
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto nowSeconds = static_cast<std::uint64_t>(now.tv_sec) + 1;
  for (int i = 0; i < 4; ++i) {
    if (lastEntry[i].load(std::memory_order_relaxed) == entryIndex + 1 &&
        nowSeconds - lastReport[i].load(std::memory_order_relaxed) < 5) {
      return;
    }
  }
  static std::atomic<unsigned> next{0};
  unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % 4;
  lastEntry[slot].store(entryIndex + 1, std::memory_order_relaxed);
  lastReport[slot].store(nowSeconds, std::memory_order_relaxed);
  const auto& entry = image.Entry(static_cast<std::uint32_t>(entryIndex));
  if ((entry.actions & (filter::kActionLog | filter::kActionEmail)) == 0) {
    return;
  }
  SendReport(image, static_cast<std::uint32_t>(entryIndex),
             reinterpret_cast<const std::uint8_t*>(seen), length);
}

void ReportNoInternet(const ImageView& image, const char* text, std::size_t length) {
  if (!ModuleKnownActive()) return;
  ErrnoGuard guard;
  filter::Report report{};
  report.generation = image.Generation();
  report.kind = filter::kReportNoInternet;
  Send(report, reinterpret_cast<const std::uint8_t*>(text), length);
}

void ReportFindings(const ImageView& image, Connection& connection, const Inspection& inspection) {
  if (inspection.namedHostLength != 0) {
    std::memcpy(connection.host, inspection.namedHost, inspection.namedHostLength);
    connection.hostLength.store(inspection.namedHostLength, std::memory_order_release);
  }
  if (inspection.namedPathLength != 0) {
    std::memcpy(connection.path, inspection.namedPath, inspection.namedPathLength);
    connection.pathLength.store(inspection.namedPathLength, std::memory_order_release);
  }
  // Where the data was seen: the host, and for HTTP the path after it.
  char where[kNamedHostBytes + kNamedPathBytes];
  std::size_t whereLength = connection.hostLength.load(std::memory_order_acquire);
  if (whereLength > kNamedHostBytes) whereLength = kNamedHostBytes;
  std::memcpy(where, connection.host, whereLength);
  std::size_t pathLength = connection.pathLength.load(std::memory_order_acquire);
  if (whereLength != 0 && pathLength <= kNamedPathBytes) {
    std::memcpy(where + whereLength, connection.path, pathLength);
    whereLength += pathLength;
  }
  for (int i = 0; i < inspection.findingCount; ++i) {
    const Finding& finding = inspection.findings[i];
    if (finding.entry >= image.EntryCount()) continue;
    std::uint64_t bit = 1ULL << (finding.entry % 64);
    std::uint64_t before = connection.reported[finding.entry / 64 % 4].fetch_or(bit);
    if ((before & bit) != 0) continue;
    const EntryRecord& entry = image.Entry(finding.entry);
    // A listed host named in a connection (its TLS server name, its HTTP
    // Host) is one visit however many connections the program makes for
    // it: a browser opens a second when the first is shut, and has looked
    // the name up before. Reported as a look-up is.
    if (entry.kind == filter::kEntryHost) {
      ReportHost(image, static_cast<int>(finding.entry),
                 reinterpret_cast<const char*>(finding.seen), finding.seenLength);
      continue;
    }
    if ((entry.actions & (filter::kActionLog | filter::kActionEmail)) == 0) continue;
    SendReport(image, finding.entry, finding.seen, finding.seenLength, where, whereLength);
  }
}

}  // namespace lumarkin::winsock
