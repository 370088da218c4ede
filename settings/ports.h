// The outbound ports a supervised profile's programs may use besides the
// ones the filter takes itself (DNS to its resolver, HTTP and HTTPS to its
// gateway), kept in the settings file of the profile's Windows directory
// (settings_file.h), section [Supervised]:
//
//   [Supervised]
//   OpenPorts=25 465 587 110 995 143 993
//
// Ports by blanks or commas. A missing key reads as the mail ports above
// (sending, with and without TLS, and fetching by POP3 and IMAP), so that
// mail programs keep working; an empty value opens no port. A word that is
// not a port (1..65535) is left out and named in the problems: a mistake
// never opens more than the supervisor wrote. The network rules for
// supervised accounts (scripts/supervised/lumarkin-rules.sh) refuse every
// other port at once, over TCP and UDP, to any address but loopback;
// lumarkin-supervised reads this key for them, and the configuration
// program edits it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumarkin::settings {

// The mail ports: what a missing key reads as.
std::vector<std::uint16_t> DefaultOpenPorts();

// The ports of a text as the key holds it, in ascending order, once each;
// each word that is no port goes to `problems`.
std::vector<std::uint16_t> ParsePortsText(std::string_view text,
                                          std::vector<std::string>* problems = nullptr);
// The ports as the key holds them: "25 110 143".
std::string PortsText(const std::vector<std::uint16_t>& ports);

}  // namespace lumarkin::settings
