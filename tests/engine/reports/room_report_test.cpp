// lumarkin-report run as a command over journal files made for the test:
// entries of chosen machines, users, senders and times written in the
// journal's export format (with the fields journald sets from the sender's
// credentials) and turned into journal files by systemd-journal-remote, as
// the collecting server writes them; and over a journald of the test's own
// (own_journal.sh) that `logger --journald` sends to.
#include "engine/reports/tools/room_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reports/journal_ids.h"

namespace {

namespace fs = std::filesystem;
namespace journal = lumarkin::filter::journal;

constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";
// 2026-12-07 00:00:00 UTC, a Monday.
constexpr std::int64_t kMonday = 1796601600;

struct Fixture {
  std::string machine;
  std::int64_t seconds;  // since kMonday
  std::string id;
  std::map<std::string, std::string> fields;
};

// The service's account on the machines of the fixtures, as journald
// stamps its entries (_UID).
constexpr char kServiceUid[] = "998";

// A violation's entry as the engine writes it, sent from the service.
Fixture Violation(std::string machine, std::int64_t seconds, std::string_view id, std::string user,
                  std::string uid, std::string kind, int level, std::string entry,
                  std::string text = "seen") {
  Fixture fixture{std::move(machine),
                  seconds,
                  std::string(id),
                  {{"_SYSTEMD_UNIT", "lumarkin.service"},
                   {"_UID", kServiceUid},
                   {"LUMARKIN_UID", uid},
                   {"LUMARKIN_PROGRAM", "firefox-esr"},
                   {"LUMARKIN_PID", "4242"},
                   {"LUMARKIN_KIND", kind},
                   {"LUMARKIN_LEVEL", std::to_string(level)},
                   {"LUMARKIN_ACTIONS", "censor+log"},
                   {"LUMARKIN_TEXT", text}}};
  if (!user.empty()) fixture.fields["LUMARKIN_USER"] = user;
  if (!entry.empty()) fixture.fields["LUMARKIN_ENTRY"] = entry;
  return fixture;
}

std::string ExportOf(const std::vector<Fixture>& entries) {
  std::string text;
  std::int64_t monotonic = 1000;
  for (const Fixture& entry : entries) {
    text += "__REALTIME_TIMESTAMP=" + std::to_string((kMonday + entry.seconds) * 1000000) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic += 1000) + "\n";
    text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    text += "_HOSTNAME=" + entry.machine + "\n";
    text += "MESSAGE=a line\nPRIORITY=4\nSYSLOG_IDENTIFIER=lumarkin\n";
    if (!entry.id.empty()) text += "MESSAGE_ID=" + entry.id + "\n";
    for (const auto& [name, value] : entry.fields) text += name + "=" + value + "\n";
    text += "\n";
  }
  return text;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input, TZ=UTC.
Outcome RunCommand(const std::vector<std::string>& argv, const std::string& input,
               const fs::path& scratch) {
  const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  std::ofstream(in, std::ios::binary) << input;
  pid_t child = fork();
  if (child == 0) {
    setenv("TZ", "UTC", 1);
    if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout) ||
        !freopen(err.c_str(), "wb", stderr)) {
      _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Outcome run;
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream o, e;
  o << std::ifstream(out).rdbuf();
  e << std::ifstream(err).rdbuf();
  run.out = o.str();
  run.err = e.str();
  return run;
}

class RoomReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kJournalRemote, X_OK) != 0)
      GTEST_SKIP() << kJournalRemote << " is missing (scripts/setup.sh installs it)";
    scratch_ = fs::temp_directory_path() /
               ("lumarkin-room-report-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "remote");
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // A journal file of `entries`, in the folder of the room's journals (or
  // in `folder` of the scratch folder).
  fs::path Write(const std::string& name, const std::vector<Fixture>& entries,
                 const std::string& folder = "remote") {
    fs::create_directories(scratch_ / folder);
    fs::path file = scratch_ / folder / (name + ".journal");
    Outcome run = RunCommand({kJournalRemote, "-o", file.string(), "-"}, ExportOf(entries), scratch_);
    EXPECT_EQ(run.status, 0) << run.err;
    return file;
  }

  Outcome Report(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LUMARKIN_REPORT);
    return RunCommand(arguments, "", scratch_);
  }

  // The report where the account "lumarkin" is uid `uid`: in user and mount
  // namespaces of its own, with a passwd file of the test's bound over
  // /etc/passwd there (the machine's own stays as it is).
  Outcome ReportWithServiceAccount(const std::string& uid, std::vector<std::string> arguments) {
    const fs::path passwd = scratch_ / "passwd";
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n"
                          << "lumarkin:x:" << uid << ":" << uid
                          << ":Lumarkin filter service:/var/lib/lumarkin:/usr/sbin/nologin\n";
    arguments.insert(
        arguments.begin(),
        {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
         "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd.string(), LUMARKIN_REPORT});
    return RunCommand(arguments, "", scratch_);
  }

  fs::path scratch_;
};

// Two machines' journals: violations of each kind, on two days, beside the
// engine's news and another program's entries, which are no violations.
std::vector<Fixture> Pc01() {
  Fixture listed = Violation("pc01", 3600, journal::kHostListViolation, "alice", "1000",
                             "host list", 3, "");
  listed.fields["LUMARKIN_LIST"] = "adult";
  listed.fields["LUMARKIN_LISTED_NAME"] = "example.com";
  Fixture news{"pc01", 60, std::string(journal::kEngineStarted), {{"LUMARKIN_NEWS", "started"}}};
  Fixture other{"pc01", 61, "", {{"SYSLOG_IDENTIFIER", "cron"}}};
  return {news,
          other,
          listed,
          Violation("pc01", 7200, journal::kHostViolation, "alice", "1000", "host", 2,
                    "example.org"),
          Violation("pc01", 86400 + 100, journal::kPhraseViolation, "bob", "1001", "phrase", 1,
                    "[bad][word]", "=HYPERLINK(\"http://x\"),\"bad\" word"),
          Violation("pc01", 86400 + 200, journal::kHostViolation, "alice", "1000", "host", 2,
                    "example.org")};
}

std::vector<Fixture> Pc02() {
  return {Violation("pc02", 1800, journal::kHostViolation, "alice", "1000", "host", 2,
                    "example.org"),
          Violation("pc02", 86400 + 50, journal::kNoInternetViolation, "", "1003", "no Internet",
                    1, "", "connection to 192.0.2.1 port 80 refused"),
          Violation("pc02", 86400 + 60, journal::kNewsGroupViolation, "carol", "1002",
                    "news group", 3, "<b>alt.binaries</b>")};
}

// The counts per machine, user, entry and day, read from a folder of
// journals and from journal files alike (a file named twice read once).
TEST_F(RoomReport, CountsPerMachineUserEntryAndDay) {
  fs::path pc01 = Write("remote-pc01", Pc01());
  fs::path pc02 = Write("remote-pc02", Pc02());
  const std::string header = "violations,level 1,level 2,level 3,machines,users\r\n";
  struct Case {
    const char* by;
    std::string csv;
  } cases[] = {
      {"machine", "machine," + header + "pc01,4,1,2,1,1,2\r\npc02,3,1,1,1,1,3\r\n"},
      {"user", "user," + header +
                   "alice,4,0,3,1,2,2\r\nbob,1,1,0,0,1,1\r\ncarol,1,0,0,1,1,1\r\nuid 1003,1,1,0,0,1,1\r\n"},
      {"entry", "kind,entry," + header +
                    "host,example.org,3,0,3,0,2,2\r\n"
                    "host list,adult: example.com,1,0,0,1,1,1\r\n"
                    "news group,<b>alt.binaries</b>,1,0,0,1,1,1\r\n"
                    "no Internet,,1,1,0,0,1,1\r\n"
                    "phrase,[bad][word],1,1,0,0,1,1\r\n"},
      {"day", "day," + header + "2026-12-07,3,0,2,1,2,2\r\n2026-12-08,4,2,1,1,2,4\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by);
    Outcome folder = Report({"--directory", (scratch_ / "remote").string(), "--csv", "--by", c.by});
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out, c.csv);
    Outcome files = Report({"--file", pc01.string(), "--file", pc02.string(), "--file",
                            pc01.string(), "--csv", "--by", c.by});
    ASSERT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.out, c.csv);
  }

  Outcome table = Report({"--directory", (scratch_ / "remote").string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "2026-12-07 to 2026-12-08: 7 violation(s) by 5 account(s) on 2 machine(s) (a user "
            "name on each machine is an account)");
  EXPECT_NE(table.out.find("\nPer machine\nmachine  violations  level 1  level 2  level 3  "
                           "machines  users\npc01              4        1        2        1"),
            std::string::npos)
      << table.out;
}

// Each violation on a line of its own; a text that a spreadsheet would run
// as a formula does not begin the field, and quotes and commas are quoted.
TEST_F(RoomReport, CsvOfTheViolationsThemselves) {
  Write("remote-pc01", Pc01());
  Outcome run = Report({"--directory", (scratch_ / "remote").string(), "--csv", "--user", "bob"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "time,machine,user,program,kind,level,entry,actions,text,profile\r\n"
            "2026-12-08 00:01:40,pc01,bob,firefox-esr,phrase,1,[bad][word],censor+log,"
            "\"'=HYPERLINK(\"\"http://x\"\"),\"\"bad\"\" word\",\r\n");
}

// systemd-journal-upload sends the last entry it sent once more when it
// starts again (and a collector may hold a copy in a file of its own): a
// violation's serial counts once, wherever its copies are. Violations of an
// engine that wrote no serials count each, alike or not, as do entries
// whose serial no engine wrote.
TEST_F(RoomReport, AViolationUploadedTwiceCountsOnce) {
  const std::string session = "5e2c0d7a9b8f4e31a6c4d2b0f1e3a5c7";
  std::vector<Fixture> pc01;
  for (int number = 1; number <= 3; ++number) {
    pc01.push_back(Violation("pc01", 100 * number, journal::kPhraseViolation, "bob", "1001",
                             "phrase", 1, "[bad][word]"));
    pc01.back().fields["LUMARKIN_SERIAL"] = session + "-" + std::to_string(number);
  }
  pc01.insert(pc01.begin() + 2, pc01[1]);  // the second again, after a restart
  Write("remote-pc01", pc01);
  Write("remote-pc01-copy", {pc01.back()});
  Fixture old = Violation("pc02", 100, journal::kHostViolation, "alice", "1000", "host", 2,
                          "example.org");
  Fixture odd = old;
  odd.fields["LUMARKIN_SERIAL"] = session + "-x";
  Write("remote-pc02", {old, old, odd, odd});
  Outcome run = Report({"--directory", (scratch_ / "remote").string(), "--csv", "--by", "machine"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "machine,violations,level 1,level 2,level 3,machines,users\r\n"
            "pc02,4,0,4,0,1,1\r\npc01,3,3,0,0,1,1\r\n");
}

// An engine's session that lost a number (4 never came, then came late in
// a collector's copy of its own) and whose entries came again in another
// folder's files; and a second session on the same machine that numbers
// from 1 again. Each serial counts once, in whichever file it is read
// first, also when only one user's violations are asked for.
TEST_F(RoomReport, SerialsCountOnceAcrossFoldersAndGaps) {
  const std::string first = "5e2c0d7a9b8f4e31a6c4d2b0f1e3a5c7";
  const std::string second = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  auto numbered = [](const std::string& session, int number, std::int64_t seconds) {
    Fixture fixture = Violation("pc01", seconds, journal::kPhraseViolation,
                                number % 2 == 0 ? "bob" : "alice", "1001", "phrase", 1,
                                "[bad][word]");
    fixture.fields["LUMARKIN_SERIAL"] = session + "-" + std::to_string(number);
    return fixture;
  };
  std::vector<Fixture> journal, copies, late;
  for (int number : {1, 2, 3, 5, 6}) journal.push_back(numbered(first, number, 100 * number));
  for (int number : {1, 2}) journal.push_back(numbered(second, number, 1000 + 100 * number));
  for (int number : {6, 2, 5}) copies.push_back(numbered(first, number, 100 * number));
  copies.push_back(numbered(second, 2, 1200));
  late.push_back(numbered(first, 4, 400));
  late.push_back(numbered(first, 4, 400));
  const fs::path a = Write("remote-pc01", journal);
  const fs::path b = Write("copy-pc01", copies, "other");
  const fs::path c = Write("late-pc01", late, "other");
  struct Case {
    std::vector<std::string> filters;
    std::string row;
  } cases[] = {
      {{}, "pc01,8,8,0,0,1,2\r\n"},
      // alice: first 1, 3, 5; second 1. bob: first 2, 4, 6; second 2.
      {{"--user", "alice"}, "pc01,4,4,0,0,1,1\r\n"},
      {{"--user", "bob"}, "pc01,4,4,0,0,1,1\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.filters));
    std::vector<std::string> arguments = {"--file", a.string(), "--file", b.string(), "--file",
                                          c.string(), "--csv", "--by", "machine"};
    arguments.insert(arguments.end(), k.filters.begin(), k.filters.end());
    Outcome run = Report(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "machine,violations,level 1,level 2,level 3,machines,users\r\n" + k.row);
  }
}

// What the counting keeps: per session the runs of serials seen, and the
// sets of (row, account) numbers, each against a plain std::set over the
// same numbers in a random order. A session whose numbers all came is one
// run, whatever their order: that is what keeps a week of millions small.
TEST(RoomReportCounting, SerialRunsAndNumberSetsAgreeWithASet) {
  std::mt19937_64 random(39);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    lumarkin::filter::report::SerialsSeen serials;
    lumarkin::filter::report::NumberSet numbers;
    std::set<std::uint64_t> reference;
    const std::uint64_t span = round % 2 == 0 ? 300 : UINT64_MAX;
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t number = random() % span;
      if (i % 50 == 0) number = UINT64_MAX - random() % 3;
      const bool fresh = reference.insert(number).second;
      ASSERT_EQ(serials.Insert(number), fresh) << number;
      ASSERT_EQ(numbers.Insert(number), fresh) << number;
    }
    EXPECT_EQ(numbers.size(), reference.size());
    std::size_t runs = 0;
    for (auto it = reference.begin(); it != reference.end(); ++it)
      runs += it == reference.begin() || *std::prev(it) + 1 != *it;
    EXPECT_EQ(serials.ranges(), runs);
  }
  std::vector<std::uint64_t> session(100000);
  for (std::size_t i = 0; i < session.size(); ++i) session[i] = i + 1;
  std::shuffle(session.begin(), session.end(), random);
  lumarkin::filter::report::SerialsSeen shuffled;
  for (std::uint64_t number : session) ASSERT_TRUE(shuffled.Insert(number));
  EXPECT_EQ(shuffled.ranges(), 1u);
  EXPECT_FALSE(shuffled.Insert(50000));
}

// A user name on two machines is two accounts, unless the school says its
// names are shared; the heading says which, and every "users" column
// counts the same way. alice is on pc01 and pc02; bob, carol and uid 1003
// on one each.
TEST_F(RoomReport, AccountsArePerMachineUnlessNamesAreShared) {
  Write("remote-pc01", Pc01());
  Write("remote-pc02", Pc02());
  const std::string folder = (scratch_ / "remote").string();
  const std::string header = "violations,level 1,level 2,level 3,machines,users\r\n";
  struct Case {
    std::vector<std::string> accounts;
    std::string heading;
    std::string users;
    std::string entries;
    std::string days;
  } cases[] = {
      {{},
       "7 violation(s) by 5 account(s) on 2 machine(s) (a user name on each machine is an "
       "account)",
       "alice,4,0,3,1,2,2\r\n",
       "host,example.org,3,0,3,0,2,2\r\n",
       "2026-12-07,3,0,2,1,2,2\r\n2026-12-08,4,2,1,1,2,4\r\n"},
      {{"--shared-accounts"},
       "7 violation(s) by 4 account(s) on 2 machine(s) (a user name is one account on every "
       "machine)",
       "alice,4,0,3,1,2,1\r\n",
       "host,example.org,3,0,3,0,2,1\r\n",
       "2026-12-07,3,0,2,1,2,1\r\n2026-12-08,4,2,1,1,2,4\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.accounts));
    auto report = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), {"--directory", folder});
      arguments.insert(arguments.end(), c.accounts.begin(), c.accounts.end());
      Outcome run = Report(arguments);
      EXPECT_EQ(run.status, 0) << run.err;
      return run.out;
    };
    const std::string table = report({});
    EXPECT_EQ(table.substr(0, table.find('\n')), "2026-12-07 to 2026-12-08: " + c.heading);
    EXPECT_NE(report({"--html"}).find("<p>2026-12-07 to 2026-12-08: " + c.heading + "</p>"),
              std::string::npos);
    const std::string users = report({"--csv", "--by", "user"});
    EXPECT_EQ(users.substr(0, users.find('\n') + 1), "user," + header);
    EXPECT_EQ(users.substr(users.find('\n') + 1, c.users.size()), c.users);
    const std::string entries = report({"--csv", "--by", "entry"});
    EXPECT_EQ(entries.substr(entries.find('\n') + 1, c.entries.size()), c.entries);
    EXPECT_EQ(report({"--csv", "--by", "day"}), "day," + header + c.days);
    // Per machine a name is one account either way.
    EXPECT_EQ(report({"--csv", "--by", "machine"}),
              "machine," + header + "pc01,4,1,2,1,1,2\r\npc02,3,1,1,1,1,3\r\n");
  }
}

