// policy.status in the Windows directory, which only the service writes:
// the policy it has in force (its folder and the parts it governs) and the
// last change of the folder it refused, for the configuration program to
// show the governed settings as managed and to say why a change was not
// taken. A profile file:
//
//   [Policy]
//   Folder=/etc/lumarkin/policy
//   Options=1          ; 1: the part is the policy's, 0: the supervisor's
//   Lists=0
//   SafeSearch=1
//   Schedules=1
//   Refused=<why the folder's last change was refused; empty when it was not>
#pragma once

#include <optional>
#include <string>

#include "policy/policy.h"

namespace lumarkin::policy {

inline constexpr char kPolicyStatusFileName[] = "policy.status";

struct PolicyStatus {
  std::string folder;
  bool governs[4] = {false, false, false, false};  // by Part
  std::string refused;
  bool Governs(Part part) const { return governs[static_cast<int>(part)]; }
  bool Any() const { return governs[0] || governs[1] || governs[2] || governs[3]; }
  bool operator==(const PolicyStatus&) const = default;
};

PolicyStatus StatusOf(const std::string& folder, const Policy& policy, const std::string& refused);

// Replaces the file whole (the refusal made safe for one line); true when
// written. Removed when the status says nothing (no policy, nothing refused).
bool WritePolicyStatus(const PolicyStatus& status,
                       const std::string& path);
// The status in the file; nothing when there is none.
std::optional<PolicyStatus> ReadPolicyStatus(const std::string& path);

// The line a managed page shows: "Managed by the policy in <folder>/<file>."
std::string ManagedLine(const PolicyStatus& status, Part part);

}  // namespace lumarkin::policy
