// lumarkin-supervised: the supervised accounts' list as the sockets module
// and the engine read it (format/supervised_list.h), for the scripts
// (scripts/supervise.sh, scripts/supervised/lumarkin-rules.sh), which so
// never read it their own way. Installed beside lumarkin-rules.sh in
// /usr/lib/lumarkin.
//
//   lumarkin-supervised uids FILE     the supervised uids of the list, one a
//                                     line, in ascending order, once each
//   lumarkin-supervised check FILE    nothing: only the check
//   lumarkin-supervised service FILE  the uid of the filter service's account
//   lumarkin-supervised given UID...  the uids given (empty words say
//                                     nothing), checked as the list's "uid"
//                                     lines are, printed as by uids
//   lumarkin-supervised profiles FILE the supervised uids as by uids, each
//                                     with its profile's name after a blank
//                                     (none for the shared profile)
//   lumarkin-supervised offline DIR FROM TO
//                                     the no-Internet hours of the settings
//                                     file of the Windows directory DIR
//                                     between FROM and TO (seconds since
//                                     1970) in the machine's time zone, as
//                                     spans START-END of seconds since 1970,
//                                     one a line (schedule/offline.h);
//                                     "always" for a schedule of every hour,
//                                     nothing for none
//   lumarkin-supervised ports DIR     the outbound ports the settings file of
//                                     the Windows directory DIR opens
//                                     (settings/ports.h), one a line, in
//                                     ascending order; the mail ports when
//                                     it names none or DIR is no folder.
//                                     DNS, HTTP and HTTPS (53, 80, 443) are
//                                     never among them: the rules send those
//                                     to the resolver and the gateway
//   lumarkin-supervised trust-authority LIST CERTIFICATE PIN
//                                     the gateway's authority in CERTIFICATE
//                                     (PEM, as OpenSSL writes it anew), when
//                                     it is to be trusted machine-wide: read
//                                     as a file of the service's account of
//                                     LIST, its key the one pinned in PIN,
//                                     CA:TRUE, for servers alone, valid now
//                                     (authority_trust.h); otherwise nothing,
//                                     the reason named, and exit 1
//   lumarkin-supervised pin-authority LIST CERTIFICATE PIN
//                                     the key of the authority in CERTIFICATE
//                                     (read as above, a CA issued to itself)
//                                     pinned in PIN, a file of root's in a
//                                     folder of root's alone; run by the
//                                     install, never by the timer
//
// Two of root's steps on paths another account may have a folder on (the
// scripts call these rather than write or rmdir by path; root_paths.h says
// what is checked on the way):
//   lumarkin-supervised write-policy FOLDER PART
//                                     standard input (at most 1 MiB) as the
//                                     file of the policy's PART (options,
//                                     lists, safesearch, schedules) in
//                                     FOLDER, made when missing: options.ini
//                                     0640 with the service's group (it
//                                     holds the password's verifier), the
//                                     others 0644, root's. Exit 1, naming
//                                     the path, when FOLDER or a folder
//                                     above it is refused
//   lumarkin-supervised remove-folder PATH
//                                     rmdir PATH when it is an empty folder
//                                     of root's; nothing when it is not
//                                     there or not empty. Exit 1, naming
//                                     it, when PATH or the way to it is
//                                     refused (a link, another's folder)
//
// A list is refused whole when it cannot be read, when a line has a mistake
// (each is named, with its line), or when it names no service. Exit codes:
// 0 for a list without a mistake, 1 for one refused, 2 for a wrong command.
// offline exits with 1 when DIR is no folder; a schedule that cannot be
// read is named on standard error and counts as none, as the engine takes
// it. The rules' script runs offline as root on a folder of the service's
// account: the settings file is opened without following a link (nor a
// link on the way, but in a folder only root can change) and without
// waiting (a FIFO), and read only when it is a regular file of one name, at
// most 1 MiB, owned by root, the folder's owner or (in a set-group-ID
// folder, where a supervisor's save lands) the folder's group. Any other
// file is named on standard error and read as a schedule of every hour
// ("always"): the rules fail towards filtering, and the profile's accounts
// have no Internet until the file is a proper one again, rather than every
// hour of it because of a file the account could plant.
// ports names each word of the list that is no port on standard error
// and prints the others; it reads the settings file as offline does,
// and opens no port when the file is not a proper one.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format/supervised_list.h"
#include "platform/profile.h"
#include "root_paths.h"
#include "schedule/offline.h"
#include "schedule/zone.h"
#include "scripts/supervised/authority_trust.h"
#include "settings/ports.h"
#include "settings/settings_file.h"

