// The policy folder read and checked, the Windows directory's settings read
// as a policy and written from one, and a policy exported (policy.h).
#include "policy/policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kernel.h"
#include "platform/profile.h"
#include "platform/textio.h"

namespace lumarkin::policy {
namespace {

// Both arrays are indexed by the value of Part, so their order must follow the enumerators of Part
// (kOptions, kLists, kSafeSearch, kSchedules). Adding a part means adding an entry to each array
// and to kParts.
constexpr const char* kPartFiles[4] = {"options.ini", "lists.ini", "safesearch.ini",
                                       "schedules.ini"};
constexpr const char* kPartNames[4] = {"options", "lists", "safesearch", "schedules"};

int Index(Part part) { return static_cast<int>(part); }

std::string Why(int error) { return std::strerror(error); }

// Whether someone other than the owner may change what `info` describes (a
// sticky folder lets nobody remove or rename another's entries).
bool OthersMayWrite(const struct stat& info) {
  // No group or other write bit means no one else may change the entry. Example: a folder of mode
  // 01777 (as /tmp) has the bits but is sticky, so the result is false; a regular file of mode
  // 0666 is not a folder, so the result is true.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
}

// The folder and every folder above it: folders of trusted owners that no
// one else may change. Root's own /etc passes; a folder a user made does not.
bool CheckFolders(const std::string& folder, const std::function<bool(uid_t)>& trusted,
                  bool& exists, std::string& problem) {
  // Walks from the folder up to "/", checking each level. Example: "/etc/lumarkin/policy", then
  // "/etc/lumarkin", then "/etc", then "/". `exists` is set first, so a full walk reports the
  // folder as present.
  exists = true;
  std::string path = folder;
  while (!path.empty()) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      // Only the policy folder itself may be missing, which means no policy. A missing folder
      // above it is a problem.
      if (errno == ENOENT && path == folder) {
        exists = false;
        return true;
      }
      problem = path + ": " + Why(errno);
      return false;
    }
    // The policy folder itself is never followed. lstat reports it as a link, and the S_ISDIR test
    // below refuses it. Links above the folder are replaced by their targets through stat.
    if (S_ISLNK(info.st_mode) && path != folder) {
      // A link above the folder (/etc/alternatives-like setups) counts by
      // what it points to, which must pass the same checks.
      if (stat(path.c_str(), &info) != 0) {
        problem = path + ": " + Why(errno);
        return false;
      }
    }
    if (!S_ISDIR(info.st_mode)) {
      problem = path + ": not a folder (a link or another file): the policy is not read";
      return false;
    }
    if (!trusted(info.st_uid)) {
      problem = path + ": owned by uid " + std::to_string(info.st_uid) +
                ", not by root: the policy is not read";
      return false;
    }
    if (OthersMayWrite(info)) {
      problem = path + ": others than its owner may change it: the policy is not read";
      return false;
    }
    // The check of "/" ends the walk. A slash at index 0 means the parent is root, so "/etc"
    // becomes "/".
    if (path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return true;
}

// The file `name` of the open folder, read whole when it is a regular file
// of a trusted owner that nobody else may change; `absent` when there is
// none.
bool ReadPolicyFile(int folder, const std::string& path, const char* name,
                    const std::function<bool(uid_t)>& trusted, bool& absent, std::string& text,
                    std::string& problem) {
  absent = false;
  // The open is relative to the folder descriptor that was already opened, so the folder checked
  // is the one read. O_NOFOLLOW turns a link into ELOOP, which is reported as a link. O_NONBLOCK
  // keeps the open of a pipe from waiting before fstat refuses it.
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) {
      absent = true;
      return true;
    }
    problem = path + ": " +
              (error == ELOOP ? std::string("a link, not a file of its own: not read") : Why(error));
    return false;
  }
  // Closes the descriptor on every return below.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* open) { close(*open); });
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    problem = path + ": " + Why(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    problem = path + ": not a regular file (a folder, a pipe or a device): not read";
    return false;
  }
  if (!trusted(info.st_uid)) {
    problem = path + ": owned by uid " + std::to_string(info.st_uid) + ", not by root: not read";
    return false;
  }
  if (OthersMayWrite(info)) {
    problem = path + ": others than its owner may change it: not read";
    return false;
  }
  // Refuses early by the stated size. The check inside the loop also bounds `text` when more bytes
  // arrive than fstat reported.
  if (static_cast<std::size_t>(info.st_size) > kMaxPolicyFile) {
    problem = path + ": larger than " + std::to_string(kMaxPolicyFile) + " bytes: not read";
    return false;
  }
  text.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = path + ": " + Why(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxPolicyFile) {
      problem = path + ": larger than " + std::to_string(kMaxPolicyFile) + " bytes: not read";
      return false;
    }
  }
  return true;
}

