// lumarkin-report: the violations in the journal, per machine, per user, per
// entry and per day (room_report.h; the manual page debian/man/lumarkin-report.1).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "engine/reports/tools/room_report.h"

namespace {

using namespace lumarkin::filter::report;

constexpr char kUsage[] =
    "usage: lumarkin-report [--directory FOLDER | --file FILE...] [--since TIME] [--until TIME]\n"
    "                       [--machine NAME...] [--user NAME...] [--level 1|2|3...]\n"
    "                       [--by machine|user|entry|day] [--csv | --html [--title TEXT]]\n"
    "TIME: YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS]\" (local time) or @SECONDS\n";

int Usage(const std::string& problem) {
  std::cerr << "lumarkin-report: " << problem << "\n" << kUsage;
  return 2;
}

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
  std::optional<By> by;
  enum { kTable, kCsv, kHtml } output = kTable;
  std::string title = "Lumarkin: violations";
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
    if (i + 1 >= argc) return Usage(option + " wants a value");
    const std::string value = argv[++i];
    if (option == "--directory") {
      if (source.kind == Source::kFiles) return Usage("--directory and --file exclude each other");
      source.kind = Source::kDirectory;
      source.directory = value;
    } else if (option == "--file") {
      if (source.kind == Source::kDirectory) return Usage("--directory and --file exclude each other");
      source.kind = Source::kFiles;
      source.files.push_back(value);
    } else if (option == "--since" || option == "--until") {
      std::optional<std::int64_t> at = ParseTime(value);
      if (!at) return Usage("not a time: \"" + value + "\"");
      (option == "--since" ? filter.sinceUsec : filter.untilUsec) = at;
    } else if (option == "--machine") {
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
    } else {
      return Usage("unknown option " + option);
    }
  }
  std::string error;
  std::optional<Reading> reading = Read(source, filter, &error);
  if (!reading) {
    std::cerr << "lumarkin-report: " << error << "\n";
    return 1;
  }
  switch (output) {
    case kTable:
      std::cout << Table(*reading, by);
      break;
    case kCsv:
      // The CSV holds violations only; the forged entries are said beside it.
      if (std::string forged = ForgedLine(reading->forged); !forged.empty())
        std::cerr << "lumarkin-report: " << forged << "\n";
      std::cout << Csv(reading->violations, by);
      break;
    case kHtml:
      std::cout << Html(*reading, title);
      break;
  }
  std::cout.flush();
  return std::cout.good() ? 0 : 1;
}
