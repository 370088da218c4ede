// The policy's files (policy/policy.h): the options record's text is exact
// over a table of records with edge values (through a real record, stored
// and loaded by the options library); a damaged file is refused, naming
// the file and the line, over a table of damages; a folder or file that is
// a link, no regular file, another's or writable by others is refused; and
// a machine's settings exported by lumarkin-policy, taken by another
// machine and exported again give the same files.
#include "policy/policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace lumarkin::policy {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), 0644);
}

// Each test gets a fresh folder under the system temp directory, with a "windows" subfolder that
// WINDIR points to, so the options library and the tool read and write there; TearDown unsets
// WINDIR and removes the whole tree.
class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern = (fs::temp_directory_path() / "lumarkin-policy-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "windows");
    // Overwrite is 1, so a WINDIR taken from the environment is replaced and every call in the
    // test works under root_.
    setenv("WINDIR", (root_ / "windows").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WINDIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Writes text into a fixed buffer as a NUL-ended string. The whole buffer is zeroed first, so the
// bytes after the text are zero too, which the memcmp checks below depend on. Text longer than
// size-1 is cut, e.g. 127 'N's fill a 128-byte field up to its last byte, which stays NUL.
void SetText(char* field, std::size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Appends one entry at index Count of list 0, 1 or 2 and counts it; the index is not checked, so
// callers add at most VARNOSK_MAX_ELEMENTS entries to a list.
void AddEntry(OptionsCopy& copy, int list, uint16_t level, std::string_view text) {
  ScanList& scan = copy.lists[list];
  scan.Elements[scan.Count].Level = level;
  SetText(scan.Elements[scan.Count].Text, sizeof scan.Elements[0].Text, text);
  ++scan.Count;
}

// Records with the values at the edges of each field's range and texts of
// every kind of byte.
std::vector<std::pair<std::string, OptionsCopy>> EdgeRecords() {
  std::vector<std::pair<std::string, OptionsCopy>> records;
  // A value-initialised copy: every field zero and every list empty.
  records.emplace_back("all zero, empty lists", OptionsCopy());

  OptionsCopy highest;
  // Sets the six uint16_t flags laid out from EnableSystem onward, each to 65535, by indexing from
  // the first one.
  uint16_t* flags = &highest.record.EnableSystem;
  for (int flag = 0; flag < 6; ++flag) flags[flag] = 65535;
  for (LevelActions& level : highest.record.Levels) level = {65535, 2, 65534, 7};
  highest.record.MailPort = INT32_MAX;
  SetText(highest.record.SupervisorName, 128, std::string(127, 'N'));
  SetText(highest.record.SupervisorAddress, 128, std::string(127, '\\'));
  SetText(highest.record.MailHost, 128, std::string(127, ' '));
  SetText(highest.record.Password, 64, std::string(63, 'p'));
  for (int list = 0; list < 3; ++list) {
    // Fills every list to VARNOSK_MAX_ELEMENTS entries of 127 'a's, 'b's or 'c's by list, each
    // with level at*1000+list, e.g. list 2's sixth entry gets 5002.
    for (int at = 0; at < VARNOSK_MAX_ELEMENTS; ++at) {
      AddEntry(highest, list, static_cast<uint16_t>(at * 1000 + list), std::string(127, 'a' + list));
    }
  }
  records.emplace_back("every field at its largest, full lists", highest);

  OptionsCopy bytes;
  // INT32_MIN is the port's other extreme, after the largest record's INT32_MAX.
  bytes.record.MailPort = INT32_MIN;
  bytes.record.EnableLogging = 1;
  // Blanks at the ends, an equals sign, comment and section characters at
  // the start, a tab, control bytes, DEL, bytes of no character (a lone
  // continuation, an overlong form, a surrogate, 0xFF), a character cut at
  // the end, and well-formed UTF-8 of two, three and four bytes.
  SetText(bytes.record.SupervisorName, 128, "  Frau M\xC3\xBCller = #1\t ");
  SetText(bytes.record.SupervisorAddress, 128, "; [x]\x01\x1F\x7F@example.org");
  SetText(bytes.record.MailHost, 128, "\x80\xC0\xAF\xED\xA0\x80\xFF host \xE2\x82");
  // A backslash followed by "x20", text that reads like an escape but must come back as these very
  // bytes.
  SetText(bytes.record.Password, 64, "a1$abc\\x20");
  // An empty entry text at level 0.
  AddEntry(bytes, 0, 0, "");
  AddEntry(bytes, 0, 1, " [sex][,y] ");
  AddEntry(bytes, 0, 3, "\xF0\x9D\x84\x9E\xE2\x82\xAC");
  AddEntry(bytes, 1, 2, "Entry=1 x");
  // The top uint16_t level, and a text that starts with a comment character.
  AddEntry(bytes, 2, 65535, "#alt.sex");
  records.emplace_back("texts of every kind of byte", bytes);

  OptionsCopy defaults;
  defaults.record.EnableSystem = 1;
  defaults.record.MailPort = 25;
  SetText(defaults.record.SupervisorName, 128, "Supervisor");
  AddEntry(defaults, 1, 1, "www.example.com");
  // This record is index 3, which the damage test uses for its sound options file.
  records.emplace_back("a few settings", defaults);
  return records;
}

// For each edge record, two routes must agree. Copy to record and back, then saved. Copy to text,
// parsed, then turned back into the same text. Finally the saved file, loaded, gives that text
// again.
TEST_F(PolicyFiles, TheOptionsTextGivesBackTheSameRecordByteForByte) {
  for (const auto& [what, copy] : EdgeRecords()) {
    SCOPED_TRACE(what);
    // Through a real record: put in, copied out, stored and loaded.
    OptionsRecord* record = VARNOSK_Alloc();
    ASSERT_NE(record, nullptr);
    // PutOptions fills the library's record from the copy; CopyOptions reads it back, and the
    // result must equal the copy.
    PutOptions(copy, *record);
    OptionsCopy fromRecord;
    ASSERT_TRUE(CopyOptions(*record, fromRecord));
    EXPECT_TRUE(fromRecord == copy);
    // Stores the record under WINDIR, so the VARNOSK_Load further on reads this iteration's record
    // rather than the previous one's.
    ASSERT_EQ(VARNOSK_Save(record), 1);
    VARNOSK_Free(record);

    const std::string text = OptionsText(copy);
    Policy read;
    std::string problem;
    // On failure both the problem and the whole text are shown.
    ASSERT_TRUE(ParsePart(Part::kOptions, text, "options.ini", read, problem)) << problem << "\n"
                                                                               << text;
    ASSERT_TRUE(read.options);
    // Compared as bytes, so even the zero bytes after each text's end must match.
    EXPECT_EQ(std::memcmp(&read.options->record, &copy.record, sizeof copy.record), 0);
    EXPECT_EQ(std::memcmp(read.options->lists, copy.lists, sizeof copy.lists), 0);
    // One record has exactly one text: the parsed copy writes back the identical text.
    EXPECT_EQ(OptionsText(*read.options), text) << "the text is the record's one text";

    // The record stored and loaded is the one the text stands for.
    record = VARNOSK_Alloc();
    VARNOSK_Load(record);
    OptionsCopy loaded;
    ASSERT_TRUE(CopyOptions(*record, loaded));
    VARNOSK_Free(record);
    EXPECT_EQ(OptionsText(loaded), text);
  }
}

// A record is altered by hand into two states that CopyOptions must refuse, each time naming the
// field at fault in the problem.
TEST_F(PolicyFiles, ARecordWithoutATextsEndOrWithABadCountHasNoText) {
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  OptionsCopy copy;
  // Fills MailHost to its last byte, leaving it no terminating NUL.
  std::memset(record->MailHost, 'x', sizeof record->MailHost);
  std::string problem;
  EXPECT_FALSE(CopyOptions(*record, copy, &problem));
  EXPECT_NE(problem.find("MailHost"), std::string::npos) << problem;
  // MailHost is made sound again, so the next refusal can only come from the domain list.
  record->MailHost[0] = '\0';
  // The domain list is reached through the record's DomainList far pointer; a count of 64 must be
  // refused, and the problem must name Domains.
  static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList))->Count = 64;
  EXPECT_FALSE(CopyOptions(*record, copy, &problem));
  EXPECT_NE(problem.find("Domains"), std::string::npos) << problem;
  VARNOSK_Free(record);
}

// A sound file of each part, and damages of each, with the line named.
TEST_F(PolicyFiles, ADamagedFileIsRefusedNamingItsLine) {
  // Index 3 is "a few settings". It has EnableSystem=1, MailPort=25, a SupervisorName and one
  // level-1 entry, which are the pieces the cases below replace.
  OptionsCopy copy = EdgeRecords()[3].second;
  const std::string options = OptionsText(copy);
  // Replaces the first occurrence. A piece that is not found is reported with its text, so a case
  // cannot silently test the sound file.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  auto lineOf = [](const std::string& text, const std::string& what) {
    std::size_t at = text.find(what);
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
  };
  const std::string lists = "[List 1]\nName=Ads\nSource=/srv/ads.txt\nLevel=2\n";
  const std::string safe = "[SafeSearch]\nGoogle=1\nYouTube=2\nBing=0\nDuckDuckGo=1\nBrave=1\n";
  // Each mask is 42 hexadecimal digits, 42*4 = 168 bits, one bit per hour of a 7*24-hour week; the
  // last case drops one digit.
  const std::string every(42, 'F');
  const std::string schedules = "[Schedules]\nLevel1=" + every + "\nLevel2=" + every +
                                "\nLevel3=" + every + "\nNoInternet=" + std::string(42, '0') + "\n";
  struct Case {
    const char* what;
    Part part;
    std::string text;
    int line;            // the line the message names
    const char* saying;  // a piece of the message
  };
  // A line of 0 means any line may be named. "Cut at a line's end" ends just before "[Level 2]",
  // so no line is at fault. "Cut short" keeps the five characters "[Leve" of that header, so the
  // file ends mid-line and that line is named.
  const Case cases[] = {
      {"an unknown key", Part::kOptions, replace(options, "MailHost=", "MailHots="),
       lineOf(options, "MailHost="), "unknown key \"MailHots\""},
      {"a key missing", Part::kOptions, replace(options, "MailPort=25\n", ""), 2, "no MailPort"},
      {"a key twice", Part::kOptions, replace(options, "MailPort=25\n", "MailPort=25\nMailPort=26\n"),
       lineOf(options, "MailPort=") + 1, "again"},
      {"a flag out of range", Part::kOptions, replace(options, "EnableSystem=1", "EnableSystem=65536"),
       lineOf(options, "EnableSystem"), "not a number from 0 to 65535"},
      {"a port that is no number", Part::kOptions, replace(options, "MailPort=25", "MailPort=25x"),
       lineOf(options, "MailPort"), "not a number"},
      {"a bad escape", Part::kOptions,
       replace(options, "SupervisorName=Supervisor", "SupervisorName=Super\\visor"),
       lineOf(options, "SupervisorName"), "neither"},
      {"a NUL escaped", Part::kOptions,
       replace(options, "SupervisorName=Supervisor", "SupervisorName=a\\x00b"),
       lineOf(options, "SupervisorName"), "\\x00"},
      {"a text too long", Part::kOptions,
       replace(options, "SupervisorName=Supervisor", "SupervisorName=" + std::string(128, 'n')),
       lineOf(options, "SupervisorName"), "longer than 127"},
      {"an entry's level out of range", Part::kOptions,
       replace(options, "Entry=1 www", "Entry=70000 www"), lineOf(options, "Entry=1 www"),
       "not a number"},
      {"cut short", Part::kOptions, options.substr(0, options.find("[Level 2]") + 5),
       lineOf(options, "[Level 2]"), "cut short"},
      {"cut at a line's end", Part::kOptions, options.substr(0, options.find("[Level 2]")), 0,
       "no [Level 2]"},
      {"an unknown section", Part::kOptions, options + "[Level 4]\nCensor=1\n",
       lineOf(options + "[Level 4]", "[Level 4]"), "unknown section [Level 4]"},
      {"a line of nothing known", Part::kOptions, replace(options, "[Options]\n", "[Options]\nhello\n"),
       lineOf(options, "[Options]") + 1, "neither"},
      {"a list out of order", Part::kLists, lists + "[List 3]\nName=x\nSource=/x\nLevel=1\n", 5,
       "[List 3] where [List 2]"},
      {"a list without a source", Part::kLists, replace(lists, "Source=/srv/ads.txt\n", ""), 1,
       "no Source"},
      {"a list's level 4", Part::kLists, replace(lists, "Level=2", "Level=4"), 4,
       "not a number from 1 to 3"},
      {"YouTube 3", Part::kSafeSearch, replace(safe, "YouTube=2", "YouTube=3"), 3,
       "not a number from 0 to 2"},
      {"a switch missing", Part::kSafeSearch, replace(safe, "Brave=1\n", ""), 1, "no Brave"},
      {"an unknown section", Part::kSafeSearch, "[Safe Search]\nGoogle=1\n", 1,
       "unknown section [Safe Search]"},
      {"a mask of 41 digits", Part::kSchedules,
       replace(schedules, "Level2=" + every, "Level2=" + every.substr(1)), 3, "42 hexadecimal"},
  };
  // Indexed by Part's integer value, so kOptions, kLists, kSafeSearch and kSchedules must be 0 to
  // 3 in that order.
  const char* names[] = {"options.ini", "lists.ini", "safesearch.ini", "schedules.ini"};
  // Each sound text parses and its part is then governed, so every refusal below comes from its
  // damage alone.
  for (const auto& [part, text] : {std::pair{Part::kOptions, options}, {Part::kLists, lists},
                                   {Part::kSafeSearch, safe}, {Part::kSchedules, schedules}}) {
    Policy policy;
    std::string problem;
    EXPECT_TRUE(ParsePart(part, text, names[static_cast<int>(part)], policy, problem)) << problem;
    EXPECT_TRUE(policy.Governs(part));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Policy policy;
    std::string problem;
    // A full path, because the problem must begin with "<name>, line <n>: ".
    const std::string name = std::string("/etc/lumarkin/policy/") + names[static_cast<int>(c.part)];
    EXPECT_FALSE(ParsePart(c.part, c.text, name, policy, problem));
    // A refused part must leave the policy with nothing in it.
    EXPECT_TRUE(policy.Empty()) << "a refused file gives nothing";
    if (c.line > 0) {
      // rfind(prefix, 0) == 0 tests that the problem starts with the prefix.
      EXPECT_EQ(problem.rfind(name + ", line " + std::to_string(c.line) + ": ", 0), 0u) << problem;
    } else {
      EXPECT_EQ(problem.rfind(name + ", line ", 0), 0u) << problem;
    }
    EXPECT_NE(problem.find(c.saying), std::string::npos) << problem;
  }
}

