// Desktop safety: everyday programs run as real processes twice, without and
// with the built sockets module preloaded, and must give the same standard
// output, standard error and exit code. The runs with the module happen
// while a launcher with the engine runs in the same temporary Windows
// directory, so the engine is bound as soon as the first of them starts.
// Programs with a window (the configuration program, a GTK dialog) run on a
// virtual X display of the test's own; their window must appear both times.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "platform/toolhelp.h"
#include "tests/session/harness.h"
#include "tests/session/web.h"

namespace session_test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;

// What a program did, as far as the comparison goes.
struct Outcome {
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
  bool windowShown = false;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "exit " << outcome.exitCode << (outcome.windowShown ? ", window shown" : "")
       << "\n--- stdout ---\n"
       << outcome.standardOutput << "\n--- stderr ---\n"
       << outcome.standardError;
}

// One row of the table. In the arguments, {work} stands for an empty folder
// made afresh for each run, {closed} for a loopback port nothing listens on,
// {plain} and {tls} for the local web server's ports, {authority} for its
// certificate authority, {programs} for the folder holding queldar.exe.
struct Program {
  const char* name;
  std::vector<std::string> argv;
  std::string standardInput = {};
  // A window titled so appears, and then the test ends the program with
  // SIGTERM unless it ends by itself.
  std::string windowTitle = {};
  bool endsByItself = true;
};

const char* const kPythonScript = R"(
import hashlib, json, socket, ssl, subprocess, threading
print(json.dumps({"b": [1, 2.5, None], "a": "\u00e9"}, sort_keys=True))
print(hashlib.sha256(b"lumarkin" * 1000).hexdigest())
print(subprocess.run(["true"]).returncode)
server = socket.create_server(("127.0.0.1", 0))
def echo():
    connection, _ = server.accept()
    with connection:
        connection.sendall(connection.recv(1024).upper())
threading.Thread(target=echo).start()
with socket.create_connection(server.getsockname()) as client:
    client.sendall(b"hello over loopback")
    print(client.recv(1024).decode())
left, right = socket.socketpair()
left.sendall(b"pair")
print(right.recv(4))
try:
    socket.create_connection(("127.0.0.1", CLOSED), timeout=5)
except ConnectionRefusedError as error:
    print("refused", error.errno)
print(sorted({info[4][0] for info in socket.getaddrinfo("localhost", 80, socket.AF_INET)}))
print(ssl.create_default_context().verify_mode)
)";

std::vector<Program> Programs() {
  const std::string git =
      "git init -q {work}/repo && cd {work}/repo && printf 'line\\n' >file && git add file && "
      "git -c user.name=Test -c user.email=test@example.invalid commit -q -m first && "
      "git log --format='%H %s' && git status --short --branch && "
      "git ls-remote http://127.0.0.1:{closed}/repo.git";
  return {
      {.name = "bash",
       .argv = {"bash", "-c",
                "x=$(printf 'b a c' | tr ' ' '\\n' | sort -r | paste -sd,); echo \"$x\"; "
                "(exit 3) || echo \"subshell $?\"; printf '%05d\\n' 42; read -r line; "
                "echo \"read $line\"; declare -A m=([k]=v); echo \"${m[k]}\"; exit 7"},
       .standardInput = "hello\n"},
      {.name = "coreutils",
       .argv = {"sh", "-c",
                "seq 1 20000 | sort -r | sha256sum; date -u -d @0; printf 'x\\ty\\n' | cut -f2; "
                "cp /etc/os-release {work}/copy && cmp /etc/os-release {work}/copy && "
                "wc -l <{work}/copy; ls -1 /usr/share/doc/coreutils; cat {work}/absent"}},
      {.name = "python3",
       .argv = {"python3", "-c",
                std::regex_replace(kPythonScript, std::regex("CLOSED"), "{closed}")}},
      {.name = "git", .argv = {"sh", "-c", git}},
      {.name = "ssh version", .argv = {"ssh", "-V"}},
      {.name = "ssh to a closed port",
       .argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p", "{closed}",
                "127.0.0.1", "true"}},
      {.name = "apt-cache",
       .argv = {"sh", "-c", "apt-cache policy bash; apt-cache depends coreutils"}},
      {.name = "curl plain, gzip",
       .argv = {"curl", "-sS", "--compressed", "http://127.0.0.1:{plain}/page.txt"}},
      // Asks for HTTP/2; with the filter in force the connection speaks
      // HTTP/1.1 (which the filter can read), and the page is the same.
      {.name = "curl TLS, HTTP/2",
       .argv = {"curl", "-sS", "--compressed", "--http2", "--cacert", "{authority}", "--resolve",
                "lumarkin.test:{tls}:127.0.0.1", "https://lumarkin.test:{tls}/page.txt"}},
      {.name = "configuration program (Qt)",
       .argv = {"{programs}/queldar.exe"},
       .windowTitle = "The Lumarkin",
       .endsByItself = false},
      {.name = "GTK dialog",
       .argv = {"zenity", "--info", "--title=Lumarkin everyday check", "--text=Everyday",
                "--timeout=1"},
       .windowTitle = "Lumarkin everyday check"},
  };
}

