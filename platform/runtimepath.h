// Where the layer keeps a Windows directory's cross-process state: the
// runtime folder. The layer (windir.cpp, and the windir program that tells
// the scripts) and the sockets module share this one implementation; the
// module links nothing but the C library, so it works on plain buffers of
// the caller's.
//
// The Windows directory is $WINDIR when set (relative to the current folder
// when it is not absolute), else $XDG_DATA_HOME/lumarkin/windows, else
// ~/.local/share/lumarkin/windows. Its runtime folder is
//   <base>/<16 hex digits of a hash of the directory's canonical path>
// where <base> is /run/user/<uid>/lumarkin when /run/user/<uid> (the user's
// runtime folder of a login session) is a private folder of the user's
// own, and otherwise ~/.cache/lumarkin in the user's home as the password
// database has it: a folder that another user cannot take first and a
// cleaner of /tmp does not reach. Neither depends on a program's
// environment, so every program of the user finds the same folder for the
// same Windows directory. Every folder on that path that the layer makes is
// mode 0700 and checked to be a real folder owned by the user.
//
// Environment variables are read with secure_getenv: a program running with
// raised privileges takes none of them.
#pragma once

#include <cstddef>

namespace lumarkin::platform {

// The Windows directory as configured, absolute, without trailing slashes;
// not created, not resolved. False when it cannot be determined or does not
// fit `size` bytes.
bool ConfiguredWindowsDirectory(char* out, std::size_t size);

// The runtime folder for a Windows directory given by its canonical path
// (realpath), created when missing. False when no private folder can be
// had or the path does not fit `size` bytes.
bool RuntimeFolderFor(const char* canonicalWindowsDirectory, char* out, std::size_t size);

// True when `path` is a real folder (not a link) owned by the effective user
// with no access for group or others.
bool IsPrivateFolder(const char* path);

}  // namespace lumarkin::platform
