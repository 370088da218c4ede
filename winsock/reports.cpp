// The sockets module's violation reports to the engine (reports.h).
#include "winsock/reports.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "format/report.h"
#include "winsock/activation.h"
#include "winsock/real_functions.h"

extern "C" char* program_invocation_short_name;

namespace lumarkin::winsock {

using filter::EntryRecord;
using filter::ImageView;

void SendReport(std::uint8_t kind, const filter::EntryRecord& entry, const char* entryText,
                std::uint16_t actionsTaken, const std::uint8_t* seen, std::size_t seenLength) {
  static std::atomic<std::uint32_t> dropped{0};
  if (!ModuleKnownActive()) return;
  filter::Report report{};
  report.magic = filter::kReportMagic;
  report.version = filter::kReportVersion;
  report.kind = kind;
  report.level = entry.level;
  report.actions = actionsTaken;
  report.dropped = dropped.load(std::memory_order_relaxed);
  const char* program = program_invocation_short_name;
  if (program != nullptr) std::strncpy(report.program, program, sizeof report.program - 1);
  std::size_t textLength =
      entry.textLength < sizeof report.entry ? entry.textLength : sizeof report.entry - 1;
  std::memcpy(report.entry, entryText, textLength);
  if (seenLength > sizeof report.seen - 1) seenLength = sizeof report.seen - 1;
  if (seen != nullptr) std::memcpy(report.seen, seen, seenLength);
  socklen_t addressLength = 0;
  const sockaddr_un& address = ReportAddress(&addressLength);
  int fd = REAL(socket)(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool sent = false;
  if (fd >= 0) {
    sent = REAL(sendto)(fd, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address),
                        addressLength) == static_cast<ssize_t>(sizeof report);
    REAL(close)(fd);
  }
  if (!sent) dropped.fetch_add(1, std::memory_order_relaxed);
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
  SendReport(entry.kind, entry, image.EntryText(entry), entry.actions,
             reinterpret_cast<const std::uint8_t*>(seen), length);
}

void ReportNoInternet(const char* text, std::size_t length) {
  filter::EntryRecord none{};
  none.kind = filter::kReportNoInternet;
  none.level = 1;
  SendReport(filter::kReportNoInternet, none, "", filter::kActionLog,
             reinterpret_cast<const std::uint8_t*>(text), length);
}

void ReportFindings(const ImageView& image, Connection& connection, const Inspection& inspection) {
  for (int i = 0; i < inspection.findingCount; ++i) {
    const Finding& finding = inspection.findings[i];
    if (finding.entry >= image.EntryCount()) continue;
    std::uint64_t bit = 1ULL << (finding.entry % 64);
    std::uint64_t before = connection.reported[finding.entry / 64 % 4].fetch_or(bit);
    if ((before & bit) != 0) continue;
    const EntryRecord& entry = image.Entry(finding.entry);
    std::uint16_t taken = entry.actions;
    if ((taken & (filter::kActionLog | filter::kActionEmail)) == 0) continue;
    SendReport(entry.kind, entry, image.EntryText(entry), taken, finding.seen, finding.seenLength);
  }
}

}  // namespace lumarkin::winsock
