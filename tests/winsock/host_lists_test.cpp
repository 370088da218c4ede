// The subscribed lists and SafeSearch end to end, per user: the launcher
// running the real engine on a settings file (LUMARKIN.INI) that subscribes
// a list file, real programs with the sockets module preloaded (curl,
// python3) against servers on 127.0.0.1. A listed name and the names below
// it are refused by name (the look-up) and in the request (the HTTP Host
// and the TLS server name), the log line names the list; an unlisted name
// goes through; a damaged set in the runtime folder is refused, and nothing
// of it is refused. SafeSearch: in a private mount namespace whose
// /etc/hosts knows Google and its SafeSearch host, the module's look-up of
// www.google.com answers the SafeSearch host's address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "format/host_set.h"
#include "format/image.h"
#include "platform/kernel.h"
#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

namespace filter = lumarkin::filter;

constexpr char kPage[] = "<p>a page</p>\n";

// Level 1 censors and logs, level 2 only logs.
void Levels(OptionsRecord& options, const Lists&) {
  options.EnableLogging = 1;
  options.EnableDomainScanning = 1;
  options.Levels[0] = {1, 1, 0, 0};
  options.Levels[1] = {0, 1, 0, 0};
}

class HostLists : public ::testing::Test {
 protected:
  void SetUp() override { rig.WriteFile("site/page.html", kPage); }

  // The settings file with `lists` ("name|source|level") and SafeSearch.
  void Settings(const std::vector<std::string>& lists, const std::string& safeSearch = "") {
    std::string text = "[Lists]\r\nCount=" + std::to_string(lists.size()) + "\r\n";
    for (std::size_t i = 0; i < lists.size(); ++i) {
      std::string list = lists[i];
      std::size_t first = list.find('|'), second = list.rfind('|');
      text += "[List " + std::to_string(i + 1) + "]\r\nName=" + list.substr(0, first) +
              "\r\nSource=" + list.substr(first + 1, second - first - 1) +
              "\r\nLevel=" + list.substr(second + 1) + "\r\n";
    }
    text += "[SafeSearch]\r\n" + safeSearch;
    std::ofstream(rig.Windows() + "/LUMARKIN.INI", std::ios::binary | std::ios::trunc) << text;
  }

