// The session entries: scripts/install.sh and scripts/uninstall.sh run as
// real processes on this build, with a temporary home (and, in one of the
// two set-ups, a chosen Windows directory and XDG folders), then systemd's
// environment generator, login shells and X session start-up read what they
// wrote. Also the editing of ~/.profile and ~/.xsessionrc on its own
// (scripts/session-entries.sh), over the shapes a user's files come in, and
// the emptying of the browsers' caches (scripts/empty-browser-caches.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>

#include "options/varnosk.h"
#include "tests/session/harness.h"
#include "tests/session/web.h"

namespace session_test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;
const std::string kBuild = LUMARKIN_BUILD_DIR;
const std::string kScripts = LUMARKIN_SOURCE_DIR "/scripts";
const std::string kUserPreload = SESSION_USER_PRELOAD;
const std::string kGenerator =
    "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

// A user's .profile: Debian's own, with an LD_PRELOAD of the user's and a
// last line without a line break.
const std::string kUserProfile =
    "# ~/.profile: executed by the command interpreter for login shells.\n"
    "if [ -n \"$BASH_VERSION\" ]; then\n"
    "    if [ -f \"$HOME/.bashrc\" ]; then\n"
    "\t. \"$HOME/.bashrc\"\n"
    "    fi\n"
    "fi\n"
    "export LD_PRELOAD=" +
    kUserPreload + "\nPATH=\"$HOME/bin:$PATH\"";

struct Places {
  const char* name;
  bool chosen;  // WINDIR, XDG_CONFIG_HOME and XDG_DATA_HOME set
};

void PrintTo(const Places& places, std::ostream* out) { *out << places.name; }

class SessionInstall : public ::testing::TestWithParam<Places> {
 protected:
  void SetUp() override {
    std::string missing;
    for (const char* name : {"palovern.exe", "varnosk.dll", "zanderyl.dll", "timbrelo.exe",
                             "queldar.exe", "winsock.dll", "winstart"})
      if (!Exists(kBin + "/" + name)) missing += std::string(" ") + name;
    if (!missing.empty()) GTEST_SKIP() << "not built yet in " << kBin << ":" << missing;

    temp_ = std::make_unique<TemporaryFolder>("session-install");
    home_ = *temp_ / "home";
    stage_ = *temp_ / "stage";
    WriteFile(home_ + "/.profile", kUserProfile);
    environment_ = BasicEnvironment(home_);
    if (GetParam().chosen) {
      windir_ = *temp_ / "windows";
      configHome_ = *temp_ / "config";
      dataHome_ = *temp_ / "data";
      environment_["WINDIR"] = windir_;
      environment_["XDG_CONFIG_HOME"] = configHome_;
      environment_["XDG_DATA_HOME"] = dataHome_;
    } else {
      windir_ = home_ + "/.local/share/lumarkin/windows";
      configHome_ = home_ + "/.config";
      dataHome_ = home_ + "/.local/share";
    }
    module_ = windir_ + "/winsock.dll";
  }

