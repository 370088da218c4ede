// The settings file by section and key (settings.h): LUMARKIN.INI in the
// Windows directory, a profile file like WIN.INI (names without regard to
// case, blanks around names and values dropped, lines ending in CR LF,
// replaced whole under a lock). Until the layer reads and writes profile
// files other than WIN.INI, this is its own small reader and writer.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/kernel.h"
#include "platform/textio.h"
#include "schedule/settings.h"

namespace lumarkin::schedule {
namespace {

constexpr char kBlanks[] = " \t";

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) lines.emplace_back(platform::TakeLine(rest));
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// The section a line opens, or nothing.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = platform::Trim(line, kBlanks);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return platform::Trim(line.substr(1, close - 1), kBlanks);
}

// The key and value of a line in a section, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> EntryOf(std::string_view line) {
  line = platform::Trim(line, kBlanks);
  std::size_t equals = line.find('=');
  if (line.empty() || line.front() == ';' || equals == std::string_view::npos) return std::nullopt;
  return std::make_pair(platform::Trim(line.substr(0, equals), kBlanks),
                        platform::Trim(line.substr(equals + 1), kBlanks));
}

}  // namespace

std::optional<std::string> ReadSetting(const char* section, const char* key) {
  bool inSection = false;
  for (const std::string& line : Lines(platform::WindowsFile(kSettingsFileName))) {
    if (auto name = SectionOf(line)) {
      inSection = SameName(*name, section);
    } else if (auto entry = EntryOf(line); inSection && entry && SameName(entry->first, key)) {
      return std::string(entry->second);
    }
  }
  return std::nullopt;
}

bool WriteSetting(const char* section, const char* key, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  std::string path = platform::WindowsFile(kSettingsFileName);
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  std::vector<std::string> lines = Lines(path);
  std::string newLine = std::string(key) + "=" + value;
  bool inSection = false;
  std::optional<std::size_t> insertAt;
  bool done = false;
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = SectionOf(lines[i])) {
      if (inSection) break;
      inSection = SameName(*name, section);
      if (inSection) insertAt = i + 1;
    } else if (auto entry = EntryOf(lines[i]); inSection && entry) {
      if (SameName(entry->first, key)) {
        lines[i] = newLine;
        done = true;
      }
      insertAt = i + 1;
    }
  }
  if (!done && insertAt) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), newLine);
  } else if (!done) {
    if (!lines.empty() && !platform::Trim(lines.back(), kBlanks).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(newLine);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat existing {};
  bool written =
      fd >= 0 &&
      (stat(path.c_str(), &existing) != 0 || fchmod(fd, existing.st_mode & 07777) == 0) &&
      platform::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (fd >= 0) written = close(fd) == 0 && written;
  written = written && rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) unlink(temporary.c_str());
  close(lock);
  return written;
}

}  // namespace lumarkin::schedule
