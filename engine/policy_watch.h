// The machine-wide service's watch of its policy folder (policy/policy.h):
// root places the folder, the service's account reads it (it can read
// /etc, and nothing of the folder is its to change) and keeps its own
// Windows directory's files to it. Every interval (kPolicyInterval, or
// LUMARKIN_POLICY_INTERVAL seconds) it looks whether the folder or one of
// its files changed; a change is read and checked whole, and only then put
// in force: the parts it governs are written into LUMARKIN.INI (one write)
// and VARNOSK.DAT (one write), and the engine applies the options anew at
// once, so its reload sees the policy whole. A folder that cannot be read
// whole changes nothing: the policy in force stays, and the refusal is
// said once in the log and kept in policy.status for the configuration
// program. A supervisor's save over a governed part is put back at the
// next look, as the stored files' stamps show it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "engine/file_stamp.h"
#include "policy/policy.h"
#include "policy/status.h"

namespace lumarkin::filter {

inline constexpr std::chrono::seconds kPolicyInterval{10};
inline constexpr char kPolicyIntervalVariable[] = "LUMARKIN_POLICY_INTERVAL";

class PolicyWatch {
 public:
  // Watches `folder` from now on; the interval from the environment when it
  // sets one (1 to 3600 seconds), else kPolicyInterval.
  void Begin(const std::string& folder);
  bool Active() const { return !folder_.empty(); }
  // At most once an interval (at once with `now`): takes a change of the
  // folder and keeps the Windows directory's files to the policy in force.
  // True when it wrote them (the options are then to be applied anew).
  // What the service should be told goes to `log`, with `problem` set for a
  // refusal or a failed write.
  using Log = std::function<void(const std::string& line, bool problem)>;
  bool Check(const Log& log, bool now = false);

 private:
  std::string Signature() const;
  void WriteStatus();

  std::string folder_;
  std::chrono::steady_clock::duration interval_ = kPolicyInterval;
  std::chrono::steady_clock::time_point next_{};
  bool read_ = false;
  std::string signature_;  // the folder's, as last read
  std::string seen_;       // as at the last look
  policy::Policy inForce_;
  std::string refused_;    // why its last change was refused
  FileStamp options_, settings_;  // the Windows directory's files, as last kept
  bool failing_ = false;   // the last write failed: tried again at each look
  bool statusWritten_ = false;
  policy::PolicyStatus status_;
};

}  // namespace lumarkin::filter
