// The kernel's auxiliary vector of this process (the values it handed the
// program at exec: AT_SECURE, AT_SYSINFO_EHDR...), as the kernel keeps it,
// read from /proc/self/auxv with system calls made directly.
//
// Not the C library's getauxval: that is a symbol any library preloaded
// ahead of the module can define, and one that did could hand the module a
// vDSO of its own (whose clock moves the schedules' hours, wall_clock.h) or
// a raised-privileges mark that turns the module off (activation.h). The
// file holds what the kernel put on the program's stack at exec, which
// nothing in the process can change.
//
// Read once, at load (the module's constructor), before a program's sandbox
// may forbid opening files; afterwards a lookup is a plain read of memory.
// The file must be procfs's (fstatfs): one mounted over it, in a mount
// namespace of the program's own, does not count.
#pragma once

namespace lumarkin::winsock {

// Reads the vector; later calls do nothing.
void ReadAuxiliaryVector();

// The value of `type` (AT_*; 0 when the vector has none) in `value`; false
// when the kernel's file could not be read, and the caller decides what
// that means. Reads the vector first when that was not done yet.
bool KernelAuxiliaryValue(unsigned long type, unsigned long* value);

}  // namespace lumarkin::winsock
