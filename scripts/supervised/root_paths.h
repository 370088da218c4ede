// Paths that root writes in or removes where another account may own a
// folder on the way: an exported policy's folder (under /srv, under a
// home), a folder the install made and the uninstall takes away. Each is
// opened from / one name at a time with openat(O_NOFOLLOW), so a link that
// an account swaps in anywhere on the way is met as a link, never followed,
// and each folder's owner and mode are read from the descriptor itself, so
// what is checked is what is used.
//
// A folder on the way must be root's and writable by root alone, or root's
// and sticky (as /tmp: others may add names there, but not move or remove
// root's). The folder written in must be root's and writable by root
// alone: nobody else can then put a name in it, nor move one out of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace lumarkin::supervised {

// Opens the folder `path` (absolute, without "." or ".." names) for root to
// write in, making each missing folder (root's, 0755) when `make` is set.
// The descriptor, or -1 with `refusal` naming the path refused and why
// ("/srv/kid: uid 1001's, not root's").
int OpenRootFolder(const std::string& path, bool make, std::string* refusal);

// Writes `text` as the file `name` in the folder `folder` (a descriptor of
// OpenRootFolder) in one step: a new file of its own, O_EXCL, with `mode`,
// owner root and group `group`, renamed over the name. Whatever was at the
// name before (a link among them) is replaced, never followed. False with
// `problem` when it could not be written; nothing is left behind then.
bool WriteRootFile(int folder, const std::string& name, std::string_view text, mode_t mode,
                   gid_t group, std::string* problem);

enum class Removal {
  kRemoved,   // it was an empty folder of root's, and is gone
  kAbsent,    // nothing is at the path (or the folder above it is gone)
  kNotEmpty,  // a folder of root's with something in it: it stays
  kRefused,   // `refusal` says why: a link, no folder, another's, or the way
};
// Removes the empty folder `path` (absolute) as rmdir would, when it and
// every folder above it pass the checks above; the folder itself must be
// root's, the one above it may be sticky.
Removal RemoveRootFolder(const std::string& path, std::string* refusal);

}  // namespace lumarkin::supervised
