// Profile strings: GetProfileString and WriteProfileString over WIN.INI in
// the Windows directory, and their private twins over a profile file of the
// caller's choice (GetPrivateProfileString, GetPrivateProfileInt,
// WritePrivateProfileString).
// Where it differs from the old platform, and why: docs/platform.md.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "platform/profile.h"
#include "platform/textio.h"

namespace lumarkin::platform {
namespace {

constexpr const char kProfileName[] = "WIN.INI";
constexpr const char kBlanks[] = " \t";

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The UTF-8 byte-order mark that some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool HasByteOrderMark(std::string_view text) { return text.starts_with(kByteOrderMark); }

// The file's lines without their line ends (CR LF or LF), and without a
// byte-order mark, which would otherwise hide the first section's header.
std::vector<std::string> SplitLines(std::string_view text) {
  if (HasByteOrderMark(text)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// A section header's name, or nothing when the line is not a header.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view trimmed = Trim(line, kBlanks);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(trimmed.substr(1, close - 1), kBlanks);
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// A "key = value" line, or nothing for comments, blank lines and text
// without '='.
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  std::string_view trimmed = Trim(line, kBlanks);
  if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
  size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyLine{Trim(trimmed.substr(0, equals), kBlanks),
                 Trim(trimmed.substr(equals + 1), kBlanks)};
}

// Whole-file read; nothing when the file cannot be read (absent or not).
std::optional<std::string> ReadWhole(const std::string& path, bool* absent) {
  *absent = false;
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *absent = errno == ENOENT;
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// A profile file: a name with a '/' as it stands; a bare name in the
// Windows directory, or an existing file of that name in another case.
// Empty when the directory is unavailable or there is no name.
std::string ProfilePath(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return {};
  if (std::strchr(fileName, '/') != nullptr) return fileName;
  std::string folder = WindowsDirectory();
  if (folder.empty()) return {};
  std::string found = FindFileNoCase(folder, fileName);
  return found.empty() ? WindowsFile(fileName) : found;
}

std::optional<std::string> FindValue(const std::vector<std::string>& lines,
                                     std::string_view section, std::string_view key) {
  bool inSection = false;
  for (const std::string& line : lines) {
    if (auto name = SectionName(line)) {
      inSection = EqualNoCase(*name, section);
      continue;
    }
    if (!inSection) continue;
    auto entry = ParseKeyLine(line);
    if (entry && EqualNoCase(entry->key, key)) return std::string(entry->value);
  }
  return std::nullopt;
}

// Which section each line belongs to: the line of its header, or nothing
// before the first header.
std::vector<std::optional<size_t>> SectionOfLines(const std::vector<std::string>& lines,
                                                  std::string_view section) {
  std::vector<std::optional<size_t>> owners(lines.size());
  std::optional<size_t> current;
  bool matching = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = SectionName(lines[i])) {
      matching = EqualNoCase(*name, section);
      current = i;
    }
    if (matching) owners[i] = current;
  }
  return owners;
}

// Applies one write to the lines; returns whether anything changed.
bool ApplyWrite(std::vector<std::string>& lines, std::string_view section, const char* key,
                const char* value) {
  // owners[i] is set when line i lies in a section of the wanted name.
  std::vector<std::optional<size_t>> owners = SectionOfLines(lines, section);
  auto isKeyLine = [&](size_t i, std::string_view keyName) {
    if (!owners[i] || *owners[i] == i) return false;
    auto entry = ParseKeyLine(lines[i]);
    return entry && EqualNoCase(entry->key, keyName);
  };
  std::vector<std::string> kept;
  kept.reserve(lines.size() + 3);

  if (key == nullptr || value == nullptr) {
    // Remove the whole section(s), or every line of that key in them.
    std::string_view keyName = key != nullptr ? Trim(key, kBlanks) : std::string_view{};
    for (size_t i = 0; i < lines.size(); ++i) {
      bool drop = key == nullptr ? owners[i].has_value() : isKeyLine(i, keyName);
      if (!drop) kept.push_back(std::move(lines[i]));
    }
    bool changed = kept.size() != lines.size();
    lines = std::move(kept);
    return changed;
  }

  std::string_view keyName = Trim(key, kBlanks);
  std::string newLine = std::string(keyName) + "=" + value;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isKeyLine(i, keyName)) continue;
    // The first line of the key is the one a reader sees: set it there.
    auto entry = ParseKeyLine(lines[i]);
    if (entry->value == Trim(value, kBlanks)) return false;
    lines[i] = std::string(entry->key) + "=" + value;
    return true;
  }

