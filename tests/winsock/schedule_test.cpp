// Schedules end to end: the launcher with the real engine, real clients
// with the sockets module preloaded, servers started by the tests, and the
// filter's clock moved by the settings file's test clock (a single user's
// filter honours it), so that the tests choose the hour, and the moment of
// an edge, without waiting for one. The hours are the machine's
// (/etc/localtime), reckoned here by the same zone reader the engine uses.
//
// The test program runs in a network namespace of its own, where the
// loopback interface also carries 192.0.2.1: an address that is not the
// machine's loopback, so a connection to it counts as one to the Internet.
#include "format/schedule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "schedule/settings.h"
#include "settings/settings_file.h"
#include "schedule/zone.h"
#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

using lumarkin::filter::HourMask;
using lumarkin::schedule::MaskText;

constexpr char kInternetAddress[] = "192.0.2.1";
constexpr char kPage[] = "<p>Well, fuck you, said the Essex sextant.</p>\n";
constexpr char kMasked[] = "<p>Well, ********, said the Essex sextant.</p>\n";

// Why the namespace could not be made; empty when the test runs in one.
std::string namespaceProblem;

// Seconds since 1970, by the real clock.
double RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The machine's local hours, as the engine reckons them.
class Hours {
 public:
  Hours() : zone_(lumarkin::schedule::SystemZone()) {}
  int At(std::int64_t utc) const {
    return lumarkin::filter::LocalHourOfWeek(utc + zone_.OffsetAt(utc));
  }
  // The first edge between two local hours after `after`.
  std::int64_t NextEdge(std::int64_t after) const {
    std::int64_t edge = (after / 900 + 1) * 900;
    while (At(edge - 1) == At(edge)) edge += 900;
    return edge;
  }

 private:
  lumarkin::schedule::Zone zone_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A child that is ended with the test, should the test end first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }
  // True, with its status, once it has ended.
  bool Ended(int& status) {
    if (!reaped_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

HourMask Only(int hour) {
  HourMask mask = HourMask::None();
  mask.Set(hour, true);
  return mask;
}

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.WriteFile("site/page.html", kPage);
    // Two days ahead: a moment nobody's real hour is in.
    edge = hours.NextEdge(static_cast<std::int64_t>(RealNow()) + 2 * 86400);
  }

  // Writes the settings file whole, the filter's clock moved by `offset`
  // seconds, and `lists` as its [Lists] section.
  void WriteSchedules(const HourMask (&levels)[3], const HourMask& noInternet,
                      std::int64_t offset) {
    std::string text = lists + "[Schedules]\r\n";
    text += "Level1=" + MaskText(levels[0]) + "\r\n";
    text += "Level2=" + MaskText(levels[1]) + "\r\n";
    text += "Level3=" + MaskText(levels[2]) + "\r\n";
    text += "NoInternet=" + MaskText(noInternet) + "\r\n";
    text += "TestClockOffset=" + std::to_string(offset) + "\r\n";
    std::string path = rig.Windows() + "/" + lumarkin::settings::kSettingsFileName;
    std::ofstream(path + ".new", std::ios::binary) << text;
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }
  // The same, and the reload message, as the configuration program sends it
  // after a save; returns once the engine has published the image for it.
  void ApplySchedules(const HourMask (&levels)[3], const HourMask& noInternet,
                      std::int64_t offset) {
    WriteSchedules(levels, noInternet, offset);
    rig.Reload();
  }

  // The clock offset that makes `fakeNow` now.
  static std::int64_t OffsetFor(std::int64_t fakeNow) {
    return fakeNow - static_cast<std::int64_t>(RealNow());
  }

  Finished Curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-s", "-S", "--max-time", "20"});
    return rig.Run(arguments);
  }
  std::string Url(int port, const std::string& host) {
    return "http://" + host + ":" + std::to_string(port) + "/page.html";
  }

  FilterRig rig;
  std::string lists;
  Hours hours;
  std::int64_t edge = 0;  // by the filter's clock: an edge between two hours
};

