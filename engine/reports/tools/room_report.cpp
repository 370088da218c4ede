// The room's report: reading the journal, counting, and the three outputs
// (room_report.h).
#include "engine/reports/tools/room_report.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "engine/reports/journal_ids.h"
#include "format/supervised_list.h"

namespace lumarkin::filter::report {

namespace {

// The fields of an entry that journald sets itself (room_report.h).
struct Sender {
  std::string unit;     // _SYSTEMD_UNIT
  std::string uid;      // _UID
  std::string machine;  // _MACHINE_ID
};

// Who may write violations here: the service's account on this machine.
struct ServiceHere {
  std::string machine;  // this machine's id, empty when unknown
  std::string uid;      // the account's uid, empty without the account
};

ServiceHere FindServiceHere() {
  ServiceHere here;
  sd_id128_t machine{};
  if (sd_id128_get_machine(&machine) >= 0) {
    char text[SD_ID128_STRING_MAX];
    here.machine = sd_id128_to_string(machine, text);
  }
  // Looked up when the report runs: sysusers.d chooses the uid per machine.
  if (const passwd* account = getpwnam(kServiceAccount); account != nullptr)
    here.uid = std::to_string(account->pw_uid);
  return here;
}

// lumarkin.service, or lumarkin@PROFILE.service for a profile's service.
bool IsServiceUnit(std::string_view unit) {
  constexpr std::string_view kShared = "lumarkin.service", kPrefix = "lumarkin@",
                             kSuffix = ".service";
  if (unit == kShared) return true;
  if (unit.size() <= kPrefix.size() + kSuffix.size() || !unit.starts_with(kPrefix) ||
      !unit.ends_with(kSuffix)) {
    return false;
  }
  std::string_view profile =
      unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size());
  return IsProfileName(profile.data(), profile.size());
}

// Whether the entry is the service's own (the rule in room_report.h).
bool FromService(const Sender& sender, const ServiceHere& here) {
  if (!IsServiceUnit(sender.unit) || sender.uid.empty()) return false;
  if (!here.machine.empty() && sender.machine == here.machine)
    return !here.uid.empty() && sender.uid == here.uid;
  return sender.uid != "0";
}

// The fields a violation's entry is read by.
void TakeField(std::string_view field, Entry& entry, Sender& sender, std::string& uid,
               std::string& list, std::string& listed, std::string& serial) {
  std::size_t equals = field.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view name = field.substr(0, equals);
  std::string value(field.substr(equals + 1));
  if (name == "_HOSTNAME") {
    entry.machine = std::move(value);
  } else if (name == "_SYSTEMD_UNIT") {
    sender.unit = std::move(value);
  } else if (name == "_UID") {
    sender.uid = std::move(value);
  } else if (name == "_MACHINE_ID") {
    sender.machine = std::move(value);
  } else if (name == "LUMARKIN_USER") {
    entry.user = std::move(value);
  } else if (name == "LUMARKIN_UID") {
    uid = std::move(value);
  } else if (name == "LUMARKIN_PROGRAM") {
    entry.program = std::move(value);
  } else if (name == "LUMARKIN_KIND") {
    entry.kind = std::move(value);
  } else if (name == "LUMARKIN_LEVEL") {
    entry.level = std::atoi(value.c_str());
  } else if (name == "LUMARKIN_ENTRY") {
    entry.entry = std::move(value);
  } else if (name == "LUMARKIN_LIST") {
    list = std::move(value);
  } else if (name == "LUMARKIN_LISTED_NAME") {
    listed = std::move(value);
  } else if (name == "LUMARKIN_ACTIONS") {
    entry.actions = std::move(value);
  } else if (name == "LUMARKIN_TEXT") {
    entry.text = std::move(value);
  } else if (name == "LUMARKIN_PROFILE") {
    entry.profile = std::move(value);
  } else if (name == "LUMARKIN_SERIAL") {
    serial = std::move(value);
  }
}

bool Passes(const Entry& entry, const std::string& uid, const Filter& filter) {
  if (!filter.machines.empty() && filter.machines.count(entry.machine) == 0) return false;
  if (!filter.users.empty() && filter.users.count(entry.user) == 0 &&
      (uid.empty() || filter.users.count(uid) == 0)) {
    return false;
  }
  return filter.levels.empty() || filter.levels.count(entry.level) != 0;
}

int Open(const Source& source, sd_journal** journal, std::string* error) {
  int result = 0;
  switch (source.kind) {
    case Source::kLocal:
      result = sd_journal_open(journal, 0);
      break;
    case Source::kDirectory: {
      struct stat status{};
      if (stat(source.directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *error = "no folder of journals \"" + source.directory + "\"";
        return -ENOENT;
      }
      result = sd_journal_open_directory(journal, source.directory.c_str(), 0);
      break;
    }
    case Source::kFiles: {
      std::vector<const char*> paths;
      for (const std::string& file : source.files) paths.push_back(file.c_str());
      paths.push_back(nullptr);
      result = sd_journal_open_files(journal, paths.data(), 0);
      break;
    }
  }
  if (result < 0) {
    std::string what = source.kind == Source::kLocal ? "the journal"
                       : source.kind == Source::kDirectory
                           ? "the journals in \"" + source.directory + "\""
                           : "the journal files named";
    *error = "cannot read " + what + ": " + std::strerror(-result);
  }
  return result;
}

std::string CsvField(const std::string& text) {
  std::string field = text;
  if (!field.empty() && std::strchr("=+-@", field[0]) != nullptr) field.insert(0, 1, '\'');
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string HtmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

const char* ByName(By by) {
  switch (by) {
    case By::kMachine:
      return "machine";
    case By::kUser:
      return "user";
    case By::kEntry:
      return "entry";
    case By::kDay:
      return "day";
  }
  return "";
}

std::vector<std::string> KeyColumns(By by) {
  if (by == By::kEntry) return {"kind", "entry"};
  return {ByName(by)};
}

constexpr By kAllGroupings[] = {By::kMachine, By::kUser, By::kEntry, By::kDay};

std::vector<std::string> Cells(const Row& row) {
  std::vector<std::string> cells = row.key;
  for (std::uint64_t number : {row.violations, row.levels[0], row.levels[1], row.levels[2],
                               row.machines, row.users}) {
    cells.push_back(std::to_string(number));
  }
  return cells;
}

std::vector<std::string> Header(By by) {
  std::vector<std::string> header = KeyColumns(by);
  for (const char* name : {"violations", "level 1", "level 2", "level 3", "machines", "users"})
    header.push_back(name);
  return header;
}

// "2026-12-07 to 2026-12-13: 1234 violations on 30 machines by 45 users".
std::string Summary(const std::vector<Entry>& entries) {
  if (entries.empty()) return "No violations.";
  auto [first, last] = std::minmax_element(
      entries.begin(), entries.end(),
      [](const Entry& a, const Entry& b) { return a.usec < b.usec; });
  std::set<std::string> machines;
  std::set<std::string> users;
  for (const Entry& entry : entries) {
    machines.insert(entry.machine);
    users.insert(entry.machine + '\n' + entry.user);
  }
  return Day(first->usec) + " to " + Day(last->usec) + ": " + std::to_string(entries.size()) +
         " violation(s) on " + std::to_string(machines.size()) + " machine(s) by " +
         std::to_string(users.size()) + " user(s)";
}

// Columns from `keys` on are counts, set to the right.
std::string TextTable(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows, std::size_t keys) {
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      std::string pad(widths[i] - std::min(widths[i], cells[i].size()), ' ');
      if (i > 0) text += "  ";
      text += i >= keys ? pad + cells[i] : cells[i] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string text = line(header);
  for (const auto& row : rows) text += line(row);
  return text;
}

// A violation's LUMARKIN_SERIAL, "SESSION-N" (128 bits in hexadecimal, a
// number), held in 24 bytes: a school's week has millions.
struct Serial {
  std::uint64_t high = 0, low = 0, number = 0;
  bool operator==(const Serial&) const = default;
};
struct SerialHash {
  std::size_t operator()(const Serial& serial) const {
    return static_cast<std::size_t>(serial.low ^ (serial.high * 0x9e3779b97f4a7c15ULL) ^
                                    (serial.number * 0xc2b2ae3d27d4eb4fULL));
  }
};

// None for a text of another form (no engine wrote it: counted, not merged).
std::optional<Serial> ParseSerial(const std::string& text) {
  if (text.size() < 34 || text[32] != '-') return std::nullopt;
  // The session as the writer made it (sd_id128_to_string), read back by
  // the library's own inverse.
  char session[SD_ID128_STRING_MAX];
  std::memcpy(session, text.data(), 32);
  session[32] = '\0';
  sd_id128_t id{};
  if (sd_id128_from_string(session, &id) < 0) return std::nullopt;
  Serial serial;
  serial.high = id.qwords[0];
  serial.low = id.qwords[1];
  if (text.size() > 32 + 1 + 20) return std::nullopt;
  for (std::size_t i = 33; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (serial.number > (UINT64_MAX - digit) / 10) return std::nullopt;
    serial.number = serial.number * 10 + digit;
  }
  return serial;
}

}  // namespace

std::optional<Reading> Read(const Source& source, const Filter& filter, std::string* error) {
  sd_journal* journal = nullptr;
  if (Open(source, &journal, error) < 0) return std::nullopt;
  for (std::string_view id : journal::kViolationIds)
    sd_journal_add_match(journal, ("MESSAGE_ID=" + std::string(id)).c_str(), 0);
  for (const std::string& machine : filter.machines)
    sd_journal_add_match(journal, ("_HOSTNAME=" + machine).c_str(), 0);
  if (filter.sinceUsec) {
    sd_journal_seek_realtime_usec(journal, static_cast<std::uint64_t>(*filter.sinceUsec));
  }
  const ServiceHere here = FindServiceHere();
  Reading reading;
  // The violations' serials (engine/reports/journal.h): an entry uploaded
  // twice is counted once. Entries of engines that wrote none count each.
  std::unordered_set<Serial, SerialHash> serials;
  while (sd_journal_next(journal) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal, &usec) < 0) continue;
    const auto at = static_cast<std::int64_t>(usec);
    if ((filter.sinceUsec && at < *filter.sinceUsec) || (filter.untilUsec && at >= *filter.untilUsec))
      continue;
    Entry entry;
    entry.usec = at;
    Sender sender;
    std::string uid;
    std::string list;
    std::string listed;
    std::string serial;
    const void* data = nullptr;
    std::size_t length = 0;
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_data(journal, &data, &length) > 0) {
      TakeField(std::string_view(static_cast<const char*>(data), length), entry, sender, uid, list,
                listed, serial);
    }
    // Before the serial is looked at: a forged entry must not pass for a
    // copy of the service's violation that bears the same serial.
    if (!FromService(sender, here)) {
      ++reading.forged[entry.machine];
      continue;
    }
    if (!list.empty() || !listed.empty()) entry.entry = list + ": " + listed;
    if (entry.user.empty()) entry.user = uid.empty() ? "?" : "uid " + uid;
    if (!Passes(entry, uid, filter)) continue;
    if (std::optional<Serial> key = ParseSerial(serial); key && !serials.insert(*key).second) {
      continue;
    }
    reading.violations.push_back(std::move(entry));
  }
  sd_journal_close(journal);
  return reading;
}