namespace {

using lumarkin::filter::ReadUid;
using lumarkin::filter::SupervisedLine;
using lumarkin::filter::SupervisedLineKind;
using lumarkin::filter::SupervisedList;
using lumarkin::filter::SupervisedMistake;
using lumarkin::supervised::Descriptor;
using lumarkin::supervised::OpenFolder;

void Say(const std::string& message) {
  std::fprintf(stderr, "lumarkin-supervised: %s\n", message.c_str());
}

std::string Quoted(const char* word, std::size_t length) {
  return "\"" + std::string(word, length) + "\"";
}

// What is wrong with a line, as the scripts have always said it.
std::string Mistake(const SupervisedLine& line, const SupervisedList& list) {
  switch (line.mistake) {
    case SupervisedMistake::kNotTwoWords:
      return "expected \"uid N\", \"uid N PROFILE\" or \"service N\"";
    case SupervisedMistake::kNotAProfile:
      return Quoted(line.word, line.wordLength) +
             " is not a profile's name (1 to 32 of a-z, 0-9, _ and -)";
    case SupervisedMistake::kNotAUid:
      return Quoted(line.word, line.wordLength) + " is not a uid";
    case SupervisedMistake::kUnknownKeyword:
      return "unknown keyword " + Quoted(line.word, line.wordLength) + " (expected uid or service)";
    case SupervisedMistake::kRoot:
      return "root (uid 0) cannot be a supervised account";
    case SupervisedMistake::kServiceAccount:
      return "uid " + std::to_string(line.value) + " is the filter service's own account";
    case SupervisedMistake::kSecondService:
      return "a second \"service\" line (the service is named on line " +
             std::to_string(list.ServiceLine()) + ")";
    case SupervisedMistake::kNone:
      break;
  }
  return "a mistake";
}

void Print(const std::set<std::uint32_t>& uids) {
  for (std::uint32_t uid : uids) std::printf("%u\n", uid);
}

// uids, profiles, check and service: the list at `path`.
enum class Listing { kNone, kUids, kProfiles, kService };
int ReadList(const char* path, Listing listing, std::uint32_t* service = nullptr) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad()) {
    Say(std::string("cannot read ") + path + ": " + std::strerror(errno));
    return 1;
  }
  SupervisedList list(text.data(), text.size());
  bool refused = false;
  std::set<std::uint32_t> uids;
  std::map<std::uint32_t, std::string> profiles;
  list.ForEachLine([&](const SupervisedLine& line) {
    if (line.kind == SupervisedLineKind::kUid && uids.insert(line.value).second) {
      profiles[line.value] =
          std::string(line.profile != nullptr ? line.profile : "", line.profileLength);
    }
    if (line.kind != SupervisedLineKind::kMistake) return;
    Say(std::string(path) + ":" + std::to_string(line.number) + ": " + Mistake(line, list));
    refused = true;
  });
  if (!list.HasService()) {
    Say(std::string(path) +
        ": no \"service N\" line: without the service's account nobody is supervised");
    refused = true;
  }
  if (refused) return 1;
  if (service != nullptr) *service = list.Service();
  if (listing == Listing::kUids) Print(uids);
  if (listing == Listing::kService) std::printf("%u\n", list.Service());
  if (listing == Listing::kProfiles) {
    for (const auto& [uid, profile] : profiles) {
      std::printf(profile.empty() ? "%u\n" : "%u %s\n", uid, profile.c_str());
    }
  }
  return 0;
}

