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
//
// A list is refused whole when it cannot be read, when a line has a mistake
// (each is named, with its line), or when it names no service. Exit codes:
// 0 for a list without a mistake, 1 for one refused, 2 for a wrong command.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "format/supervised_list.h"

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
      return "expected \"uid N\" or \"service N\"";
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

enum class Printed { kNothing, kUids, kService };

// uids, check and service: the list at `path`.
int ReadList(const char* path, Printed print) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.is_open() || file.bad()) {
    Say(std::string("cannot read ") + path + ": " + std::strerror(errno));
    return 1;
  }
  SupervisedList list(text.data(), text.size());
  bool refused = false;
  std::set<std::uint32_t> uids;
  list.ForEachLine([&](const SupervisedLine& line) {
    if (line.kind == SupervisedLineKind::kUid) uids.insert(line.value);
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
  if (print == Printed::kUids) Print(uids);
  if (print == Printed::kService) std::printf("%u\n", list.Service());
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
  if (argc == 3 && command == "uids") return ReadList(argv[2], Printed::kUids);
  if (argc == 3 && command == "check") return ReadList(argv[2], Printed::kNothing);
  if (argc == 3 && command == "service") return ReadList(argv[2], Printed::kService);
  if (command == "given") return ReadGiven(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: lumarkin-supervised uids FILE | check FILE | service FILE | given UID...\n");
  return 2;
}
