// Windows, messages, program instances and the module list across real
// processes: the test binary runs itself as the peer (peer.cpp).
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/socketsusers.h"
#include "platform/toolhelp.h"
#include "platform/user.h"
#include "tests/platform/user/support.h"

namespace lumarkin::platform::test {
namespace {

// True once the process `pid` holds the sockets module's users lock: a
// descriptor of the users file with a record lock on it.
bool HoldsUsersLock(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  DIR* descriptors = opendir((folder + "/fd").c_str());
  if (descriptors == nullptr) return false;
  bool held = false;
  while (dirent* entry = readdir(descriptors)) {
    char target[4096];
    ssize_t length = readlink((folder + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strstr(target, lumarkin::platform::kSocketsUsersFile) == nullptr) continue;
    std::ifstream info(folder + "/fdinfo/" + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) == 0) held = true;
    }
  }
  closedir(descriptors);
  return held;
}

class CrossProcessTest : public WindowsDirectoryTest {
 protected:
  // Starts the window peer and waits until its window can be found.
  HWND StartWindowPeer(std::unique_ptr<Peer>& peer) {
    peer = std::make_unique<Peer>(std::vector<std::string>{"window", Folder()});
    HWND window = 0;
    WaitUntil([&] { return (window = FindWindow(kPeerClass, kPeerTitle)) != 0; });
    return window;
  }
  std::string Marker(const char* name) const { return Folder() + "/" + name; }

  // The socket file of a peer's windows in the runtime folder.
  std::string SocketOf(pid_t pid) const {
    std::string prefix = "w" + std::to_string(pid) + "-";
    std::string found;
    if (DIR* dir = opendir(Runtime().c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
          found = Runtime() + "/" + entry->d_name;
        }
      }
      closedir(dir);
    }
    return found;
  }
};

TEST_F(CrossProcessTest, FindWindowByClassAndTitle) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(IsWindow(window));
  struct Case {
    const char* className;
    const char* title;
    bool found;
  } cases[] = {
      {"PeerClass", "Peer Title", true},   {"PEERCLASS", "peer title", true},
      {nullptr, "Peer Title", true},       {"PeerClass", nullptr, true},
      {"PeerClass", "Peer Titl", false},   {"PeerClass", "Other Title", false},
      {"OtherClass", "Peer Title", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.className ? c.className : "(null)") + " / " +
                 (c.title ? c.title : "(null)"));
    EXPECT_EQ(FindWindow(c.className, c.title), c.found ? window : 0u);
  }
}

TEST_F(CrossProcessTest, WindowOfAnotherWindowsDirectoryIsNotFound) {
  std::string other = ExtraFolder();
  Peer peer({"window", other}, {{"WINDIR", other}});
  ASSERT_TRUE(WaitUntil([&] { return FileExists(other + "/ready"); }));
  EXPECT_EQ(FindWindow(kPeerClass, kPeerTitle), 0u);
  setenv("WINDIR", other.c_str(), 1);
  EXPECT_NE(FindWindow(kPeerClass, kPeerTitle), 0u);
  setenv("WINDIR", Folder().c_str(), 1);
}

TEST_F(CrossProcessTest, SendMessageWaitsForThePeersProcedure) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(SendMessage(window, kSlowAnswer, 200, 20), 41);
  // The peer marks its answer just before its procedure returns.
  EXPECT_TRUE(FileExists(Marker("answered")));
  for (LPARAM value : {0, -5, 1 << 20}) {
    EXPECT_EQ(SendMessage(window, kSlowAnswer, 0, value), 2 * value + 1);
  }
}

TEST_F(CrossProcessTest, SendMessageReturnsWhenThePeerIsKilled) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  pid_t pid = peer->Pid();
  std::thread killer([&] {
    if (WaitUntil([&] { return FileExists(Marker("inside")); })) kill(pid, SIGKILL);
  });
  EXPECT_EQ(SendMessage(window, kHang, 0, 0), 0);
  killer.join();
  EXPECT_TRUE(FileExists(Marker("inside")));
  ASSERT_NE(peer->Wait(), -1);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindow(kPeerClass, kPeerTitle), 0u);
  EXPECT_EQ(SendMessage(window, kSlowAnswer, 0, 1), 0);
  EXPECT_TRUE(SocketOf(pid).empty()) << "the dead peer's socket file is cleaned up";
}

