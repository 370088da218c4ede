/*
 * Turns a Violation into text for the log and the mail: kind and action names, a user label from
 * the password database, and the FILT.LOG line that joins them. The one-argument LogLine looks the
 * uid up once and hands the label to the two-argument form. Every text taken from the violation
 * goes through SafeText with its own length bound.
 */
#include "engine/reports/violation.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include "platform/safe_text.h"

namespace lumarkin::filter {

const char* KindName(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::kPhrase:
      return "phrase";
    case ViolationKind::kHost:
      return "host";
    case ViolationKind::kNewsGroup:
      return "news group";
    case ViolationKind::kHostList:
      return "host list";
    case ViolationKind::kNoInternet:
      return "no Internet";
  }
  // Reached only for a value no case names, which a cast to ViolationKind can make.
  return "unknown";
}

std::string ActionNames(std::uint16_t actions) {
  static constexpr struct {
    std::uint16_t bit;
    const char* name;
  } kNames[] = {{kActionCensor, "censor"},
                {kActionLog, "log"},
                {kActionEmail, "e-mail"},
                {kActionDisconnect, "disconnect"}};
  std::string names;
  // Names follow kNames' order, not the caller's; bits outside these four add nothing, so such
  // bits alone give "none".
  for (const auto& [bit, name] : kNames) {
    if ((actions & bit) == 0) continue;
    if (!names.empty()) names += '+';
    names += name;
  }
  return names.empty() ? "none" : names;
}

std::string UserName(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // A larger buffer for an entry with long fields; any other failure, or
  // no entry, leaves the uid alone.
  while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    // Sizes tried are 4096, 16384, 65536, 262144 and 1048576; an ERANGE at the last ends the loop
    // with `found` null.
    buffer.resize(buffer.size() * 4);
  }
  // An empty login name counts as none, so UserLabel falls back to "uid N".
  if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return {};
  return platform::SafeText(found->pw_name, 32);
}

std::string UserLabel(std::uint32_t uid, const std::string& name) {
  std::string label = "uid " + std::to_string(uid);
  return name.empty() ? label : "user " + name + ", " + label;
}

std::string UserLabel(std::uint32_t uid) { return UserLabel(uid, UserName(uid)); }

std::string LogLine(const Violation& violation) {
  return LogLine(violation, UserLabel(violation.uid));
}

std::string LogLine(const Violation& violation, const std::string& userLabel) {
  std::string line = platform::SafeText(violation.program, 32);
  line += " (pid " + std::to_string(violation.pid) + ", " + userLabel + "): ";
  // A no-Internet line has no entry, level or actions: it returns here.
  if (violation.kind == ViolationKind::kNoInternet) {
    return line + "no Internet at this hour, " + platform::SafeText(violation.seen, 80);
  }
  line += KindName(violation.kind);
  line += " \"" + platform::SafeText(violation.entry, 127) + "\" level " + std::to_string(violation.level);
  line += ", seen \"" + platform::SafeText(violation.seen, 80) + "\"";
  // With no host, the line reads `seen "..." , censor` with no "on" part.
  if (!violation.where.empty()) line += " on " + platform::SafeText(violation.where, 96);
  line += ", ";
  line += ActionNames(violation.actions);
  return line;
}

}  // namespace lumarkin::filter
