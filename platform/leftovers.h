// Temporary files that a writer fills beside their target and then renames
// over it (leftovers.cpp): the writer's claim on such a file while it works,
// and the removal of the files that a killed writer left behind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lumarkin::platform {

// A file no process claims and that has not changed for this long is taken
// as abandoned. The wait covers the moments when a writer holds its file
// unclaimed: between creating and claiming it, and between closing and
// renaming it.
inline constexpr long kAbandonedAfterSeconds = 10;

// Claims a temporary file that this process has just created and is about
// to fill: a lock on `descriptor` that the kernel drops when the descriptor
// is closed or the process ends, however it ends. False when the lock cannot
// be had (the file is then written unclaimed).
bool ClaimTemporaryFile(int descriptor);

// Removes from `folder` the temporary files whose writers are gone: regular
// files of this user whose names `isTemporary` accepts, that no process
// claims and that have not changed for kAbandonedAfterSeconds. Nothing else
// is touched, and nothing is reported.
void RemoveAbandonedTemporaryFiles(const std::string& folder,
                                   const std::function<bool(std::string_view name)>& isTemporary);

}  // namespace lumarkin::platform
