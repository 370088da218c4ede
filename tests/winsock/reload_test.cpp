// Saves and launcher restarts, end to end: the launcher running the real
// engine, real programs with the sockets module preloaded. A reload puts
// the new image in force without a moment of no filtering; one save is one
// reload; a launcher started anew makes short programs wait for its image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "format/image.h"
#include "platform/kernel.h"
#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

using lumarkin::filter::ControlBlock;
using lumarkin::filter::kControlPublished;

constexpr char kPage[] = "<p>Well, fuck you, said the Essex sextant.</p>\n";
constexpr char kMasked[] = "<p>Well, ********, said the Essex sextant.</p>\n";

// A client that opens a new connection for each request until `stop`
// exists, and writes to `progress`, as each page comes, "m" when it came
// masked and "u" when not.
constexpr char kClient[] = R"(
import os, sys, urllib.request
url, stop, progress = sys.argv[1], sys.argv[2], sys.argv[3]
with open(progress, "ab", buffering=0) as out:
    while not os.path.exists(stop):
        body = urllib.request.urlopen(url).read()
        out.write(b"m" if b"********" in body else b"u")
)";

// Watches the control block from the test's own process and measures the
// longest stretch in which no image was in force.
class ControlWatch {
 public:
  explicit ControlWatch(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = mmap(nullptr, lumarkin::filter::kControlFileSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    block_ = static_cast<const ControlBlock*>(mapped);
    thread_ = std::thread([this] { Run(); });
  }
  ~ControlWatch() {
    Finish();
    if (block_ != nullptr)
      munmap(const_cast<ControlBlock*>(block_), lumarkin::filter::kControlFileSize);
  }
  bool Watching() const { return block_ != nullptr; }
  // Ends the watch; returns the longest stretch without an image.
  std::chrono::microseconds Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> without;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      if (block_->state.load(std::memory_order_acquire) != kControlPublished) {
        if (!without) without = now;
      } else if (without) {
        auto stretch = std::chrono::duration_cast<std::chrono::microseconds>(now - *without);
        longest_ = std::max(longest_, std::max(stretch, std::chrono::microseconds(1)));
        without.reset();
      }
      timespec pause{0, 20000};
      nanosleep(&pause, nullptr);
    }
  }

  const ControlBlock* block_ = nullptr;
  std::atomic<bool> stop_{false};
  std::chrono::microseconds longest_{0};
  std::thread thread_;
};

class Reload : public ::testing::Test {
 protected:
  void SetUp() override { rig.WriteFile("site/page.html", kPage); }

  void Save() {
    rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
      options.EnableLogging = 1;
      options.Levels[0] = {1, 1, 0, 0};
      AddEntry(lists.phrases, "[fuck][you]", 1);
    });
  }
  int HttpServer() { return rig.StartScriptServer({"http", rig.Path("site"), "127.0.0.1"}); }
  std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/page.html"; }
  Finished Curl(const std::string& url) {
    return rig.Run({"curl", "-s", "-S", "--max-time", "20", url});
  }
  // How many log lines name curl's violation.
  std::size_t LoggedByCurl() {
    std::string log = rig.Log();
    std::size_t count = 0;
    for (std::size_t at = log.find("curl (pid "); at != std::string::npos;
         at = log.find("curl (pid ", at + 1)) {
      ++count;
    }
    return count;
  }

  FilterRig rig;
};