  // The host set's generation the control block announces (0: none).
  std::uint64_t Announced() const {
    std::string path = lumarkin::platform::RuntimeDirectory() + "/" + filter::kControlFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    void* block = MAP_FAILED;
    if (fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(filter::kControlFileSize)) {
      block = mmap(nullptr, filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (block == MAP_FAILED) return 0;
    std::uint64_t generation =
        static_cast<const filter::ControlBlock*>(block)->hostSetGeneration.load();
    munmap(block, filter::kControlFileSize);
    return generation;
  }

  Finished Curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-s", "-S", "--max-time", "20"});
    return rig.Run(arguments);
  }
  Finished LookUp(const std::string& name) {
    return rig.Run({"/usr/bin/python3", "-c",
                    "import socket, sys\n"
                    "try:\n"
                    "    print(socket.getaddrinfo(sys.argv[1], 80, socket.AF_INET)[0][4][0])\n"
                    "except socket.gaierror:\n"
                    "    print('no such host')\n",
                    name});
  }
  std::string Requests() { return rig.ReadFile("requests.log"); }

  FilterRig rig;
};

TEST_F(HostLists, ANameOfASubscribedListIsRefusedAndLoggedWithItsList) {
  rig.WriteFile("lists/family.txt", "# a family list\nlisted.test\n0.0.0.0 also-listed.test\n");
  rig.WriteFile("lists/watch.txt", "||watched.test^\n");
  Settings({"Family|" + rig.Path("lists/family.txt") + "|1",
            "Watch|" + rig.Path("lists/watch.txt") + "|2"});
  rig.SetOptions(Levels);
  rig.StartFilter();
  ASSERT_TRUE(WaitUntil([&] { return Announced() != 0; }, 15s)) << "no host set was published";
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  const std::string portText = std::to_string(port);
  auto url = [&](const std::string& host) {
    return "http://" + host + ":" + portText + "/page.html";
  };

  // The look-up is made (so that a browser gets as far as the block page;
  // these names exist nowhere) and the list's hit logged.
  EXPECT_EQ(LookUp("www.listed.test").out, "no such host\n");
  EXPECT_EQ(LookUp("also-listed.test").out, "no such host\n");
  // The request names it (curl resolves it itself here): nothing is sent,
  // and the block page names the list and its level.
  Finished refused =
      Curl({"--resolve", "www.listed.test:" + portText + ":127.0.0.1", url("www.listed.test")});
  EXPECT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_TRUE(ShowsBlockPage(refused.out, "www.listed.test")) << refused.out;
  EXPECT_NE(refused.out.find("on the host list &ldquo;Family&rdquo;, at level 1."),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(Requests(), "") << "the request reached the server";
  // A list whose level only logs: the page comes, and a line.
  Finished logged =
      Curl({"--resolve", "a.watched.test:" + portText + ":127.0.0.1", url("a.watched.test")});
  EXPECT_EQ(logged.out, kPage) << logged.err;
  // Others as before.
  Finished other =
      Curl({"--resolve", "notlisted.test:" + portText + ":127.0.0.1", url("notlisted.test")});
  EXPECT_EQ(other.out, kPage) << other.err;

  EXPECT_TRUE(rig.WaitForLog(
      "host list \"Family: listed.test\" level 1, seen \"www.listed.test\", censor+log"))
      << rig.Log();
  EXPECT_TRUE(rig.WaitForLog(
      "host list \"Family: also-listed.test\" level 1, seen \"also-listed.test\", censor+log"))
      << rig.Log();
  EXPECT_TRUE(
      rig.WaitForLog("host list \"Watch: watched.test\" level 2, seen \"a.watched.test\", log"))
      << rig.Log();
  EXPECT_EQ(rig.Log().find("notlisted"), std::string::npos) << rig.Log();

  // Reloads with the same lists keep the set in force: the same one,
  // announced throughout, and nothing compiled again.
  const std::uint64_t before = Announced();
  std::atomic<bool> watching{true};
  std::atomic<std::uint64_t> announcedOther{0};
  std::thread watcher([&] {
    while (watching) {
      if (std::uint64_t now = Announced(); now != before) announcedOther = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  rig.Reload();
  EXPECT_TRUE(ShowsBlockPage(
      Curl({"--resolve", "www.listed.test:" + portText + ":127.0.0.1", url("www.listed.test")})
          .out,
      "www.listed.test"));
  rig.Reload();
  watching = false;
  watcher.join();
  EXPECT_EQ(announcedOther.load(), 0u) << "another set announced across a reload";
  EXPECT_EQ(Announced(), before);
}

// The engine's one watch of the settings file: a list saved while the
// filter runs is taken up without a reload, and its names are refused.
TEST_F(HostLists, AListSavedWhileTheFilterRunsIsTakenUp) {
  rig.WriteFile("lists/family.txt", "listed.test\n");
  rig.WriteFile("lists/later.txt", "later.test\n");
  Settings({"Family|" + rig.Path("lists/family.txt") + "|1"});
  rig.SetOptions(Levels);
  rig.StartFilter();
  ASSERT_TRUE(WaitUntil([&] { return Announced() != 0; }, 15s)) << "no host set was published";
  const std::uint64_t first = Announced();
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  const std::string portText = std::to_string(port);
  auto fetch = [&](const std::string& host) {
    return Curl({"--resolve", host + ":" + portText + ":127.0.0.1",
                 "http://" + host + ":" + portText + "/page.html"});
  };
  EXPECT_TRUE(ShowsBlockPage(fetch("listed.test").out, "listed.test"));
  EXPECT_EQ(fetch("later.test").out, kPage);

  Settings({"Family|" + rig.Path("lists/family.txt") + "|1",
            "Later|" + rig.Path("lists/later.txt") + "|1"});
  ASSERT_TRUE(WaitUntil([&] { return Announced() != first; }, 15s))
      << "the saved list was not taken up";
  Finished later = fetch("later.test");
  EXPECT_TRUE(ShowsBlockPage(later.out, "later.test")) << later.out;
  EXPECT_EQ(later.out.find(kPage), std::string::npos);
  EXPECT_TRUE(ShowsBlockPage(fetch("listed.test").out, "listed.test"));
  EXPECT_TRUE(rig.WaitForLog("host list \"Later: later.test\" level 1, seen \"later.test\""))
      << rig.Log();
}

TEST_F(HostLists, ADamagedSetIsRefusedByTheModule) {
  rig.WriteFile("lists/family.txt", "listed.test\n");
  Settings({"Family|" + rig.Path("lists/family.txt") + "|1"});
  rig.SetOptions(Levels);
  rig.StartFilter();
  ASSERT_TRUE(WaitUntil([&] { return Announced() != 0; }, 15s));
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  const std::string portText = std::to_string(port);
  auto fetch = [&] {
    return Curl({"--resolve", "listed.test:" + portText + ":127.0.0.1",
                 "http://listed.test:" + portText + "/page.html"});
  };
  ASSERT_TRUE(ShowsBlockPage(fetch().out, "listed.test"));
  // Damage the set in place (the engine's own file, as a disk fault would):
  // a program that maps it afresh finds the damage and refuses nothing of it.
  const std::string path = lumarkin::platform::RuntimeDirectory() + "/" + filter::kHostSetFileName;
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(sizeof(filter::HostSetHeader) - 4));
    file.write("\xFF\xFF\xFF\xFF", 4);
  }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Finished afterwards = fetch();
  EXPECT_EQ(afterwards.exitCode, 0) << afterwards.err;
  EXPECT_EQ(afterwards.out, kPage);
}

TEST_F(HostLists, SafeSearchAnswersTheSafeSearchHostsAddress) {
  if (geteuid() != 0 || rig.Run({"unshare", "--mount", "true"}, false).exitCode != 0) {
    GTEST_SKIP() << "no private mount namespace here (the test needs root)";
  }
  // A hosts file of the test's own, over /etc/hosts in a namespace of the
  // client's: the look-up needs no name server.
  rig.WriteFile("hosts",
                "127.0.0.1 localhost\n192.0.2.77 forcesafesearch.google.com\n"
                "192.0.2.99 www.google.com\n192.0.2.98 www.bing.com\n");
  auto lookUpInNamespace = [&](const std::string& name) {
    return rig.Run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$0\" /etc/hosts && exec python3 -c \"$1\" \"$2\"",
                    rig.Path("hosts"),
                    "import socket, sys\n"
                    "print(socket.getaddrinfo(sys.argv[1], 80, socket.AF_INET)[0][4][0])\n",
                    name});
  };
  Settings({}, "Google=1\r\nBing=0\r\n");
  rig.SetOptions(Levels);
  rig.StartFilter();
  Finished google = lookUpInNamespace("www.google.com");
  EXPECT_EQ(google.out, "192.0.2.77\n") << google.err;
  EXPECT_EQ(lookUpInNamespace("forcesafesearch.google.com").out, "192.0.2.77\n");
  EXPECT_EQ(lookUpInNamespace("www.bing.com").out, "192.0.2.98\n");
  // Off again: taken up by the reload.
  Settings({}, "Google=0\r\n");
  rig.Reload();
  EXPECT_EQ(lookUpInNamespace("www.google.com").out, "192.0.2.99\n");
}

}  // namespace
}  // namespace filter_test