// Example: "lists.ini" and ".ini" both end in ".ini", so a file named just ".ini" is checked and
// then refused as unknown.
bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An "*.ini" in the folder that is none of the four: refused, as a misspelt
// name would leave its part to the supervisor without a word.
bool CheckNames(int folder, const std::string& path, std::string& problem) {
  // closedir closes the descriptor that fdopendir took over, so listing a duplicate leaves the
  // caller's descriptor open for the openat calls that follow.
  int copy = dup(folder);
  if (copy < 0) {
    problem = path + ": " + Why(errno);
    return false;
  }
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    problem = path + ": " + Why(errno);
    close(copy);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (!EndsWith(name, ".ini")) continue;
    bool known = false;
    // Names are compared with case, so "Options.ini" is refused even though keys and sections
    // inside the files match without case.
    for (const char* file : kPartFiles) known = known || name == file;
    if (!known) {
      problem = path + "/" + name +
                ": not a file of a policy (options.ini, lists.ini, safesearch.ini, "
                "schedules.ini): the policy is not read";
      ok = false;
      break;
    }
  }
  closedir(listing);
  return ok;
}

// The stored options as the library loads them, as a copy.
bool StoredOptions(OptionsCopy& copy, std::string& problem) {
  // The record is loaded by the library, its load problem is asked for (nonzero means failure),
  // and only then is it copied. The record is freed on every path after allocation.
  OptionsRecord* record = VARNOSK_Alloc();
  if (record == nullptr) {
    problem = "out of memory";
    return false;
  }
  VARNOSK_Load(record);
  bool ok = VARNOSK_GetLoadProblem(nullptr, 0) == 0;
  if (!ok) {
    problem = platform::WindowsFile("VARNOSK.DAT") + ": damaged, or of a newer version";
  } else if (!CopyOptions(*record, copy, &problem)) {
    problem = platform::WindowsFile("VARNOSK.DAT") + ": " + problem;
    ok = false;
  }
  VARNOSK_Free(record);
  return ok;
}

// Only the changes of one part's sections.
std::vector<platform::ProfileChange> Only(const std::vector<platform::ProfileChange>& changes,
                                          bool safeSearch) {
  std::vector<platform::ProfileChange> kept;
  for (const platform::ProfileChange& change : changes) {
    // With `safeSearch` true, only the SafeSearch section's changes are kept; with false, all the
    // others. This lets the output of ListsChanges, which covers both, be split by the part that
    // differs.
    if ((change.section == settings::kSafeSearchSection) == safeSearch) kept.push_back(change);
  }
  return kept;
}

}  // namespace

const char* PartFile(Part part) { return kPartFiles[Index(part)]; }
const char* PartName(Part part) { return kPartNames[Index(part)]; }

std::optional<Part> PartNamed(std::string_view name) {
  for (Part part : kParts)
    if (name == PartName(part)) return part;
  return std::nullopt;
}