bool ReadTime(const char* text, std::int64_t* value) {
  char* end = nullptr;
  errno = 0;
  long long read = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = read;
  return true;
}

// The most of a settings file offline reads: far more than one holds.
constexpr off_t kSettingsLimit = 1 << 20;

// Where the settings file's text is read: nothing, with `absent` set, when
// there is none; nothing, with `why` said, when it is no file to read.
std::optional<std::string> ReadSettingsFile(const std::string& folder, bool* absent,
                                            std::string* why) {
  *absent = false;
  Descriptor dir(OpenFolder(folder));
  struct stat folderInfo {};
  if (dir.get() < 0 || fstat(dir.get(), &folderInfo) != 0) {
    *why = "the folder cannot be opened without following a link";
    return std::nullopt;
  }
  Descriptor file(openat(dir.get(), lumarkin::settings::kSettingsFileName,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      *absent = true;
    } else {
      *why = errno == ELOOP ? std::string("a link") : std::strerror(errno);
    }
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = "no regular file";
  } else if (info.st_nlink != 1) {
    *why = "a file of more than one name";
  } else if (info.st_size > kSettingsLimit) {
    *why = "larger than " + std::to_string(kSettingsLimit) + " bytes";
  } else if (info.st_uid != 0 && info.st_uid != folderInfo.st_uid &&
             !((folderInfo.st_mode & S_ISGID) != 0 && info.st_gid == folderInfo.st_gid)) {
    *why = "owned by uid " + std::to_string(info.st_uid) + ", not by root nor the folder's";
  }
  if (!why->empty()) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > static_cast<std::size_t>(kSettingsLimit)) {
      *why = "larger than " + std::to_string(kSettingsLimit) + " bytes";
      return std::nullopt;
    }
  }
  return text;
}

// offline: the no-Internet hours of a Windows directory's settings file.
int PrintOffline(const char* folder, const char* fromText, const char* toText) {
  std::int64_t from = 0;
  std::int64_t to = 0;
  if (!ReadTime(fromText, &from) || !ReadTime(toText, &to)) {
    Say("FROM and TO are seconds since 1970");
    return 2;
  }
  struct stat info {};
  if (folder[0] != '/' || stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
    Say(std::string(folder) + " is no Windows directory");
    return 1;
  }
  std::vector<std::string> problems;
  lumarkin::schedule::ScheduleSettings settings;
  bool absent = false;
  std::string why;
  std::optional<std::string> text = ReadSettingsFile(folder, &absent, &why);
  if (text) {
    settings =
        lumarkin::settings::ParseSchedules(lumarkin::platform::ProfileText(*text), &problems);
  }
  if (!why.empty()) {
    Say(std::string(folder) + "/" + lumarkin::settings::kSettingsFileName + " is not read (" + why +
        "): no Internet for its accounts until it is a regular file of the service's again");
    std::printf("always\n");
    return 0;
  }
  for (const std::string& problem : problems) {
    if (problem.find("NoInternet") != std::string::npos) Say(std::string(folder) + ": " + problem);
  }
  std::string zoneProblem;
  lumarkin::schedule::Zone zone = lumarkin::schedule::SystemZone(&zoneProblem);
  if (!zoneProblem.empty()) Say(zoneProblem);
  if (settings.noInternet.Full()) {
    std::printf("always\n");
    return 0;
  }
  for (const lumarkin::schedule::TimeSpan& span :
       lumarkin::schedule::MaskSpans(settings.noInternet, zone, from, to)) {
    std::printf("%lld-%lld\n", static_cast<long long>(span.start),
                static_cast<long long>(span.end));
  }
  return 0;
}

