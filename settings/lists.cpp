/*
 * Keeps the engine's status of each list in an INI-format file. Each list gets a section named by
 * a hash of its source and categories. WriteListStatuses builds the whole file in memory and
 * replaces it in one step, with an [Engine] section carrying the last handled update time.
 * ReadListStatus and UpdateHandledTime read single keys back through the profile-string reader. A
 * section whose Source differs from the list's own source reads as no status, so two lists whose
 * hashes match never share one.
 */
#include "settings/lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fnv.h"
#include "platform/kernel.h"
#include "platform/safe_text.h"
#include "platform/textio.h"

namespace lumarkin::settings {
namespace {

// A value longer than the 4095 bytes the buffer holds comes back cut, and a missing key gives the
// empty default.
std::string ReadString(const char* section, const char* key, const char* file) {
  char buffer[4096];
  GetPrivateProfileString(section, key, "", buffer, sizeof buffer, file);
  return buffer;
}

// Gives `def` for a missing or empty key, or for any text after the digits: "-5" reads -5, but
// "12x" reads `def`.
std::int64_t ReadNumber(const char* section, const char* key, std::int64_t def, const char* file) {
  std::string text = ReadString(section, key, file);
  if (text.empty()) return def;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? value : def;
}

// The status's section: found by what the list reads, so that a list moved
// on the page keeps its status.
std::string StatusSection(const HostListSetting& list) {
  // The newline keeps source "ab" with categories "c" apart from source "a" with categories "bc".
  std::string identity = list.source + "\n" + list.categories;
  char hex[17];
  // The 64-bit hash is printed as 16 zero-padded lowercase hex digits, so every section name has
  // the same length.
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(platform::Fnv1a(identity.data(), identity.size())));
  return std::string("Status ") + hex;
}

// Outside text made fit for one line of the file.
std::string SafeLine(const std::string& text) {
  return std::string(platform::Trim(platform::SafeText(text, 200), " "));
}

}  // namespace

HostListStatus ReadListStatus(const HostListSetting& list, const char* file) {
  HostListStatus status;
  std::string section = StatusSection(list);
  // A missing section or a different source returns the fresh status, whose names stays -1.
  if (ReadString(section.c_str(), "Source", file) != list.source) return status;
  const char* name = section.c_str();
  // Names defaults to -1, so a section without it reads as never read rather than as zero names.
  status.names = ReadNumber(name, "Names", -1, file);
  status.exceptions = ReadNumber(name, "Exceptions", 0, file);
  status.refusedLines = ReadNumber(name, "Refused", 0, file);
  status.firstRefused = ReadString(name, "FirstRefused", file);
  status.updated = ReadNumber(name, "Updated", 0, file);
  status.checked = ReadNumber(name, "Checked", 0, file);
  status.problem = ReadString(name, "Problem", file);
  return status;
}

std::int64_t UpdateHandledTime(const char* file) {
  return ReadNumber("Engine", "UpdateHandled", 0, file);
}

bool WriteListStatuses(const std::vector<std::pair<HostListSetting, HostListStatus>>& lists,
                       std::int64_t updateHandled, const char* file) {
  // Lines end in CR LF throughout, as the file is also read as a Windows-style INI file.
  std::string text = "; Written by the filter engine: what it found of each subscribed list.\r\n";
  text += "[Engine]\r\nUpdateHandled=" + std::to_string(updateHandled) + "\r\n";
  for (const auto& [list, status] : lists) {
    text += "\r\n[" + StatusSection(list) + "]\r\n";
    auto line = [&text](const char* key, const std::string& value) {
      text += std::string(key) + "=" + value + "\r\n";
    };
    line("Source", SafeLine(list.source));
    line("Names", std::to_string(status.names));
    line("Exceptions", std::to_string(status.exceptions));
    line("Refused", std::to_string(status.refusedLines));
    // Empty texts are left out and read back as empty, since ReadString defaults to "".
    if (!status.firstRefused.empty()) line("FirstRefused", SafeLine(status.firstRefused));
    line("Updated", std::to_string(status.updated));
    line("Checked", std::to_string(status.checked));
    if (!status.problem.empty()) line("Problem", SafeLine(status.problem));
  }
  // A bare file name is taken in the Windows directory, while a name containing '/' is used as the
  // path itself.
  std::string path = std::strchr(file, '/') != nullptr ? file : platform::WindowsFile(file);
  return platform::ReplaceFileWhole(path, text, 0644);
}

}  // namespace lumarkin::settings
