// A violation as the engine hands it on: to the log (FILT.LOG) and to the
// supervisor's mail. The filtered programs report violations to the engine
// (see format/report.h); the engine turns each report into a Violation,
// with the sender's process and user checked by the kernel, and every text
// already made safe to show (platform/safe_text.h): no control bytes,
// bounded length.
#pragma once

#include <cstdint>
#include <string>

#include "format/image.h"

namespace lumarkin::filter {

// What kind of list entry was hit.
enum class ViolationKind : std::uint8_t {
  kPhrase = 1,      // a phrase pattern, in data received or sent
  kHost = 2,        // a host name or IP address
  kNewsGroup = 3,   // a news-group name
  kHostList = 4,    // a name of a subscribed host list; the entry is "<list>: <listed name>"
  kNoInternet = 5,  // no entry: a connection refused or shut in hours with no Internet
};

struct Violation {
  std::int64_t time = 0;  // seconds since 1970, when the engine received it
  std::int32_t pid = 0;   // the program's process id, as the kernel gave it
  std::uint32_t uid = 0;  // the program's user id, as the kernel gave it
  std::string program;    // the program's name (safe to show)
  ViolationKind kind = ViolationKind::kPhrase;
  int level = 1;              // 1, 2 or 3
  std::string entry;          // the list entry that was hit (safe to show)
  std::string seen;           // the text seen (safe to show, at most 80 bytes)
  std::string where;          // the host it was seen on, and for HTTP the path
                              // (safe to show, at most 96 bytes); empty when
                              // the report named none
  std::uint16_t actions = 0;  // kAction* bits of format/image.h: what was done about it
  // A subscribed host list's hit: the list's name and the name it lists,
  // the two parts of `entry` (safe to show; empty for other kinds).
  std::string list;
  std::string listed;
};

// "phrase", "host", "news group", "host list", "no Internet".
const char* KindName(ViolationKind kind);
// The actions as words joined by "+", in the order censor, log, e-mail,
// disconnect ("censor+log"); "none" when no bit is set.
std::string ActionNames(std::uint16_t actions);
// Who a uid is, for a log line or a mail: "user alice, uid 1000" by the
// login name the password database gives it (made safe to show), or
// "uid 1000" when it has none. A uid alone says little to a supervisor, and
// "uid 0" nothing at all.
std::string UserLabel(std::uint32_t uid);
// The login name the password database gives `uid`, made safe to show;
// empty when it has none.
std::string UserName(std::uint32_t uid);
// UserLabel's text for a name found already (empty: none).
std::string UserLabel(std::uint32_t uid, const std::string& name);
// The FILT.LOG line for a violation, e.g.
//   curl (pid 4242, user alice, uid 1000): phrase "[fuck][you]" level 1, seen "fuck  you"
//   on example.com, censor+log
//   curl (pid 4242, user alice, uid 1000): no Internet at this hour, connection to 192.0.2.1
//   port 80 refused
std::string LogLine(const Violation& violation);
// The same line with the user's label given (UserLabel).
std::string LogLine(const Violation& violation, const std::string& userLabel);

}  // namespace lumarkin::filter