TEST_F(PolicyFiles, AFolderOrFileNotOwnedAndKeptByRootIsRefused) {
  const fs::path folder = root_ / "policy";
  const std::string safe = SafeSearchText({true, settings::YouTubeRestriction::kStrict, true, true, true});
  // Rebuilds the folder from nothing, with mode 0755 and the file 0644 so that neither is writable
  // by others; this is the sound state each case then damages.
  auto place = [&] {
    fs::remove_all(folder);
    fs::create_directory(folder);
    chmod(folder.c_str(), 0755);
    WriteAll(folder / "safesearch.ini", safe);
  };
  place();
  Policy policy;
  std::string problem;
  // The sound folder reads, and YouTube comes back strict.
  ASSERT_TRUE(ReadPolicy(folder, policy, problem)) << problem;
  ASSERT_TRUE(policy.safeSearch);
  EXPECT_EQ(policy.safeSearch->youtube, settings::YouTubeRestriction::kStrict);

  const fs::path file = folder / "safesearch.ini";
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string path;  // the path the message names
    const char* saying;
  };
  std::vector<Case> cases = {
      {"a link to a file", [&] {
         WriteAll(root_ / "elsewhere.ini", safe);
         fs::remove(file);
         fs::create_symlink(root_ / "elsewhere.ini", file);
       }, file, "a link"},
      {"a pipe", [&] {
         fs::remove(file);
         mkfifo(file.c_str(), 0644);
       }, file, "not a regular file"},
      {"a folder", [&] {
         fs::remove(file);
         fs::create_directory(file);
       }, file, "not a regular file"},
      {"a file others may write", [&] { chmod(file.c_str(), 0666); }, file, "others"},
      {"a folder others may write", [&] { chmod(folder.c_str(), 0777); }, folder, "others"},
      {"the folder a link", [&] {
         // The folder is moved to "real" and a link takes its name, so the path still leads to the
         // files but is not itself a folder.
         fs::rename(folder, root_ / "real");
         fs::create_directory_symlink(root_ / "real", folder);
       }, folder, "not a folder"},
      {"an unknown .ini", [&] { WriteAll(folder / "option.ini", "[Options]\n"); },
       folder / "option.ini", "not a file of a policy"},
  };
  // Changing an owner to uid 65534 needs root, so the owner cases run only as root.
  if (geteuid() == 0) {
    cases.push_back({"a file of another owner", [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); },
                     file, "owned by uid 65534"});
    cases.push_back({"a folder of another owner",
                     [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }, folder,
                     "owned by uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the moved folder left by the link case before place() rebuilds things.
    fs::remove_all(root_ / "real");
    place();
    c.damage();
    Policy read;
    // The policy starts with schedules set. After a refusal they must still be there and
    // safeSearch must still be unset, so a refused read changes nothing.
    read.schedules = schedule::ScheduleSettings();
    std::string why;
    EXPECT_FALSE(ReadPolicy(folder, read, why));
    EXPECT_TRUE(read.schedules && !read.safeSearch) << "a refusal leaves the policy given as it was";
    // The message begins with the offending path and ": ".
    EXPECT_EQ(why.rfind(c.path + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.saying), std::string::npos) << why;
    // The link case leaves the folder a link; it is removed here so the next place() starts from
    // no folder.
    if (fs::is_symlink(folder)) fs::remove(folder);
  }
  // A file nobody trusts, with the test's own account not trusted.
  place();
  // The fourth argument decides which owner uids are trusted; trusting none refuses even the
  // test's own file.
  EXPECT_FALSE(ReadPolicy(folder, policy, problem, [](uid_t) { return false; }));
  EXPECT_NE(problem.find("owned by uid"), std::string::npos) << problem;
  // No folder: no policy.
  fs::remove_all(folder);
  // A missing folder is no error. The policy still held safe search from the first read, since the
  // refusal above kept it, and must now be empty.
  EXPECT_TRUE(ReadPolicy(folder, policy, problem)) << problem;
  EXPECT_TRUE(policy.Empty());
}

