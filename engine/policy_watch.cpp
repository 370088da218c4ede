/*
 * Polls a policy folder on an interval and keeps the Windows directory's files matched to the
 * policy in force. A folder change is detected by comparing signatures built from lstat of the
 * folder and each part file. It is read only after the signature has stood still for one look. The
 * policy is written out again when it was just taken, when the last write failed, or when either
 * stored file's stamp moved. Begin must be called before Check does anything, since Active is
 * false until a folder is set. Refusals and write failures are logged once each, and the status
 * file is rewritten only when its content changes.
 */
#include "engine/policy_watch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/kernel.h"
#include "platform/safe_text.h"
#include "settings/settings_file.h"

namespace lumarkin::filter {
namespace {

// lstat describes a symbolic link itself, not its target. A missing file reads as "-;", and ';'
// ends each entry.
std::string StatText(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "-;";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mode) + ":" +
         std::to_string(info.st_uid) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
         std::to_string(info.st_ctim.tv_nsec) + ";";
}

// Names the governed parts in kParts order, joined by ", ".
std::string PartsText(const policy::Policy& policy) {
  std::string parts;
  for (policy::Part part : policy::kParts) {
    if (!policy.Governs(part)) continue;
    parts += parts.empty() ? "" : ", ";
    parts += policy::PartName(part);
  }
  return parts;
}

FileStamp OptionsStamp() { return StampOf(platform::WindowsFile("VARNOSK.DAT")); }
FileStamp SettingsStamp() { return StampOf(platform::WindowsFile(settings::kSettingsFileName)); }

}  // namespace

void PolicyWatch::Begin(const std::string& folder) {
  folder_ = folder;
  interval_ = kPolicyInterval;
  if (const char* set = std::getenv(kPolicyIntervalVariable)) {
    int seconds = std::atoi(set);
    // A non-numeric value (atoi gives 0) or one outside 1 to 3600 keeps kPolicyInterval.
    if (seconds >= 1 && seconds <= 3600) interval_ = std::chrono::seconds(seconds);
  }
}

// What identifies the folder's present state: the folder (its entries come
// and go) and each of the policy's files, by inode, size, mode, owner and
// times.
std::string PolicyWatch::Signature() const {
  std::string signature = StatText(folder_);
  for (policy::Part part : policy::kParts) {
    signature += StatText(folder_ + "/" + policy::PartFile(part));
  }
  return signature;
}

bool PolicyWatch::Check(const Log& log, bool now) {
  if (!Active()) return false;
  auto clock = std::chrono::steady_clock::now();
  // `next_` starts at the clock's epoch, so the first Check always looks.
  if (!now && clock < next_) return false;
  next_ = clock + interval_;
  auto say = [&log](const std::string& line, bool problem = false) {
    log(platform::SafeText(line, 1000), problem);
  };

  bool taken = false;
  std::string signature = Signature();
  // A change is read once the folder stood still for a look: files placed
  // one after another within an interval are taken together.
  bool settling = read_ && !now && signature != signature_ && signature != seen_;
  seen_ = signature;
  if (!settling && (!read_ || signature != signature_)) {
    policy::Policy policy;
    std::string problem;
    if (policy::ReadPolicy(folder_, policy, problem)) {
      // Says the policy only when it changed, or when a refused change gave way to a good one.
      if (!(policy == inForce_) || !refused_.empty()) {
        say(policy.Empty() ? "No policy in " + folder_ + " now: every setting is the supervisor's"
                           : "The policy in " + folder_ + " is in force (" + PartsText(policy) +
                                 ")");
      }
      inForce_ = policy;
      refused_.clear();
      taken = true;
    } else if (problem != refused_) {
      say("The policy in " + folder_ + " was refused: " + problem + "; " +
          (inForce_.Empty() ? "no policy is in force" : "the previous policy stays in force"),
          true);
      refused_ = problem;
    }
    read_ = true;
    signature_ = signature;
  }

  bool wrote = false;
  // Nothing is written while no policy is in force.
  if (!inForce_.Empty() &&
      (taken || failing_ || OptionsStamp() != options_ || SettingsStamp() != settings_)) {
    std::string problem;
    if (policy::WritePolicy(inForce_, wrote, problem)) {
      failing_ = false;
    } else {
      // Only the first of a run of failed writes is logged.
      if (!failing_) say("The policy in " + folder_ + " could not be put in force: " + problem, true);
      failing_ = true;
    }
    // Stamps are taken after every attempt, even a failed one, so a retry is driven by failing_
    // rather than by the stamps.
    options_ = OptionsStamp();
    settings_ = SettingsStamp();
  }
  WriteStatus();
  return wrote;
}

void PolicyWatch::WriteStatus() {
  policy::PolicyStatus status = policy::StatusOf(folder_, inForce_, refused_);
  // A failed write leaves status_ unchanged, so the next Check tries again.
  if (statusWritten_ && status == status_) return;
  if (policy::WritePolicyStatus(status, platform::WindowsFile(policy::kPolicyStatusFileName))) {
    status_ = status;
    statusWritten_ = true;
  }
}

}  // namespace lumarkin::filter