// ports: the open ports of a Windows directory's settings file.
int PrintPorts(const char* folder) {
  struct stat info {};
  std::vector<std::uint16_t> ports = lumarkin::settings::DefaultOpenPorts();
  if (folder[0] == '/' && stat(folder, &info) == 0 && S_ISDIR(info.st_mode)) {
    std::vector<std::string> problems;
    bool absent = false;
    std::string why;
    std::optional<std::string> text = ReadSettingsFile(folder, &absent, &why);
    if (text) {
      ports = lumarkin::settings::ParseOpenPorts(lumarkin::platform::ProfileText(*text), &problems);
    }
    if (!why.empty()) {
      Say(std::string(folder) + "/" + lumarkin::settings::kSettingsFileName + " is not read (" +
          why +
          "): no port is open for its accounts until it is a regular file of the service's again");
      return 0;
    }
    for (const std::string& problem : problems) Say(std::string(folder) + ": " + problem);
  }
  for (std::uint16_t port : ports) {
    if (port != 53 && port != 80 && port != 443) std::printf("%u\n", port);
  }
  return 0;
}

// given: uids from the command line.
int ReadGiven(int count, char** words) {
  std::set<std::uint32_t> uids;
  SupervisedList none(nullptr, 0);
  for (int i = 0; i < count; ++i) {
    if (words[i][0] == '\0') continue;  // between two commas of a list
    SupervisedLine line;
    line.word = words[i];
    line.wordLength = std::strlen(words[i]);
    if (!ReadUid(line.word, line.wordLength, &line.value)) {
      line.mistake = SupervisedMistake::kNotAUid;
    } else {
      line.mistake = lumarkin::filter::SupervisedUidMistake(line.value, false, 0);
    }
    if (line.mistake != SupervisedMistake::kNone) {
      Say(Mistake(line, none));
      return 1;
    }
    uids.insert(line.value);
  }
  Print(uids);
  return 0;
}

// The account the filter service runs as, whose group reads options.ini.
constexpr char kServiceAccount[] = "lumarkin";
// The most of a policy's file: what the policy's reader takes at most.
constexpr std::size_t kPolicyLimit = 1 << 20;

struct PolicyPart {
  const char* name;
  const char* file;
  mode_t mode;
  bool serviceGroup;
};
constexpr PolicyPart kPolicyParts[] = {
    {"options", "options.ini", 0640, true},
    {"lists", "lists.ini", 0644, false},
    {"safesearch", "safesearch.ini", 0644, false},
    {"schedules", "schedules.ini", 0644, false},
};

// write-policy: one part's file of an exported policy.
int WritePolicyPart(const std::string& folder, const std::string& partName) {
  const PolicyPart* part = nullptr;
  for (const PolicyPart& each : kPolicyParts) {
    if (partName == each.name) part = &each;
  }
  if (part == nullptr) {
    Say("\"" + partName + "\" is no part of a policy (options, lists, safesearch, schedules)");
    return 2;
  }
  gid_t group = 0;
  if (part->serviceGroup) {
    const struct group* entry = getgrnam(kServiceAccount);
    if (entry == nullptr) {
      Say(std::string("no group ") + kServiceAccount + ": " + part->file + " is not written");
      return 1;
    }
    group = entry->gr_gid;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Say(std::string("standard input: ") + std::strerror(errno));
      return 1;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kPolicyLimit) {
      Say(std::string(part->file) + " would be larger than " + std::to_string(kPolicyLimit) +
          " bytes");
      return 1;
    }
  }
  std::string problem;
  Descriptor dir(lumarkin::supervised::OpenRootFolder(folder, true, &problem));
  if (dir.get() < 0) {
    Say(problem + ": nothing was written in " + folder);
    return 1;
  }
  if (!lumarkin::supervised::WriteRootFile(dir.get(), part->file, text, part->mode, group,
                                           &problem)) {
    Say(folder + "/" + problem);
    return 1;
  }
  return 0;
}

// remove-folder: a folder the install made, taken away at the uninstall.
int RemoveFolder(const std::string& path) {
  std::string refusal;
  if (lumarkin::supervised::RemoveRootFolder(path, &refusal) ==
      lumarkin::supervised::Removal::kRefused) {
    Say(refusal);
    return 1;
  }
  return 0;
}

