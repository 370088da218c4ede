// The settings file's command for the scripts (lumarkin-settings), run as
// a real program on a real LUMARKIN.INI in a temporary Windows directory:
// what it sets the engine's reader reads back, a value the reader would not
// take refuses the whole command and leaves the file's bytes as they were,
// set-default keeps a supervisor's choice, and a link in the file's place is
// not written through. And the one writer's own refusal: a batch with one
// value that cannot be written changes nothing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "settings/settings_file.h"

namespace lumarkin::settings {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int exitCode = -1;
  std::string out;
};

class SettingsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumarkin-settings-tool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File() const { return folder_ + "/" + kSettingsFileName; }
  void Write(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The command on the test's folder; its standard output, its exit code.
  Ran Run(const std::vector<std::string>& words) const {
    std::string command = std::string("'") + SETTINGS_TOOL + "' '" + folder_ + "'";
    for (const std::string& word : words) command += " '" + word + "'";
    command += " 2>/dev/null";
    Ran ran;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char chunk[256];
    while (std::size_t got = fread(chunk, 1, sizeof chunk, pipe)) ran.out.append(chunk, got);
    int status = pclose(pipe);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  std::string folder_;
};

TEST_F(SettingsTool, WhatItSetsTheReaderReadsBack) {
  Write("; the supervisor's\r\n[Lists]\r\nCount=0\r\n");
  ASSERT_EQ(Run({"set", "SafeSearch", "Google=1", "YouTube=2", "Brave=1"}).exitCode, 0);
  ASSERT_EQ(Run({"set", "Schedules", "NoInternet=ffffff000000000000000000000000000000000000"})
                .exitCode,
            0);
  ASSERT_EQ(Run({"set", "Supervised", "OpenPorts=995,25 25"}).exitCode, 0);
  ASSERT_EQ(Run({"set", "Mail", "User=parent@example.org", "Security=tls"}).exitCode, 0);

  Settings read = ReadSettings(File().c_str());
  EXPECT_EQ(read.lists.safeSearch,
            (SafeSearchSettings{true, YouTubeRestriction::kStrict, false, false, true}));
  schedule::HourMask monday = schedule::HourMask::None();
  for (int hour = 0; hour < 24; ++hour) monday.Set(hour, true);
  EXPECT_EQ(read.schedules.noInternet, monday);
  EXPECT_EQ(read.openPorts, (std::vector<std::uint16_t>{25, 995}));
  EXPECT_EQ(read.mail, (MailLogin{"parent@example.org", MailSecurity::kImplicitTls}));
  // The values as the file holds them, and the lines that were there.
  EXPECT_EQ(Run({"get", "schedules", "noInternet"}).out,
            "FFFFFF 000000 000000 000000 000000 000000 000000\n");
  EXPECT_EQ(Run({"get", "Supervised", "OpenPorts"}).out, "25 995\n");
  EXPECT_EQ(Read().rfind("; the supervisor's\r\n[Lists]\r\nCount=0\r\n", 0), 0u) << Read();
  Ran missing = Run({"get", "SafeSearch", "Bing"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
}

TEST_F(SettingsTool, ARefusedValueChangesNothing) {
  Write("[SafeSearch]\r\nGoogle=0\r\n");
  const std::string before = Read();
  struct Case {
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"set", "SafeSearch", "Google=1", "YouTube=3"}},
      {{"set", "SafeSearch", "Google=yes"}},
      {{"set", "Schedules", "Level1=FFFFFF", "Level2=000000"}},
      {{"set", "Supervised", "OpenPorts=25 70000"}},
      {{"set", "Mail", "Security=ssl"}},
      {{"set", "Mail", "User=" + std::string(256, 'u')}},
      {{"set", "Mail", "User=two\nlines"}},
      {{"set", "SafeSearch", "Unknown=1"}},
      {{"set", "Other", "Key=1"}},
      {{"set-default", "Lists", "UpdateRequested=soon"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.words).exitCode, 1) << c.words[2];
    EXPECT_EQ(Read(), before) << c.words[2];
  }
  EXPECT_EQ(Run({"set", "SafeSearch"}).exitCode, 2);
  EXPECT_EQ(Run({"put", "SafeSearch", "Google=1"}).exitCode, 2);
  EXPECT_EQ(Read(), before);
}

TEST_F(SettingsTool, ADefaultKeepsASupervisorsChoice) {
  Write("[SafeSearch]\r\nGoogle=0\r\n");
  const std::string chosen = Read();
  ASSERT_EQ(Run({"set-default", "SafeSearch", "Google=1", "Bing=1"}).exitCode, 0);
  EXPECT_EQ(Read(), chosen);
  fs::remove(File());
  ASSERT_EQ(Run({"set-default", "SafeSearch", "Google=1", "Bing=1"}).exitCode, 0);
  EXPECT_EQ(Read(), "[SafeSearch]\r\nGoogle=1\r\nBing=1\r\n");
}

TEST_F(SettingsTool, ALinkInTheFilesPlaceIsNotWrittenThrough) {
  std::string elsewhere = folder_ + "/elsewhere.ini";
  std::ofstream(elsewhere, std::ios::binary) << "[Other]\r\nKey=1\r\n";
  ASSERT_EQ(symlink(elsewhere.c_str(), File().c_str()), 0);
  EXPECT_EQ(Run({"set", "SafeSearch", "Google=1"}).exitCode, 1);
  EXPECT_TRUE(fs::is_symlink(File()));
  std::ifstream in(elsewhere, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "[Other]\r\nKey=1\r\n");
}

// The one writer: a batch with one value that would break the file's lines
// is refused whole.
TEST_F(SettingsTool, TheWriterRefusesABatchWhole) {
  ListsSettings lists;
  lists.lists = {{"Family", "/srv/family.txt", 1, ""}};
  ASSERT_TRUE(WriteListsSettings(lists, File().c_str()));
  const std::string before = Read();
  ListsSettings broken = lists;
  broken.lists.push_back({"two\r\n[SafeSearch]", "/srv/other.txt", 2, ""});
  broken.safeSearch.google = true;
  EXPECT_FALSE(WriteListsSettings(broken, File().c_str()));
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(ReadListsSettings(File().c_str()), lists);
}

}  // namespace
}  // namespace lumarkin::settings
