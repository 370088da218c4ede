// A policy: the settings of many machines in plain text files that
// configuration management places and compares, one folder of them for the
// machine-wide service of supervised accounts (and one for each of its
// profiles), root's:
//
//   /etc/lumarkin/policy/                  the shared profile's
//   /etc/lumarkin/policy/profiles/NAME/    the profile NAME's
//
// Each of its four files governs one part of the settings whole; a part
// whose file is absent stays the supervisor's, in the configuration program:
//
//   options.ini      the options record, every field of it and its three
//                    lists (stored in VARNOSK.DAT)
//   lists.ini        the subscribed host lists      (LUMARKIN.INI [List n])
//   safesearch.ini   the SafeSearch switches        (LUMARKIN.INI [SafeSearch])
//   schedules.ini    the levels' weekly hours and the hours without
//                    Internet                       (LUMARKIN.INI [Schedules])
//
// The files are "[Section]" lines and "Key=Value" lines; a line whose first
// non-blank is '#' or ';' is a comment, and blanks around keys and values
// are dropped. Keys and sections are matched without regard to case. Every
// file ends with a line end (one cut short rarely does), holds each of its
// keys exactly once, and nothing it does not know: anything else is refused,
// naming the file and the line, and the folder is then not taken at all.
// Other files than "*.ini" (a README, a version control's folder) are left
// alone; an unknown "*.ini" is refused, as a misspelt name would otherwise
// be silently left out.
//
// options.ini is the record's text, exact: a record written out and read
// back is the same record, byte for byte (its texts' bytes after their end
// and its lists' slots after their count, which nothing reads, come back as
// zeros). Its texts are UTF-8 as they stand, with "\\" for a backslash and
// "\xHH" for any other byte (a control byte, a byte of no well-formed
// UTF-8 character, a blank at either end):
//
//   [Options]
//   EnableSystem=1            ; each flag 0..65535, as stored (0 is off)
//   EnableLogging=0
//   EnableNotification=0
//   EnablePhraseScanning=1
//   EnableDomainScanning=1
//   EnableNewsGroupsScanning=1
//   SupervisorName=Supervisor ; at most 127 bytes
//   SupervisorAddress=
//   MailHost=
//   MailPort=25               ; a 32-bit signed number
//   PasswordVerifier=a1$...   ; the verifier of the access password, never
//                             ; the password (at most 63 bytes)
//   [Level 1]                 ; and [Level 2], [Level 3]
//   Censor=1
//   Log=0
//   Email=0
//   Disconnect=0
//   [Phrases]                 ; and [Domains], [NewsGroups]: each entry a
//   Entry=1 [fuck][you]       ; level 0..65535 and its text, in order, at
//                             ; most 63 of them
//
// lists.ini: [List 1] .. [List N] in order (at most 64), each with Name (at
// most 127 bytes), Source (a file, a folder or an https:// address), Level
// (1..3) and, for a category tree, Categories. safesearch.ini: [SafeSearch]
// Google, Bing, DuckDuckGo and Brave (0 or 1) and YouTube (0 off, 1
// moderate, 2 strict). schedules.ini: [Schedules] Level1, Level2, Level3 and
// NoInternet, each the week's hours as the settings file writes them
// (schedule/settings.h).
//
// What the folder and files may be: the folder and every folder above it a
// folder (not a link) of a trusted owner (root, or the reader's own account)
// that nobody else may write (a sticky folder such as /tmp aside); each
// file a regular file (not a link, a pipe or a device) of a trusted owner,
// writable by nobody else, of at most kMaxPolicyFile bytes. options.ini
// holds the password's verifier: place it readable by root and the
// service's group only (0640 root:lumarkin).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/varnosk.h"
#include "schedule/settings.h"
#include "settings/settings_file.h"

