// Base types and constants of the desktop platform the Lumarkin programs were
// written for, re-created on Linux. Every service of the layer includes this
// header; programs include the service headers they use (kernel.h, user.h,
// toolhelp.h, textstream.h).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using BOOL = int;
using LONG = std::int32_t;
using LPSTR = char*;
using LPCSTR = const char*;

// Library and program instances are loader handles; values of 32 or less
// are error codes, as on the old platform.
using HINSTANCE = std::uintptr_t;
using HMODULE = HINSTANCE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAKELONG(low, high) \
  (static_cast<DWORD>(static_cast<WORD>(low)) | (static_cast<DWORD>(static_cast<WORD>(high)) << 16))
#define LOWORD(value) static_cast<WORD>(static_cast<DWORD>(value) & 0xFFFF)
#define HIWORD(value) static_cast<WORD>((static_cast<DWORD>(value) >> 16) & 0xFFFF)

// 32-bit far pointers: selector in the high word, offset in the low word.
#define MAKELP(selector, offset) MAKELONG(offset, selector)
#define SELECTOROF(farPointer) HIWORD(farPointer)
#define OFFSETOF(farPointer) LOWORD(farPointer)
