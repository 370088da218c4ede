// The resolver's upstreams: the name servers it forwards queries to, as the
// settings or /etc/resolv.conf name them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/dns/loop.h"
#include "engine/dns/resolver.h"
#include "platform/textio.h"

namespace lumarkin::filter {

namespace dns {

namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr std::uint16_t kDnsPort = 53;

// Accepts only whole decimal text from 1 to 65535. "", "0", "53x", "+53" and "70000" all give
// nullopt.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "1.2.3.4", "1.2.3.4:5353", "::1", "[::1]", "[::1]:53", "fe80::1%eth0".
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  text = platform::Trim(text);
  std::string_view host = text;
  std::uint16_t port = kDnsPort;
  // In the bracketed form, the host is what lies between the brackets. After the ']', only nothing
  // or ":port" is accepted, so "[::1]x" fails.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      std::optional<std::uint16_t> parsed = ParsePort(rest.substr(1));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    std::optional<std::uint16_t> parsed = ParsePort(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::string scope;
  // For example, "fe80::1%eth0" gives the host "fe80::1" and the scope "eth0".
  if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
    scope = std::string(host.substr(percent + 1));
    host = host.substr(0, percent);
  }
  std::string hostText(host);
  Endpoint endpoint;
  // Text with a scope is tried only as IPv6. Otherwise IPv4 is tried first.
  if (scope.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    if (inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      endpoint.length = sizeof(sockaddr_in);
      return endpoint;
    }
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  // inet_pton takes numeric addresses only, so a host name gives nullopt here.
  if (inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  if (!scope.empty()) {
    // The scope is an interface name, or failing that a decimal index. "%2" gives 2 when no
    // interface is named "2", and an unknown name that is not a number rejects the endpoint.
    unsigned index = if_nametoindex(scope.c_str());
    if (index == 0) {
      auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
      if (error != std::errc() || end != scope.data() + scope.size()) return std::nullopt;
    }
    v6->sin6_scope_id = index;
  }
  endpoint.length = sizeof(sockaddr_in6);
  return endpoint;
}

// An endpoint that is one of the resolver's own sockets.
bool IsOwnAddress(const Endpoint& endpoint, int port) {
  if (endpoint.Family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
    return ntohs(v4->sin_port) == port && ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
  if (ntohs(v6->sin6_port) != port) return false;
  static const std::uint8_t kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                   0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
         std::memcmp(&v6->sin6_addr, kMappedLoopback, 16) == 0;
}

std::string ReadFileText(const char* path) {
  // A missing or unreadable file gives empty text, and so no upstreams from it.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<Endpoint> UpstreamEndpoints(const std::vector<std::string>& configured, int ownPort) {
  std::vector<Endpoint> upstreams;
  // Configured names replace /etc/resolv.conf entirely; the file is read only when none are
  // configured.
  std::vector<std::string> names = configured;
  if (names.empty()) names = UpstreamsFromResolvConf(ReadFileText(kResolvConf));
  for (const std::string& name : names) {
    std::optional<Endpoint> endpoint = ParseEndpoint(name);
    // Names that fail to parse, or that name the resolver's own port, are dropped without a word,
    // so the list can be empty. The order of the names is kept.
    if (endpoint && !IsOwnAddress(*endpoint, ownPort)) upstreams.push_back(*endpoint);
  }
  return upstreams;
}

}  // namespace dns

std::vector<std::string> UpstreamsFromResolvConf(std::string_view text) {
  std::vector<std::string> upstreams;
  while (!text.empty()) {
    std::string_view line = platform::TakeLine(text);
    // The comment starts at the first '#' or ';', whichever comes first. When one is absent its
    // find gives npos, so min picks the other.
    line = line.substr(0, std::min(line.find('#'), line.find(';')));
    line = platform::Trim(line);
    constexpr std::string_view kKeyword = "nameserver";
    if (line.substr(0, kKeyword.size()) != kKeyword || line.size() == kKeyword.size()) continue;
    if (line[kKeyword.size()] != ' ' && line[kKeyword.size()] != '\t') continue;
    std::string_view address = platform::Trim(line.substr(kKeyword.size()));
    address = address.substr(0, address.find_first_of(" \t"));
    if (!address.empty()) upstreams.emplace_back(address);
  }
  return upstreams;
}

}  // namespace lumarkin::filter
