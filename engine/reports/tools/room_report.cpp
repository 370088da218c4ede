// The room's report: reading the journal, counting, and the three outputs
// (room_report.h).
#include "engine/reports/tools/room_report.h"

#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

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

// The machine id comes in the same 32-hex-digit text that journald stores as _MACHINE_ID, so
// FromService can compare the two as strings. Without the service account, uid stays empty and no
// entry of this machine can pass as the service's.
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
  // An entry of this machine must carry the service account's uid here. For another machine's
  // entry that uid is not known, so only root's uid "0" is refused there; an unknown machine id
  // here sends every entry down that second rule.
  if (!IsServiceUnit(sender.unit) || sender.uid.empty()) return false;
  if (!here.machine.empty() && sender.machine == here.machine)
    return !here.uid.empty() && sender.uid == here.uid;
  return sender.uid != "0";
}

// The fields a violation's entry is read by.
void TakeField(std::string_view field, Entry& entry, Sender& sender, std::string& uid,
               std::string& list, std::string& listed, std::string& serial) {
  // A field without '=' is ignored, and a field that comes twice keeps its last value.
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
    // atoi turns a level that is not a number into 0, which is counted as a violation but in none
    // of the three level columns.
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

// A --user value matches either the user name or the numeric uid the entry carries, so "--user
// 1001" finds that account even where a name was recorded. No --user or --level at all lets every
// entry through.
bool Passes(const Entry& entry, const std::string& uid, const Filter& filter) {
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
      // Checked here so that a missing folder gets a message naming it; the negative errno
      // returned follows the library's own convention.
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
      // sd_journal_open_files takes a null-terminated array; the paths point into `source`, which
      // outlives the call.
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
  // A leading =, +, - or @ gets an apostrophe so a spreadsheet shows the text rather than
  // evaluating it as a formula: "-3" becomes "'-3". This happens before quoting.
  if (!field.empty() && std::strchr("=+-@", field[0]) != nullptr) field.insert(0, 1, '\'');
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  // A field holding a comma, quote or line break is put in quotes with each quote doubled: a"b
  // becomes "a""b".
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CsvLineOf(const std::vector<std::string>& cells) {
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) text += (i > 0 ? "," : "") + CsvField(cells[i]);
  // Every row, the header's included, ends in CR LF.
  return text + "\r\n";
}

std::string HtmlText(const std::string& text) {
  // All five characters are escaped, so the result fits both element text and a double-quoted
  // attribute.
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

// The entry grouping is keyed by two columns, kind and entry; TextTable and Html use this count to
// tell key cells from counts.
std::vector<std::string> KeyColumns(By by) {
  if (by == By::kEntry) return {"kind", "entry"};
  return {ByName(by)};
}

// The order of the table sections; Tally also indexes its groupings by static_cast<int>(by) over
// these four.
constexpr By kAllGroupings[] = {By::kMachine, By::kUser, By::kEntry, By::kDay};

std::vector<std::string> Cells(const Row& row) {
  // Key cells first, then six counts in the order Header names them; the two must change together.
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

// Columns from `keys` on are counts, set to the right.
std::string TextTable(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows, std::size_t keys) {
  // Each column is as wide as its widest cell, header included.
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
      // Key columns are padded on the right, counts on the left, with two spaces between columns:
      // a "violations" column of width 10 shows 7 as nine spaces and "7". Trailing spaces are then
      // cut from the line.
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
  // high and low are the session id's two 64-bit halves, number is N.
  std::uint64_t high = 0, low = 0, number = 0;
};
struct Session {
  std::uint64_t high = 0, low = 0;
  bool operator==(const Session&) const = default;
};
struct SessionHash {
  std::size_t operator()(const Session& session) const {
    // Both halves go into the hash; high is multiplied first so that it does not simply cancel
    // against low when the two are equal.
    return static_cast<std::size_t>(session.low ^ (session.high * 0x9e3779b97f4a7c15ULL));
  }
};

bool HasPattern(const std::string& name) {
  // The characters fnmatch gives a meaning to; a name with none of them is matched exactly through
  // the journal's index.
  return name.find_first_of("*?[\\") != std::string::npos;
}

std::string Trimmed(const std::string& text) {
  // CR is trimmed too, so a room file with CR LF line ends reads the same; an all-blank line
  // becomes empty.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// None for a text of another form (no engine wrote it: counted, not merged).
std::optional<Serial> ParseSerial(const std::string& text) {
  // At least 34 characters: 32 hex digits, the '-', and one digit or more.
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
  // More than 20 digits cannot fit in 64 bits and are refused at once; 20 digits too large are
  // caught below.
  if (text.size() > 32 + 1 + 20) return std::nullopt;
  for (std::size_t i = 33; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Refuses a step that would pass UINT64_MAX, so the number is exact or the serial counts as
    // unparsed.
    if (serial.number > (UINT64_MAX - digit) / 10) return std::nullopt;
    serial.number = serial.number * 10 + digit;
  }
  return serial;
}

// What reading the journal keeps from one file to the next.
struct Reader {
  // The Filter is held by reference and must outlive the Reader. Members are set in declaration
  // order, so `filter` is bound before `patterns` reads it.
  explicit Reader(const Filter& asked) : filter(asked) {}
  const Filter& filter;
  // Looked up once per Read and used for every file.
  const ServiceHere here = FindServiceHere();
  // Plain names go to the journal's index; a pattern is matched here, on
  // every entry's _HOSTNAME, as the index knows no patterns.
  const bool patterns = std::any_of(filter.machines.begin(), filter.machines.end(), HasPattern);
  // The violations' serials (engine/reports/journal.h), "SESSION-N": an
  // entry uploaded twice is counted once. Per session the numbers seen, as
  // runs, so that a week of millions costs a few ranges per session. A
  // serial is taken before the user and level filters: a copy has its
  // original's fields, so it passes or fails alike, and taking all of a
  // session's numbers keeps its runs whole. Entries of engines that wrote
  // none count each.
  std::unordered_map<Session, SerialsSeen, SessionHash> serials;
};

// Reads `source` into `reading`: false, with `error` said, when it cannot
// be opened.
bool ReadPart(const Source& source, Reader& reader, Reading& reading, std::string* error,
              const std::function<void(const Entry&)>& each) {
  const Filter& filter = reader.filter;
  sd_journal* journal = nullptr;
  if (Open(source, &journal, error) < 0) return false;
  // The journal joins matches on one field as alternatives and matches on different fields as all
  // required: any violation id, and, when given, any of the plain machine names.
  for (std::string_view id : journal::kViolationIds)
    sd_journal_add_match(journal, ("MESSAGE_ID=" + std::string(id)).c_str(), 0);
  // With one pattern among the names every machine's entries are read, and the plain names are
  // matched with the patterns below.
  if (!reader.patterns) {
    for (const std::string& machine : filter.machines)
      sd_journal_add_match(journal, ("_HOSTNAME=" + machine).c_str(), 0);
  }
  if (filter.sinceUsec) {
    // The seek only skips ahead; the test below still drops entries before --since or from --until
    // on, and without --since reading starts at the beginning.
    sd_journal_seek_realtime_usec(journal, static_cast<std::uint64_t>(*filter.sinceUsec));
  }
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
    // Starts the field listing at this entry's first field.
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_data(journal, &data, &length) > 0) {
      TakeField(std::string_view(static_cast<const char*>(data), length), entry, sender, uid, list,
                listed, serial);
    }
    if (reader.patterns && !MachineMatches(filter.machines, entry.machine)) continue;
    // Before the serial is looked at: a forged entry must not pass for a
    // copy of the service's violation that bears the same serial.
    if (!FromService(sender, reader.here)) {
      // Counted per the _HOSTNAME the entry itself gives, and not filtered by user or level.
      ++reading.forged[entry.machine];
      continue;
    }
    // A serial already seen in its session marks a copy and is skipped; an entry without a serial
    // of the engine's form is never dropped as a copy. The session's run set is made on first use.
    if (std::optional<Serial> key = ParseSerial(serial);
        key && !reader.serials[Session{key->high, key->low}].Insert(key->number)) {
      continue;
    }
    // A host list hit shows as "LIST: NAME": list "games" with listed name "chess" gives "games:
    // chess".
    if (!list.empty() || !listed.empty()) entry.entry = list + ": " + listed;
    // An entry with no user name is shown by uid, as "uid 1001", or as "?" with neither.
    if (entry.user.empty()) entry.user = uid.empty() ? "?" : "uid " + uid;
    if (!Passes(entry, uid, filter)) continue;
    reading.tally.Add(entry);
    // `each` sees only entries that passed every filter, after they are counted.
    if (each) each(entry);
  }
  // Closing releases the mapped files, which is what lets Read take files one at a time.
  sd_journal_close(journal);
  return true;
}

// The journal files of `folder` that the journal's library reads there: in
// it, and in its folders one down (journald's, one per machine id).
std::vector<std::string> JournalFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  // Errors are not reported: an unreadable folder yields no files, and Read then hands the folder
  // to the library to say why.
  std::error_code failed;
  auto isJournal = [](const fs::directory_entry& item) {
    const std::string name = item.path().filename().string();
    return item.is_regular_file() && (name.ends_with(".journal") || name.ends_with(".journal~"));
  };
  for (const fs::directory_entry& item : fs::directory_iterator(folder, failed)) {
    if (isJournal(item)) {
      files.push_back(item.path().string());
    } else if (item.is_directory()) {
      std::error_code inner;
      for (const fs::directory_entry& nested : fs::directory_iterator(item.path(), inner)) {
        if (isJournal(nested)) files.push_back(nested.path().string());
      }
    }
  }
  // Sorted so the files are read in a fixed order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::optional<Reading> Read(const Source& source, const Filter& filter, Accounts accounts,
                            std::string* error, const std::function<void(const Entry&)>& each) {
  Reading reading{Tally(accounts), {}};
  // One Reader for all the files, so a serial seen in one machine's file also removes its copy
  // from another.
  Reader reader(filter);
  // The counts do not depend on the order the entries come in, so a room's
  // journal files are read one at a time: the journal's library keeps what
  // it read mapped until the journal is closed, and a school's 1,000
  // machines' files read together keep gigabytes mapped (and are merged
  // entry by entry, 1,000 files compared at each). The violations one by
  // one (`each`) come in the journal's order, all its files together.
  if (each || source.kind == Source::kLocal) {
    // The local journal, and the streamed CSV, are read in one pass with all files together.
    if (!ReadPart(source, reader, reading, error, each)) return std::nullopt;
    return reading;
  }
  // For --file the list as given; for --directory it is replaced by the files found.
  std::vector<std::string> files = source.files;
  const bool fromFolder = source.kind == Source::kDirectory;
  if (fromFolder) {
    files = JournalFiles(source.directory);
    // None: the library says what is wrong with the folder, or reads none.
    if (files.empty()) {
      if (!ReadPart(source, reader, reading, error, nullptr)) return std::nullopt;
      return reading;
    }
  }
  // A file named twice is one file, as the library takes it.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const std::string& file : files) {
    Source one;
    one.kind = Source::kFiles;
    one.files = {file};
    // A folder's file that cannot be read is passed over, as the library
    // does when it reads the folder whole; a file named must be read.
    if (!ReadPart(one, reader, reading, error, nullptr) && !fromFolder) return std::nullopt;
  }
  return reading;
}