TEST_F(Schedules, AnEntryCountsOnlyAtItsLevelsHours) {
  rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
    options.EnableLogging = 1;
    options.Levels[0] = {1, 1, 0, 0};
    options.Levels[1] = {1, 1, 0, 0};
    AddEntry(lists.phrases, "[fuck][you]", 1);
    AddEntry(lists.domains, "blocked.test", 2);
  });
  // A subscribed list at level 2 as well.
  rig.WriteFile("lists/family.txt", "listed.test\n");
  lists =
      "[Lists]\r\nCount=1\r\n[List 1]\r\nName=Family\r\nSource=" + rig.Path("lists/family.txt") +
      "\r\nLevel=2\r\n";
  // Levels 1 and 2 only in the hour after the edge; level 3 always.
  int hour = hours.At(edge);
  const HourMask levels[3] = {Only(hour), Only(hour), HourMask::Every()};
  WriteSchedules(levels, HourMask::None(), OffsetFor(edge - 1800));
  rig.StartFilter();
  ASSERT_TRUE(WaitUntil([&] { return rig.AnnouncedHostSet() != 0; }, 15s))
      << "no host set was published";
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  auto resolved = [&](const std::string& name) {
    return std::vector<std::string>{"--resolve", name + ":" + std::to_string(port) + ":127.0.0.1",
                                    Url(port, name)};
  };

  // Half an hour before: no entry counts, nor the list.
  Finished page = Curl({Url(port, "127.0.0.1")});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_EQ(page.out, kPage);
  Finished host = Curl(resolved("blocked.test"));
  EXPECT_EQ(host.exitCode, 0) << host.err;
  EXPECT_EQ(host.out, kPage);
  Finished listed = Curl(resolved("www.listed.test"));
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, kPage);

  // Half an hour after: both do.
  ApplySchedules(levels, HourMask::None(), OffsetFor(edge + 1800));
  page = Curl({Url(port, "127.0.0.1")});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_EQ(page.out, kMasked);
  host = Curl(resolved("blocked.test"));
  EXPECT_TRUE(ShowsBlockPage(host.out, "blocked.test")) << host.out << host.err;
  listed = Curl(resolved("www.listed.test"));
  EXPECT_TRUE(ShowsBlockPage(listed.out, "www.listed.test")) << listed.out << listed.err;
  EXPECT_TRUE(rig.WaitForLog(
      "phrase \"[fuck][you]\" level 1, seen \"fuck you\" on 127.0.0.1/page.html, censor+log"))
      << rig.Log();
  EXPECT_TRUE(rig.WaitForLog("host \"blocked.test\" level 2")) << rig.Log();
  EXPECT_TRUE(rig.WaitForLog("host list \"Family: listed.test\" level 2")) << rig.Log();
  EXPECT_EQ(Count(rig.Log(), "Family: listed.test"), 1u) << rig.Log();
  EXPECT_EQ(Count(rig.Log(), "seen \"fuck you\""), 1u) << rig.Log();
}

// A library preloaded ahead of the module that defines only getauxval and
// hands it a vDSO of its own, whose clock runs two hours behind or a day
// ahead (tests/winsock/fake_vdso.c), cannot move the module's hours: the
// phrase's level is in force now, and the page is masked whatever that
// clock says.
TEST_F(Schedules, AVdsoHandedByAPreloadedLibraryDoesNotMoveTheModulesHours) {
  rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
    options.Levels[0] = {1, 0, 0, 0};
    AddEntry(lists.phrases, "[fuck][you]", 1);
  });
  const HourMask levels[3] = {Only(hours.At(edge)), HourMask::Every(), HourMask::Every()};
  WriteSchedules(levels, HourMask::None(), OffsetFor(edge + 1800));
  rig.StartFilter();
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  const std::string modules = std::string(FAKE_VDSO) + ":" + LUMARKIN_BIN_DIR + "/winsock.dll";
  for (const char* shift : {"0", "-7200", "86400"}) {
    SCOPED_TRACE(std::string("the handed vDSO's clock moved by ") + shift + " s");
    Finished page = rig.Run({"curl", "-s", "-S", "--max-time", "20", Url(port, "127.0.0.1")}, false,
                            {}, 30s, {{"LD_PRELOAD", modules}, {"FAKE_VDSO_SHIFT", shift}});
    EXPECT_EQ(page.exitCode, 0) << page.err;
    EXPECT_EQ(page.err.find("cannot be preloaded"), std::string::npos) << page.err;
    EXPECT_EQ(page.out, kMasked);
  }
}

