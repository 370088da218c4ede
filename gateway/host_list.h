// A list of host names read from text (one a line; '#' starts a comment;
// blanks, a leading "*." and a trailing dot ignored), matched as the filter
// matches host entries: a name matches itself and every name below it,
// without regard to case. The gateway's pass-through list is one: the hosts
// whose connections it splices rather than opens (certificate-pinned
// programs, sites that ask for a client certificate).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace lumarkin::gateway {

class HostList {
 public:
  // Adds the names of a text.
  void AddText(std::string_view text);
  // Adds the names of a file; false (and `problem`) when it cannot be read.
  bool AddFile(const std::string& path, std::string& problem);
  bool Matches(std::string_view name) const;
  std::size_t Size() const { return names_.size(); }

 private:
  std::unordered_set<std::string> names_;
};

}  // namespace lumarkin::gateway