// No pattern matches every machine; an exact name is tried before fnmatch, which with flags 0 lets
// "room12-pc*" match "room12-pc07".
bool MachineMatches(const std::set<std::string>& patterns, const std::string& machine) {
  if (patterns.empty() || patterns.count(machine) != 0) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return fnmatch(pattern.c_str(), machine.c_str(), 0) == 0;
  });
}

std::optional<Room> ParseRoom(const std::string& text, std::string* error) {
  Room room;
  std::size_t start = 0;
  // Lines end at a newline and are trimmed. For the lines "room: Room 12", "pc1", "# old" and
  // "room12-pc*" the room is "Room 12" and the machines are pc1 and room12-pc*; a repeated line
  // counts once.
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (number == 1) {
      constexpr std::string_view kRoom = "room:";
      if (!line.starts_with(kRoom) || Trimmed(line.substr(kRoom.size())).empty()) {
        *error = "line 1 does not name the room (\"room: Room 12\")";
        return std::nullopt;
      }
      room.name = Trimmed(line.substr(kRoom.size()));
      continue;
    }
    // Only a line whose first character is '#' is a comment.
    if (line.empty() || line[0] == '#') continue;
    room.machines.insert(line);
  }
  // Reached for an empty text, where the loop never ran.
  if (room.name.empty()) {
    *error = "line 1 does not name the room (\"room: Room 12\")";
    return std::nullopt;
  }
  if (room.machines.empty()) {
    *error = "it lists no machine";
    return std::nullopt;
  }
  return room;
}