// A part is governed exactly when its optional holds a value. The final return is reached only for
// a value outside the four enumerators.
bool Policy::Governs(Part part) const {
  switch (part) {
    case Part::kOptions:
      return options.has_value();
    case Part::kLists:
      return lists.has_value();
    case Part::kSafeSearch:
      return safeSearch.has_value();
    case Part::kSchedules:
      return schedules.has_value();
  }
  return false;
}

bool Policy::Empty() const {
  for (Part part : kParts)
    if (Governs(part)) return false;
  return true;
}

// Root, or the effective user running the reader.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool ReadPolicy(const std::string& folder, Policy& policy, std::string& problem,
                const std::function<bool(uid_t)>& trusted) {
  Policy read;
  bool exists = false;
  // CheckFolders finds each parent by the last '/' and stops only at "/", so it needs a path that
  // starts with one.
  if (folder.empty() || folder[0] != '/') {
    problem = "\"" + folder + "\": the policy's folder is no absolute path";
    return false;
  }
  // The parts are gathered in the local `read`. `policy` is assigned only once the folder is
  // absent or every file has parsed, so a failure leaves the caller's policy as it was.
  if (!CheckFolders(folder, trusted, exists, problem)) return false;
  if (!exists) {
    policy = read;
    return true;
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = folder + ": " + Why(errno);
    return false;
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* open) { close(*open); });
  // Unknown "*.ini" names are refused before any part file is read or parsed.
  if (!CheckNames(fd, folder, problem)) return false;
  for (Part part : kParts) {
    std::string path = folder + "/" + PartFile(part);
    bool absent = false;
    std::string text;
    if (!ReadPolicyFile(fd, path, PartFile(part), trusted, absent, text, problem)) return false;
    if (absent) continue;
    if (!ParsePart(part, text, path, read, problem)) return false;
  }
  policy = read;
  return true;
}

std::string PolicyFolder(const std::string& profile) {
  const char* set = std::getenv(kPolicyFolderVariable);
  // The variable counts only when it is absolute. Trailing slashes are trimmed, while "/" alone is
  // kept. Example: for profile "kids" with no variable set, the result is
  // "/etc/lumarkin/policy/profiles/kids".
  std::string folder = set != nullptr && set[0] == '/' ? set : kPolicyFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (profile.empty()) return folder;
  return folder + "/" + kProfilesFolder + "/" + profile;
}

bool PresentSettings(Policy& policy, std::string& problem) {
  OptionsCopy options;
  if (!StoredOptions(options, problem)) return false;
  settings::Settings saved = settings::ReadSettings();
  policy.options = options;
  policy.lists = saved.lists.lists;
  policy.safeSearch = saved.lists.safeSearch;
  schedule::ScheduleSettings schedules = saved.schedules;
  // The settings' test clock offset is cleared, so the exported policy holds only the schedule
  // masks.
  schedules.testClockOffset = 0;
  policy.schedules = schedules;
  return true;
}

