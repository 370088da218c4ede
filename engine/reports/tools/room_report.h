// The room's report (lumarkin-report): the violations the engines wrote to
// the systemd journal (engine/reports/journal.h), read through the journal's
// own library (sd_journal) from the local journal, a folder of journals
// (those systemd-journal-remote collects from a room, one file per machine)
// or named journal files, and shown per machine, per user, per entry and per
// day, as a table, as CSV, or as one self-contained HTML page with a chart of
// the violations per day.
//
// Only the filter's service writes what is counted. Any process may send
// the journal an entry with a violation's MESSAGE_ID and LUMARKIN_* fields
// (`logger --journald` does it in one line), and a supervised child may run
// the launcher with a Windows directory of its own, whose per-user engine
// writes well-formed entries. What no client can choose are the fields that
// journald itself adds from the kernel's word about the sender (a client's
// field that begins with "_" is dropped):
//   _UID           the sender's uid, from the socket's credentials, taken
//                  when the entry is sent;
//   _SYSTEMD_UNIT  the system unit whose cgroup the sender is in, which
//                  journald reads from /proc when the entry comes. The
//                  cgroups of system units are root's: a child's processes
//                  are in its session's scope (session-N.scope), and a
//                  unit of its own systemd --user named lumarkin.service is
//                  _SYSTEMD_USER_UNIT=lumarkin.service under
//                  _SYSTEMD_UNIT=user@UID.service.
// So an entry is the service's when its _SYSTEMD_UNIT is lumarkin.service
// or lumarkin@PROFILE.service (scripts/supervised/*.service.in) and its
// _UID is the service's account:
//   - on the machine the report runs on (the entry's _MACHINE_ID is this
//     machine's), the uid of the account "lumarkin" here (getpwnam); without
//     that account no entry of this machine is the service's;
//   - on other machines, whose accounts the report cannot look up (the
//     account's uid is made per machine by sysusers.d), any uid but root's,
//     as the units run as User=lumarkin. The unit is what vouches there; the
//     uid check only narrows the one gap of the unit's field: journald reads
//     the cgroup after the entry came, so an entry of a process that exited
//     at once whose pid a process of the service then took would carry the
//     service's unit (but still the sender's own uid, which the local check
//     refuses).
// A collector's journals hold what the machines sent it: the rule holds for
// them as far as only the machines (with their upload certificates) can
// send to it, as systemd-journal-remote's HTTPS with client certificates
// makes sure.
// Every other entry with a violation's id is forged: counted per machine on
// a line of its own, never as a violation, and never taken as a copy of a
// violation (its LUMARKIN_SERIAL cannot hide the real one's).
//
// The report counts as it reads and keeps no entry: a school's week is
// millions of them. What it keeps grows with the machines, the accounts, the
// entries hit and the days, and with the gaps in each engine session's
// serials (SerialsSeen below), never with the number of violations.
//
// Users are accounts on machines: the login name "pupil01" on pc01 and on
// pc02 is two accounts, as two machines' /etc/passwd make it, unless the
// school says its names are shared (one directory for all machines), when
// a name is one account everywhere (Accounts::kSharedNames).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumarkin::filter::report {

// One violation as read from the journal. Texts are the journal's fields as
// the engine wrote them (safe to show in a terminal already); the page and
// the CSV escape them for their own syntax.
struct Entry {
  std::int64_t usec = 0;  // when the journal took it, microseconds since 1970
  std::string machine;    // _HOSTNAME
  std::string user;       // LUMARKIN_USER, else "uid N"
  std::string program;
  std::string kind;  // "phrase", "host", ...
  int level = 0;
  std::string entry;  // the entry hit; "list: listed name" for a host list's hit
  std::string actions;
  std::string text;
  std::string profile;
};

struct Source {
  enum Kind { kLocal, kDirectory, kFiles } kind = kLocal;
  std::string directory;
  std::vector<std::string> files;
};

struct Filter {
  std::optional<std::int64_t> sinceUsec;  // at or after
  std::optional<std::int64_t> untilUsec;  // before
  // Machine names or shell patterns ("room12-pc*", fnmatch); empty: all.
  std::set<std::string> machines;
  std::set<std::string> users;  // login names or uids; empty: all
  std::set<int> levels;         // empty: all
};

// Whether `machine` is one of `patterns` (fnmatch, no flags); an empty set
// takes every machine.
bool MachineMatches(const std::set<std::string>& patterns, const std::string& machine);

// A room file: its name, and its machines as names or patterns.
//   room: Room 12
//   # the pupils' machines
//   room12-pc*
//   library-pc03
// The first line names the room; then one name or pattern a line, blank
// lines and lines beginning with '#' left out, spaces around trimmed.
struct Room {
  std::string name;
  std::set<std::string> machines;
};
// The room of `text`; none, with `error` said (and the line's number), when
// its first line names no room or it lists no machine.
std::optional<Room> ParseRoom(const std::string& text, std::string* error);

