// The installer's copying: puts the files of the install set from the current
// directory into the Windows directory.
//
// Each copy is written to a temporary file beside its destination and renamed
// over the destination only once the whole source has been read and written.
// So a source that cannot be opened or read, or a write that fails or comes up
// short, leaves an existing file of that name whole; a program that is running
// from the destination (the launcher) keeps running from its old file; and the
// copy carries the source's permission bits less write for group and others
// (as a umask of 022), so an installed program stays runnable and no one else
// can change it. Temporary files of killed installs are removed by the next.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/windows.h"

namespace lumarkin::installer {

// The install set, in the order it is copied.
inline constexpr const char* kInstallSet[] = {"varnosk.dll", "zanderyl.dll", "timbrelo.exe",
                                              "queldar.exe"};
// Bytes per block of a copy; only the last block of a file may be shorter.
inline constexpr std::size_t kCopyBufferSize = 10240;
// The destination path: Windows directory, "/", file name and terminator.
inline constexpr std::size_t kDestinationSize = 256;

// Copies the bytes of `source` to `destination`. TRUE when the destination now
// holds the whole source; FALSE when the source could not be opened or read,
// or the copy could not be written or put in place. On FALSE the destination
// is as it was before the call. Null arguments give FALSE.
BOOL CopyFileTo(LPCSTR source, LPCSTR destination);

// Copies the file `name` from the current directory into the Windows
// directory under the same name. FALSE, with nothing copied, when the Windows
// directory is unknown or its path with "/" and the name does not fit the
// 256-byte destination buffer, or when CopyFileTo fails.
BOOL InstallFile(LPCSTR name);

// InstallFile for each name of the install set, in order; a failed file does
// not stop the ones after it.
void InstallSystemFiles();

// The one call through which copies write their blocks: writes `size` bytes
// of `block` to `stream` (the temporary file for `destination`) and returns
// how many were written. The default is fwrite.
using BlockWriter = std::size_t (*)(LPCSTR destination, const BYTE* block, std::size_t size,
                                    std::FILE* stream);
// Makes `writer` the block writer (nullptr restores the default); returns the
// previous one. Lets a test watch the blocks or make a write come up short.
BlockWriter SetBlockWriter(BlockWriter writer);

}  // namespace lumarkin::installer