bool NumberSet::Insert(std::uint64_t number) {
  // A slot holds number + 1 so that 0 can mark it empty; UINT64_MAX would wrap to 0, so it is kept
  // in a flag of its own and never takes a slot.
  if (number == UINT64_MAX) {
    if (hasLargest_) return false;
    hasLargest_ = true;
    ++size_;
    return true;
  }
  // At most half full, so that a probe ends soon.
  if ((size_ + 1) * 2 > slots_.size()) {
    // Growing doubles the table, starting at 64, so its size stays a power of two for the mask;
    // size_ is recounted as the old numbers go back in, starting at 1 when the flag is set, since
    // that number is in no slot.
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
    size_ = hasLargest_ ? 1 : 0;
    for (std::uint64_t slot : old) {
      if (slot != 0) Insert(slot - 1);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  // The pairs' numbers differ in a few low bits of each half: mixed, so
  // that neighbours do not fill neighbouring slots.
  std::uint64_t hash = number * 0x9e3779b97f4a7c15ULL;
  hash ^= hash >> 29;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  // Linear probing: the first empty slot ends the search, and the number found on the way means a
  // duplicate.
  while (slots_[at] != 0) {
    if (slots_[at] == number + 1) return false;
    at = (at + 1) & mask;
  }
  slots_[at] = number + 1;
  ++size_;
  return true;
}

bool SerialsSeen::Insert(std::uint64_t number) {
  // ranges_ maps the first number of each run to its last, both included. `next` is the first run
  // starting after `number`, so the run before it is the only one that can hold it.
  auto next = ranges_.upper_bound(number);
  if (next != ranges_.begin()) {
    auto before = std::prev(next);
    if (before->second >= number) return false;
    // Just past a run's end it lengthens that run: with runs 1-5 and 7-9, inserting 6 makes 1-6
    // and then merges it with 7-9 into 1-9.
    if (before->second + 1 == number) {
      before->second = number;
      // It joins the run after it.
      if (next != ranges_.end() && next->first == number + 1) {
        before->second = next->second;
        ranges_.erase(next);
      }
      return true;
    }
  }
  // Just before a run's start: a map key cannot change, so the run is put back under its new
  // start. The UINT64_MAX test keeps number + 1 from wrapping to 0.
  if (next != ranges_.end() && number != UINT64_MAX && next->first == number + 1) {
    const std::uint64_t last = next->second;
    ranges_.erase(next);
    ranges_.emplace(number, last);
    return true;
  }
  ranges_.emplace(number, number);
  return true;
}

std::uint32_t Tally::Number(std::unordered_map<std::string, std::uint32_t>& numbers,
                            const std::string& name) {
  // Numbers are dense and given in first-seen order: pc1, pc2, pc1 get 0, 1, 0; the map's size
  // counts the distinct names.
  return numbers.try_emplace(name, static_cast<std::uint32_t>(numbers.size())).first->second;
}

void Tally::Add(const Entry& entry) {
  const std::uint32_t machine = Number(machineNumbers_, entry.machine);
  // A login name is one account per machine unless the school shares them.
  const std::uint32_t account =
      Number(accountNumbers_, accounts_ == Accounts::kSharedNames
                                  ? entry.user
                                  : entry.machine + '\n' + entry.user);
  // The first entry sets both ends of the time span.
  if (violations_ == 0 || entry.usec < first_) first_ = entry.usec;
  if (violations_ == 0 || entry.usec > last_) last_ = entry.usec;
  ++violations_;
  // Each entry counts in all four groupings, so every --by and every section comes from one read.
  for (By by : kAllGroupings) {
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
    Grouping& grouping = groupings_[static_cast<int>(by)];
    // A new key gets the next index into `counts`, which grows beside the map.
    auto [found, added] =
        grouping.rows.try_emplace(std::move(key), static_cast<std::uint32_t>(grouping.counts.size()));
    if (added) grouping.counts.emplace_back();
    const std::uint64_t index = found->second;
    Row& row = grouping.counts[index];
    ++row.violations;
    // A level outside 1 to 3 counts toward violations only.
    if (entry.level >= 1 && entry.level <= 3) ++row.levels[entry.level - 1];
    // A row's distinct machines and accounts come from pairs packed as row index in the high 32
    // bits and number in the low: row 2 and machine 5 make 8589934597, and only its first
    // insertion raises the count.
    if (grouping.machines.Insert(index << 32 | machine)) ++row.machines;
    if (grouping.accounts.Insert(index << 32 | account)) ++row.users;
  }
}

std::vector<Row> Tally::Rows(By by) const {
  const Grouping& grouping = groupings_[static_cast<int>(by)];
  std::vector<Row> rows;
  rows.reserve(grouping.counts.size());
  // In the keys' order first, so that rows of a count come in it.
  for (const auto& [key, index] : grouping.rows) {
    rows.push_back(grouping.counts[index]);
    rows.back().key = key;
  }
  // The stable sort puts the busiest rows first and keeps key order among equal counts; days stay
  // in key order, which for YYYY-MM-DD text is date order.
  if (by != By::kDay) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.violations > b.violations; });
  }
  return rows;
}

