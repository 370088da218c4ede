/*
 * Turns the policy in force into a status record, writes that record as a small [Policy] profile
 * file, reads it back and builds the managed-page line from it. StatusOf fills the record from a
 * Policy. WritePolicyStatus and ReadPolicyStatus share kSection and kPartKeys, and key i of
 * kPartKeys always stands for governs[i].
 */
#include "policy/status.h"

#include <unistd.h>

#include <cerrno>

#include "platform/profile.h"
#include "platform/safe_text.h"
#include "platform/textio.h"

namespace lumarkin::policy {
namespace {

constexpr char kSection[] = "Policy";
constexpr const char* kPartKeys[4] = {"Options", "Lists", "SafeSearch", "Schedules"};

}  // namespace

PolicyStatus StatusOf(const std::string& folder, const Policy& policy, const std::string& refused) {
  PolicyStatus status;
  status.folder = folder;
  for (Part part : kParts) status.governs[static_cast<int>(part)] = policy.Governs(part);
  status.refused = refused;
  return status;
}

bool WritePolicyStatus(const PolicyStatus& status, const std::string& path) {
  // A status with no governed part and no refusal removes the file instead of writing it, and a
  // file that is already absent (ENOENT) still counts as success.
  if (!status.Any() && status.refused.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string text = "[Policy]\nFolder=" + platform::SafeText(status.folder, 1024) + "\n";
  for (int part = 0; part < 4; ++part) {
    text += std::string(kPartKeys[part]) + "=" + (status.governs[part] ? "1" : "0") + "\n";
  }
  text += "Refused=" + platform::SafeText(status.refused, 1024) + "\n";
  return platform::ReplaceFileWhole(path, text, 0644);
}

std::optional<PolicyStatus> ReadPolicyStatus(const std::string& path) {
  std::string text;
  if (!platform::ReadFileStart(path, 16384, text)) return std::nullopt;
  platform::ProfileText profile(text);
  if (!profile.HasSection(kSection)) return std::nullopt;
  PolicyStatus status;
  status.folder = profile.Value(kSection, "Folder").value_or("");
  for (int part = 0; part < 4; ++part) {
    // Only the exact text 1 counts as governed; a missing key, or any other value such as "yes",
    // reads as not governed.
    status.governs[part] = profile.Value(kSection, kPartKeys[part]).value_or("0") == "1";
  }
  status.refused = profile.Value(kSection, "Refused").value_or("");
  return status;
}

std::string ManagedLine(const PolicyStatus& status, Part part) {
  return "Managed by the policy in " + status.folder + "/" + PartFile(part) + ".";
}

}  // namespace lumarkin::policy