// A client that measures, by the real clock: it opens a connection to the
// streaming server before the edge and reads it until it fails, and from
// just before the edge on tries a new connection every 5 ms until one is
// refused. It prints both moments as seconds after the edge.
constexpr char kEdgeProbe[] = R"(
import socket, sys, threading, time
host, port, edge = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
stream = socket.create_connection((host, port))
stream.sendall(b"GET /stream HTTP/1.1\r\nHost: probe\r\n\r\n")
shut = []
def read():
    try:
        while stream.recv(4096):
            pass
        shut.append(("closed", time.time()))
    except OSError as error:
        shut.append((type(error).__name__, time.time()))
reader = threading.Thread(target=read)
reader.start()
while time.time() < edge - 0.3:
    time.sleep(0.01)
refused = None
while refused is None and time.time() < edge + 8:
    attempt = socket.socket()
    try:
        attempt.connect((host, port))
        time.sleep(0.005)
    except ConnectionRefusedError:
        refused = time.time()
    finally:
        attempt.close()
reader.join(10)
print("refused %.4f" % (refused - edge if refused else -1))
print("shut %s %.4f" % (shut[0][0], shut[0][1] - edge) if shut else "shut none")
)";

// A program's every connection to the Internet: TCP twice and UDP once; it
// prints its pid and what each attempt gave.
constexpr char kManyAttempts[] = R"(
import os, socket, sys
print(os.getpid())
for attempt in range(2):
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5).close()
        print("connected")
    except ConnectionRefusedError:
        print("refused")
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    udp.sendto(b"x", (sys.argv[1], 9))
    print("sent")
except ConnectionRefusedError:
    print("refused")
)";