// Machines by name, by shell pattern, and by a room file, which also names
// the report. The forged entries of the machines left out are left out too.
TEST_F(RoomReport, MachinesByPatternAndRoomFile) {
  Write("remote-pc01", Pc01());
  Write("remote-pc02", Pc02());
  Fixture library = Violation("lib-pc03", 600, journal::kHostViolation, "dave", "1004", "host",
                              3, "example.net");
  Fixture forged = library;
  forged.fields["_SYSTEMD_UNIT"] = "session-2.scope";
  Write("remote-lib-pc03", {library, forged});
  const std::string folder = (scratch_ / "remote").string();
  auto roomFile = [&](const std::string& name, const std::string& text) {
    const fs::path file = scratch_ / name;
    std::ofstream(file) << text;
    return file.string();
  };
  const std::string room12 =
      roomFile("room12", "room: Room 12\n# the pupils' machines\n  pc0?  \n\npc99\n");
  const std::string libraryRoom = roomFile("library", "room:Library\nlib-*");
  const std::string pc01 = "pc01,4,1,2,1,1,2\r\n", pc02 = "pc02,3,1,1,1,1,3\r\n",
                    lib = "lib-pc03,1,0,0,1,1,1\r\n";
  struct Case {
    std::vector<std::string> machines;
    std::string rows;
    bool forged;
  } cases[] = {
      {{"--machine", "pc*"}, pc01 + pc02, false},
      {{"--machine", "pc0[2-9]"}, pc02, false},
      {{"--machine", "*3"}, lib, true},
      {{"--machine", "pc01", "--machine", "lib-pc0?"}, pc01 + lib, true},
      {{"--machine", "PC*"}, "", false},
      {{"--room", room12}, pc01 + pc02, false},
      {{"--room", libraryRoom, "--machine", "pc02"}, pc02 + lib, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.machines));
    std::vector<std::string> arguments = {"--directory", folder, "--csv", "--by", "machine"};
    arguments.insert(arguments.end(), c.machines.begin(), c.machines.end());
    Outcome run = Report(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "machine,violations,level 1,level 2,level 3,machines,users\r\n" + c.rows);
    EXPECT_EQ(run.err.find("(lib-pc03 1)") != std::string::npos, c.forged) << run.err;
  }

  Outcome table = Report({"--directory", folder, "--room", room12});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "Room 12: 2026-12-07 to 2026-12-08: 7 violation(s) by 5 account(s) on 2 machine(s) "
            "(a user name on each machine is an account)");
  Outcome page = Report({"--directory", folder, "--room", room12, "--html"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("<title>Lumarkin: violations in Room 12</title>"), std::string::npos);
}