// A virtual X display of the test's own.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& folder) {
    if (FindProgram("Xvfb").empty()) return;
    RunOptions options;
    options.environment = BasicEnvironment(folder);
    server_ =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten",
                                                         "tcp", "-screen", "0", "1024x768x24"},
                                options, folder + "/xvfb");
    WaitUntil([&] { return server_->StandardOutput().find('\n') != std::string::npos; }, 20s);
    std::string number = server_->StandardOutput();
    if (!number.empty() && number.back() == '\n')
      display_ = ":" + number.substr(0, number.size() - 1);
  }
  const std::string& display() const { return display_; }
  bool ShowsWindow(const std::string& title) const {
    RunOptions options;
    options.environment = {{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}};
    RunResult tree = RunToEnd({"xwininfo", "-root", "-tree"}, options);
    return tree.standardOutput.find("\"" + title + "\"") != std::string::npos;
  }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

bool ModuleListed(const char* name) {
  MODULEENTRY entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ModuleFirst(&entry); more; more = ModuleNext(&entry))
    if (std::strcmp(entry.szModule, name) == 0) return true;
  return false;
}

class DesktopSafety : public ::testing::TestWithParam<Program> {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    for (const char* name :
         {"winsock.dll", "queldar.exe", "varnosk.dll", "timbrelo.exe", "zanderyl.dll"})
      if (!Exists(kBin + "/" + name)) missing += std::string(" ") + name;
    if (!missing.empty()) {
      skip_ = "not built yet in " + kBin + ":" + missing;
      return;
    }
    temp_ = new TemporaryFolder("session-desktop");
    windir_ = *temp_ / "windows";
    programs_ = *temp_ / "programs";
    fs::create_directories(windir_);
    fs::create_directories(programs_);
    // The module as the session loads it, from the Windows directory.
    fs::copy_file(kBin + "/winsock.dll", windir_ + "/winsock.dll");
    // The configuration program away from the launcher: it starts one when
    // it opens, and the one of this test is already running.
    for (const char* name : {"queldar.exe", "varnosk.dll"})
      fs::copy_file(kBin + "/" + name, programs_ + "/" + name);
    for (const char* name : {"timbrelo.exe", "zanderyl.dll", "varnosk.dll"})
      fs::copy_file(kBin + "/" + name, windir_ + "/" + name);
    setenv("WINDIR", windir_.c_str(), 1);

    environment_ = new Environment(BasicEnvironment(*temp_ / "home"));
    (*environment_)["WINDIR"] = windir_;
    (*environment_)["QT_QPA_PLATFORM"] = "xcb";
    fs::create_directories(*temp_ / "home");
    display_ = new VirtualDisplay(temp_->path());
    if (!display_->display().empty()) (*environment_)["DISPLAY"] = display_->display();
    web_ = new WebServer(*temp_ / "web", {{"page.txt", std::string(2000, 'x') + "\nend\n"}});

