// Kernel services of the layer: global memory, the Windows directory, profile
// strings (WIN.INI and private profiles), starting programs, loading
// libraries, the tick count.
#pragma once

#include <string>

#include "platform/windows.h"

// ---------------------------------------------------------------------------
// Global memory (memory.cpp). Only the options library links this service:
// the table of blocks behind the 32-bit far pointers is one per process and
// lives there. Blocks are always fixed and zero-filled. A handle is the
// block's selector, never 0.
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

using HGLOBAL = WORD;

// A new zero-filled block of `bytes` bytes (1 to 65536), or 0.
HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
// The block's address (and one more lock), or nullptr for an unknown handle.
void* GlobalLock(HGLOBAL block);
// One lock less; FALSE once no lock is left or for an unknown handle.
BOOL GlobalUnlock(HGLOBAL block);
// Frees the block: 0 on success, the handle itself when it is unknown.
HGLOBAL GlobalFree(HGLOBAL block);
// The handle of the block a selector belongs to, or 0.
HGLOBAL GlobalHandle(UINT selector);
// The block's size in bytes, or 0 for an unknown handle.
DWORD GlobalSize(HGLOBAL block);
// The address a far pointer stands for, or nullptr when its selector is
// unknown or freed or its offset lies beyond the block.
void* MapSL(DWORD farPointer);

// ---------------------------------------------------------------------------
// The Windows directory (windir.cpp): $WINDIR when set, else a fixed folder
// under the user's XDG data directory, created on first use.
// Copies the path and returns its length. When `size` cannot hold the path
// and its terminator, stores an empty text (if size > 0) and returns the size
// needed, terminator included; a caller treats a result >= size as failure.
// 0 when the directory cannot be determined or created.
UINT GetWindowsDirectory(LPSTR buffer, UINT size);

namespace lumarkin::platform {
// The Windows directory as a path without a trailing slash; empty on failure.
std::string WindowsDirectory();
// The Windows directory joined with a file name.
std::string WindowsFile(const std::string& name);
// The per-user, per-Windows-directory runtime folder (mode 0700, checked to be
// the user's own) where windows, the module list and instance locks live.
// Programs with different Windows directories never share one. Empty on
// failure.
std::string RuntimeDirectory();
// The folder of the running program's own file, without a trailing slash.
std::string ProgramDirectory();
// Looks a file name up in a folder without regard to case; returns the full
// path of the match (an exact match wins) or an empty string. Names holding
// '/', and "." and "..", never match.
std::string FindFileNoCase(const std::string& folder, const std::string& name);
}  // namespace lumarkin::platform

// ---------------------------------------------------------------------------
// Profile strings over WIN.INI in the Windows directory (profile.cpp).
// Copies the value of `key` in `section` (or `def` when absent; "" for a null
// `def`) into buffer, cut to size - 1 bytes and always terminated; returns the
// bytes copied. Names match without regard to case; blanks around names and
// values are dropped. A null section or key gives the default (the old
// platform's listing of sections or keys is not offered). Nothing is copied,
// and 0 returned, for a null buffer or a size below 1.
int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size);
// Sets `key` in `section` to `value` (creating file, section, key as needed);
// a null value removes the key, a null key removes the section. TRUE on
// success, also when nothing needed changing (the file is then untouched).
// FALSE for a null or empty section, an empty key, or text that would break
// the file's lines (a line break anywhere, '=' in a key, ']' in a section).
// The file is replaced atomically under an advisory lock; lines end in CR LF.
BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value);

// The same over another profile file, `fileName`: a bare name lies in the
// Windows directory (found without regard to case, as WIN.INI is), a name
// with a '/' is used as it stands. A null or empty file name reads as a
// missing file and writes nothing (FALSE).
int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size,
                            LPCSTR fileName);
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
// The value of `key` in `section` read as a number: its leading decimal
// digits after an optional '+' (0 when there are none, and for a negative
// number; 0xFFFFFFFF when they go beyond it); `def` when the key is absent.
UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int def, LPCSTR fileName);

// ---------------------------------------------------------------------------
// Programs and libraries (programs.cpp).
#define SW_HIDE 0
#define SW_SHOW 5
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOOPENFILEERRORBOX 0x8000

using FARPROC = void (*)();

// Starts a program and returns at once. The command line is split on blanks,
// double quotes grouping; the first word is the program. A name with a '/' is
// used as it stands; a bare name is looked up without regard to case in the
// current directory, then the Windows directory, then the calling program's
// own directory. The program gets a session of its own, the current
// directory and the environment, and no descriptor but 0, 1 and 2; it is not
// a child to wait for. The show command is ignored. A result above 31 (33)
// means started; otherwise 2 (file not found), 5 (access denied), 11 (not a
// program) or 0 (out of resources).
UINT WinExec(LPCSTR commandLine, UINT showCommand);
// Loads a library; a result of 32 or less is an error code (2 not found,
// 5 access denied, 11 not a library). A bare name is looked up without regard
// to case in the program's own directory, then in the Windows directory,
// never in the current directory; a name with a '/' is used as it stands.
HINSTANCE LoadLibrary(LPCSTR name);
// An entry point the library itself exports, by name: an exact match first,
// else one without regard to case; null when there is none, for an ordinal,
// or for a handle LoadLibrary did not give (or that is freed).
FARPROC GetProcAddress(HINSTANCE library, LPCSTR name);
// Undoes one LoadLibrary; unknown handles are ignored.
void FreeLibrary(HINSTANCE library);
// Sets the process's error mode and returns the previous one. The layer shows
// no error boxes in any mode.
UINT SetErrorMode(UINT mode);

// ---------------------------------------------------------------------------
// Milliseconds since an arbitrary start, as an unsigned 32-bit count that
// wraps (tick.cpp).
DWORD GetTickCount();
