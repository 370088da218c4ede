// Closes the authority's folder to the gateway process with Landlock, once
// the signer (tls_signer.h) has the key: the signer and the gateway run as
// the same account, so the key file's mode alone would not keep a gateway
// that is not what it should be from reading it, or from putting a
// certificate of its own in its place for the trust stores to take up.
//
// Everything else stays as it was: the rules allow every access on every
// entry of each folder on the way to the authority's, except the next one
// on that way, so the runtime folder's published files, /proc, OpenSSL's
// trust store, the libraries and the pass-through lists are read as before,
// while nothing beneath the authority's folder can be read, listed, written,
// renamed or linked any more, by this process or any it starts. Entries
// that appear later in the folders on the way are out of reach too; the
// gateway makes none. Files named in `readable` stay readable even inside
// the folder (the pass-through list lives there), never the key itself.
// Symbolic links on the way are not followed into: the way is the folder's
// real path.
//
// Where the kernel has no Landlock (or it is turned off), the gateway goes
// on without the restriction and says so once.
#pragma once

#include <string>
#include <vector>

namespace lumarkin::gateway {

enum class ConfinementOutcome {
  kClosed,       // the folder is out of reach from now on
  kUnavailable,  // the kernel has no Landlock: `problem` says why
  kFailed,       // Landlock is there but the rules could not be set
};

struct ConfinementResult {
  ConfinementOutcome outcome = ConfinementOutcome::kFailed;
  int abi = 0;  // Landlock's version, when there is one
  std::string problem;
};

ConfinementResult CloseFolderToThisProcess(const std::string& folder,
                                           const std::vector<std::string>& readable = {});

}  // namespace lumarkin::gateway
