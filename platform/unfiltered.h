// The system's own programs are never filtered: the launcher (with the
// engine and its mail), the configuration program and the installer. Each
// exports the symbol kUnfilteredProgramSymbol (LUMARKIN_UNFILTERED_PROGRAM
// defines it; the build exports it from the program), and the sockets module
// leaves a program that has it alone.
#pragma once

#define LUMARKIN_UNFILTERED_PROGRAM_SYMBOL LumarkinUnfilteredProgram

namespace lumarkin::platform {
inline constexpr char kUnfilteredProgramSymbol[] = "LumarkinUnfilteredProgram";
}  // namespace lumarkin::platform

// Marks the program this is compiled into (once, in its main source).
#define LUMARKIN_UNFILTERED_PROGRAM()                     \
  extern "C" __attribute__((visibility("default"), used)) \
  const char LUMARKIN_UNFILTERED_PROGRAM_SYMBOL[] = "not filtered"
