// lumarkin-report: the violations in the journal, per machine, per user, per
// entry and per day (room_report.h; the manual page debian/man/lumarkin-report.1).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/reports/tools/room_report.h"

namespace {

using namespace lumarkin::filter::report;

// What --help prints and every mistake repeats: an option taking a value
// takes one, and "..." after a bracket means the option may come again.
constexpr char kUsage[] =
    "usage: lumarkin-report [--directory FOLDER | --file FILE [--file FILE]...]\n"
    "                       [--since TIME] [--until TIME] [--room FILE] [--machine PATTERN]...\n"
    "                       [--user NAME]... [--level 1|2|3]... [--shared-accounts]\n"
    "                       [--by machine|user|entry|day] [--csv | --html [--title TEXT]]\n"
    "TIME:     YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS]\" (local time) or @SECONDS\n"
    "PATTERN:  a machine's name, or a shell pattern such as 'room12-pc*' (quoted)\n"
    "--room:   a file whose first line names the room (\"room: Room 12\"), then one\n"
    "          machine name or PATTERN a line ('#' begins a comment)\n"
    "accounts: a user name on each machine is an account of its own, unless\n"
    "          --shared-accounts says the names are the same on every machine\n";

// Prints the problem and the usage to standard error; exit status 2 marks a mistake in the command
// line, apart from 1 for a journal that cannot be read or output that cannot be written.
int Usage(const std::string& problem) {
  std::cerr << "lumarkin-report: " << problem << "\n" << kUsage;
  return 2;
}

// None for any other word, which main turns into a usage error.
std::optional<By> ParseBy(const std::string& text) {
  if (text == "machine") return By::kMachine;
  if (text == "user") return By::kUser;
  if (text == "entry") return By::kEntry;
  if (text == "day") return By::kDay;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Source source;
  Filter filter;
  Accounts accounts = Accounts::kPerMachine;
  std::optional<By> by;
  enum { kTable, kCsv, kHtml } output = kTable;
  std::optional<std::string> title;
  std::string room;
  // Options without a value are taken first, wherever they stand; --help returns at once, but only
  // when no earlier argument was already refused.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (option == "--csv") {
      output = kCsv;
      continue;
    }
    if (option == "--html") {
      output = kHtml;
      continue;
    }
    if (option == "--shared-accounts") {
      accounts = Accounts::kSharedNames;
      continue;
    }
    if (!option.starts_with("-")) {
      return Usage("\"" + option +
                   "\" is no option: each name takes an option of its own (--machine A "
                   "--machine B)");
    }
    if (option != "--directory" && option != "--file" && option != "--since" &&
        option != "--until" && option != "--room" && option != "--machine" && option != "--user" &&
        option != "--level" && option != "--by" && option != "--title") {
      return Usage("unknown option " + option);
    }
    // A value is taken from the next argument as it is, even one that starts with '-': "--user
    // --csv" asks for the user named --csv.
    if (i + 1 >= argc) return Usage(option + " wants a value");
    const std::string value = argv[++i];
    if (option == "--directory") {
      // --file may come again and adds a file; a repeated --directory keeps the last folder;
      // mixing the two in either order is refused.
      if (source.kind == Source::kFiles) return Usage("--directory and --file exclude each other");
      source.kind = Source::kDirectory;
      source.directory = value;
    } else if (option == "--file") {
      if (source.kind == Source::kDirectory) return Usage("--directory and --file exclude each other");
      source.kind = Source::kFiles;
      source.files.push_back(value);
    } else if (option == "--since" || option == "--until") {
      // Both bounds become microseconds; the reader keeps entries at or after --since and strictly
      // before --until.
      std::optional<std::int64_t> at = ParseTime(value);
      if (!at) return Usage("not a time: \"" + value + "\"");
      (option == "--since" ? filter.sinceUsec : filter.untilUsec) = at;
    } else if (option == "--room") {
      if (!room.empty()) return Usage("one --room at a time");
      std::ifstream file(value);
      std::stringstream text;
      text << file.rdbuf();
      // Checked after reading: a file that cannot be opened leaves the stream failed, while an
      // empty one passes here and is refused by ParseRoom.
      if (!file) return Usage("cannot read the room file \"" + value + "\"");
      std::string error;
      std::optional<Room> parsed = ParseRoom(text.str(), &error);
      if (!parsed) return Usage("the room file \"" + value + "\": " + error);
      room = parsed->name;
      // The room's machines join those of --machine in one set, so either widens the choice rather
      // than narrowing it.
      filter.machines.insert(parsed->machines.begin(), parsed->machines.end());
    } else if (option == "--machine") {
      if (value.empty()) return Usage("--machine wants a name or a pattern");
      filter.machines.insert(value);
    } else if (option == "--user") {
      filter.users.insert(value);
    } else if (option == "--level") {
      if (value != "1" && value != "2" && value != "3") return Usage("a level is 1, 2 or 3");
      filter.levels.insert(value[0] - '0');
    } else if (option == "--by") {
      by = ParseBy(value);
      if (!by) return Usage("--by takes machine, user, entry or day");
    } else if (option == "--title") {
      title = value;
    }
  }
  // The CSV of the violations one by one is written as they are read:
  // the report keeps none of them.
  bool headed = false;
  // The header goes out with the first row, so a read that fails writes nothing to standard
  // output; an empty result gets its header at the end.
  auto line = [&](const Entry& entry) {
    if (!headed) std::cout << CsvHeader();
    headed = true;
    std::cout << CsvLine(entry);
  };
  // Only the plain CSV is written while reading; a grouped output needs the whole tally first.
  // Passing no function also lets Read take a folder's files one at a time.
  const bool oneByOne = output == kCsv && !by;
  std::string error;
  std::optional<Reading> reading =
      Read(source, filter, accounts, &error,
           oneByOne ? std::function<void(const Entry&)>(line) : nullptr);
  if (!reading) {
    std::cerr << "lumarkin-report: " << error << "\n";
    return 1;
  }
  switch (output) {
    case kTable:
      std::cout << Table(*reading, by, room);
      break;
    case kCsv:
      // The CSV holds violations only; the forged entries are said beside it.
      if (std::string forged = ForgedLine(reading->forged); !forged.empty())
        std::cerr << "lumarkin-report: " << forged << "\n";
      // With --by the grouped counts replace the list of violations.
      if (by) {
        std::cout << Csv(reading->tally, *by);
      } else if (!headed) {
        std::cout << CsvHeader();
      }
      break;
    case kHtml:
      // A --title given takes precedence; otherwise the room's name, when a room file was read,
      // goes into the default title.
      if (!title) title = room.empty() ? "Lumarkin: violations" : "Lumarkin: violations in " + room;
      std::cout << Html(*reading, *title);
      break;
  }
  std::cout.flush();
  // A write that failed, such as to a closed pipe, turns into exit status 1 after the flush.
  return std::cout.good() ? 0 : 1;
}