    RunOptions options;
    options.environment = *environment_;
    options.directory = windir_;
    launcher_ = new Child({windir_ + "/timbrelo.exe"}, options, *temp_ / "launcher");
    // A program that uses the network with the module and stays for the
    // whole suite: the launcher binds the engine at its next step, before
    // the first row runs.
    options.environment["LD_PRELOAD"] = windir_ + "/winsock.dll";
    peer_ = new Child(
        {"/usr/bin/python3", "-c", "import socket, time\ns = socket.socket()\ntime.sleep(1e6)\n"},
        options, *temp_ / "peer");
    if (!WaitUntil([] { return ModuleListed("ZANDERYL"); }, 20s))
      problem_ = "the launcher did not bind the engine: " + launcher_->StandardError();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete launcher_;
    delete web_;
    delete display_;
    delete environment_;
    delete temp_;
    unsetenv("WINDIR");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(problem_, "");
  }

  std::vector<std::string> Filled(const std::vector<std::string>& argv, const std::string& work,
                                  int closed) {
    std::vector<std::string> filled;
    for (std::string argument : argv) {
      for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
               {"{work}", work},
               {"{closed}", std::to_string(closed)},
               {"{plain}", std::to_string(web_->plainPort())},
               {"{tls}", std::to_string(web_->tlsPort())},
               {"{authority}", web_->authorityFile()},
               {"{programs}", programs_}}) {
        for (size_t at; (at = argument.find(key)) != std::string::npos;)
          argument.replace(at, key.size(), value);
      }
      filled.push_back(argument);
    }
    return filled;
  }

  Outcome RunProgram(const Program& program, bool withModule, int closed) {
    const std::string work = *temp_ / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    RunOptions options;
    options.environment = *environment_;
    options.environment["GIT_AUTHOR_DATE"] = "2001-02-03T04:05:06Z";
    options.environment["GIT_COMMITTER_DATE"] = "2001-02-03T04:05:06Z";
    if (withModule) options.environment["LD_PRELOAD"] = windir_ + "/winsock.dll";
    options.directory = work;
    options.standardInput = program.standardInput;
    std::vector<std::string> argv = Filled(program.argv, work, closed);
    Outcome outcome;
    if (program.windowTitle.empty()) {
      RunResult result = RunToEnd(argv, options);
      outcome = {result.exitCode, result.standardOutput, result.standardError, false};
      return outcome;
    }
    Child child(argv, options, *temp_ / "window-program");
    outcome.windowShown =
        WaitUntil([&] { return display_->ShowsWindow(program.windowTitle) || !child.Running(); },
                  30s) &&
        child.Running();
    EXPECT_EQ(ProcessMaps(child.pid(), windir_ + "/winsock.dll"), withModule && child.Running());
    std::optional<int> code = program.endsByItself ? child.Wait(30s) : child.Stop(SIGTERM);
    outcome.exitCode = code.value_or(-1);
    outcome.standardOutput = child.StandardOutput();
    outcome.standardError = child.StandardError();
    return outcome;
  }

  static inline std::string skip_, problem_;
  static inline TemporaryFolder* temp_ = nullptr;
  static inline std::string windir_, programs_;
  static inline Environment* environment_ = nullptr;
  static inline VirtualDisplay* display_ = nullptr;
  static inline WebServer* web_ = nullptr;
  static inline Child* launcher_ = nullptr;
  static inline Child* peer_ = nullptr;
};

TEST_P(DesktopSafety, BehavesTheSameWithTheModule) {
  const Program& program = GetParam();
  if (program.argv[0].find('/') == std::string::npos) {
    ASSERT_NE(FindProgram(program.argv[0]), "") << program.argv[0] << " is not installed";
  }
  if (!program.windowTitle.empty()) {
    ASSERT_NE(display_->display(), "") << "no Xvfb display";
  }
  if (program.argv[0] == "curl") {
    ASSERT_EQ(web_->problem(), "");
  }
  int closed = FreeLoopbackPort();
  Outcome without = RunProgram(program, false, closed);
  Outcome with = RunProgram(program, true, closed);
  EXPECT_EQ(with, without);
  EXPECT_EQ(without.windowShown, !program.windowTitle.empty());
  EXPECT_TRUE(launcher_->Running()) << launcher_->StandardError();
}

INSTANTIATE_TEST_SUITE_P(Everyday, DesktopSafety, ::testing::ValuesIn(Programs()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace session_test