  RunResult Script(const std::vector<std::string>& argv, Environment extra = {}) {
    RunOptions options;
    options.environment = environment_;
    options.environment.insert(extra.begin(), extra.end());
    options.directory = temp_->path();
    return RunToEnd(argv, options);
  }
  void Install() {
    RunResult result = Script({kScripts + "/install.sh", kBuild},
                              {{"LUMARKIN_NO_GUI", "1"}, {"LUMARKIN_STAGE_DIR", stage_}});
    ASSERT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError;
    // The engine the installer started puts its TLS gateway's authority in
    // the user's NSS database (made for it: the home has none), and records
    // it last.
    ASSERT_TRUE(WaitUntil([&] { return Exists(windir_ + "/gateway/nss-stores"); }, 30s))
        << "the gateway's authority was not trusted";
  }
  // Whether the user's NSS database trusts the gateway's authority.
  bool NssTrustsTheGateway() {
    RunOptions options;
    options.environment = environment_;
    return RunToEnd(
               {"certutil", "-L", "-d", "sql:" + home_ + "/.pki/nssdb", "-n", "Lumarkin filter CA"},
               options)
               .exitCode == 0;
  }
  // Without `giveWindir`, also where the installation chose a Windows
  // directory: the removal then finds it through the session entries.
  // Its output in `said`.
  void Uninstall(std::vector<std::string> arguments = {}, bool giveWindir = false,
                 std::string* said = nullptr) {
    arguments.insert(arguments.begin(), kScripts + "/uninstall.sh");
    RunOptions options;
    options.environment = environment_;
    // The build's own windir answers once the session entries are gone,
    // whichever build this test belongs to.
    options.environment["LUMARKIN_BUILD_DIR"] = kBuild;
    if (!giveWindir) options.environment.erase("WINDIR");
    options.directory = temp_->path();
    RunResult result = RunToEnd(arguments, options);
    ASSERT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError;
    if (said != nullptr) *said = result.standardOutput;
  }
  // The Windows directory's runtime folder, as the layer's windir tells it.
  std::string RuntimeFolder() {
    RunOptions options;
    options.environment = environment_;
    options.environment["WINDIR"] = windir_;
    RunResult result = RunToEnd({kBin + "/windir", "--runtime"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    std::string folder = result.standardOutput;
    if (!folder.empty() && folder.back() == '\n') folder.pop_back();
    return folder;
  }
  // systemd's user environment as the user manager would take it at login.
  std::string Generator(Environment manager = {}) {
    manager["HOME"] = home_;
    if (GetParam().chosen) manager["XDG_CONFIG_HOME"] = configHome_;
    RunOptions options;
    options.environment = manager;
    RunResult result = RunToEnd({kGenerator}, options);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return result.standardOutput;
  }
  // A command in a login shell started with nothing but HOME, as a console
  // login starts one.
  RunResult LoginShell(const std::string& command, Environment extra = {}) {
    RunOptions options;
    options.environment = {{"HOME", home_}};
    options.environment.insert(extra.begin(), extra.end());
    return RunToEnd({"/bin/bash", "-l", "-c", command}, options);
  }
  // The installed files: everything under the temporary folder but the
  // staging folder the installer ran in and its log.
  std::map<std::string, std::string> InstalledFiles() {
    auto files = FilesUnder(temp_->path());
    std::erase_if(files, [](const auto& entry) {
      return entry.first.rfind("stage/", 0) == 0 || entry.first == "run.log";
    });
    return files;
  }
  // The folders under the temporary folder, but the staging folder's.
  std::set<std::string> Folders() {
    std::set<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(temp_->path())) {
      std::string name = fs::relative(entry.path(), temp_->path()).string();
      if (entry.is_directory() && !entry.is_symlink() && name != "stage" &&
          name.rfind("stage/", 0) != 0)
        folders.insert(name);
    }
    return folders;
  }

  std::unique_ptr<TemporaryFolder> temp_;
  std::string home_, stage_, windir_, configHome_, dataHome_, module_;
  Environment environment_;
};

TEST_P(SessionInstall, EverySessionLoadsTheModuleAndKeepsTheUsersPreload) {
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(ReadFile(module_), ReadFile(kBin + "/winsock.dll"));

  // systemd's user environment, with and without an LD_PRELOAD of its own.
  std::string generated = Generator();
  EXPECT_NE(generated.find("LD_PRELOAD=" + module_ + "\n"), std::string::npos) << generated;
  EXPECT_EQ(generated.find("WINDIR=" + windir_ + "\n") != std::string::npos, GetParam().chosen)
      << generated;
  generated = Generator({{"LD_PRELOAD", kUserPreload}});
  EXPECT_NE(generated.find("LD_PRELOAD=" + module_ + ":" + kUserPreload + "\n"), std::string::npos)
      << generated;

  // QtWebEngine's browsers run their network service as a process of its
  // own, the user's own flags kept, and the flag given once however often
  // the entries are read.
  const std::string qtFlag = "--disable-features=NetworkServiceInProcess,NetworkServiceInProcess2";
  EXPECT_NE(Generator({{"QTWEBENGINE_CHROMIUM_FLAGS", "--user-flag"}})
                .find("QTWEBENGINE_CHROMIUM_FLAGS=\"--user-flag " + qtFlag + "\"\n"),
            std::string::npos);
  EXPECT_NE(Generator().find("QTWEBENGINE_CHROMIUM_FLAGS=" + qtFlag + "\n"), std::string::npos);
  EXPECT_EQ(LoginShell(". ~/.profile; . ~/.xsessionrc; echo \"$QTWEBENGINE_CHROMIUM_FLAGS\"")
                .standardOutput,
            qtFlag + "\n");

  // A console login: the module comes first, the user's own preload stays,
  // and the shell really has the module mapped.
  const std::string expected = module_ + ":" + kUserPreload + "\n";
  RunResult login = LoginShell("echo \"$LD_PRELOAD\"; grep -qF \"" + module_ +
                               "\" /proc/self/maps && echo mapped");
  EXPECT_EQ(login.standardOutput, expected + "mapped\n") << login.standardError;
  EXPECT_EQ(login.standardError, "");
  if (GetParam().chosen) {
    EXPECT_EQ(LoginShell("echo \"$WINDIR\"").standardOutput, windir_ + "\n");
  }

  // Never twice: .profile read again, an X session's .xsessionrc read twice,
  // a login shell inside an X session.
  EXPECT_EQ(LoginShell(". ~/.profile; . ~/.profile; . ~/.xsessionrc; echo \"$LD_PRELOAD\"")
                .standardOutput,
            expected);
  RunOptions x;
  x.environment = {{"HOME", home_}, {"LD_PRELOAD", kUserPreload}, {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(RunToEnd({"/bin/sh", "-c", ". ~/.xsessionrc; . ~/.xsessionrc; echo \"$LD_PRELOAD\""}, x)
                .standardOutput,
            expected);
  EXPECT_EQ(
      RunToEnd({"/bin/sh", "-c", ". ~/.xsessionrc; exec bash -l -c 'echo \"$LD_PRELOAD\"'"}, x)
          .standardOutput,
      expected);

  // The launcher and the configuration program are started without it.
  for (const std::string& entry : {configHome_ + "/autostart/lumarkin-winstart.desktop",
                                   dataHome_ + "/applications/lumarkin-queldar.desktop"}) {
    EXPECT_NE(ReadFile(entry).find("\nExec=env -u LD_PRELOAD "), std::string::npos)
        << ReadFile(entry);
  }
  std::vector<pid_t> launchers = ProcessesRunningFrom(stage_);
  ASSERT_FALSE(launchers.empty()) << "the launcher is not running";
  for (pid_t pid : launchers) EXPECT_FALSE(ProcessMaps(pid, module_));
}

TEST_P(SessionInstall, InstallingAgainChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Install());
  auto first = InstalledFiles();
  struct stat before {};
  ASSERT_EQ(stat(module_.c_str(), &before), 0);
  // A program that has the module mapped while it is replaced.
  RunOptions options;
  options.environment = environment_;
  options.environment["LD_PRELOAD"] = module_;
  TemporaryFolder output("session-sleep");
  Child running({"sleep", "60"}, options, output / "sleep");
  ASSERT_TRUE(WaitUntil([&] { return ProcessMaps(running.pid(), module_); }, 10s));

  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(DifferingFiles(InstalledFiles(), first), std::vector<std::string>{});
  EXPECT_TRUE(NssTrustsTheGateway());
  struct stat after {};
  ASSERT_EQ(stat(module_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the module was written in place";
  EXPECT_TRUE(running.Running());
  EXPECT_TRUE(ProcessMaps(running.pid(), module_ + " (deleted)"));
}

TEST_P(SessionInstall, UninstallRemovesEveryEntryAndKeepsTheUsersOwn) {
  auto original = InstalledFiles();
  auto originalFolders = Folders();
  ASSERT_NO_FATAL_FAILURE(Install());
  WriteFile(windir_ + "/VARNOSK.DAT", "stored options");
  WriteFile(windir_ + "/FILT.LOG", "a violation\r\n");
  WriteFile(windir_ + "/MAIL.SPL", "mail waiting");
  // What the engine and the configuration program write as they are used:
  // the settings, the subscribed lists' copies and status, the file
  // dialogs' history (Qt's, in the configuration folder).
  WriteFile(windir_ + "/LUMARKIN.INI", "[SafeSearch]\r\nGoogle=1\r\n");
  WriteFile(windir_ + "/LISTSTAT.INI", "[List 1]\r\nNames=2\r\n");
  fs::create_directories(windir_ + "/LISTS");
  WriteFile(windir_ + "/LISTS/1.TXT", "listed.test\n");
  fs::create_directories(configHome_);
  WriteFile(configHome_ + "/QtProject.conf", "[FileDialog]\nhistory=/tmp\n");
  ASSERT_FALSE(ProcessesRunningFrom(stage_).empty()) << "the launcher is not running";
  EXPECT_TRUE(NssTrustsTheGateway());
  const std::string runtime = RuntimeFolder();
  ASSERT_TRUE(fs::is_directory(runtime)) << runtime;

  // What is left of the user's files is compared below: the NSS database
  // made for the authority goes with it, and so does the authority.
  std::string said;
  ASSERT_NO_FATAL_FAILURE(Uninstall({}, false, &said));
  EXPECT_TRUE(ProcessesRunningFrom(stage_).empty()) << "the launcher still runs";
  // What is left: the user's files as they were, WIN.INI without the
  // launcher's entry, the stored options, the log, the mail and the record
  // of what the install made; each of the install's own is named.
  auto expected = original;
  std::string windir = fs::relative(windir_, temp_->path()).string();
  expected[windir + "/WIN.INI"] = "[windows]\r\nload=\r\n";
  expected[windir + "/WIN.INI.lock"] = "";
  expected[windir + "/VARNOSK.DAT"] = "stored options";
  expected[windir + "/FILT.LOG"] = "a violation\r\n";
  expected[windir + "/MAIL.SPL"] = "mail waiting";
  expected[windir + "/LUMARKIN.INI"] = "[SafeSearch]\r\nGoogle=1\r\n";
  expected[windir + "/LISTSTAT.INI"] = "[List 1]\r\nNames=2\r\n";
  expected[windir + "/LISTS/1.TXT"] = "listed.test\n";
  expected[fs::relative(configHome_, temp_->path()).string() + "/QtProject.conf"] =
      "[FileDialog]\nhistory=/tmp\n";
  std::string record = ReadFile(windir_ + "/INSTALL.LST");
  EXPECT_NE(record.find("folder " + windir_ + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("file " + windir_ + "/WIN.INI\n"), std::string::npos) << record;
  expected[windir + "/INSTALL.LST"] = record;
  EXPECT_EQ(DifferingFiles(InstalledFiles(), expected), std::vector<std::string>{});
  for (const char* name :
       {"VARNOSK.DAT", "LUMARKIN.INI", "FILT.LOG", "MAIL.SPL", "LISTSTAT.INI", "LISTS", "WIN.INI"})
    EXPECT_NE(said.find("kept " + windir_ + "/" + name + " (--purge removes it)"),
              std::string::npos)
        << name << "\n"
        << said;
  EXPECT_NE(said.find("kept the Windows directory " + windir_), std::string::npos) << said;
  EXPECT_EQ(ReadFile(home_ + "/.profile"), kUserProfile);
  EXPECT_EQ(Generator().find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(LoginShell("echo \"$LD_PRELOAD\"").standardOutput, kUserPreload + "\n");

  // The session entries are gone now: a chosen Windows directory must be
  // named again. Then nothing of the install is left: no file, no folder,
  // no runtime folder.
  ASSERT_NO_FATAL_FAILURE(Uninstall({"--purge"}, true, &said));
  EXPECT_EQ(DifferingFiles(InstalledFiles(), original), std::vector<std::string>{}) << said;
  std::set<std::string> folders = Folders();
  std::vector<std::string> leftFolders;
  std::set_difference(folders.begin(), folders.end(), originalFolders.begin(),
                      originalFolders.end(), std::back_inserter(leftFolders));
  EXPECT_EQ(leftFolders, std::vector<std::string>{}) << said;
  EXPECT_FALSE(fs::exists(runtime)) << said;
  EXPECT_NE(said.find("removed the Windows directory " + windir_), std::string::npos) << said;
}

// WIN.INI that was there before the install is the user's: a purge takes
// the launcher's entry out and keeps the rest, and the Windows directory with it.
TEST_P(SessionInstall, PurgeKeepsAWinIniThatWasThereBefore) {
  const std::string before = "[windows]\r\nload=clock\r\n[desktop]\r\nWallpaper=tartan.bmp\r\n";
  WriteFile(windir_ + "/WIN.INI", before);
  ASSERT_NO_FATAL_FAILURE(Install());
  std::string said;
  ASSERT_NO_FATAL_FAILURE(Uninstall({"--purge"}, true, &said));
  EXPECT_EQ(ReadFile(windir_ + "/WIN.INI"), before);
  EXPECT_NE(said.find("kept " + windir_ + "/WIN.INI: it was there before the install"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("kept the Windows directory " + windir_), std::string::npos) << said;
  EXPECT_FALSE(Exists(windir_ + "/INSTALL.LST"));
}

// A configuration window already open for this Windows directory (the
// installed program, started from the menu) takes the install's start of the
// program: the second start brings it forward and ends, and the install
// counts the open window as the program running.
TEST_P(SessionInstall, InstallingWithTheWindowOpenElsewhere) {
  ASSERT_NO_FATAL_FAILURE(Install());
  RunOptions options;
  options.environment = environment_;
  options.environment["WINDIR"] = windir_;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  options.environment["LUMARKIN_BENCH_REPORT_SHOWN"] = "1";
  Child window({windir_ + "/queldar.exe"}, options, *temp_ / "window");
  ASSERT_TRUE(WaitUntil(
      [&] { return window.StandardError().find("window shown") != std::string::npos; }, 30s))
      << window.StandardError();
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_TRUE(window.Running());
  EXPECT_TRUE(ProcessesRunningFrom(stage_ + "/queldar.exe").empty());
}

// With the filter engine running, a page fetched by curl from a login shell
// of the installed session shows a listed phrase masked, and the violation
// is logged. So does a page over TLS with HTTP/2 that headless Chromium
// dumps, as a new user runs it (a fresh home, nothing trusted but what the
// install put in the user's NSS database): its connections go to the TLS
// gateway, which the launcher started by the install runs.
TEST_P(SessionInstall, LoginShellRunsCurlAndChromiumFiltered) {
  const std::string phrase = "zorbleplume";
  ASSERT_EQ(setenv("WINDIR", windir_.c_str(), 1), 0);
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(VARNOSK_Load(record), 1);
  ScanElement element{};
  element.Level = 1;
  std::snprintf(element.Text, sizeof element.Text, "[%s]", phrase.c_str());
  auto* phrases = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList));
  ASSERT_EQ(VARNOSK_AddScanElement(record, phrases, &element), 1);
  record->EnableLogging = 1;
  record->Levels[0].Censor = 1;
  record->Levels[0].Log = 1;
  ASSERT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
  unsetenv("WINDIR");

  WebServer server(*temp_ / "web", {{"phrase.html", "<p>a " + phrase + " here</p>\n"}});
  ASSERT_EQ(server.problem(), "");
  // The gateway of the launcher the install starts trusts the test's web
  // server as it trusts the system's roots.
  environment_["SSL_CERT_FILE"] = server.authorityFile();
  ASSERT_NO_FATAL_FAILURE(Install());
  RunResult fetched = LoginShell("curl -sS --compressed " + server.PlainUrl("phrase.html"));
  ASSERT_EQ(fetched.exitCode, 0) << fetched.standardError;
  EXPECT_TRUE(PhraseMasked(fetched.standardOutput, phrase)) << fetched.standardOutput;
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(windir_ + "/FILT.LOG").find(phrase) != std::string::npos; }, 10s))
      << ReadFile(windir_ + "/FILT.LOG");

  if (FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  // Root needs --no-sandbox; the rest keeps Chromium on 127.0.0.1.
  RunResult dumped = LoginShell(
      "chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--disable-default-apps --disable-domain-reliability "
      "--disable-client-side-phishing-detection "
      "--host-resolver-rules='MAP lumarkin.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
      "--dump-dom " +
      server.TlsUrl("phrase.html") + " 2>/dev/null");
  ASSERT_EQ(dumped.exitCode, 0) << dumped.standardError;
  EXPECT_TRUE(PhraseMasked(dumped.standardOutput, phrase)) << dumped.standardOutput;
  EXPECT_NE(dumped.standardOutput.find("<p>a "), std::string::npos) << "no page";
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(windir_ + "/FILT.LOG").find("chromium (pid ") != std::string::npos; },
      10s))
      << ReadFile(windir_ + "/FILT.LOG");
}

