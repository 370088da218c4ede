// The mail's checks of the addresses the options hold (IsPlainMailbox of
// mail.h, and address.h).
#include "engine/mail/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/mail/mail.h"

namespace lumarkin::filter {
namespace mail {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 253 characters in all and 63 per label. An empty label fails, so a leading, trailing or doubled
// dot does: "mail.example.com." fails on its empty last label.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// Checks characters only, enough to keep a user, path or query out of the URL: at least one colon
// and nothing but hex digits, colons and dots.
bool IsIpv6Literal(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// strchr would find the string's terminator when given '\0', hence the separate test.
bool IsLocalPartChar(char c) {
  return IsAsciiAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{}~", c) != nullptr);
}

}  // namespace

std::optional<std::string> UrlHost(const std::string& host) {
  std::string_view view = host;
  // Brackets are taken off only around an IPv6 literal, so "[example.com]" is refused.
  if (view.size() > 2 && view.front() == '[' && view.back() == ']') {
    view = view.substr(1, view.size() - 2);
    if (!IsIpv6Literal(view)) return std::nullopt;
  }
  // A bare IPv6 literal comes back bracketed as a URL needs it; a dotted IPv4 address passes as a
  // host name, its labels being digits.
  if (IsIpv6Literal(view)) return "[" + std::string(view) + "]";
  if (IsHostName(view)) return std::string(view);
  return std::nullopt;
}

bool IsOnThisMachine(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kLocalhost = "localhost";
  // "mail.localhost" passes by the dot before the suffix, and "notlocalhost" fails for want of it.
  if (lower == kLocalhost || (lower.size() > kLocalhost.size() && lower.ends_with(kLocalhost) &&
                              lower[lower.size() - kLocalhost.size() - 1] == '.')) {
    return true;
  }
  unsigned char address[16];
  // Any 127.x.y.z address counts. inet_pton refuses names, so any other name fails here or below.
  if (inet_pton(AF_INET, lower.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, lower.c_str(), address) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // ::1, or an IPv4-mapped address whose IPv4 part starts with 127.
  return std::memcmp(address, kLoopback, 16) == 0 ||
         (std::memcmp(address, kMapped, 12) == 0 && address[12] == 127);
}

}  // namespace mail

bool IsPlainMailbox(const std::string& address) {
  // 254 characters in all, and a local part of 1 to 64. The first '@' splits, so a second '@'
  // lands in the domain, where IsHostName refuses it.
  if (address.size() > 254) return false;
  std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at > 64) return false;
  std::string_view local = std::string_view(address).substr(0, at);
  std::string_view domain = std::string_view(address).substr(at + 1);
  // No dot may start or end the local part, nor two dots stand together.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    if (c != '.' && !mail::IsLocalPartChar(c)) return false;
  }
  return mail::IsHostName(domain);
}

}  // namespace lumarkin::filter