TEST_F(Schedules, NoInternetRefusesNewConnectionsAndShutsOpenOnesAtTheEdge) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  rig.SetOptions([](OptionsRecord& options, const Lists&) { options.EnableLogging = 1; });
  const HourMask levels[3] = {HourMask::Every(), HourMask::Every(), HourMask::Every()};
  HourMask noInternet = Only(hours.At(edge));
  WriteSchedules(levels, noInternet, OffsetFor(edge - 3600));
  rig.StartFilter();
  int internet = rig.StartScriptServer({"http", rig.Path("site"), kInternetAddress});
  int local = rig.StartScriptServer({"http", rig.Path("site"), "127.0.0.1"});

  // The edge a few seconds from now, by the real clock; no image after this
  // one.
  std::int64_t realEdge = static_cast<std::int64_t>(RealNow()) + 6;
  ApplySchedules(levels, noInternet, edge - realEdge);
  std::uint64_t generation = rig.PublishedGeneration();
  Finished before = Curl({Url(internet, kInternetAddress)});
  EXPECT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(before.out, kPage);

  // A streaming download, and the probe, open across the edge.
  int streamOut =
      open(rig.Path("stream.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int streamErr =
      open(rig.Path("stream.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Child stream(rig.Spawn(
      {"curl", "-sS", "-N", "--max-time", "30",
       "http://" + std::string(kInternetAddress) + ":" + std::to_string(internet) + "/stream"},
      rig.Environment(true, {}), streamOut, streamErr, -1));
  int probeOut =
      open(rig.Path("probe.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Child probe(rig.Spawn({"/usr/bin/python3", "-c", kEdgeProbe, kInternetAddress,
                         std::to_string(internet), std::to_string(realEdge)},
                        rig.Environment(true, {}), probeOut, streamErr, -1));
  close(streamOut);
  close(streamErr);
  close(probeOut);
  ASSERT_GT(stream.Pid(), 0);
  ASSERT_GT(probe.Pid(), 0);
  ASSERT_LT(RealNow(), realEdge) << "the machine was too slow to set up before the edge";

  // The download ends by a reset within 5 s of the edge.
  int status = 0;
  double ended = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!stream.Ended(status)) return false;
        ended = RealNow();
        return true;
      },
      std::chrono::milliseconds(static_cast<long>((realEdge + 10 - RealNow()) * 1000))))
      << "the download went on after the edge";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 56) << rig.ReadFile("stream.err");
  EXPECT_GE(ended, realEdge);
  EXPECT_LE(ended - realEdge, 5.0);
  EXPECT_NE(rig.ReadFile("stream.out").find("tick 1\n"), std::string::npos);
  RecordProperty("download_ended_after_edge_ms", static_cast<int>((ended - realEdge) * 1000));
  std::printf("curl's download ended %.3f s after the edge\n", ended - realEdge);

  // New connections to the Internet are refused; the machine's own are not.
  Finished after = Curl({Url(internet, kInternetAddress)});
  EXPECT_EQ(after.exitCode, 7) << after.err;
  // A request of the web gets the page that says so, and until when; nothing
  // listens on port 80 there, and nothing leaves the program.
  Finished page = Curl({"-D", "-", "--resolve", std::string("news.example:80:") + kInternetAddress,
                        "http://news.example/page.html"});
  EXPECT_EQ(page.exitCode, 0) << page.err;
  EXPECT_EQ(page.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << page.out;
  EXPECT_NE(page.out.find("<h1>No Internet at this hour</h1>"), std::string::npos) << page.out;
  char until[64];
  std::snprintf(until, sizeof until, "refused <b>news.example</b>: the Internet is off until %02d:00",
                (hours.At(edge) + 1) % 24);
  EXPECT_NE(page.out.find(until), std::string::npos) << page.out;
  Finished loopback = Curl({Url(local, "127.0.0.1")});
  EXPECT_EQ(loopback.exitCode, 0) << loopback.err;
  EXPECT_EQ(loopback.out, kPage);
  Finished many = rig.Run(
      {"/usr/bin/python3", "-c", kManyAttempts, kInternetAddress, std::to_string(internet)});
  std::istringstream lines(many.out);
  std::string pid, first, second, datagram;
  lines >> pid >> first >> second >> datagram;
  EXPECT_EQ(first + " " + second + " " + datagram, "refused refused refused") << many.err;

  ASSERT_TRUE(WaitUntil([&] { return probe.Ended(status); }, 15s));
  std::string measured = rig.ReadFile("probe.out");
  std::printf("edge to rule, by the real clock:\n%s", measured.c_str());
  EXPECT_NE(measured.find("shut ConnectionResetError"), std::string::npos) << measured;

  // One line for each program, and no image published at the edge.
  ASSERT_TRUE(rig.WaitForLog("(pid " + pid + ", ")) << rig.Log();
  std::string log = rig.Log();
  std::size_t firstLine = log.find("python3 (pid " + pid + ", ");
  EXPECT_EQ(firstLine, log.rfind("python3 (pid " + pid + ", ")) << log;
  EXPECT_NE(log.find("no Internet at this hour, connection to 192.0.2.1 port " +
                     std::to_string(internet) + " refused"),
            std::string::npos)
      << log;
  // The user by login name and uid, as the engine names every program.
  passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(rig.WaitForLog("curl (pid " + std::to_string(stream.Pid()) + ", user " +
                             user->pw_name + ", uid " + std::to_string(getuid()) +
                             "): no Internet at this hour, connection to 192.0.2.1 port " +
                             std::to_string(internet) + " shut"))
      << rig.Log();
  EXPECT_EQ(rig.PublishedGeneration(), generation);
}

// ---- The namespace -------------------------------------------------------------

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// A network namespace with the loopback interface up and 192.0.2.1 on it;
// as root directly, else inside a user namespace where this user stays
// itself.
std::string EnterNamespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare of a user namespace: ") + std::strerror(errno);
    }
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return "cannot map this user into its namespace";
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket in the namespace";
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, kInternetAddress, &address->sin_addr);
  up = up && ioctl(fd, SIOCSIFADDR, &alias) == 0;
  close(fd);
  return up ? "" : std::string("cannot put ") + kInternetAddress + " on the loopback interface";
}

}  // namespace
}  // namespace filter_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest_discover_tests lists the tests without running them: no namespace
  // is needed for that.
  if (!::testing::GTEST_FLAG(list_tests))
    filter_test::namespaceProblem = filter_test::EnterNamespace();
  return RUN_ALL_TESTS();
}
