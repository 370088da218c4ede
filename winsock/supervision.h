// Supervised accounts: the machine-wide mode in which the sockets module is
// preloaded into every program through /etc/ld.so.preload, from the system
// copy /usr/<lib>/lumarkin/winsock.dll, and filters the programs of the
// accounts the supervisor listed (format/supervised_list.h), following the
// image that the system service (user lumarkin) publishes in its runtime
// folder (service_config.h).
//
// The module decides at load, before anything else and without allocating:
//  - a program started with raised privileges (setuid, setgid, file
//    capabilities: AT_SECURE) is left alone;
//  - the system copy works only for a listed uid, and only with a list that
//    is a regular file of root's that nobody else may write;
//  - a copy elsewhere (a user's own, preloaded through LD_PRELOAD) leaves a
//    listed uid to the system copy, and otherwise works as it always does;
//  - the uid is the real one: inside a user namespace getuid() may say 0,
//    so it is mapped out through /proc/self/uid_map; likewise the owners
//    the checks expect (root for the list, the service for its files) are
//    mapped into the namespace, where an unmapped one shows as the overflow
//    uid.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "service_config.h"

namespace lumarkin::winsock {

inline constexpr char kSystemRuntimeFolder[] = LUMARKIN_SERVICE_RUNTIME_DIR;
inline constexpr char kSystemCopyPrefix[] = "/usr/";

struct Supervision {
  bool listed = false;      // the list exists and is trustworthy
  bool supervised = false;  // ... and names this uid
  uid_t service = 0;        // the service's uid (owner of its files)
  uid_t serviceHere = 0;    // ... as this process's user namespace shows it
};

// Reads a list's text for `uid` (no allocation): the lines with a
// mistake count for nothing.
Supervision ParseSupervision(const char* text, std::size_t length, uid_t uid);

// The uid of this process outside every user namespace, from the text of
// /proc/self/uid_map and the uid inside; `inside` itself when the map says
// nothing about it.
uid_t RealUid(const char* uidMap, std::size_t length, uid_t inside);

// The uid that `outside` shows as in this process's user namespace, from the
// text of /proc/self/uid_map; `overflow` when the map has no place for it.
uid_t UidHere(const char* uidMap, std::size_t length, uid_t outside, uid_t overflow);

// Reads the machine's list and this process's real uid (at load).
Supervision ReadSupervision();

}  // namespace lumarkin::winsock