  // A new key goes after the last key line of the first section of that
  // name, so that blank lines and comments leading to the next section stay
  // where they are; right after the header when the section has no keys.
  std::optional<size_t> insertAt;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!owners[i]) continue;
    if (insertAt && *owners[i] == i) break;  // a second section of that name
    if (*owners[i] == i || ParseKeyLine(lines[i])) insertAt = i + 1;
  }
  if (insertAt) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), newLine);
  } else {
    if (!lines.empty() && !Trim(lines.back(), kBlanks).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(newLine);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces `path` with `text` whole (ReplaceFileWhole), keeping the mode of
// the file in place; `newFileMode` for a file made anew.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t newFileMode) {
  struct stat existing {};
  mode_t mode = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode;
  return ReplaceFileWhole(path, text, mode);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool SafeToWrite(const char* section, const char* key, const char* value) {
  std::string_view sectionName = Trim(section, kBlanks);
  if (sectionName.empty() || HasLineBreak(sectionName) ||
      sectionName.find(']') != std::string_view::npos) {
    return false;
  }
  if (key != nullptr) {
    std::string_view keyName = Trim(key, kBlanks);
    if (keyName.empty() || HasLineBreak(keyName) || keyName.find('=') != std::string_view::npos ||
        keyName.front() == '[' || keyName.front() == ';') {
      return false;
    }
  }
  return value == nullptr || !HasLineBreak(value);
}

// The value of `key` in `section` of the profile at `path`, or nothing.
std::optional<std::string> ReadValue(const std::string& path, LPCSTR section, LPCSTR key) {
  if (path.empty() || section == nullptr || key == nullptr) return std::nullopt;
  bool absent = false;
  std::optional<std::string> text = ReadWhole(path, &absent);
  if (!text) return std::nullopt;
  return FindValue(SplitLines(*text), Trim(section, kBlanks), Trim(key, kBlanks));
}

int CopyValue(const std::optional<std::string>& value, LPCSTR def, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string result = value ? *value : def != nullptr ? def : "";
  size_t copied = std::min(result.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, result.data(), copied);
  buffer[copied] = '\0';
  return static_cast<int>(copied);
}

// Makes `changes` to the profile at `path` in one write, under the lock.
bool ChangeProfile(const std::string& path, const std::vector<ProfileChange>& changes,
                   mode_t newFileMode) {
  for (const ProfileChange& change : changes) {
    if (!SafeToWrite(change.section.c_str(), change.key ? change.key->c_str() : nullptr,
                     change.value ? change.value->c_str() : nullptr)) {
      return false;
    }
  }
  if (path.empty()) return false;

  FileDescriptor lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return false;
  // In a folder shared with a group (set-group-ID) the group's members
  // write the file too, and each of them takes the lock.
  struct stat folder {}, lockInfo {};
  if (stat(FolderOf(path).c_str(), &folder) == 0 && (folder.st_mode & S_ISGID) != 0 &&
      fstat(lock.get(), &lockInfo) == 0 && lockInfo.st_uid == geteuid() &&
      (lockInfo.st_mode & 0060) != 0060) {
    fchmod(lock.get(), 0660);
  }
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  // The lock is dropped when its descriptor closes.

  bool absent = false;
  std::optional<std::string> text = ReadWhole(path, &absent);
  if (!text && !absent) return false;
  std::vector<std::string> lines = text ? SplitLines(*text) : std::vector<std::string>{};
  bool changed = false;
  for (const ProfileChange& change : changes) {
    changed = ApplyWrite(lines, Trim(change.section, kBlanks),
                         change.key ? change.key->c_str() : nullptr,
                         change.value ? change.value->c_str() : nullptr) ||
              changed;
  }
  if (!changed) return true;

  // A mark the file began with stays where it was.
  std::string output(text && HasByteOrderMark(*text) ? kByteOrderMark : std::string_view{});
  for (const std::string& line : lines) {
    output += line;
    output += "\r\n";
  }
  return ReplaceFile(path, output, newFileMode);
}

}  // namespace

std::string PrivateProfilePath(const char* fileName) { return ProfilePath(fileName); }

ProfileText::ProfileText(std::string_view text) : lines_(SplitLines(text)) {}

std::optional<std::string> ProfileText::Value(std::string_view section,
                                              std::string_view key) const {
  return FindValue(lines_, Trim(section, kBlanks), Trim(key, kBlanks));
}

bool ProfileText::HasSection(std::string_view section) const {
  section = Trim(section, kBlanks);
  return std::any_of(lines_.begin(), lines_.end(), [section](const std::string& line) {
    std::optional<std::string_view> name = SectionName(line);
    return name && EqualNoCase(*name, section);
  });
}

ProfileText ReadPrivateProfile(const char* fileName) {
  std::string path = ProfilePath(fileName);
  if (path.empty()) return {};
  bool absent = false;
  std::optional<std::string> text = ReadWhole(path, &absent);
  return text ? ProfileText(*text) : ProfileText();
}

unsigned ProfileNumber(std::string_view digits) {
  // The leading decimal digits, as the old platform read them: none give 0,
  // and so does a negative number.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    if (digits.front() == '-') return 0;
    digits.remove_prefix(1);
  }
  unsigned long long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 0xFFFFFFFFULL) return 0xFFFFFFFFU;
  }
  return static_cast<unsigned>(number);
}

bool ChangePrivateProfile(const char* fileName, const std::vector<ProfileChange>& changes,
                          mode_t newFileMode) {
  return ChangeProfile(ProfilePath(fileName), changes, newFileMode);
}

}  // namespace lumarkin::platform

int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size) {
  return GetPrivateProfileString(section, key, def, buffer, size, lumarkin::platform::kProfileName);
}

BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value) {
  return WritePrivateProfileString(section, key, value, lumarkin::platform::kProfileName);
}

int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size,
                            LPCSTR fileName) {
  using namespace lumarkin::platform;
  if (buffer == nullptr || size <= 0) return 0;
  return CopyValue(ReadValue(ProfilePath(fileName), section, key), def, buffer, size);
}

UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int def, LPCSTR fileName) {
  using namespace lumarkin::platform;
  std::optional<std::string> value = ReadValue(ProfilePath(fileName), section, key);
  if (!value) return static_cast<UINT>(def);
  return ProfileNumber(*value);
}

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  using namespace lumarkin::platform;
  if (section == nullptr) return FALSE;
  ProfileChange change{section, key != nullptr ? std::optional<std::string>(key) : std::nullopt,
                       value != nullptr ? std::optional<std::string>(value) : std::nullopt};
  return ChangeProfile(ProfilePath(fileName), {change}, 0644) ? TRUE : FALSE;
}
