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

void LogViolationSink::Report(const Violation& violation) {
  std::fprintf(stderr,
               "gateway: violation kind=%u level=%u actions=%u entry=\"%s\" seen=\"%s\" "
               "server=\"%s\" pid=%u program=\"%s\" uid=%ld\n",
               violation.kind, violation.level, violation.actions,
               Printable(violation.entry, 128).c_str(), Printable(violation.seen).c_str(),
               Printable(violation.serverName, 253).c_str(), violation.pid,
               Printable(violation.program, 16).c_str(), static_cast<long>(violation.uid));
}

namespace {

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

void ChannelViolationSink::Report(const Violation& violation) {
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
  if (send(fd_, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof report) ++dropped_;
}

}  // namespace lumarkin::gateway