std::string ForgedLine(const std::map<std::string, std::uint64_t>& forged) {
  if (forged.empty()) return {};
  std::uint64_t total = 0;
  std::string machines;
  for (const auto& [machine, count] : forged) {
    total += count;
    machines += (machines.empty() ? "" : ", ") + machine + " " + std::to_string(count);
  }
  return "Forged, not counted: " + std::to_string(total) +
         " entries with a violation's id that the filter's service did not write (" + machines +
         ")";
}

std::optional<std::int64_t> ParseTime(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    long long seconds = std::strtoll(text.c_str() + 1, &end, 10);
    if (end == text.c_str() + 1 || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000000;
  }
  std::tm local{};
  int consumed = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n %2d:%2d%n:%2d%n", &year, &month, &day,
                           &consumed, &hour, &minute, &consumed, &second, &consumed);
  if ((fields != 3 && fields != 5 && fields != 6) || static_cast<std::size_t>(consumed) != text.size() ||
      month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000000;
}

std::string Day(std::int64_t usec) {
  std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::vector<Row> Count(const std::vector<Entry>& entries, By by) {
  struct Tally {
    Row row;
    std::set<std::string> machines;
    std::set<std::string> users;
  };
  std::map<std::vector<std::string>, Tally> tallies;
  for (const Entry& entry : entries) {
    std::vector<std::string> key;
    switch (by) {
      case By::kMachine:
        key = {entry.machine};
        break;
      case By::kUser:
        key = {entry.user};
        break;
      case By::kEntry:
        key = {entry.kind, entry.entry};
        break;
      case By::kDay:
        key = {Day(entry.usec)};
        break;
    }
    Tally& tally = tallies[key];
    ++tally.row.violations;
    if (entry.level >= 1 && entry.level <= 3) ++tally.row.levels[entry.level - 1];
    tally.machines.insert(entry.machine);
    // A login name is one user on one machine: "pupil" on two machines is two.
    tally.users.insert(entry.machine + '\n' + entry.user);
  }
  std::vector<Row> rows;
  for (auto& [key, tally] : tallies) {
    tally.row.key = key;
    tally.row.machines = tally.machines.size();
    tally.row.users = tally.users.size();
    rows.push_back(std::move(tally.row));
  }
  if (by != By::kDay) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.violations > b.violations; });
  }
  return rows;
}