// trust-authority and pin-authority: the gateway's authority in
// `certificatePath`, read as a file of the service's account of the list in
// `listPath`, vetted against the pin in `pinPath` (authority_trust.h), or
// its key pinned there.
enum class AuthorityStep { kTrust, kPin };
int VetAuthorityFile(const char* listPath, const char* certificatePath, const char* pinPath,
                     AuthorityStep step) {
  namespace trust = lumarkin::supervised;
  using trust::AuthorityVerdict;
  const std::string certificate = certificatePath;
  std::uint32_t service = 0;
  if (ReadList(listPath, Listing::kNone, &service) != 0) {
    Say(std::string("the service's account is not known (") + listPath +
        "): the authority is not read");
    return 1;
  }
  bool absent = false;
  std::string why;
  std::optional<std::string> text = trust::ReadAuthorityFile(certificate, service, &absent, &why);
  if (!text && absent) {
    Say("no authority at " + certificate + " yet");
    return 1;
  }
  if (!text) {
    Say("refused: " + certificate + " is not read (" + why + ")");
    return 1;
  }
  std::optional<std::string> pin = trust::ReadPin(pinPath, &why);
  if (step == AuthorityStep::kTrust && !pin) {
    Say("refused: " + certificate + " is not trusted without the pin of the gateway's key (" +
        pinPath + ": " + why + "); lumarkin-supervise install pins it");
    return 1;
  }
  trust::AuthorityCheck check =
      trust::VetAuthority(*text, step == AuthorityStep::kTrust ? *pin : "", std::time(nullptr));
  const std::string refusal = "refused: the certificate in " + certificate + " (key " +
                              (check.keyPin.empty() ? "unknown" : check.keyPin) + ") " +
                              trust::DescribeVerdict(check.verdict);
  if (step == AuthorityStep::kTrust) {
    if (check.verdict != AuthorityVerdict::kTrusted) {
      Say(refusal);
      return 1;
    }
    std::fputs(check.pem.c_str(), stdout);
    return 0;
  }
  // The pin is of the key alone: an authority the gateway has yet to issue
  // again (for servers alone, or valid now) keeps its key when it does.
  if (check.verdict == AuthorityVerdict::kNoCertificate ||
      check.verdict == AuthorityVerdict::kNotSelfIssued ||
      check.verdict == AuthorityVerdict::kNotAnAuthority) {
    Say(refusal);
    return 1;
  }
  if (pin && *pin == check.keyPin) return 0;
  if (!trust::WritePin(pinPath, check.keyPin, &why)) {
    Say(std::string("cannot write the pin of the gateway's key to ") + pinPath + ": " + why);
    return 1;
  }
  Say(std::string(pin ? "the gateway's key changed; pinned the new one "
                      : "pinned the gateway's key ") +
      check.keyPin + " in " + pinPath);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (argc == 3 && command == "uids") return ReadList(argv[2], Listing::kUids);
  if (argc == 3 && command == "check") return ReadList(argv[2], Listing::kNone);
  if (argc == 3 && command == "service") return ReadList(argv[2], Listing::kService);
  if (argc == 3 && command == "profiles") return ReadList(argv[2], Listing::kProfiles);
  if (command == "given") return ReadGiven(argc - 2, argv + 2);
  if (command == "offline" && argc == 5) return PrintOffline(argv[2], argv[3], argv[4]);
  if (command == "ports" && argc == 3) return PrintPorts(argv[2]);
  if (command == "write-policy" && argc == 4) return WritePolicyPart(argv[2], argv[3]);
  if (command == "remove-folder" && argc == 3) return RemoveFolder(argv[2]);
  if (command == "trust-authority" && argc == 5) {
    return VetAuthorityFile(argv[2], argv[3], argv[4], AuthorityStep::kTrust);
  }
  if (command == "pin-authority" && argc == 5) {
    return VetAuthorityFile(argv[2], argv[3], argv[4], AuthorityStep::kPin);
  }
  std::fprintf(
      stderr,
      "usage: lumarkin-supervised uids FILE | check FILE | service FILE | profiles FILE | "
      "given UID... | offline DIR FROM TO | ports DIR | write-policy FOLDER PART | "
      "remove-folder PATH | trust-authority LIST CERTIFICATE PIN | "
      "pin-authority LIST CERTIFICATE PIN\n");
  return 2;
}
