#include "gateway/violations.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "gateway/report_channel.h"

namespace lumarkin::gateway {

std::string Printable(const std::string& text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

bool LogViolationSink::Report(const Violation& violation) {
  std::fprintf(stderr,
               "gateway: violation kind=%u level=%u actions=%u entry=\"%s\" seen=\"%s\" "
               "server=\"%s\" pid=%u program=\"%s\" uid=%ld\n",
               violation.kind, violation.level, violation.actions,
               Printable(violation.entry, 128).c_str(), Printable(violation.seen).c_str(),
               Printable(violation.serverName, 253).c_str(), violation.pid,
               Printable(violation.program, 16).c_str(), static_cast<long>(violation.uid));
  return true;
}

bool LogViolationSink::Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) {
  std::fprintf(stderr, "gateway: uid %ld: reports not sent: %llu beyond the rate, %llu no room\n",
               static_cast<long>(uid), static_cast<unsigned long long>(overRate),
               static_cast<unsigned long long>(noRoom));
  return true;
}

namespace {

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

bool ChannelViolationSink::Report(const Violation& violation) {
  ChannelReport report{};
  report.magic = kChannelMagic;
  report.version = kChannelVersion;
  report.kind = violation.kind;
  report.level = violation.level;
  report.actions = violation.actions;
  report.pid = violation.pid;
  report.uid = static_cast<std::uint32_t>(violation.uid);
  CopyText(report.program, violation.program);
  CopyText(report.serverName, violation.serverName);
  CopyText(report.entry, violation.entry);
  CopyText(report.seen, violation.seen);
  return send(fd_, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof report;
}

bool ChannelViolationSink::Losses(uid_t uid, std::uint64_t overRate, std::uint64_t noRoom) {
  auto clamp = [](std::uint64_t count) {
    return static_cast<std::uint32_t>(count < 0xFFFFFFFFu ? count : 0xFFFFFFFFu);
  };
  ChannelReport report{};
  report.magic = kChannelMagic;
  report.version = kChannelVersion;
  report.kind = kChannelLosses;
  report.uid = static_cast<std::uint32_t>(uid);
  report.pid = clamp(overRate);
  report.lost = clamp(noRoom);
  return send(fd_, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof report;
}

}  // namespace lumarkin::gateway
