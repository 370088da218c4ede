/*
 * Two ways out for the gateway's violations and loss counts: one line of text per event on
 * standard error, or a fixed-size filter::GatewayReport sent on the engine's socket without
 * blocking. Both sinks fill their output field by field from a Violation. The channel sink
 * truncates each string into the report's fixed arrays, and its boolean result tells the caller
 * whether the record left.
 */
#include "gateway/violations.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "format/image.h"
#include "format/report.h"
#include "platform/safe_text.h"

namespace lumarkin::gateway {

using platform::SafeText;

// Always reports success, so a line on standard error is never counted as lost; each outside
// string goes through SafeText with its own length limit before printing.
bool LogViolationSink::Report(const Violation& violation) {
  std::fprintf(stderr,
               "gateway: violation kind=%u level=%u actions=%u entry=\"%s\" seen=\"%s\" "
               "server=\"%s\" pid=%u program=\"%s\" uid=%ld\n",
               violation.kind, violation.level, violation.actions,
               SafeText(violation.entry, 128).c_str(), SafeText(violation.seen, 96).c_str(),
               SafeText(violation.serverName, 253).c_str(), violation.pid,
               SafeText(violation.program, 16).c_str(), static_cast<long>(violation.uid));
  return true;
}

bool LogViolationSink::Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) {
  std::fprintf(stderr, "gateway: uid %ld: reports not sent: %llu beyond the rate, %llu no room\n",
               static_cast<long>(uid), static_cast<unsigned long long>(overRate),
               static_cast<unsigned long long>(noRoom));
  return true;
}

namespace {

// Copies at most N-1 bytes and always adds a NUL; for a 16-byte field, a 20-byte text keeps its
// first 15 bytes.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Never blocks and never raises SIGPIPE; a full socket buffer, a closed peer or a short send all
// give false.
bool Send(int fd, const filter::GatewayReport& record) {
  return send(fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof record);
}

filter::GatewayReport Record(std::uint8_t kind, uid_t uid) {
  // Value-initialised, so every field not set below is zero; a uid of -1 is sent as 0xFFFFFFFF.
  filter::GatewayReport record{};
  record.report.magic = filter::kReportMagic;
  record.report.version = filter::kReportVersion;
  record.report.kind = kind;
  record.uid = static_cast<std::uint32_t>(uid);
  return record;
}

}  // namespace

bool ChannelViolationSink::Report(const Violation& violation) {
  filter::GatewayReport record = Record(violation.kind, violation.uid);
  filter::Report& report = record.report;
  report.generation = violation.generation;
  report.entry = violation.index;
  // A host-list hit carries the set's generation and the looked-up name in the report's own
  // encoding; every other kind copies the seen text, truncated to the field.
  if (violation.kind == filter::kEntryHostList) {
    report.hostSet = violation.hostSet;
    // A name with no label short enough cannot be looked up again: the
    // engine could not log it, so it is not sent (as the sockets module).
    if (!filter::SetHostListSeen(report, violation.seen.data(), violation.seen.size())) return true;
  } else {
    CopyText(report.seen, violation.seen);
  }
  CopyText(report.program, violation.program);
  CopyText(report.where, violation.serverName);
  record.pid = violation.pid;
  return Send(fd_, record);
}

bool ChannelViolationSink::Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) {
  auto clamp = [](std::uint64_t count) {
    // Counts beyond 32 bits saturate: 5,000,000,000 is sent as 4,294,967,295.
    return static_cast<std::uint32_t>(count < 0xFFFFFFFFu ? count : 0xFFFFFFFFu);
  };
  filter::GatewayReport record = Record(filter::kReportGatewayLosses, uid);
  record.overRate = clamp(overRate);
  record.noRoom = clamp(noRoom);
  return Send(fd_, record);
}

}  // namespace lumarkin::gateway