TEST_F(Reload, ANewConnectionIsNeverLeftUnscannedAcrossReloads) {
  Save();
  rig.StartFilter();
  int port = HttpServer();
  std::string runtime = lumarkin::platform::RuntimeDirectory();
  struct stat socketBefore {};
  ASSERT_EQ(stat((runtime + "/violations.sock").c_str(), &socketBefore), 0);

  ControlWatch watch(runtime + "/" + lumarkin::filter::kControlFileName);
  ASSERT_TRUE(watch.Watching());
  std::string stop = rig.Path("stop-client");
  std::string progress = rig.Path("progress");
  int out = open(rig.Path("client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t client = rig.Spawn({"/usr/bin/python3", "-c", kClient, Url(port), stop, progress},
                           rig.Environment(true, {}), out, out, -1);
  close(out);
  ASSERT_GT(client, 0);
  auto pages = [&] { return rig.ReadFile("progress").size(); };

  // Each reload while the client is under way: it has fetched a page since
  // the one before.
  constexpr int kReloads = 20;
  std::uint64_t first = rig.PublishedGeneration();
  for (int i = 0; i < kReloads; ++i) {
    std::size_t before = pages();
    ASSERT_TRUE(WaitUntil([&] { return pages() > before; }, 10s)) << rig.ReadFile("client.out");
    Save();
    rig.Reload();
  }
  std::chrono::microseconds longest = watch.Finish();
  rig.WriteFile("stop-client", "");
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(client, &status, WNOHANG) == client; }, 30s));
  std::string fetched = rig.ReadFile("progress");
  long masked = std::count(fetched.begin(), fetched.end(), 'm');
  long unmasked = std::count(fetched.begin(), fetched.end(), 'u');

  EXPECT_EQ(rig.PublishedGeneration(), first + kReloads) << "one publication per reload";
  EXPECT_EQ(longest.count(), 0) << "a stretch without an image in force";
  EXPECT_GE(masked, kReloads) << rig.ReadFile("client.out");
  EXPECT_EQ(unmasked, 0) << "pages that passed unscanned";
  struct stat socketAfter {};
  ASSERT_EQ(stat((runtime + "/violations.sock").c_str(), &socketAfter), 0);
  EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << "the report socket was made anew";
  std::cout << kReloads << " reloads: longest time without an image in force " << longest.count()
            << " us; " << masked << " pages on new connections meanwhile, " << unmasked
            << " unscanned\n";
  // What was reported across the reloads reached the log.
  Finished curl = Curl(Url(port));
  EXPECT_EQ(curl.out, kMasked);
  EXPECT_TRUE(rig.WaitForLog("curl (pid ", 10s));
}

TEST_F(Reload, ASaveIsTakenUpByItsReloadMessageAlone) {
  Save();
  rig.StartFilter();
  int port = HttpServer();
  std::uint64_t before = rig.PublishedGeneration();
  Save();
  // Two of the engine's steps after the save (each logs the violation
  // reported before it): a watch of the stored options would have put them
  // in force by now.
  for (std::size_t step = 1; step <= 2; ++step) {
    ASSERT_EQ(Curl(Url(port)).out, kMasked);
    ASSERT_TRUE(WaitUntil([&] { return LoggedByCurl() >= step; }, 10s)) << rig.Log();
  }
  EXPECT_EQ(rig.PublishedGeneration(), before) << "the save was taken up without its message";
  rig.Reload();
  EXPECT_EQ(rig.PublishedGeneration(), before + 1);
  for (std::size_t step = 3; step <= 4; ++step) {
    ASSERT_EQ(Curl(Url(port)).out, kMasked);
    ASSERT_TRUE(WaitUntil([&] { return LoggedByCurl() >= step; }, 10s)) << rig.Log();
  }
  EXPECT_EQ(rig.PublishedGeneration(), before + 1) << "one save, two reloads";
}

TEST_F(Reload, ALauncherStartedAnewMakesShortProgramsWaitForItsImage) {
  Save();
  rig.StartFilter();
  int port = HttpServer();
  ASSERT_EQ(Curl(Url(port)).out, kMasked);
  // The launcher ends as at the end of a session (the engine withdraws its
  // image) and starts again, as winstart starts it at the next.
  rig.EndLauncher();
  EXPECT_EQ(rig.PublishedGeneration(), 0u) << "the image stayed in force after the launcher";
  rig.StartLauncher();
  Finished curl = Curl(Url(port));
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, kMasked) << "a program of the new launcher's first second went unfiltered";
}

}  // namespace
}  // namespace filter_test
