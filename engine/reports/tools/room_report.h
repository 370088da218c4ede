// The room's report (lumarkin-report): the violations the engines wrote to
// the systemd journal (engine/reports/journal.h), read through the journal's
// own library (sd_journal) from the local journal, a folder of journals
// (those systemd-journal-remote collects from a room, one file per machine)
// or named journal files, and shown per machine, per user, per entry and per
// day, as a table, as CSV, or as one self-contained HTML page with a chart of
// the violations per day.
#pragma once

#include <cstdint>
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

// The violations of `source` that pass `filter`, in the journal's order,
// each once (an entry uploaded twice has the same LUMARKIN_SERIAL);
// none, with `error` said, when the journal cannot be opened.
std::optional<std::vector<Entry>> Read(const Source& source, const Filter& filter,
                                       std::string* error);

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

// The report as text: a heading, then a table per grouping (only `by` when
// given).
std::string Table(const std::vector<Entry>& entries, std::optional<By> by);
// CSV (RFC 4180, with a header line): the rows of `by`, or without it one
// line per violation. A field a spreadsheet would take for a formula (it
// begins with = + - @) is quoted with a leading apostrophe: the text seen
// comes from the web.
std::string Csv(const std::vector<Entry>& entries, std::optional<By> by);
// One HTML page, nothing loaded from elsewhere: the totals, a bar chart
// (inline SVG) of the violations per day, and the tables.
std::string Html(const std::vector<Entry>& entries, const std::string& title);

}  // namespace lumarkin::filter::report