std::string Table(const Reading& reading, std::optional<By> by) {
  const std::vector<Entry>& entries = reading.violations;
  std::string text = Summary(entries) + "\n";
  if (std::string forged = ForgedLine(reading.forged); !forged.empty()) text += forged + "\n";
  if (entries.empty()) return text;
  for (By grouping : kAllGroupings) {
    if (by && *by != grouping) continue;
    std::vector<std::vector<std::string>> rows;
    for (const Row& row : Count(entries, grouping)) rows.push_back(Cells(row));
    text += std::string("\nPer ") + ByName(grouping) + "\n" +
            TextTable(Header(grouping), rows, KeyColumns(grouping).size());
  }
  return text;
}

std::string Csv(const std::vector<Entry>& entries, std::optional<By> by) {
  auto line = [](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) text += (i > 0 ? "," : "") + CsvField(cells[i]);
    return text + "\r\n";
  };
  std::string text;
  if (by) {
    text = line(Header(*by));
    for (const Row& row : Count(entries, *by)) text += line(Cells(row));
    return text;
  }
  text = line({"time", "machine", "user", "program", "kind", "level", "entry", "actions", "text",
               "profile"});
  for (const Entry& entry : entries) {
    std::time_t seconds = static_cast<std::time_t>(entry.usec / 1000000);
    std::tm local{};
    char when[32] = "?";
    if (localtime_r(&seconds, &local) != nullptr)
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    text += line({when, entry.machine, entry.user, entry.program, entry.kind,
                  std::to_string(entry.level), entry.entry, entry.actions, entry.text,
                  entry.profile});
  }
  return text;
}

