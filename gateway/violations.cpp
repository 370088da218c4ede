#include "gateway/violations.h"

#include <cstdio>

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

}  // namespace lumarkin::gateway
