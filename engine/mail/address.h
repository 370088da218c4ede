// Addresses as the mail takes them from the options: the supervisor's
// mailbox, the mail server's host, this machine's name. Only plain forms
// pass, so that nothing typed into the options can reach a message's header
// or the SMTP URL as anything but the address it claims to be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumarkin::filter::mail {

bool IsAsciiAlnum(char c);

// Dot-separated labels of letters, digits and inner hyphens.
bool IsHostName(std::string_view name);

// A valid server host for the SMTP address: a host name, dotted IPv4, or an
// IPv6 literal (bare or in brackets), as it goes into the URL; nothing for
// anything else, which could smuggle a user, path or query into the URL.
std::optional<std::string> UrlHost(const std::string& host);

// Whether a mail host is this machine itself, so that what goes to it never
// crosses a network: "localhost" or a name below it (any case, a trailing
// dot allowed), a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z),
// bare or in brackets. A name that only resolves to a loopback address
// does not count: what it resolves to is not known here.
bool IsOnThisMachine(std::string_view host);

}  // namespace lumarkin::filter::mail
