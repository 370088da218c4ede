// The launcher's two decisions that depend on nothing but their inputs: the
// gate between timer steps and the composition of the autostart entry. They
// live apart from the program so that a test can check their edge cases.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/windows.h"

namespace timbrelo {

// No two steps closer together than this, whatever the timer does.
constexpr DWORD kMinimumStepInterval = 400;

// True when a step may run at tick count `now` after the step of `lastStep`.
// The difference is taken in unsigned 32-bit arithmetic, so a tick count
// that has wrapped past zero still opens the gate once the interval is over.
// With lastStep 0 at start the first tick passes.
constexpr bool StepDue(DWORD now, DWORD lastStep) {
  return static_cast<DWORD>(now - lastStep) >= kMinimumStepInterval;
}

// The "load" value is read into a buffer of this size, default "".
constexpr int kLoadValueBufferSize = 256;
// The launcher's name in the "load" list, and what is appended for it.
constexpr char kAutostartName[] = "timbrelo";
constexpr char kAutostartEntry[] = " timbrelo";

// Given the "load" value as read into `buffer` (kLoadValueBufferSize bytes,
// terminated), appends " timbrelo" in place and returns true when the value
// has to be written back. Returns false, leaving the buffer alone, when the
// value already holds "timbrelo" (case-sensitive, anywhere), and also when
// the value leaves no room for the entry (more than 246 bytes). The latter
// covers a value that was cut short by the read: only the full value may be
// written back, and a written value always fits the buffer, so that the next
// start reads it whole and finds its own entry.
inline bool AppendAutostartEntry(char* buffer) {
  if (std::strstr(buffer, kAutostartName) != nullptr) return false;
  std::size_t length = std::strlen(buffer);
  std::size_t added = sizeof(kAutostartEntry) - 1;
  if (length + added + 1 > static_cast<std::size_t>(kLoadValueBufferSize)) return false;
  std::memcpy(buffer + length, kAutostartEntry, added + 1);
  return true;
}

}  // namespace timbrelo