// A new install empties the browsers' caches and nothing else of their
// profiles, and follows no cache folder that is a link; a later run of the
// install (each start of /usr/bin/lumarkin is one) keeps what the browsers
// cached since.
TEST_P(SessionInstall, ANewInstallEmptiesTheBrowsersCachesAndNothingElse) {
  const std::string firefoxCache = home_ + "/.cache/mozilla/firefox/x1.default-esr/cache2";
  const std::string chromium = configHome_ + "/chromium/Default";
  WriteFile(firefoxCache + "/entries/5F3A09", "a page cached before");
  WriteFile(chromium + "/Cache/Cache_Data/data_1", "a page cached before");
  WriteFile(chromium + "/Code Cache/js/index", "a script compiled before");
  const std::map<std::string, std::string> kept = {
      {home_ + "/.mozilla/firefox/x1.default-esr/cookies.sqlite", "a cookie"},
      {home_ + "/.mozilla/firefox/x1.default-esr/places.sqlite", "a bookmark"},
      {chromium + "/Cookies", "a cookie"},
      {chromium + "/Bookmarks", "{\"roots\": {}}"},
      {*temp_ / "elsewhere/page", "behind a link"}};
  for (const auto& [path, content] : kept) WriteFile(path, content);
  const std::string linkedCache = home_ + "/.cache/chromium/Default/Cache";
  fs::create_directories(fs::path(linkedCache).parent_path());
  fs::create_symlink(*temp_ / "elsewhere", linkedCache);

  ASSERT_NO_FATAL_FAILURE(Install());
  for (const std::string& cache : {firefoxCache, chromium + "/Cache", chromium + "/Code Cache"}) {
    EXPECT_TRUE(fs::is_directory(cache) && fs::is_empty(cache)) << cache;
  }
  for (const auto& [path, content] : kept) EXPECT_EQ(ReadFile(path), content) << path;
  EXPECT_TRUE(fs::is_symlink(linkedCache));

  WriteFile(firefoxCache + "/entries/5F3A09", "a page cached through the filter");
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(ReadFile(firefoxCache + "/entries/5F3A09"), "a page cached through the filter");
}