std::string Html(const Reading& reading, const std::string& title) {
  const std::vector<Entry>& entries = reading.violations;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      HtmlText(title) +
      "</title>\n<style>\n"
      "body{font-family:sans-serif;margin:2em;color:#222}\n"
      "table{border-collapse:collapse;margin-bottom:2em}\n"
      "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left}\n"
      "td.n{text-align:right}\n"
      "svg text{font-size:11px;font-family:sans-serif}\n"
      "</style>\n</head>\n<body>\n<h1>" +
      HtmlText(title) + "</h1>\n<p>" + HtmlText(Summary(entries)) + "</p>\n";
  if (std::string forged = ForgedLine(reading.forged); !forged.empty())
    page += "<p class=\"forged\">" + HtmlText(forged) + "</p>\n";
  std::vector<Row> days = Count(entries, By::kDay);
  if (!days.empty()) {
    // One bar a day, its height in proportion to the busiest day's.
    std::uint64_t most = 1;
    for (const Row& day : days) most = std::max(most, day.violations);
    constexpr int kBar = 28, kGap = 8, kHeight = 160, kTop = 20, kBottom = 40;
    const int width = static_cast<int>(days.size()) * (kBar + kGap) + kGap;
    page += "<h2>Violations per day</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(width) + "\" height=\"" + std::to_string(kTop + kHeight + kBottom) +
            "\" role=\"img\" aria-label=\"violations per day\">\n";
    for (std::size_t i = 0; i < days.size(); ++i) {
      const int height = static_cast<int>(days[i].violations * kHeight / most);
      const int x = kGap + static_cast<int>(i) * (kBar + kGap);
      const int y = kTop + kHeight - height;
      page += "<rect class=\"day\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
              "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(height) +
              "\" fill=\"#c0392b\"><title>" + HtmlText(days[i].key[0]) + ": " +
              std::to_string(days[i].violations) + "</title></rect>\n";
      page += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" + std::to_string(y - 4) +
              "\" text-anchor=\"middle\">" + std::to_string(days[i].violations) + "</text>\n";
      page += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
              std::to_string(kTop + kHeight + 14) + "\" text-anchor=\"middle\">" +
              HtmlText(days[i].key[0].substr(5)) + "</text>\n";
    }
    page += "</svg>\n";
  }
  for (By grouping : kAllGroupings) {
    if (entries.empty()) break;
    page += std::string("<h2>Per ") + ByName(grouping) + "</h2>\n<table>\n<tr>";
    std::vector<std::string> header = Header(grouping);
    for (const std::string& name : header) page += "<th>" + HtmlText(name) + "</th>";
    page += "</tr>\n";
    const std::size_t keys = KeyColumns(grouping).size();
    for (const Row& row : Count(entries, grouping)) {
      page += "<tr>";
      std::vector<std::string> cells = Cells(row);
      for (std::size_t i = 0; i < cells.size(); ++i)
        page += (i < keys ? "<td>" : "<td class=\"n\">") + HtmlText(cells[i]) + "</td>";
      page += "</tr>\n";
    }
    page += "</table>\n";
  }
  return page + "</body>\n</html>\n";
}

}  // namespace lumarkin::filter::report