// The filters, alone and together: machines, users (by name or uid),
// levels, and the time range [since, until).
TEST_F(RoomReport, FiltersNarrowTheViolations) {
  Write("remote-pc01", Pc01());
  Write("remote-pc02", Pc02());
  const std::string folder = (scratch_ / "remote").string();
  struct Case {
    std::vector<std::string> filters;
    std::string machines;  // the CSV rows per machine
  } cases[] = {
      {{"--machine", "pc02"}, "pc02,3,1,1,1,1,3\r\n"},
      {{"--machine", "pc01", "--machine", "pc02", "--user", "alice"},
       "pc01,3,0,2,1,1,1\r\npc02,1,0,1,0,1,1\r\n"},
      {{"--user", "1003"}, "pc02,1,1,0,0,1,1\r\n"},
      {{"--level", "3"}, "pc01,1,0,0,1,1,1\r\npc02,1,0,0,1,1,1\r\n"},
      {{"--level", "1", "--level", "3"}, "pc01,2,1,0,1,1,2\r\npc02,2,1,0,1,1,2\r\n"},
      {{"--since", "2026-12-08"}, "pc01,2,1,1,0,1,2\r\npc02,2,1,0,1,1,2\r\n"},
      {{"--until", "2026-12-07 02:00"}, "pc01,1,0,0,1,1,1\r\npc02,1,0,1,0,1,1\r\n"},
      {{"--since", "@1796605200", "--until", "2026-12-08 00:01:40"},
       "pc01,2,0,1,1,1,1\r\npc02,2,1,0,1,1,2\r\n"},
      {{"--machine", "pc99"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--directory", folder, "--csv", "--by", "machine"};
    arguments.insert(arguments.end(), c.filters.begin(), c.filters.end());
    SCOPED_TRACE(::testing::PrintToString(c.filters));
    Outcome run = Report(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "machine,violations,level 1,level 2,level 3,machines,users\r\n" + c.machines);
  }
}

// One page, nothing from elsewhere: a bar per day in proportion, the tables,
// and every text from the journal escaped.
TEST_F(RoomReport, HtmlIsOnePageWithAChartPerDay) {
  Write("remote-pc01", Pc01());
  Write("remote-pc02", Pc02());
  Outcome run = Report({"--directory", (scratch_ / "remote").string(), "--html", "--title",
                    "Room <12>"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& page = run.out;
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<title>Room &lt;12&gt;</title>"), std::string::npos);
  for (const char* absent : {"<script", "src=", "href=", "<link", "@import", "<b>alt"})
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  EXPECT_NE(page.find("&lt;b&gt;alt.binaries&lt;/b&gt;"), std::string::npos);
  // The busier day's bar is the chart's full height; the other's, 3/4 of it.
  EXPECT_NE(page.find("height=\"120\" fill=\"#c0392b\"><title>2026-12-07: 3</title>"),
            std::string::npos);
  EXPECT_NE(page.find("height=\"160\" fill=\"#c0392b\"><title>2026-12-08: 4</title>"),
            std::string::npos);
  for (const char* heading : {"Per machine", "Per user", "Per entry", "Per day"})
    EXPECT_NE(page.find(std::string("<h2>") + heading + "</h2>"), std::string::npos) << heading;
}

// Which senders are the service: each case an entry on a machine of its
// own, counted or forged by the fields journald set for its sender. On this
// machine (its _MACHINE_ID) the uid must be the account "lumarkin"'s here;
// on another, whose accounts the report cannot look up, any uid but root's
// in the service's unit.
TEST_F(RoomReport, OnlyTheServiceUnitAndAccountAreCounted) {
  sd_id128_t id{};
  ASSERT_GE(sd_id128_get_machine(&id), 0);
  char text[SD_ID128_STRING_MAX];
  const std::string here = sd_id128_to_string(id, text);
  const std::string there = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* machine;
    std::map<std::string, std::string> sender;
    bool counted;
  } cases[] = {
      {"c01",
       {{"_SYSTEMD_UNIT", "lumarkin.service"}, {"_UID", "4241"}, {"_MACHINE_ID", here}},
       true},
      {"c02",
       {{"_SYSTEMD_UNIT", "lumarkin@room2.service"}, {"_UID", "4241"}, {"_MACHINE_ID", here}},
       true},
      // The unit's but another uid: a sender whose pid the service took.
      {"c03",
       {{"_SYSTEMD_UNIT", "lumarkin.service"}, {"_UID", "1001"}, {"_MACHINE_ID", here}},
       false},
      {"c04",
       {{"_SYSTEMD_UNIT", "lumarkin.service"}, {"_UID", "998"}, {"_MACHINE_ID", there}},
       true},
      {"c05", {{"_SYSTEMD_UNIT", "lumarkin@room2.service"}, {"_UID", "998"}}, true},
      {"c06",
       {{"_SYSTEMD_UNIT", "lumarkin.service"}, {"_UID", "0"}, {"_MACHINE_ID", there}},
       false},
      {"c07", {{"_SYSTEMD_UNIT", "lumarkin.service"}, {"_MACHINE_ID", there}}, false},
      // The child's: logger in its session, its own launcher, its own
      // systemd --user unit named like the service.
      {"c08",
       {{"_SYSTEMD_UNIT", "session-3.scope"}, {"_UID", "1001"}, {"_MACHINE_ID", here}},
       false},
      {"c09",
       {{"_SYSTEMD_UNIT", "session-3.scope"}, {"_UID", "1001"}, {"_MACHINE_ID", there}},
       false},
      {"c10",
       {{"_SYSTEMD_UNIT", "user@1001.service"},
        {"_SYSTEMD_USER_UNIT", "lumarkin.service"},
        {"_UID", "1001"},
        {"_MACHINE_ID", there}},
       false},
      {"c11", {{"_UID", "998"}, {"_MACHINE_ID", there}}, false},
      {"c12", {{"_SYSTEMD_UNIT", "lumarkin-rules.service"}, {"_UID", "998"}}, false},
      {"c13", {{"_SYSTEMD_UNIT", "lumarkin@.service"}, {"_UID", "998"}}, false},
      {"c14", {{"_SYSTEMD_UNIT", "lumarkin@Room.service"}, {"_UID", "998"}}, false},
      {"c15", {{"_SYSTEMD_UNIT", "xlumarkin.service"}, {"_UID", "998"}}, false},
  };
  std::vector<Fixture> entries;
  std::string counted, forged;
  int forgedCount = 0;
  for (const Case& c : cases) {
    Fixture entry = Violation(c.machine, 60, journal::kHostViolation, "alice", "1000", "host", 3,
                              "example.org");
    entry.fields.erase("_SYSTEMD_UNIT");
    entry.fields.erase("_UID");
    entry.fields.insert(c.sender.begin(), c.sender.end());
    entries.push_back(entry);
    if (c.counted) {
      counted += std::string(c.machine) + ",1,0,0,1,1,1\r\n";
    } else {
      forged += (forged.empty() ? "" : ", ") + std::string(c.machine) + " 1";
      ++forgedCount;
    }
  }
  Write("remote-room", entries);
  Outcome run = ReportWithServiceAccount(
      "4241", {"--directory", (scratch_ / "remote").string(), "--csv", "--by", "machine"});
  if (run.status == 127 || run.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no user and mount namespaces here: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "machine,violations,level 1,level 2,level 3,machines,users\r\n" + counted);
  EXPECT_EQ(run.err, "lumarkin-report: Forged, not counted: " + std::to_string(forgedCount) +
                         " entries with a violation's id that the filter's service did not "
                         "write (" +
                         forged + ")\n");

  // Without the service's account here, no entry of this machine is its.
  Outcome unknown = ReportWithServiceAccount(
      "4242", {"--directory", (scratch_ / "remote").string(), "--csv", "--by", "machine"});
  ASSERT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out.find("c01,"), std::string::npos) << unknown.out;
  EXPECT_EQ(unknown.out.find("c02,"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.out.find("c04,1,"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.err.find("(c01 1, c02 1, c03 1, "), std::string::npos) << unknown.err;
}

// A child's flood: 20,000 level-3 violations in another child's name, as
// `logger --journald` sends them (its session's unit, its own uid), one
// with the serial of a real violation that comes later. The real
// violations count once each, the forged ones on their own line, per
// machine, in the time range and machines asked for.
TEST_F(RoomReport, AFloodOfForgedEntriesIsCountedApart) {
  std::vector<Fixture> pc01 = Pc01();
  const std::string session = "5e2c0d7a9b8f4e31a6c4d2b0f1e3a5c7";
  pc01.back().fields["LUMARKIN_SERIAL"] = session + "-7";
  Fixture forged =
      Violation("pc01", 3000, journal::kHostViolation, "carol", "1002", "host", 3, "example.org");
  forged.fields["_SYSTEMD_UNIT"] = "session-3.scope";
  forged.fields["_UID"] = "1001";
  forged.fields["LUMARKIN_SERIAL"] = session + "-7";
  std::vector<Fixture> flood = {forged};
  forged.fields.erase("LUMARKIN_SERIAL");
  forged.fields.erase("_SYSTEMD_UNIT");
  flood.insert(flood.end(), 20000, forged);
  pc01.insert(pc01.begin() + 3, flood.begin(), flood.end());
  Write("remote-pc01", pc01);
  Write("remote-pc02", Pc02());
  const std::string folder = (scratch_ / "remote").string();

  Outcome csv = Report({"--directory", folder, "--csv", "--by", "machine"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "machine,violations,level 1,level 2,level 3,machines,users\r\n"
            "pc01,4,1,2,1,1,2\r\npc02,3,1,1,1,1,3\r\n");
  const std::string line =
      "Forged, not counted: 20001 entries with a violation's id that the "
      "filter's service did not write (pc01 20001)";
  EXPECT_EQ(csv.err, "lumarkin-report: " + line + "\n");

  Outcome table = Report({"--directory", folder, "--user", "carol", "--level", "3"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.substr(0, table.out.find("\n\n")),
            "2026-12-08 to 2026-12-08: 1 violation(s) by 1 account(s) on 1 machine(s) (a user name "
            "on each machine is an account)\n" +
                line);
  Outcome html = Report({"--directory", folder, "--html"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_NE(html.out.find("<p class=\"forged\">Forged, not counted: 20001 entries with a "
                          "violation&#39;s id"),
            std::string::npos);

  for (const std::vector<std::string>& narrower :
       {std::vector<std::string>{"--machine", "pc02"}, {"--machine", "pc0[2-9]"},
        {"--since", "2026-12-08"}}) {
    std::vector<std::string> arguments = {"--directory", folder};
    arguments.insert(arguments.end(), narrower.begin(), narrower.end());
    Outcome run = Report(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Forged"), std::string::npos) << run.out;
  }
}

// The forger's own tools against a real journald (own_journal.sh's, in
// namespaces of the test's own): one `logger --journald` entry framing
// another child, the fields journald keeps for itself written in as well,
// and a flood of 20,000 more through the same native protocol. The report
// of the local journal counts none of them as violations and all of them
// as forged.
TEST(RoomReportOwnJournal, LoggerAndAFloodAreForged) {
  const char* mode = std::getenv("LUMARKIN_TEST_JOURNAL");
  if (mode == nullptr || std::string(mode) != "own")
    GTEST_SKIP() << "runs in own_journal.sh's namespaces only";
  constexpr char kLogger[] = "/usr/bin/logger";
  if (access(kLogger, X_OK) != 0) GTEST_SKIP() << kLogger << " is missing";
  const fs::path scratch =
      fs::temp_directory_path() / ("lumarkin-own-report-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const std::string id(journal::kHostViolation);
  Outcome logger = RunCommand({kLogger, "--journald"},
                              "MESSAGE_ID=" + id +
                                  "\nMESSAGE=carol visited example.org\n"
                                  "_SYSTEMD_UNIT=lumarkin.service\n_UID=998\n"
                                  "LUMARKIN_USER=carol\nLUMARKIN_UID=1002\nLUMARKIN_KIND=host\n"
                                  "LUMARKIN_LEVEL=3\nLUMARKIN_ENTRY=example.org\n",
                              scratch);
  ASSERT_EQ(logger.status, 0) << logger.err;
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_GE(sd_journal_send(("MESSAGE_ID=" + id).c_str(), "MESSAGE=carol visited example.org",
                              "LUMARKIN_USER=carol", "LUMARKIN_UID=1002", "LUMARKIN_KIND=host",
                              "LUMARKIN_LEVEL=3", "LUMARKIN_ENTRY=example.org", nullptr),
              0);
  }
  const std::string forged = "lumarkin-report: Forged, not counted: " + std::to_string(kFlood + 1) +
                             " entries with a violation's id that the filter's service did not "
                             "write (lumarkin-test " +
                             std::to_string(kFlood + 1) + ")\n";
  Outcome run;
  for (int attempt = 0; attempt < 300; ++attempt) {
    run = RunCommand({LUMARKIN_REPORT, "--csv", "--by", "user"}, "", scratch);
    if (run.status != 0 || run.err == forged) break;
    usleep(100000);
  }
  fs::remove_all(scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "user,violations,level 1,level 2,level 3,machines,users\r\n");
  EXPECT_EQ(run.err, forged);
}

// What the report cannot read or cannot understand is said, with its own
// exit status; a mistake in the options is followed by the synopsis that
// --help prints (on standard output, exit status 0).
TEST_F(RoomReport, MistakesAreSaid) {
  Outcome help = Report({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: lumarkin-report ", 0), 0u) << help.out;
  for (const char* option : {"--room FILE", "[--machine PATTERN]...", "--shared-accounts"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  auto roomFile = [&](const std::string& name, const std::string& text) {
    std::ofstream(scratch_ / name) << text;
    return (scratch_ / name).string();
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } cases[] = {
      {{"--directory", (scratch_ / "none").string()}, 1, "no folder of journals"},
      {{"--since", "yesterday"}, 2, "not a time: \"yesterday\""},
      {{"--since", "2026-13-01"}, 2, "not a time"},
      {{"--level", "4"}, 2, "a level is 1, 2 or 3"},
      {{"--by", "room"}, 2, "--by takes machine, user, entry or day"},
      {{"--directory", "a", "--file", "b"}, 2, "exclude each other"},
      {{"--machine"}, 2, "--machine wants a value"},
      {{"--machine", "pc01", "pc02"}, 2, "\"pc02\" is no option"},
      {{"--csv", "--machines", "pc01"}, 2, "unknown option --machines"},
      {{"--room", (scratch_ / "none").string()}, 2, "cannot read the room file"},
      {{"--room", roomFile("unnamed", "pc01\npc02\n")}, 2, "line 1 does not name the room"},
      {{"--room", roomFile("empty", "room: Room 12\n# none yet\n\n")}, 2,
       "it lists no machine"},
      {{"--room", roomFile("a", "room: A\npc01\n"), "--room", roomFile("b", "room: B\npc02\n")},
       2, "one --room at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Outcome run = Report(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.status == 2) {
      EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), help.out);
    }
  }
}

}  // namespace