INSTANTIATE_TEST_SUITE_P(Places, SessionInstall,
                         ::testing::Values(Places{"DefaultFolders", false},
                                           Places{"ChosenFolders", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The edits of ~/.profile and ~/.xsessionrc alone, over the shapes a user's
// files come in: each file gets one block, a second write changes no byte,
// and removal gives back every file byte for byte.
struct UserFiles {
  const char* name;
  const char* profile;     // null: no such file
  const char* xsessionrc;  // null: no such file
  bool linkedProfile;      // .profile a link into a dotfiles folder
};

void PrintTo(const UserFiles& files, std::ostream* out) { *out << files.name; }

class SessionEntryFiles : public ::testing::TestWithParam<UserFiles> {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TemporaryFolder>("session-files");
    home_ = *temp_ / "home";
    fs::create_directories(home_);
    const UserFiles& files = GetParam();
    if (files.profile != nullptr) {
      if (files.linkedProfile) {
        WriteFile(*temp_ / "dotfiles/profile", files.profile);
        fs::create_symlink(*temp_ / "dotfiles/profile", home_ + "/.profile");
      } else {
        WriteFile(home_ + "/.profile", files.profile);
      }
    }
    if (files.xsessionrc != nullptr) WriteFile(home_ + "/.xsessionrc", files.xsessionrc);
  }
  RunResult Entries(const std::vector<std::string>& arguments) {
    RunOptions options;
    options.environment = BasicEnvironment(home_);
    std::vector<std::string> argv = {kScripts + "/session-entries.sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunToEnd(argv, options);
  }
  std::unique_ptr<TemporaryFolder> temp_;
  std::string home_;
};

TEST_P(SessionEntryFiles, WriteTwiceThenRemoveGivesBackEveryByte) {
  const std::string module = *temp_ / "windows/winsock.dll";
  auto original = FilesUnder(temp_->path());
  ASSERT_EQ(Entries({"write", module}).exitCode, 0);
  for (const char* name : {"/.profile", "/.xsessionrc"}) {
    std::string text = ReadFile(home_ + name);
    const std::string begin = "# >>> Lumarkin sockets module >>>\n";
    size_t first = text.find(begin);
    ASSERT_NE(first, std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find(begin, first + begin.size()), std::string::npos) << name;
    if (GetParam().profile != nullptr && std::string(name) == "/.profile") {
      // The user's text stands as it stood, before the block.
      std::string user = GetParam().profile;
      if (!user.empty() && user.back() != '\n') user += '\n';
      EXPECT_EQ(text.rfind(user, 0), 0u) << text;
    }
  }
  auto written = FilesUnder(temp_->path());
  ASSERT_EQ(Entries({"write", module}).exitCode, 0);
  EXPECT_EQ(DifferingFiles(FilesUnder(temp_->path()), written), std::vector<std::string>{});

  ASSERT_EQ(Entries({"remove"}).exitCode, 0);
  EXPECT_EQ(DifferingFiles(FilesUnder(temp_->path()), original), std::vector<std::string>{});
  EXPECT_EQ(fs::is_symlink(home_ + "/.profile"), GetParam().linkedProfile);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SessionEntryFiles,
    ::testing::Values(UserFiles{"NoFiles", nullptr, nullptr, false},
                      UserFiles{"EmptyFiles", "", "", false},
                      UserFiles{"NoFinalLineBreak", "export A=1\nexport B=2", "xset s off", false},
                      UserFiles{"CarriageReturns", "export A=1\r\n", nullptr, false},
                      UserFiles{"LinkedProfile", "export A=1\n", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionEntries, ABlockOfAnEarlierInstallIsReplacedInItsPlace) {
  TemporaryFolder temp("session-files");
  const std::string home = temp / "home";
  const std::string before = "export A=1\n";
  const std::string after = "export B=2\n";
  WriteFile(home + "/.profile", before +
                                    "# >>> Lumarkin sockets module >>>\n"
                                    "LD_PRELOAD=/old/winsock.dll\n"
                                    "# <<< Lumarkin sockets module <<<\n" +
                                    after);
  RunOptions options;
  options.environment = BasicEnvironment(home);
  ASSERT_EQ(
      RunToEnd({kScripts + "/session-entries.sh", "write", "/new/winsock.dll"}, options).exitCode,
      0);
  std::string text = ReadFile(home + "/.profile");
  EXPECT_EQ(text.rfind(before + "# >>> Lumarkin sockets module >>>\n", 0), 0u) << text;
  EXPECT_EQ(text.find("/old/"), std::string::npos) << text;
  EXPECT_NE(text.find("/new/winsock.dll"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - after.size()), after) << text;

  ASSERT_EQ(RunToEnd({kScripts + "/session-entries.sh", "remove"}, options).exitCode, 0);
  EXPECT_EQ(ReadFile(home + "/.profile"), before + after);
}

TEST(SessionEntries, AnUnendedBlockOrAnUnusablePathChangesNothing) {
  TemporaryFolder temp("session-files");
  const std::string home = temp / "home";
  const std::string profile = "export A=1\n# >>> Lumarkin sockets module >>>\nexport B=2\n";
  WriteFile(home + "/.profile", profile);
  RunOptions options;
  options.environment = BasicEnvironment(home);
  const std::string script = kScripts + "/session-entries.sh";

  RunResult written = RunToEnd({script, "write", "/windows/winsock.dll"}, options);
  EXPECT_NE(written.standardError.find("without"), std::string::npos) << written.standardError;
  EXPECT_EQ(ReadFile(home + "/.profile"), profile);
  RunToEnd({script, "remove"}, options);
  EXPECT_EQ(ReadFile(home + "/.profile"), profile);

  // LD_PRELOAD splits at blanks and colons; a relative path would depend on
  // each program's current folder.
  fs::remove(home + "/.profile");
  for (const char* path : {"/my windows/winsock.dll", "/a:b/winsock.dll", "windows/winsock.dll",
                           "/$HOME/winsock.dll"}) {
    SCOPED_TRACE(path);
    RunResult refused = RunToEnd({script, "write", path}, options);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.standardError, "");
    EXPECT_TRUE(FilesUnder(temp.path()).empty());
  }
}

// The browsers' caches alone (scripts/empty-browser-caches.sh), in every
// place it empties, beside the files of the profiles it keeps and links
// where a cache or a profile would be.
TEST(BrowserCaches, OnlyTheCachesContentsGoAndNoLinkBelowABrowsersFolderIsFollowed) {
  TemporaryFolder temp("session-caches");
  const std::string home = temp / "home";
  struct Seeded {
    const char* path;  // under the temporary folder
    bool emptied;
  };
  const Seeded seeded[] = {
      {"home/.cache/mozilla/firefox/a1.default-esr/cache2/entries/5F3A09", true},
      {"home/.cache/mozilla/firefox/a1.default-esr/cache2/index", true},
      {"home/.mozilla/firefox/a1.default-esr/cache2/entries/77B012", true},
      {"home/.config/mozilla/firefox/b2.default/cache2/entries/11AA20", true},
      {"home/.cache/chromium/Default/Cache/Cache_Data/data_0", true},
      {"home/.cache/chromium/Profile 1/Code Cache/js/index", true},
      {"home/.config/chromium/Default/Cache/Cache_Data/f_000001", true},
      {"home/.config/google-chrome/Default/Code Cache/wasm/index", true},
      // ~/.cache/google-chrome is a link to here: a cache moved by its owner.
      {"moved/google-chrome/Default/Cache/Cache_Data/index", true},
      {"home/.mozilla/firefox/a1.default-esr/cookies.sqlite", false},
      {"home/.mozilla/firefox/a1.default-esr/places.sqlite", false},
      {"home/.mozilla/firefox/a1.default-esr/logins.json", false},
      {"home/.cache/mozilla/firefox/a1.default-esr/startupCache/scriptCache.bin", false},
      {"home/.config/chromium/Default/Cookies", false},
      {"home/.config/chromium/Default/Bookmarks", false},
      {"home/.config/chromium/Default/Login Data", false},
      {"home/Documents/Cache/notes.txt", false},
      // Behind links in the home: a Firefox cache folder, a Chromium profile.
      {"outside/firefox-cache/entries/0D0D0D", false},
      {"outside/chromium-profile/Cache/Cache_Data/data_0", false},
      {"outside/linked-from-a-cache", false},
  };
  for (const Seeded& file : seeded) WriteFile(temp / file.path, file.path);
  fs::create_symlink(temp / "moved/google-chrome", home + "/.cache/google-chrome");
  fs::create_directories(home + "/.cache/mozilla/firefox/c3.linked");
  fs::create_symlink(temp / "outside/firefox-cache",
                     home + "/.cache/mozilla/firefox/c3.linked/cache2");
  fs::create_symlink(temp / "outside/chromium-profile", home + "/.config/chromium/Linked");
  const std::string linkInCache = home + "/.cache/chromium/Default/Cache/Cache_Data/link";
  fs::create_symlink(temp / "outside/linked-from-a-cache", linkInCache);
  auto expected = FilesUnder(temp.path());
  for (const Seeded& file : seeded)
    if (file.emptied) expected.erase(file.path);

  RunOptions options;
  options.environment = BasicEnvironment(home);
  const std::string script = kScripts + "/empty-browser-caches.sh";
  RunResult run = RunToEnd({script}, options);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(DifferingFiles(FilesUnder(temp.path()), expected), std::vector<std::string>{});
  for (const char* cache : {"home/.cache/mozilla/firefox/a1.default-esr/cache2",
                            "home/.cache/chromium/Profile 1/Code Cache"}) {
    EXPECT_TRUE(fs::is_directory(temp / cache) && fs::is_empty(temp / cache)) << cache;
  }
  EXPECT_FALSE(Exists(linkInCache));
  EXPECT_TRUE(fs::is_symlink(home + "/.cache/mozilla/firefox/c3.linked/cache2"));
  EXPECT_TRUE(fs::is_symlink(home + "/.config/chromium/Linked"));

  // A home that is no absolute path is refused before anything is looked at.
  options.directory = temp.path();
  expected = FilesUnder(temp.path());
  WriteFile(home + "/.cache/chromium/Default/Cache/Cache_Data/data_0", "cached again");
  expected["home/.cache/chromium/Default/Cache/Cache_Data/data_0"] = "cached again";
  EXPECT_EQ(RunToEnd({script, "home"}, options).exitCode, 2);
  EXPECT_EQ(DifferingFiles(FilesUnder(temp.path()), expected), std::vector<std::string>{});
}

}  // namespace
}  // namespace session_test
