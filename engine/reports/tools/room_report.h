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
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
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
  std::set<std::string> machines;         // empty: all
  std::set<std::string> users;            // login names or uids; empty: all
  std::set<int> levels;                   // empty: all
};

// What the journal holds: the service's violations, and the forged entries
// counted per machine (_HOSTNAME).
struct Reading {
  std::vector<Entry> violations;
  std::map<std::string, std::uint64_t> forged;
};

// The account the filter's service runs as (debian/lumarkin.sysusers).
inline constexpr char kServiceAccount[] = "lumarkin";

// The violations of `source` that pass `filter`, in the journal's order,
// each once (an entry uploaded twice has the same LUMARKIN_SERIAL), and the
// forged entries in the filter's time range and machines (their user and
// level are the forger's word, so those filters leave them be); none, with
// `error` said, when the journal cannot be opened.
std::optional<Reading> Read(const Source& source, const Filter& filter, std::string* error);

// "Forged, not counted: 3 entries with a violation's id that the filter's
// service did not write (pc01 2, pc02 1)"; empty when there are none.
std::string ForgedLine(const std::map<std::string, std::uint64_t>& forged);

// "2026-12-13", "2026-12-13 08:30", "2026-12-13 08:30:15" (local time) or
// "@SECONDS": microseconds since 1970; none when it is none of them.
std::optional<std::int64_t> ParseTime(const std::string& text);

// The groupings the report counts by.
enum class By { kMachine, kUser, kEntry, kDay };

struct Row {
  std::vector<std::string> key;  // machine | user | kind, entry | day
  std::uint64_t violations = 0;
  std::uint64_t levels[3] = {0, 0, 0};
  std::uint64_t machines = 0;  // how many machines it was seen on
  std::uint64_t users = 0;     // by how many users
};

// The rows of one grouping: by count, most first (days in their order).
std::vector<Row> Count(const std::vector<Entry>& entries, By by);
// "2026-12-13", local time.
std::string Day(std::int64_t usec);

// The report as text: a heading, the forged entries' line when there are
// any, then a table per grouping (only `by` when given).
std::string Table(const Reading& reading, std::optional<By> by);
// CSV (RFC 4180, with a header line): the rows of `by`, or without it one
// line per violation. A field a spreadsheet would take for a formula (it
// begins with = + - @) is quoted with a leading apostrophe: the text seen
// comes from the web.
std::string Csv(const std::vector<Entry>& entries, std::optional<By> by);
// One HTML page, nothing loaded from elsewhere: the totals, the forged
// entries' line, a bar chart (inline SVG) of the violations per day, and the
// tables.
std::string Html(const Reading& reading, const std::string& title);

}  // namespace lumarkin::filter::report