bool WritePolicy(const Policy& policy, bool& wrote, std::string& problem) {
  wrote = false;
  settings::Settings saved = settings::ReadSettings();
  std::vector<platform::ProfileChange> changes;
  settings::ListsSettings lists = saved.lists;
  // A part adds changes only when the policy governs it and differs from the saved settings.
  // `lists` accumulates both list parts, and each call to Only keeps just the sections of the part
  // being changed.
  if (policy.lists && *policy.lists != saved.lists.lists) {
    lists.lists = *policy.lists;
    auto part = Only(settings::ListsChanges(lists), false);
    changes.insert(changes.end(), part.begin(), part.end());
  }
  if (policy.safeSearch && *policy.safeSearch != saved.lists.safeSearch) {
    lists.safeSearch = *policy.safeSearch;
    auto part = Only(settings::ListsChanges(lists), true);
    changes.insert(changes.end(), part.begin(), part.end());
  }
  if (policy.schedules) {
    // Schedules are compared by NoInternet and the three levels' masks, the fields schedules.ini
    // carries.
    bool same = policy.schedules->noInternet == saved.schedules.noInternet;
    for (int level = 0; level < 3; ++level)
      same = same && policy.schedules->levels[level] == saved.schedules.levels[level];
    if (!same) {
      auto part = settings::SchedulesChanges(*policy.schedules);
      changes.insert(changes.end(), part.begin(), part.end());
    }
  }
  bool optionsDiffer = false;
  if (policy.options) {
    OptionsCopy stored;
    std::string ignored;
    // Stored options that cannot be read or copied count as different, so the policy's options are
    // written over them.
    optionsDiffer = !StoredOptions(stored, ignored) || !(stored == *policy.options);
  }
  // Nothing differs: true, with `wrote` still false and no file touched.
  if (changes.empty() && !optionsDiffer) return true;

  // The settings file as it is, to put back should the options fail.
  const std::string settingsPath = platform::WindowsFile(settings::kSettingsFileName);
  std::string before;
  struct stat beforeInfo {};
  // Records whether the settings file existed, its text and its mode, so a failed options save
  // below can restore it or remove the one this call created.
  bool hadSettings = stat(settingsPath.c_str(), &beforeInfo) == 0 &&
                     platform::ReadFileStart(settingsPath, kMaxPolicyFile * 4, before);
  if (!changes.empty()) {
    if (!settings::WriteSettings(changes)) {
      problem = settingsPath + ": " + Why(errno) + ": the policy is not in force yet";
      return false;
    }
    wrote = true;
  }
  if (optionsDiffer) {
    OptionsRecord* record = VARNOSK_Alloc();
    bool saved = false;
    // ENOMEM stands for a failed allocation. errno is cleared before the save and read right after
    // it, so VARNOSK_Free cannot change what is reported.
    int error = ENOMEM;
    if (record != nullptr) {
      PutOptions(*policy.options, *record);
      errno = 0;
      saved = VARNOSK_Save(record) != 0;
      error = errno;
      VARNOSK_Free(record);
    }
    if (!saved) {
      problem = platform::WindowsFile("VARNOSK.DAT") + ": " + Why(error) +
                ": the policy is not in force yet";
      // The settings file is put back only when this call wrote it.
      if (!changes.empty()) {
        if (hadSettings) {
          platform::ReplaceFileWhole(settingsPath, before, beforeInfo.st_mode & 07777);
        } else {
          unlink(settingsPath.c_str());
        }
      }
      return false;
    }
    wrote = true;
  }
  return true;
}

std::string PartText(const Policy& policy, Part part) {
  switch (part) {
    case Part::kOptions:
      return policy.options ? OptionsText(*policy.options) : std::string();
    case Part::kLists:
      return policy.lists ? ListsText(*policy.lists) : std::string();
    case Part::kSafeSearch:
      return policy.safeSearch ? SafeSearchText(*policy.safeSearch) : std::string();
    case Part::kSchedules:
      return policy.schedules ? SchedulesText(*policy.schedules) : std::string();
  }
  return {};
}

bool ExportPolicy(const Policy& policy, const std::string& folder, std::string& problem,
                  mode_t optionsMode) {
  // A folder that already exists is used as it is, whatever its mode or owner.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    problem = folder + ": " + Why(errno);
    return false;
  }
  for (Part part : kParts) {
    if (!policy.Governs(part)) continue;
    std::string path = folder + "/" + PartFile(part);
    // options.ini holds the password verifier, so it gets the caller's mode (0640 by default); the
    // other files get 0644.
    mode_t mode = part == Part::kOptions ? optionsMode : 0644;
    // Files of parts the policy does not govern are neither written nor removed from the folder.
    if (!platform::ReplaceFileWhole(path, PartText(policy, part), mode)) {
      problem = path + ": " + Why(errno);
      return false;
    }
  }
  return true;
}

}  // namespace lumarkin::policy