// A live window that does not answer: the sender gives up, after its own
// limit or SendMessage's 10 seconds, as if the window were gone.
TEST_F(CrossProcessTest, SendMessageGivesUpOnALiveWindowThatDoesNotAnswer) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  LRESULT result = -1;
  EXPECT_FALSE(SendMessageTimeout(window, kHang, 0, 0, SMTO_NORMAL, 300, &result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(FileExists(Marker("inside")));
  EXPECT_EQ(SendMessage(window, kSlowAnswer, 0, 1), 0);
  EXPECT_TRUE(IsWindow(window)) << "the peer still lives";
  EXPECT_EQ(kill(peer->Pid(), 0), 0);
}

TEST_F(CrossProcessTest, SendMessageTimeoutTellsAnAnswerOfZeroFromNone) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  LRESULT result = -1;
  // The peer's procedure leaves WM_USER to the default, which answers 0.
  EXPECT_TRUE(SendMessageTimeout(window, WM_USER, 0, 0, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(SendMessageTimeout(window, kSlowAnswer, 0, 20, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(result, 41);
  peer->Signal(SIGKILL);
  ASSERT_NE(peer->Wait(), -1);
  EXPECT_FALSE(SendMessageTimeout(window, kSlowAnswer, 0, 20, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(result, 0);
}

// A program that has run out of descriptors cannot accept the connection a
// sender queued: it rests instead of spinning on it, and serves the sender
// once it has descriptors again. The peer measures the processor time it
// used during a second of that (see peer.cpp).
TEST_F(CrossProcessTest, AProgramOutOfDescriptorsRestsAndServesAgain) {
  Peer peer({"crowded", Folder()});
  ASSERT_TRUE(WaitUntil([&] { return FileExists(Marker("crowded")); }));
  HWND window = FindWindow(kPeerClass, kPeerTitle);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(SendMessage(window, kSlowAnswer, 0, 5), 11) << "served once descriptors were free";
  std::string cpu;
  if (FILE* file = std::fopen(Marker("cpu").c_str(), "r")) {
    char line[32] = {};
    if (std::fgets(line, sizeof line, file) != nullptr) cpu = line;
    std::fclose(file);
  }
  ASSERT_FALSE(cpu.empty());
  EXPECT_LT(std::stol(cpu), 250) << "milliseconds of processor time in one second of waiting";
}

TEST_F(CrossProcessTest, MalformedRequestsAreDropped) {
  std::unique_ptr<Peer> peer;
  HWND window = StartWindowPeer(peer);
  ASSERT_NE(window, 0u);
  std::string path = SocketOf(peer->Pid());
  ASSERT_FALSE(path.empty());

  auto connectToPeer = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // A truncated request, then the sender goes away.
  int fd = connectToPeer();
  ASSERT_EQ(send(fd, "\x47\x53\x4d\x4c\x01\x00", 6, MSG_NOSIGNAL), 6);
  close(fd);
  // Whole requests that are not ours: bad magic, unknown kind. The peer
  // closes the connection without answering.
  unsigned char badMagic[32] = {1, 2, 3, 4};
  unsigned char badKind[32] = {0x47, 0x53, 0x4d, 0x4c, 9, 0, 0, 0};
  for (const unsigned char* request : {badMagic, badKind}) {
    fd = connectToPeer();
    ASSERT_EQ(send(fd, request, 32, MSG_NOSIGNAL), 32);
    char answer[16];
    EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 0);
    close(fd);
  }
  EXPECT_EQ(SendMessage(window, kSlowAnswer, 0, 3), 7);
}

TEST_F(CrossProcessTest, EndRequestDestroysThePeersWindow) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    unlink(Marker("destroyed").c_str());
    std::unique_ptr<Peer> peer;
    ASSERT_NE(StartWindowPeer(peer), 0u);
    peer->Signal(signal);
    int status = peer->Wait();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(FileExists(Marker("destroyed")));
    EXPECT_EQ(FindWindow(kPeerClass, kPeerTitle), 0u);
  }
}

TEST_F(CrossProcessTest, PreviousInstanceFollowsTheFirstInstancesLife) {
  Peer first({"instance", "PEERINST", "hold"});
  ASSERT_TRUE(WaitUntil([] { return IsModuleListed("PEERINST"); }));

  Peer second({"instance", "PEERINST", "probe"});
  int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11) << "a previous instance runs";
  EXPECT_TRUE(IsModuleListed("PEERINST"));

  Peer otherModule({"instance", "PEERTWO", "probe"});
  status = otherModule.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10);

  first.Signal(SIGKILL);
  ASSERT_NE(first.Wait(), -1);
  Peer third({"instance", "PEERINST", "probe"});
  status = third.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "the killed instance no longer counts";
}

TEST_F(CrossProcessTest, ModuleOfAnotherProcessGoesWithIt) {
  Peer peer({"module", "PEERMOD"});
  ASSERT_TRUE(WaitUntil([] { return IsModuleListed("PEERMOD"); }));
  peer.Signal(SIGKILL);
  ASSERT_NE(peer.Wait(), -1);
  EXPECT_FALSE(IsModuleListed("PEERMOD"));
}

TEST_F(CrossProcessTest, LoadedSocketsModuleIsListedOnceUsed) {
  EXPECT_FALSE(IsModuleListed("WINSOCK"));
  Peer peer({"sockets", std::string(LUMARKIN_BIN_DIR) + "/winsock.dll"});
  ASSERT_TRUE(WaitUntil([] { return IsModuleListed("WINSOCK"); }));
  peer.Signal(SIGKILL);
  ASSERT_NE(peer.Wait(), -1);
  EXPECT_FALSE(IsModuleListed("WINSOCK"));
}

// A preloaded sockets module is listed from a program's first Internet
// socket, not from its load, nor for a UNIX socket; and it is listed once,
// however many programs use it.
TEST_F(CrossProcessTest, PreloadedSocketsModuleIsListedFromTheFirstInternetSocket) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime must be loaded before any preloaded library";
#endif
  std::string module = std::string(LUMARKIN_BIN_DIR) + "/winsock.dll";
  Peer idle({"stay"}, {{"LD_PRELOAD", module}});
  Peer local({"socket", "unix"}, {{"LD_PRELOAD", module}});
  EXPECT_FALSE(WaitUntil([] { return IsModuleListed("WINSOCK"); }, std::chrono::milliseconds(300)));
  Peer first({"socket", "inet"}, {{"LD_PRELOAD", module}});
  Peer second({"socket", "inet"}, {{"LD_PRELOAD", module}});
  ASSERT_TRUE(WaitUntil([] { return IsModuleListed("WINSOCK"); }));
  // Both users hold the lock before one of them goes (a loaded machine
  // may start the second one late).
  ASSERT_TRUE(
      WaitUntil([&] { return HoldsUsersLock(first.Pid()) && HoldsUsersLock(second.Pid()); }));
  int entries = 0;
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry)) {
    if (std::string(entry.szModule) == "WINSOCK") ++entries;
  }
  EXPECT_EQ(entries, 1);
  first.Signal(SIGKILL);
  ASSERT_NE(first.Wait(), -1);
  EXPECT_TRUE(IsModuleListed("WINSOCK")) << "the second user still has it";
  second.Signal(SIGKILL);
  ASSERT_NE(second.Wait(), -1);
  EXPECT_FALSE(IsModuleListed("WINSOCK"));
}

// exec replaces the program: its entries go although the process lives on.
TEST_F(CrossProcessTest, ModuleGoesWhenItsProgramExecs) {
  Peer peer({"exec", "EXECMOD", Folder()});
  ASSERT_TRUE(WaitUntil([] { return IsModuleListed("EXECMOD"); }));
  FILE* go = std::fopen((Folder() + "/go").c_str(), "w");
  ASSERT_NE(go, nullptr);
  std::fclose(go);
  EXPECT_TRUE(WaitUntil([] { return !IsModuleListed("EXECMOD"); }));
  EXPECT_EQ(kill(peer.Pid(), 0), 0) << "the process still runs, as sleep";
}

}  // namespace
}  // namespace lumarkin::platform::test