namespace lumarkin::policy {

inline constexpr char kPolicyFolder[] = "/etc/lumarkin/policy";
// The environment variable that names another folder (the tests' own).
inline constexpr char kPolicyFolderVariable[] = "LUMARKIN_POLICY_DIR";
inline constexpr char kProfilesFolder[] = "profiles";
inline constexpr std::size_t kMaxPolicyFile = 1 << 20;

enum class Part { kOptions, kLists, kSafeSearch, kSchedules };
inline constexpr Part kParts[] = {Part::kOptions, Part::kLists, Part::kSafeSearch,
                                  Part::kSchedules};
// "options.ini", "lists.ini", "safesearch.ini", "schedules.ini".
const char* PartFile(Part part);
// "options", "lists", "safesearch", "schedules", as the commands name them.
const char* PartName(Part part);
std::optional<Part> PartNamed(std::string_view name);

// The options record's own copy, as the record and its lists hold them: the
// record with its list fields 0, and the lists' entries up to their count
// with zeros behind each text.
struct OptionsCopy {
  OptionsRecord record;
  ScanList lists[3];  // phrases, domains, news groups
  OptionsCopy();
  bool operator==(const OptionsCopy& other) const;
};

// The record and lists `record` points to, as a copy; false (with `problem`)
// when a list's count is outside 0..63 or a text has no end in its field.
bool CopyOptions(const OptionsRecord& record, OptionsCopy& copy, std::string* problem = nullptr);
// The copy's settings and lists written over `record` and its own lists.
void PutOptions(const OptionsCopy& copy, OptionsRecord& record);

// The text of options.ini for `copy`. Every copy that CopyOptions makes has
// one.
std::string OptionsText(const OptionsCopy& copy);
std::string ListsText(const std::vector<settings::HostListSetting>& lists);
std::string SafeSearchText(const settings::SafeSearchSettings& safeSearch);
std::string SchedulesText(const schedule::ScheduleSettings& schedules);

// What a policy folder holds: each part its file governs, read whole.
struct Policy {
  std::optional<OptionsCopy> options;
  std::optional<std::vector<settings::HostListSetting>> lists;
  std::optional<settings::SafeSearchSettings> safeSearch;
  std::optional<schedule::ScheduleSettings> schedules;  // the masks; no test clock
  bool Governs(Part part) const;
  bool Empty() const;
  bool operator==(const Policy&) const = default;
};

// One file's text read as its part; false with "<name>, line N: why" in
// `problem` (`name` is the file's path or name, as the message should say
// it).
bool ParsePart(Part part, std::string_view text, const std::string& name, Policy& policy,
               std::string& problem);

// Whose folders and files a policy may be: root's, or the reader's own
// account's (the service does not write /etc; the tests own theirs).
bool TrustedOwner(uid_t uid);

// Reads the policy folder `folder` whole: every file checked and read
// before anything is taken. True with the policy (empty when the folder is
// absent, or holds none of the four files); false with `problem` ("<path>,
// line N: why" or "<path>: why") when any of it cannot be taken.
bool ReadPolicy(const std::string& folder, Policy& policy, std::string& problem,
                const std::function<bool(uid_t)>& trusted = TrustedOwner);

// The policy folder of the service of `profile` (empty: the shared one):
// kPolicyFolderVariable's folder when it names one, else kPolicyFolder;
// a profile's is "profiles/NAME" in it.
std::string PolicyFolder(const std::string& profile);

// ---- The Windows directory's settings ------------------------------------------

// The settings the Windows directory holds now, as a policy of all four
// parts: the stored options as the library loads them, and the settings
// file's parts. False with `problem` when the stored options are damaged or
// cannot be copied (nothing sound to export).
bool PresentSettings(Policy& policy, std::string& problem);

// Writes the parts `policy` governs into the Windows directory where they
// differ from what is there: the settings file's sections in one write
// (its other keys left alone), then the stored options. When the stored
// options cannot be written, the settings file is put back as it was, so
// that the engine never takes half a policy. `wrote` tells whether a file
// was written. False with `problem` when something could not be written.
bool WritePolicy(const Policy& policy, bool& wrote, std::string& problem);

// The text of each part's file for `policy` (the parts it governs).
std::string PartText(const Policy& policy, Part part);

// Writes the files of the parts `policy` governs into `folder` (made when
// missing), each in one step; `optionsMode` for options.ini, which holds
// the verifier, 0644 for the rest. False with `problem`.
bool ExportPolicy(const Policy& policy, const std::string& folder, std::string& problem,
                  mode_t optionsMode = 0640);

}  // namespace lumarkin::policy
