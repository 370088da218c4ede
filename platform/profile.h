// The private profile files (kernel.h's GetPrivateProfileString and
// WritePrivateProfileString) for a reader that takes a whole file at once
// and a writer that changes several keys in one step: a file read once
// answers every key as it was at one moment, and a change of many keys
// reaches readers whole, or not at all. The Win32 functions are these,
// one key at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarkin::platform {

// The path of the profile file `fileName` names, as the private profile
// functions find it: a name with a '/' as it stands; a bare name in the
// Windows directory, or an existing file of that name in another case.
// Empty when there is no name or no Windows directory.
std::string PrivateProfilePath(const char* fileName);

// A profile file's text, read as GetPrivateProfileString reads it.
class ProfileText {
 public:
  ProfileText() = default;
  explicit ProfileText(std::string_view text);
  // The value of `key` in `section` (both without regard to case; the first
  // of them when there are more), blanks around it dropped; nothing when
  // the key is not there.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // Whether a section of that name is there, with keys or without.
  bool HasSection(std::string_view section) const;

 private:
  std::vector<std::string> lines_;
};

// The profile file `fileName` as it is now; empty when it is absent or
// cannot be read.
ProfileText ReadPrivateProfile(const char* fileName);

// A value read as GetPrivateProfileInt reads it: its leading decimal digits
// after an optional '+', 0 when there are none and for a negative number,
// 0xFFFFFFFF when they go beyond it.
unsigned ProfileNumber(std::string_view value);

// One change of a profile file: `key` in `section` set to `value`; without
// a value the key is removed, without a key the whole section.
struct ProfileChange {
  std::string section;
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// Makes `changes`, in order, to the profile file `fileName` in one write,
// under the lock WritePrivateProfileString takes: readers find the file as
// it was or with every change. Refused whole, the file untouched, when one
// of them could not be written (as WritePrivateProfileString refuses it) or
// the file cannot be read or written. A file made anew gets `newFileMode`;
// one in place keeps its mode. True also when nothing needed changing.
bool ChangePrivateProfile(const char* fileName, const std::vector<ProfileChange>& changes,
                          mode_t newFileMode = 0644);

}  // namespace lumarkin::platform
