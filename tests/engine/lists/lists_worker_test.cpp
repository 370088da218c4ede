// The subscribed lists' worker, with real files and a real HTTPS server on
// 127.0.0.1 (tests/winsock/servers.py with a throwaway authority): a list
// compiled, published and announced, not compiled again while it stays as it
// was, compiled again when its file changes, withdrawn when no list is left;
// a download that succeeds, and ones that fail, are refused for their
// content or their size, or find no server: the last good copy stays in
// use and the status says why. And the settings file's round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/lists/worker.h"
#include "engine/publish/publisher.h"
#include "format/host_set_view.h"
#include "settings/lists.h"

namespace lumarkin::filter::lists {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lists-worker-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(Windows());
    fs::create_directories(Runtime());
    ASSERT_TRUE(publisher_.Open(Runtime()));
    std::string path = Runtime() + "/" + kControlFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapped = mmap(nullptr, kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    control_ = static_cast<const ControlBlock*>(mapped);
  }
  void TearDown() override {
    worker_.Stop();
    publisher_.Close();
    if (control_ != nullptr) munmap(const_cast<ControlBlock*>(control_), kControlFileSize);
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  std::string Windows() const { return root_ + "/windows"; }
  std::string Runtime() const { return root_ + "/runtime"; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }

  WorkerSettings Settings() {
    WorkerSettings settings;
    settings.windowsDirectory = Windows();
    settings.runtimeFolder = Runtime();
    settings.publisher = &publisher_;
    settings.settingsFile = Windows() + "/LUMARKIN.INI";
    settings.fileCheckInterval = 100ms;
    settings.fetch.caFile = certificate_;
    settings.inForce = [this](std::shared_ptr<const MappedHostSet> set) {
      std::lock_guard lock(mutex_);
      inForce_ = std::move(set);
      ++handedOver_;
    };
    return settings;
  }
  void Start(std::vector<settings::HostListSetting> lists,
             const std::function<void(WorkerSettings&)>& change = nullptr) {
    WorkerSettings settings = Settings();
    if (change) change(settings);
    worker_.Start(settings, std::move(lists));
  }
  // Waits for `count` more passes of the worker.
  bool Passes(std::uint64_t count = 2) {
    std::uint64_t target = worker_.Passes() + count;
    return WaitUntil([&] { return worker_.Passes() >= target; });
  }
  std::shared_ptr<const MappedHostSet> InForce() {
    std::lock_guard lock(mutex_);
    return inForce_;
  }
  std::uint64_t Announced() const { return control_->hostSetGeneration.load(); }
  bool Listed(const std::string& name) {
    auto set = InForce();
    if (set == nullptr) return false;
    const std::uint16_t levels[3] = {kActionCensor, kActionCensor, kActionCensor};
    HostSetMatch match;
    return set->View().Find(name.data(), name.size(), levels, match) == HostSetResult::kListed;
  }
  settings::HostListStatus Status(const settings::HostListSetting& list) {
    std::string file = Windows() + "/LISTSTAT.INI";
    return settings::ReadListStatus(list, file.c_str());
  }
  void UpdateNow() {
    static std::int64_t request = std::time(nullptr);
    std::string file = Windows() + "/LUMARKIN.INI";
    ASSERT_TRUE(settings::RequestUpdate(++request, file.c_str()));
    worker_.Wake();
  }

  // An HTTPS server of the files under `folder` on 127.0.0.1; its port.
  int StartHttps(const std::string& folder) {
    certificate_ = Path("server.crt");
    std::string key = Path("server.key");
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=lists.test -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + certificate_ + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return -1;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    server_ = fork();
    if (server_ == 0) {
      dup2(pipeEnds[1], 1);
      setpgid(0, 0);
      execl("/usr/bin/python3", "python3", SERVERS_SCRIPT, "https", folder.c_str(),
            certificate_.c_str(), key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeEnds[1]);
    std::string line;
    char c = 0;
    pollfd wait{pipeEnds[0], POLLIN, 0};
    while (poll(&wait, 1, 15000) == 1 && read(pipeEnds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipeEnds[0]);
    return std::atoi(line.c_str());
  }
  void StopServer() {
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = 0;
  }

  std::string root_;
  std::string certificate_;
  Publisher publisher_;
  ListsWorker worker_;
  std::mutex mutex_;
  std::shared_ptr<const MappedHostSet> inForce_;
  int handedOver_ = 0;
  pid_t server_ = 0;
  const ControlBlock* control_ = nullptr;
};

TEST_F(Worker, AListIsPublishedOnceAndAgainOnlyWhenItChanges) {
  Write("family.txt", "# family\nadult.example\n0.0.0.0 casino.example\n<p>\n");
  settings::HostListSetting family{"Family", Path("family.txt"), 1, ""};
  Start({family});
  ASSERT_TRUE(WaitUntil([&] { return InForce() != nullptr; }));
  EXPECT_TRUE(Listed("www.adult.example"));
  EXPECT_FALSE(Listed("example"));
  std::uint64_t first = Announced();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(InForce()->View().Generation(), first);
  struct stat info {};
  ASSERT_EQ(stat((Runtime() + "/filter.hosts").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
  ASSERT_TRUE(WaitUntil([&] { return Status(family).names == 2; }));
  settings::HostListStatus status = Status(family);
  EXPECT_EQ(status.refusedLines, 1);
  EXPECT_EQ(status.firstRefused, "line 4: <p> (not a host name)");
  EXPECT_GT(status.updated, 0);
  EXPECT_EQ(status.problem, "");

  // A new engine (a reload): the same lists make the same set, which stays.
  worker_.Stop();
  Start({family});
  ASSERT_TRUE(Passes());
  EXPECT_EQ(Announced(), first);

  // The file changes: compiled again, announced anew.
  Write("family.txt", "adult.example\ncasino.example\nbets.example\n");
  ASSERT_TRUE(WaitUntil([&] { return Announced() > first; }));
  ASSERT_TRUE(WaitUntil([&] { return Listed("bets.example"); }));
  EXPECT_TRUE(fs::exists(Runtime() + "/filter.hosts"));

  // A list whose file is gone drops out; with none left, the set goes.
  fs::remove(Path("family.txt"));
  ASSERT_TRUE(WaitUntil([&] { return Announced() == 0; }));
  EXPECT_EQ(InForce(), nullptr);
  EXPECT_FALSE(fs::exists(Runtime() + "/filter.hosts"));
  ASSERT_TRUE(WaitUntil([&] { return !Status(family).problem.empty(); }));
  EXPECT_NE(Status(family).problem.find("cannot read"), std::string::npos);
  std::vector<std::string> lines = worker_.TakeLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Host list \"Family\": cannot read"), std::string::npos)
      << lines.back();
}

// New lists handed to the running worker (a reload that changed them): the
// set in force stays announced until the new one replaces it, and each set
// is handed over before it is announced.
TEST_F(Worker, NewListsReplaceTheSetWithoutAGap) {
  Write("family.txt", "adult.example\n");
  Write("school.txt", "games.example\n");
  settings::HostListSetting family{"Family", Path("family.txt"), 1, ""};
  settings::HostListSetting school{"School", Path("school.txt"), 2, ""};
  std::atomic<bool> announcedFirst{false};
  Start({family}, [this, &announcedFirst](WorkerSettings& settings) {
    auto handOver = settings.inForce;
    settings.inForce = [this, handOver, &announcedFirst](std::shared_ptr<const MappedHostSet> set) {
      if (set != nullptr && Announced() == set->View().Generation()) announcedFirst = true;
      handOver(std::move(set));
    };
  });
  ASSERT_TRUE(WaitUntil([&] { return Listed("adult.example"); }));
  std::uint64_t first = Announced();
  ASSERT_NE(first, 0u);

  std::atomic<bool> watching{true};
  std::atomic<bool> gap{false};
  std::thread watcher([&] {
    while (watching) {
      if (Announced() == 0) gap = true;
      std::this_thread::sleep_for(100us);
    }
  });
  worker_.Update({family, school});
  bool replaced = WaitUntil([&] { return Listed("games.example") && Announced() > first; });
  worker_.Update({school});
  bool again = WaitUntil([&] { return !Listed("adult.example") && Listed("games.example"); });
  watching = false;
  watcher.join();
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(again);
  EXPECT_FALSE(gap) << "no set announced for a moment";
  EXPECT_FALSE(announcedFirst) << "a set was announced before it was handed over";
  ASSERT_TRUE(WaitUntil([&] { return Status(school).names == 1; }));
}

TEST_F(Worker, ADownloadReplacesTheCopyOnlyWhenItIsAGoodList) {
  Write("site/list.txt", "ads.example\n||tracker.example^\n");
  int port = StartHttps(Path("site"));
  ASSERT_GT(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/list.txt";
  settings::HostListSetting ads{"Ads", url, 2, ""};
  Start({ads});
  ASSERT_TRUE(WaitUntil([&] { return Listed("x.tracker.example"); }));
  ASSERT_TRUE(WaitUntil([&] { return Status(ads).names == 2; }));
  EXPECT_EQ(Status(ads).problem, "");
  const std::uint64_t generation = Announced();
  std::time_t stamp = std::time(nullptr);
  auto newer = [&](const std::string& name) {
    // Later than what the copy was stamped with, which is the server's
    // time of the last download: no "not modified".
    stamp += 100;
    timespec times[2] = {{stamp, 0}, {stamp, 0}};
    utimensat(AT_FDCWD, Path(name).c_str(), times, 0);
  };

  // A page instead of a list (a login page, say): refused, the copy stays.
  Write("site/list.txt", "<html>\n<body>\nPlease sign in\n</body>\n</html>\n");
  newer("site/list.txt");
  UpdateNow();
  ASSERT_TRUE(WaitUntil([&] { return !Status(ads).problem.empty(); }));
  EXPECT_NE(Status(ads).problem.find("not a host list"), std::string::npos) << Status(ads).problem;
  EXPECT_NE(Status(ads).problem.find("stays in use"), std::string::npos) << Status(ads).problem;
  EXPECT_TRUE(Listed("ads.example"));
  EXPECT_EQ(Announced(), generation);

  // Not found on the server.
  fs::remove(Path("site/list.txt"));
  UpdateNow();
  ASSERT_TRUE(WaitUntil([&] { return Status(ads).problem.find("404") != std::string::npos; }))
      << Status(ads).problem;
  EXPECT_TRUE(Listed("ads.example"));

  // A good list again: taken.
  Write("site/list.txt", "ads.example\nnew.example\n");
  newer("site/list.txt");
  UpdateNow();
  // The set is in force before the status file says so.
  ASSERT_TRUE(WaitUntil([&] { return Listed("new.example"); }));
  EXPECT_TRUE(WaitUntil([&] { return Status(ads).problem.empty(); })) << Status(ads).problem;
  EXPECT_GT(Announced(), generation);

  // Larger than the limit: refused, the copy stays.
  worker_.Stop();
  std::string big;
  while (big.size() < 4096) big += "big" + std::to_string(big.size()) + ".example\n";
  Write("site/list.txt", big);
  newer("site/list.txt");
  Start({ads}, [](WorkerSettings& settings) { settings.fetch.sizeLimit = 1024; });
  UpdateNow();
  ASSERT_TRUE(WaitUntil([&] { return Status(ads).problem.find("larger") != std::string::npos; }))
      << Status(ads).problem;
  EXPECT_TRUE(Listed("new.example"));
  EXPECT_FALSE(Listed("big0.example"));

  // No server at all.
  StopServer();
  UpdateNow();
  ASSERT_TRUE(WaitUntil([&] {
    return Status(ads).problem.find("download failed") != std::string::npos &&
           Status(ads).problem.find("larger") == std::string::npos;
  })) << Status(ads).problem;
  EXPECT_TRUE(Listed("new.example"));
}

TEST_F(Worker, OnlyHttpsIsDownloadedAndAnUntrustedServerIsRefused) {
  Write("site/list.txt", "ads.example\n");
  int port = StartHttps(Path("site"));
  ASSERT_GT(port, 0);
  settings::HostListSetting plain{"Plain", "http://127.0.0.1:1/list.txt", 1, ""};
  settings::HostListSetting untrusted{
      "Untrusted", "https://127.0.0.1:" + std::to_string(port) + "/list.txt", 1, ""};
  Start({plain, untrusted}, [](WorkerSettings& settings) { settings.fetch.caFile.clear(); });
  ASSERT_TRUE(WaitUntil(
      [&] { return !Status(plain).problem.empty() && !Status(untrusted).problem.empty(); }));
  EXPECT_NE(Status(plain).problem.find("only https"), std::string::npos) << Status(plain).problem;
  EXPECT_NE(Status(untrusted).problem.find("download failed"), std::string::npos)
      << Status(untrusted).problem;
  EXPECT_EQ(Announced(), 0u);
  EXPECT_TRUE(!fs::exists(Windows() + "/LISTS") || fs::is_empty(Windows() + "/LISTS"))
      << "a refused download left a file behind";
}

TEST(ListsSettings, WrittenAndReadBack) {
  std::string folder = (fs::temp_directory_path() / "lists-settings-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::string file = folder + "/LUMARKIN.INI";
  settings::ListsSettings written;
  written.lists = {{"Family", "https://lists.example/family.txt", 1, ""},
                   {"Tree", "/srv/blacklists", 3, "adult,gambling"},
                   {"Ads", "/srv/ads.txt", 2, ""}};
  written.safeSearch = {true, settings::YouTubeRestriction::kStrict, false, true, true};
  ASSERT_TRUE(settings::WriteListsSettings(written, file.c_str()));
  EXPECT_EQ(settings::ReadListsSettings(file.c_str()), written);
  std::string text = ReadAll(file);
  EXPECT_NE(text.find("[List 2]\r\nName=Tree\r\nSource=/srv/blacklists\r\nLevel=3\r\n"
                      "Categories=adult,gambling\r\n"),
            std::string::npos)
      << text;

  // Fewer lists: the sections left over go; other keys stay.
  ASSERT_TRUE(settings::RequestUpdate(1234, file.c_str()));
  written.lists.erase(written.lists.begin());
  written.safeSearch = {};
  ASSERT_TRUE(settings::WriteListsSettings(written, file.c_str()));
  EXPECT_EQ(settings::ReadListsSettings(file.c_str()), written);
  EXPECT_EQ(ReadAll(file).find("[List 3]"), std::string::npos);
  EXPECT_EQ(settings::UpdateRequestTime(file.c_str()), 1234);

  // A line break cannot reach the file.
  settings::ListsSettings broken = written;
  broken.lists[0].name = "two\r\n[SafeSearch]";
  EXPECT_FALSE(settings::WriteListsSettings(broken, file.c_str()));
  EXPECT_EQ(settings::ReadListsSettings(file.c_str()).safeSearch, written.safeSearch);

  // The status, texts from outside made safe.
  std::string statusFile = folder + "/LISTSTAT.INI";
  settings::HostListStatus status;
  status.names = 42;
  status.refusedLines = 3;
  status.firstRefused = "line 7: <a\r\nhref> (not a host name)";
  status.updated = 1000;
  status.checked = 2000;
  status.problem = "download failed: \x1b[31mred";
  ASSERT_TRUE(settings::WriteListStatuses({{written.lists[0], status}}, 99, statusFile.c_str()));
  settings::HostListStatus read = settings::ReadListStatus(written.lists[0], statusFile.c_str());
  EXPECT_EQ(read.names, 42);
  EXPECT_EQ(read.firstRefused, "line 7: <a??href> (not a host name)");
  EXPECT_EQ(read.problem, "download failed: ?[31mred");
  EXPECT_EQ(read.updated, 1000);
  EXPECT_EQ(settings::UpdateHandledTime(statusFile.c_str()), 99);
  // Another list (or the same name with another source) has no status yet.
  EXPECT_EQ(settings::ReadListStatus(written.lists[1], statusFile.c_str()).names, -1);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumarkin::filter::lists
