// The engine's entries in the systemd journal, beside FILT.LOG (which stays
// as it is): each violation, and each of the engine's news a supervisor
// should see, as an entry of structured fields, so that a machine's journal,
// or a room's collected by systemd-journal-upload and systemd-journal-remote,
// can be searched and reported on (lumarkin-report) without reading text.
//
// A violation's entry:
//   MESSAGE            its FILT.LOG line, without the time
//   MESSAGE_ID         one per kind of violation (journal_ids.h)
//   PRIORITY           5 (notice) for level 1, 4 (warning) for levels 2 and 3
//   SYSLOG_IDENTIFIER  lumarkin
//   LUMARKIN_USER      the user's login name (none when the uid has none)
//   LUMARKIN_UID, LUMARKIN_PROGRAM, LUMARKIN_PID
//   LUMARKIN_KIND      "phrase", "host", "news group", "host list", "no Internet"
//   LUMARKIN_LEVEL     1, 2 or 3
//   LUMARKIN_ENTRY     the entry hit; for a host list's hit LUMARKIN_LIST and
//                      LUMARKIN_LISTED_NAME instead (no entry for "no Internet")
//   LUMARKIN_ACTIONS   "censor+log", as the log says them
//   LUMARKIN_TEXT      the text seen, made safe as the log makes it
//   LUMARKIN_PROFILE   the service's profile (none for the shared one and a
//                      user's own engine)
//   LUMARKIN_SERIAL    "SESSION-N": 128 random bits in hexadecimal, drawn when
//                      the writer starts, and the violation's number since
//                      then (1, 2, ...). No two violations have the same, and
//                      an entry sent twice keeps its own: systemd-journal-
//                      upload sends the last entry it sent once more when it
//                      starts again, and the room's report counts each
//                      serial once.
// The engine's news: MESSAGE (its FILT.LOG line), MESSAGE_ID and
// LUMARKIN_NEWS by kind, PRIORITY by what it says (EngineNews), and
// LUMARKIN_PROFILE.
//
// The engine's intake never waits for the journal: an entry is put on a
// bounded queue and written by a thread of the writer's own, which also
// finds the user's name. What does not fit the queue is dropped and
// counted, as are entries the journal refused; both are told in one entry
// (MESSAGE_ID kOverload, LUMARKIN_DROPPED, LUMARKIN_UNSENT) once the journal
// takes entries again. Without a journal socket (a user's engine on a
// machine without systemd's journal) the writer stays off and costs the
// intake one test.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/reports/violation.h"

namespace lumarkin::filter {

// The kinds of the engine's news in the journal, each with its MESSAGE_ID
// (journal_ids.h) and priority.
enum class EngineNews : std::uint8_t {
  kStarted,     // the session began (info)
  kStopped,     // the session ended (info)
  kFailed,      // something it needs does not work: not all is filtered (err)
  kRecovered,   // what failed works again (notice)
  kMail,        // the supervisor's mail (warning)
  kLists,       // the subscribed host lists (warning)
  kGateway,     // the TLS gateway (warning)
  kOverload,    // more came than it takes: reports lost, queries refused (warning)
  kUnfiltered,  // a program the filter cannot read (notice)
  kOptions,     // the options or schedules in force (warning)
  kPolicy,      // the machine's policy put in force, or gone (notice)
  kPolicyProblem,  // the policy refused, or not written (warning)
};

// The path the journal's library sends to (sd_journal_sendv's).
inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
inline constexpr std::size_t kJournalQueue = 4096;

class JournalWriter {
 public:
  // Sends one entry, its fields "NAME=value" as `count` iovecs: 0, or a
  // negative errno. sd_journal_sendv unless a benchmark says otherwise.
  using Send = int (*)(const iovec* fields, int count);

  struct Totals {
    std::uint64_t written = 0;  // entries the journal took
    std::uint64_t dropped = 0;  // beyond the queue
    std::uint64_t unsent = 0;   // the journal refused them
  };

  JournalWriter();
  ~JournalWriter();  // Stop
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Starts the writer's thread for the engine of `profile`, when the
  // journal's socket is there (or `send` is given). False, and off, when it
  // is not or the thread cannot be made; a writer already on stays as it is.
  bool Start(const std::string& profile, std::size_t queueLimit = kJournalQueue,
             Send send = nullptr);
  bool IsOn() const { return thread_.joinable(); }

  // Queue an entry; nothing when off. Never waits for the journal.
  void Add(const Violation& violation);
  // The violations of one step of the engine's, queued at once: one lock
  // and at most one wake of the writer's thread for all of them.
  void Add(std::vector<Violation>&& violations);
  void Tell(EngineNews news, const std::string& line);

  // Blocks until what is queued now has been handed to the journal, or
  // `limit` has passed; true when it was.
  bool WaitWritten(std::chrono::milliseconds limit);
  // Writes what is queued and ends the thread.
  void Stop();
  Totals Counts() const;

  struct State;  // what the thread and the intake share

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// LUMARKIN_NEWS's value ("mail", ...) and the priorities (syslog's numbers)
// of the entries.
const char* NewsName(EngineNews news);
int NewsPriority(EngineNews news);
int ViolationPriority(int level);

}  // namespace lumarkin::filter