// A teacher's machine set up by hand, exported by the command; the policy
// taken by another machine; that one's settings exported again.
TEST_F(PolicyFiles, ExportedTakenAndExportedAgainGivesTheSameFiles) {
  // This machine is set up through the library and the settings writers, then exported to "room".
  // WINDIR then moves to an empty "other", which takes the policy and is exported to "again".
  // Every part's file must match byte for byte.
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  VARNOSK_Load(record);
  // The backslash and trailing blank must come out escaped in the export, as checked below.
  SetText(record->SupervisorName, 128, "Room 12 \\ Frau M\xC3\xBCller ");
  record->EnableLogging = 1;
  record->Levels[1].Email = 1;
  ASSERT_EQ(VARNOSK_SetPassword(record, "teacher's own"), 1);
  // Deletes the phrase list's first element; the call gives 1 on success.
  ASSERT_EQ(VARNOSK_DeleteScanElement(record, static_cast<ScanList*>(VARNOSK_ResolveFarPointer(
                                                  record->PhraseList)),
                                      0),
            1);
  ASSERT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
  settings::ListsSettings lists;
  lists.lists = {{"Ads", "/srv/ads.txt", 2, ""}, {"Family", "https://lists.example/f", 1, "adult,gambling"}};
  lists.safeSearch = {true, settings::YouTubeRestriction::kModerate, false, true, false};
  ASSERT_TRUE(settings::WriteListsSettings(lists));
  schedule::ScheduleSettings schedules;
  // Sets hour 22 of each of the seven days, bits 22, 46, and so on up to 166, in the no-internet
  // mask.
  for (int day = 0; day < 7; ++day) schedules.noInternet.Set(day * 24 + 22, true);
  schedules.levels[2] = schedule::HourMask::None();
  ASSERT_TRUE(settings::WriteSchedules(schedules));
  // A mail login is stored here only to show that it does not travel to the other machine.
  ASSERT_TRUE(settings::WriteMailLogin({"teacher", settings::MailSecurity::kImplicitTls}));

  auto exportTo = [](const fs::path& windows, const fs::path& folder) {
    // The tool's path is a string literal joined in at compile time; the paths are single-quoted
    // for the shell and the output is discarded. std::system returns the raw status, which is 0
    // only on exit 0.
    std::string command = "WINDIR='" + windows.string() + "' '" LUMARKIN_POLICY_TOOL "' export '" +
                          folder.string() + "' >/dev/null";
    return std::system(command.c_str());
  };
  ASSERT_EQ(exportTo(root_ / "windows", root_ / "room"), 0);
  fs::create_directories(root_ / "other");
  // From here the library works on "other", a machine with nothing stored yet.
  setenv("WINDIR", (root_ / "other").c_str(), 1);
  Policy policy;
  std::string problem;
  ASSERT_TRUE(ReadPolicy(root_ / "room", policy, problem)) << problem;
  bool wrote = false;
  // wrote tells whether anything changed on disk: true on the empty machine, false when the same
  // policy is taken again.
  ASSERT_TRUE(WritePolicy(policy, wrote, problem)) << problem;
  EXPECT_TRUE(wrote);
  EXPECT_EQ(settings::ReadMailLogin(), settings::MailLogin{}) << "the mail login is no policy's";
  ASSERT_EQ(exportTo(root_ / "other", root_ / "again"), 0);
  for (Part part : kParts) {
    SCOPED_TRACE(PartFile(part));
    EXPECT_EQ(ReadAll(root_ / "again" / PartFile(part)), ReadAll(root_ / "room" / PartFile(part)));
  }
  // options.ini must not be readable by others.
  EXPECT_EQ(fs::status(root_ / "room" / "options.ini").permissions() & fs::perms::others_read,
            fs::perms::none)
      << "the verifier is not for everyone";
  const std::string options = ReadAll(root_ / "room" / "options.ini");
  EXPECT_NE(options.find("SupervisorName=Room 12 \\\\ Frau M\xC3\xBCller\\x20\n"), std::string::npos)
      << options;
  // Taken again, nothing is written.
  ASSERT_TRUE(WritePolicy(policy, wrote, problem)) << problem;
  EXPECT_FALSE(wrote);
}