std::string Tally::Summary() const {
  // Accounts and machines here are the distinct names numbered by Number over the whole reading.
  if (violations_ == 0) return "No violations.";
  return Day(first_) + " to " + Day(last_) + ": " + std::to_string(violations_) +
         " violation(s) by " + std::to_string(accountNumbers_.size()) + " account(s) on " +
         std::to_string(machineNumbers_.size()) + " machine(s) (" +
         (accounts_ == Accounts::kSharedNames ? "a user name is one account on every machine"
                                              : "a user name on each machine is an account") +
         ")";
}

std::string ForgedLine(const std::map<std::string, std::uint64_t>& forged) {
  // For pc1 with 2 forged entries and pc2 with 1 the line says 3 entries and lists pc1 2, pc2 1;
  // no forged entries give the empty text.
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
  // "@SECONDS" is seconds since the epoch, taken to microseconds; a sign is allowed, and "@" alone
  // or any text after the digits is refused.
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    long long seconds = std::strtoll(text.c_str() + 1, &end, 10);
    if (end == text.c_str() + 1 || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000000;
  }
  std::tm local{};
  int consumed = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each %n records how much was read once that stage matched and does not count in the result: 3
  // fields is a date, 5 adds HH:MM, 6 adds seconds. The whole text must be consumed, so a trailing
  // space is refused.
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
  // -1 lets mktime decide whether daylight saving time was in force; mktime also normalises an
  // overlong day, so a 31st of a 30-day month becomes the next month's first.
  local.tm_isdst = -1;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000000;
}

