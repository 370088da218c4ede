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
//    uid;
//  - a supervised uid follows its profile's service: the image of the
//    shared profile's in the service's runtime folder, that of a profile
//    NAME in the folder NAME of the profiles' runtime folder;
//  - where the real uid cannot be told (a user namespace whose map is empty,
//    as `unshare -U` leaves it, or cannot be read, or does not hold the
//    process's uid), the process counts as supervised when the list names
//    anyone: it may be a supervised account's. Every owner then shows as
//    the overflow uid, and the list is trusted when root's shows so. Its
//    image is that of the supervised accounts' profile when they all have
//    the same one; when their profiles differ, no image is known to be the
//    right one, and the module keeps the program off the Internet
//    (activation.h): the strictest choice, since the shared profile's image
//    may be far milder than the account's own. A map (`unshare -U -r`, and
//    what containers and sandboxes write) makes the uid known again.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "format/supervised_list.h"
#include "service_config.h"

namespace lumarkin::winsock {

inline constexpr char kSystemRuntimeFolder[] = LUMARKIN_SERVICE_RUNTIME_DIR;
inline constexpr char kProfilesRuntimeFolder[] = LUMARKIN_SERVICE_PROFILES_RUNTIME_DIR;
inline constexpr char kSystemCopyPrefix[] = "/usr/";

struct Supervision {
  bool listed = false;                             // the list exists and is trustworthy
  bool supervised = false;                         // ... and names this uid
  uid_t service = 0;                               // the service's uid (owner of its files)
  uid_t serviceHere = 0;                           // ... as this process's user namespace shows it
  char profile[filter::kProfileNameMax + 1] = {};  // the uid's profile; empty: the shared
  bool profileUnknown = false;  // the uid cannot be told, and the profiles differ
};

// The runtime folder of a supervised program's service: `supervision`'s
// profile's, or the shared one's; false when `size` is too small.
bool ServiceRuntimeFolder(const Supervision& supervision, char* out, std::size_t size);

// A real uid that cannot be told ((uid_t)-1 is no uid).
inline constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

// Reads a list's text for `uid` (no allocation): the lines with a
// mistake count for nothing. kUnknownUid is supervised when any uid is, in
// the profile they all have, or with profileUnknown when theirs differ.
Supervision ParseSupervision(const char* text, std::size_t length, uid_t uid);

// The uid of this process outside every user namespace, from the text of
// /proc/self/uid_map and the uid inside; kUnknownUid when the map says
// nothing about it (an empty map says nothing about any).
uid_t RealUid(const char* uidMap, std::size_t length, uid_t inside);

// The uid that `outside` shows as in this process's user namespace, from the
// text of /proc/self/uid_map; `overflow` when the map has no place for it.
uid_t UidHere(const char* uidMap, std::size_t length, uid_t outside, uid_t overflow);

// What the gate finds at load: the list file, this process's user
// namespace and its uid there.
struct SupervisionFacts {
  bool listExists = false;
  bool listRegular = false;
  uid_t listOwner = 0;  // as this process's user namespace shows it
  mode_t listMode = 0;
  const char* list = nullptr;    // the list's text
  long listLength = -1;          // -1: not read
  const char* uidMap = nullptr;  // /proc/self/uid_map's text
  long uidMapLength = -1;        // -1: not read (0: empty)
  uid_t overflow = 65534;        // how an unmapped uid shows here
  uid_t inside = 0;              // getuid()
};

// The gate's decision on what it found.
Supervision DecideSupervision(const SupervisionFacts& facts);

// Reads the machine's list and this process's real uid (at load).
Supervision ReadSupervision();

}  // namespace lumarkin::winsock
