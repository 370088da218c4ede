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

constexpr char kListsSection[] = "Lists";
constexpr char kSafeSearchSection[] = "SafeSearch";

std::string ListSection(int number) { return "List " + std::to_string(number); }

std::string ReadString(const char* section, const char* key, const char* file) {
  char buffer[4096];
  GetPrivateProfileString(section, key, "", buffer, sizeof buffer, file);
  return buffer;
}

int ReadInt(const char* section, const char* key, int def, const char* file) {
  return static_cast<int>(GetPrivateProfileInt(section, key, def, file));
}

std::int64_t ReadNumber(const char* section, const char* key, std::int64_t def, const char* file) {
  std::string text = ReadString(section, key, file);
  if (text.empty()) return def;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? value : def;
}

bool Write(const std::string& section, const char* key, const std::string& value,
           const char* file) {
  return WritePrivateProfileString(section.c_str(), key, value.c_str(), file) != FALSE;
}

// The status's section: found by what the list reads, so that a list moved
// on the page keeps its status.
std::string StatusSection(const HostListSetting& list) {
  std::string identity = list.source + "\n" + list.categories;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(platform::Fnv1a(identity.data(), identity.size())));
  return std::string("Status ") + hex;
}

// Outside text made fit for one line of the file.
std::string SafeLine(const std::string& text) {
  return std::string(platform::Trim(platform::SafeText(text, 200), " "));
}

}  // namespace

ListsSettings ReadListsSettings(const char* file) {
  ListsSettings settings;
  int count = ReadInt(kListsSection, "Count", 0, file);
  if (count > kMaxHostLists) count = kMaxHostLists;
  for (int number = 1; number <= count; ++number) {
    std::string section = ListSection(number);
    HostListSetting list;
    list.source = ReadString(section.c_str(), "Source", file);
    if (list.source.empty()) continue;
    list.name = ReadString(section.c_str(), "Name", file);
    if (list.name.size() > kMaxListName) list.name.resize(kMaxListName);
    list.level = ReadInt(section.c_str(), "Level", 1, file);
    if (list.level < 1 || list.level > 3) list.level = 1;
    list.categories = ReadString(section.c_str(), "Categories", file);
    settings.lists.push_back(std::move(list));
  }
  SafeSearchSettings& safe = settings.safeSearch;
  safe.google = ReadInt(kSafeSearchSection, "Google", 0, file) != 0;
  int youtube = ReadInt(kSafeSearchSection, "YouTube", 0, file);
  safe.youtube = youtube >= 2   ? YouTubeRestriction::kStrict
                 : youtube == 1 ? YouTubeRestriction::kModerate
                                : YouTubeRestriction::kOff;
  safe.bing = ReadInt(kSafeSearchSection, "Bing", 0, file) != 0;
  safe.duckDuckGo = ReadInt(kSafeSearchSection, "DuckDuckGo", 0, file) != 0;
  safe.brave = ReadInt(kSafeSearchSection, "Brave", 0, file) != 0;
  return settings;
}

bool WriteListsSettings(const ListsSettings& settings, const char* file) {
  bool written = true;
  const int previous = ReadInt(kListsSection, "Count", 0, file);
  const int count = static_cast<int>(
      std::min<std::size_t>(settings.lists.size(), static_cast<std::size_t>(kMaxHostLists)));
  for (int number = 1; number <= count; ++number) {
    const HostListSetting& list = settings.lists[static_cast<std::size_t>(number - 1)];
    std::string section = ListSection(number);
    written = Write(section, "Name", list.name, file) && written;
    written = Write(section, "Source", list.source, file) && written;
    written = Write(section, "Level", std::to_string(list.level), file) && written;
    if (list.categories.empty()) {
      written = WritePrivateProfileString(section.c_str(), "Categories", nullptr, file) && written;
    } else {
      written = Write(section, "Categories", list.categories, file) && written;
    }
  }
  for (int number = count + 1; number <= std::min(previous, kMaxHostLists); ++number) {
    written =
        WritePrivateProfileString(ListSection(number).c_str(), nullptr, nullptr, file) && written;
  }
  written = Write(kListsSection, "Count", std::to_string(count), file) && written;
  const SafeSearchSettings& safe = settings.safeSearch;
  auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  written = Write(kSafeSearchSection, "Google", flag(safe.google), file) && written;
  written =
      Write(kSafeSearchSection, "YouTube", std::to_string(static_cast<int>(safe.youtube)), file) &&
      written;
  written = Write(kSafeSearchSection, "Bing", flag(safe.bing), file) && written;
  written = Write(kSafeSearchSection, "DuckDuckGo", flag(safe.duckDuckGo), file) && written;
  written = Write(kSafeSearchSection, "Brave", flag(safe.brave), file) && written;
  return written;
}

std::int64_t UpdateRequestTime(const char* file) {
  return ReadNumber(kListsSection, "UpdateRequested", 0, file);
}

bool RequestUpdate(std::int64_t now, const char* file) {
  return Write(kListsSection, "UpdateRequested", std::to_string(now), file);
}

HostListStatus ReadListStatus(const HostListSetting& list, const char* file) {
  HostListStatus status;
  std::string section = StatusSection(list);
  if (ReadString(section.c_str(), "Source", file) != list.source) return status;
  const char* name = section.c_str();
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
    if (!status.firstRefused.empty()) line("FirstRefused", SafeLine(status.firstRefused));
    line("Updated", std::to_string(status.updated));
    line("Checked", std::to_string(status.checked));
    if (!status.problem.empty()) line("Problem", SafeLine(status.problem));
  }
  std::string path = std::strchr(file, '/') != nullptr ? file : platform::WindowsFile(file);
  std::string temporary = path + ".new-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool written = fchmod(fd, 0644) == 0 && platform::WriteAll(fd, text);
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace lumarkin::settings