std::string Day(std::int64_t usec) {
  // The local date as YYYY-MM-DD, or "?" when the time cannot be converted.
  std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string Table(const Reading& reading, std::optional<By> by, const std::string& room) {
  const Tally& tally = reading.tally;
  // Room name, summary and the forged line come first; with no violations the tables are left out.
  std::string text = (room.empty() ? "" : room + ": ") + tally.Summary() + "\n";
  if (std::string forged = ForgedLine(reading.forged); !forged.empty()) text += forged + "\n";
  if (tally.violations() == 0) return text;
  for (By grouping : kAllGroupings) {
    // With --by only that section is printed, otherwise all four in kAllGroupings' order.
    if (by && *by != grouping) continue;
    std::vector<std::vector<std::string>> rows;
    for (const Row& row : tally.Rows(grouping)) rows.push_back(Cells(row));
    text += std::string("\nPer ") + ByName(grouping) + "\n" +
            TextTable(Header(grouping), rows, KeyColumns(grouping).size());
  }
  return text;
}

std::string Csv(const Tally& tally, By by) {
  std::string text = CsvLineOf(Header(by));
  for (const Row& row : tally.Rows(by)) text += CsvLineOf(Cells(row));
  return text;
}

std::string CsvHeader() {
  return CsvLineOf({"time", "machine", "user", "program", "kind", "level", "entry", "actions",
                    "text", "profile"});
}

std::string CsvLine(const Entry& entry) {
  std::time_t seconds = static_cast<std::time_t>(entry.usec / 1000000);
  std::tm local{};
  char when[32] = "?";
  if (localtime_r(&seconds, &local) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // The cells follow CsvHeader's column order; the time is local, to the second, or "?".
  return CsvLineOf({when, entry.machine, entry.user, entry.program, entry.kind,
                    std::to_string(entry.level), entry.entry, entry.actions, entry.text,
                    entry.profile});
}

std::string Html(const Reading& reading, const std::string& title) {
  const Tally& tally = reading.tally;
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
      HtmlText(title) + "</h1>\n<p>" + HtmlText(tally.Summary()) + "</p>\n";
  if (std::string forged = ForgedLine(reading.forged); !forged.empty())
    page += "<p class=\"forged\">" + HtmlText(forged) + "</p>\n";
  std::vector<Row> days = tally.Rows(By::kDay);
  if (!days.empty()) {
    // One bar a day, its height in proportion to the busiest day's.
    std::uint64_t most = 1;
    // `most` starts at 1, which keeps the division below from being by zero; this line raises it
    // to the busiest day's count.
    for (const Row& day : days) most = std::max(most, day.violations);
    constexpr int kBar = 28, kGap = 8, kHeight = 160, kTop = 20, kBottom = 40;
    const int width = static_cast<int>(days.size()) * (kBar + kGap) + kGap;
    page += "<h2>Violations per day</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(width) + "\" height=\"" + std::to_string(kTop + kHeight + kBottom) +
            "\" role=\"img\" aria-label=\"violations per day\">\n";
    for (std::size_t i = 0; i < days.size(); ++i) {
      // Integer height in proportion to the busiest day: with 10 and 40 violations the bars are 40
      // and 160 pixels high.
      const int height = static_cast<int>(days[i].violations * kHeight / most);
      // Each bar takes 28 pixels plus an 8-pixel gap, so the svg is days × 36 + 8 wide.
      const int x = kGap + static_cast<int>(i) * (kBar + kGap);
      const int y = kTop + kHeight - height;
      page += "<rect class=\"day\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
              "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(height) +
              "\" fill=\"#c0392b\"><title>" + HtmlText(days[i].key[0]) + ": " +
              std::to_string(days[i].violations) + "</title></rect>\n";
      page += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" + std::to_string(y - 4) +
              "\" text-anchor=\"middle\">" + std::to_string(days[i].violations) + "</text>\n";
      // Below the bar, the day's key without its first five characters, its month and day.
      page += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
              std::to_string(kTop + kHeight + 14) + "\" text-anchor=\"middle\">" +
              HtmlText(days[i].key[0].substr(5)) + "</text>\n";
    }
    page += "</svg>\n";
  }
  for (By grouping : kAllGroupings) {
    // No violations, no tables; the summary line already says so.
    if (tally.violations() == 0) break;
    page += std::string("<h2>Per ") + ByName(grouping) + "</h2>\n<table>\n<tr>";
    std::vector<std::string> header = Header(grouping);
    for (const std::string& name : header) page += "<th>" + HtmlText(name) + "</th>";
    page += "</tr>\n";
    const std::size_t keys = KeyColumns(grouping).size();
    for (const Row& row : tally.Rows(grouping)) {
      page += "<tr>";
      std::vector<std::string> cells = Cells(row);
      // Count cells get class n, which the style sets to the right.
      for (std::size_t i = 0; i < cells.size(); ++i)
        page += (i < keys ? "<td>" : "<td class=\"n\">") + HtmlText(cells[i]) + "</td>";
      page += "</tr>\n";
    }
    page += "</table>\n";
  }
  return page + "</body>\n</html>\n";
}

}  // namespace lumarkin::filter::report