// What a user name on two machines is.
enum class Accounts {
  kPerMachine,   // two accounts (each machine has its own)
  kSharedNames,  // one account (the school's names are shared)
};

// The groupings the report counts by.
enum class By { kMachine, kUser, kEntry, kDay };

struct Row {
  std::vector<std::string> key;  // machine | user | kind, entry | day
  std::uint64_t violations = 0;
  std::uint64_t levels[3] = {0, 0, 0};
  std::uint64_t machines = 0;  // how many machines it was seen on
  std::uint64_t users = 0;     // by how many accounts (Accounts)
};

// A set of 64-bit numbers, open addressing: 16 bytes a number at worst
// where a node set takes 40 or more, for the pairs (row, machine) and
// (row, account) that the distinct counts are made of.
class NumberSet {
 public:
  // False when `number` was in already.
  bool Insert(std::uint64_t number);
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint64_t> slots_;  // number + 1; 0 is a free slot
  bool hasLargest_ = false;           // UINT64_MAX, which has no slot of its own
  std::size_t size_ = 0;
};

// The counts of every grouping, made one violation at a time.
class Tally {
 public:
  explicit Tally(Accounts accounts = Accounts::kPerMachine) : accounts_(accounts) {}
  void Add(const Entry& entry);

  // The rows of one grouping: by count, most first (days in their order).
  std::vector<Row> Rows(By by) const;
  std::uint64_t violations() const { return violations_; }
  Accounts accounts() const { return accounts_; }
  // "2026-12-07 to 2026-12-13: 1234 violation(s) by 30 account(s) on 30
  // machine(s) (a user name on each machine is an account)".
  std::string Summary() const;

 private:
  struct Grouping {
    std::map<std::vector<std::string>, std::uint32_t> rows;  // key -> its index
    std::vector<Row> counts;
    NumberSet machines;  // (row, machine)
    NumberSet accounts;  // (row, account)
  };
  static std::uint32_t Number(std::unordered_map<std::string, std::uint32_t>& numbers,
                              const std::string& name);

  Accounts accounts_;
  std::uint64_t violations_ = 0;
  std::int64_t first_ = 0, last_ = 0;
  std::unordered_map<std::string, std::uint32_t> machineNumbers_;
  std::unordered_map<std::string, std::uint32_t> accountNumbers_;
  Grouping groupings_[4];  // by By
};

// The numbers of one engine session's serials seen so far, as ranges: the
// engine numbers its violations 1, 2, 3, ... so the numbers read are a few
// runs (one, unless entries were lost, or the time range cuts the session),
// whatever their count.
class SerialsSeen {
 public:
  // False when `number` was seen already.
  bool Insert(std::uint64_t number);
  std::size_t ranges() const { return ranges_.size(); }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first -> last, apart
};

// What the journal holds: the service's violations counted, and the forged
// entries counted per machine (_HOSTNAME).
struct Reading {
  Tally tally;
  std::map<std::string, std::uint64_t> forged;
};

// The account the filter's service runs as (debian/lumarkin.sysusers).
inline constexpr char kServiceAccount[] = "lumarkin";

// The violations of `source` that pass `filter`, counted as `accounts`
// says, each once (an entry uploaded twice has the same LUMARKIN_SERIAL),
// and each handed to `each` (when given) in the journal's order; and the
// forged entries in the filter's time range and machines (their user and
// level are the forger's word, so those filters leave them be). None, with
// `error` said, when the journal cannot be opened.
std::optional<Reading> Read(const Source& source, const Filter& filter, Accounts accounts,
                            std::string* error,
                            const std::function<void(const Entry&)>& each = nullptr);

// "Forged, not counted: 3 entries with a violation's id that the filter's
// service did not write (pc01 2, pc02 1)"; empty when there are none.
std::string ForgedLine(const std::map<std::string, std::uint64_t>& forged);

// "2026-12-13", "2026-12-13 08:30", "2026-12-13 08:30:15" (local time) or
// "@SECONDS": microseconds since 1970; none when it is none of them.
std::optional<std::int64_t> ParseTime(const std::string& text);

// "2026-12-13", local time.
std::string Day(std::int64_t usec);

// The report as text: a heading (the room's name first, when given), the
// forged entries' line when there are any, then a table per grouping (only
// `by` when given).
std::string Table(const Reading& reading, std::optional<By> by, const std::string& room = "");
// CSV (RFC 4180, with a header line) of the rows of `by`. A field a
// spreadsheet would take for a formula (it begins with = + - @) is quoted
// with a leading apostrophe: the text seen comes from the web.
std::string Csv(const Tally& tally, By by);
// The CSV of the violations one by one: its header line, and each line.
std::string CsvHeader();
std::string CsvLine(const Entry& entry);
// One HTML page, nothing loaded from elsewhere: the totals, the forged
// entries' line, a bar chart (inline SVG) of the violations per day, and the
// tables.
std::string Html(const Reading& reading, const std::string& title);

}  // namespace lumarkin::filter::report