// The supervised accounts' first options (lumarkin-supervise runs the
// command on each new profile's folder): the defaults with logging on and
// every level logging, stored only where nothing is stored yet; a
// supervisor's options, or a link under their name, stay as they are; root
// seeds no folder of another's.
TEST_F(PolicyFiles, SeedOptionsLogsEveryLevelOnlyWhereNothingIsStored) {
  const fs::path windows = root_ / "windows";
  const fs::path stored = windows / "VARNOSK.DAT";
  // Runs seed-options on this WINDIR and gives its exit code, or -1 if the tool did not exit
  // normally; standard error is discarded.
  auto seed = [&windows] {
    std::string command = "WINDIR='" + windows.string() + "' '" LUMARKIN_POLICY_TOOL
                          "' seed-options 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Copies the stored record into the caller's; an ASSERT failing inside this void lambda leaves
  // only the lambda.
  auto load = [](OptionsRecord& copy) {
    OptionsRecord* record = VARNOSK_Alloc();
    ASSERT_NE(record, nullptr);
    VARNOSK_Load(record);
    copy = *record;
    VARNOSK_Free(record);
  };
  // The first seed, with nothing stored, must store a file.
  ASSERT_EQ(seed(), 0);
  ASSERT_TRUE(fs::is_regular_file(stored));
  OptionsRecord seeded{};
  load(seeded);
  EXPECT_EQ(seeded.EnableSystem, 1);
  EXPECT_EQ(seeded.EnableLogging, 1);
  EXPECT_EQ(seeded.EnableNotification, 0) << "no address to mail to yet";
  // The bytes each level's actions must have after seeding; only the third level's fourth value
  // differs.
  const LevelActions levels[3] = {{1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 1}};
  for (int level = 0; level < 3; ++level) {
    SCOPED_TRACE(level + 1);
    EXPECT_EQ(std::memcmp(&seeded.Levels[level], &levels[level], sizeof levels[level]), 0);
  }

  // A supervisor turned logging off: that stays.
  OptionsRecord* record = VARNOSK_Alloc();
  VARNOSK_Load(record);
  record->EnableLogging = 0;
  ASSERT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
  // A snapshot of the supervisor's file; seeding again must leave it byte for byte.
  const std::string saved = ReadAll(stored);
  EXPECT_EQ(seed(), 0);
  EXPECT_EQ(ReadAll(stored), saved);

  fs::remove(stored);
  // The stored file becomes a link to a path that does not exist; seeding must succeed, keep the
  // link and not create its target.
  fs::create_symlink(root_ / "elsewhere", stored);
  EXPECT_EQ(seed(), 0);
  EXPECT_TRUE(fs::is_symlink(stored));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  if (geteuid() == 0) {
    fs::remove(stored);
    // Hands the windows folder to uid 65534; root must refuse to seed it, with exit 1 and no file
    // stored.
    ASSERT_EQ(chown(windows.c_str(), 65534, 65534), 0);
    EXPECT_EQ(seed(), 1) << "root seeded a folder of another account's";
    EXPECT_FALSE(fs::exists(stored));
  }
}

// Asked for its synopsis the tool prints it on standard output and
// succeeds; a misuse still gets the synopsis on standard error and status 2,
// so that a script can tell the two apart.
TEST(PolicyTool, HelpPrintsTheSynopsisAndSucceedsWhereAMisuseFails) {
  struct Case {
    const char* arguments;
    int status;
    bool synopsisOnStandardOutput;
  };
  for (const Case& c : {Case{"--help", 0, true}, Case{"-h", 0, true}, Case{"", 2, false},
                        Case{"--help extra", 2, false}, Case{"frobnicate", 2, false}}) {
    SCOPED_TRACE(c.arguments);
    // Standard error is discarded, so output holds standard output alone, and a misuse's synopsis
    // never shows up in it.
    const std::string command =
        std::string("'" LUMARKIN_POLICY_TOOL "' ") + c.arguments + " 2>/dev/null";
    FILE* tool = popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    std::string output;
    char buffer[512];
    // Reads until fread returns 0, at the end of the output or on an error.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, tool)) > 0;) {
      output.append(buffer, got);
    }
    // pclose gives the shell's wait status, taken apart with WIFEXITED and WEXITSTATUS.
    const int status = pclose(tool);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // The synopsis must start the output, with the check command's line first.
    EXPECT_EQ(output.find("usage: lumarkin-policy check [FOLDER]\n") == 0,
              c.synopsisOnStandardOutput)
        << output;
    if (c.synopsisOnStandardOutput) {
      // Each other command's usage must appear somewhere in the synopsis.
      for (const char* command : {"export FOLDER", "print options|lists", "seed-options"}) {
        EXPECT_NE(output.find(command), std::string::npos) << command;
      }
    }
  }
}

}  // namespace
}  // namespace lumarkin::policy
