// The engine as the machine-wide service of supervised accounts: the
// systemd unit runs the launcher, and so the engine, as user lumarkin with
//   LUMARKIN_RUNTIME_DIR=<its runtime folder>   (the layer's; service_config.h)
//   LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf
//   LUMARKIN_RESOLVER_PORT=<its port>           (service_config.h)
// and, for a profile's service (lumarkin@NAME.service), besides
//   LUMARKIN_PROFILE=NAME                       its accounts are the list's
//                                               "uid N NAME" lines (without
//                                               it, the lines without a
//                                               profile: the shared one)
//   LUMARKIN_GATEWAY_PORT=<its gateway's port>  (default service_config.h's)
//   LUMARKIN_GATEWAY_AUTHORITY=<folder>         the shared profile's gateway
//                                               folder, so that one authority
//                                               is trusted for all profiles
// The engine then takes violation reports from the supervised uids only
// (their programs have the system copy of the sockets module), each uid
// within a rate, and answers DNS for them (engine/dns/resolver.h). Without these
// settings the engine serves its own user alone, as it always does.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace lumarkin::filter {

struct ServiceSettings {
  bool service = false;         // LUMARKIN_SUPERVISED is set
  std::set<uid_t> supervised;   // the supervised uids of that list
  int resolverPort = 0;         // LUMARKIN_RESOLVER_PORT, 0 for none
  std::string profile;          // LUMARKIN_PROFILE, empty for the shared profile
  int gatewayPort = 0;          // LUMARKIN_GATEWAY_PORT, 0 for the built-in one
  std::string authorityFolder;  // LUMARKIN_GATEWAY_AUTHORITY, empty for WINDIR's
};

// The settings from the environment the service's unit gives the launcher.
ServiceSettings ReadServiceSettings();

// The supervised uids of a list's text (format/supervised_list.h) in the
// profile `profile` (empty: the shared profile): its "uid" lines without a
// mistake, a uid's first line deciding its profile; none when it names no
// service.
std::set<uid_t> ParseSupervisedUids(const std::string& text, const std::string& profile = {});

}  // namespace lumarkin::filter
