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
//                                     (schedule/ports.h), one a line, in
//                                     ascending order; the mail ports when
//                                     it names none or DIR is no folder.
//                                     DNS, HTTP and HTTPS (53, 80, 443) are
//                                     never among them: the rules send those
//                                     to the resolver and the gateway
//
// A list is refused whole when it cannot be read, when a line has a mistake
// (each is named, with its line), or when it names no service. Exit codes:
// 0 for a list without a mistake, 1 for one refused, 2 for a wrong command.
// offline exits with 1 when DIR is no folder; a schedule that cannot be
// read is named on standard error and counts as none, as the engine takes
// it. ports names each word of the list that is no port on standard error
// and prints the others.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/supervised_list.h"
#include "schedule/offline.h"
#include "schedule/ports.h"
#include "schedule/settings.h"
#include "schedule/zone.h"

namespace {

using lumarkin::filter::ReadUid;
using lumarkin::filter::SupervisedLine;
using lumarkin::filter::SupervisedLineKind;
using lumarkin::filter::SupervisedList;
using lumarkin::filter::SupervisedMistake;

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
int ReadList(const char* path, Listing listing) {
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
  setenv("WINDIR", folder, 1);
  std::vector<std::string> problems;
  lumarkin::schedule::ScheduleSettings settings = lumarkin::schedule::ReadSchedules(&problems);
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
  std::vector<std::uint16_t> ports = lumarkin::schedule::DefaultOpenPorts();
  if (folder[0] == '/' && stat(folder, &info) == 0 && S_ISDIR(info.st_mode)) {
    setenv("WINDIR", folder, 1);
    std::vector<std::string> problems;
    ports = lumarkin::schedule::ReadOpenPorts(&problems);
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
  std::fprintf(stderr,
               "usage: lumarkin-supervised uids FILE | check FILE | service FILE | profiles FILE | "
               "given UID... | offline DIR FROM TO | ports DIR\n");
  return 2;
}
