// gateway.exe: the TLS gateway (gateway.h), as the engine starts it.
//
//   gateway.exe --runtime DIR --ca-dir DIR
//               [--listen HOST:PORT | --listen-fd N] [--allow-uid UID,...]
//               [--redirect-listen HOST:PORT | --redirect-fd N]
//               [--redirect-allow-uid UID,...] [--engine-uid UID]
//               [--passthrough FILE]... [--engine-fd N]
//               [--handshake-timeout-ms N] [--resolver HOST:PORT]
//               [--doh-addresses FILE] [--max-per-account N]
//               [--decoder-memory-per-account BYTES]
//               [--idle-timeout-ms N] [--max-early N] [--workers N]
//
// --runtime     the folder where the engine publishes filter.control and
//               filter.image (default: the runtime folder of the Windows
//               directory, as every filtered program finds it)
// --ca-dir      the folder of the authority's files, made when missing
//               (default: <Windows directory>/gateway)
// --listen / --listen-fd          the PROXY listener, for the sockets
//               module's redirects (default 127.0.0.1:0, a free port)
// --allow-uid   whose sockets may use it (default: this process's uid)
// --redirect-listen / --redirect-fd   the listener for nftables redirects
// --redirect-allow-uid            whose sockets may use that one: the
//               supervised accounts, for whom the gateway connects only where
//               the network rules would let them (destination.h)
// --engine-uid  whose the image files must be (default: this uid)
// --passthrough a file of more pass-through hosts (the shipped list is
//               built in)
// --resolver    the name server that tells the pass-through names'
//               addresses (name_lookup.h; default: the system's first)
// --doh-addresses  the DNS-over-HTTPS addresses and prefixes, never a
//               destination for the supervised accounts (the service gives
//               doh-addresses.txt, installed beside the programs)
// --max-per-account, --decoder-memory-per-account   the limits per account
//               (gateway.h)
// --workers     event loops, each on a thread of its own (default 0: one
//               for each core this process may run on)
// --engine-fd   the engine's report channel (violations.h): violations go
//               there instead of the standard error, and the gateway ends
//               when the engine's end closes
//   gateway.exe --make-authority DIR [--trust-home HOME]
// makes (or keeps) the authority in DIR, as the engine would at its start,
// with --trust-home puts it in the NSS databases of that home
// (trust_stores.h), and ends; install.sh and scripts/supervise.sh run it so
// that the authority is trusted before the engine first starts.
//
// Once it listens, it writes one line to its standard output:
//   gateway ready proxy=PORT redirect=PORT
// (0 for a listener it does not have) and runs until SIGTERM or SIGINT.
//
// The authority's key stays out of this process, which parses what the
// clients send: first of all it forks the signer (tls_signer.h), which
// makes sure of the authority and alone loads its key, then, with its
// files read, closes the authority's folder to itself (confinement.h).
// SIGUSR1 makes it try to open the key and say on its standard error what
// came of it (it should be refused).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/confinement.h"
#include "gateway/gateway.h"
#include "gateway/tls_authority.h"
#include "gateway/tls_signer.h"
#include "gateway/trust_stores.h"
#include "platform/runtimepath.h"
#include "platform/unfiltered.h"

LUMARKIN_UNFILTERED_PROGRAM();

namespace lumarkin::gateway {
extern const unsigned char kPassthroughHostsText[];
extern const std::size_t kPassthroughHostsTextSize;
}  // namespace lumarkin::gateway

namespace {

using namespace lumarkin::gateway;

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "gateway: %s (see the head of gateway/main.cpp)\n", problem);
  std::exit(2);
}

bool ParseUids(const char* text, std::set<uid_t>& uids) {
  std::string rest = text;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string part = rest.substr(0, comma);
    char* end = nullptr;
    unsigned long value = std::strtoul(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || value > UINT_MAX - 1) return false;
    uids.insert(static_cast<uid_t>(value));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return true;
}

// A listening TCP socket on "HOST:PORT" or "[HOST]:PORT".
int Listen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) return -1;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return -1;
    length = sizeof v4;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 4096) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The authority's key, for the check SIGUSR1 asks for.
char keyPath[PATH_MAX];

void Say(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Only what a signal handler may call: open, close, write.
void TryOpeningTheKey(int) {
  const int saved = errno;
  int fd = open(keyPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    Say("gateway: this process can open the authority's key\n");
  } else {
    const char* why = strerrordesc_np(errno);
    Say("gateway: this process cannot open the authority's key: ");
    Say(why != nullptr ? why : "unknown error");
    Say("\n");
  }
  errno = saved;
}

int PortOf(int fd) {
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A name server's "HOST:PORT" or "[HOST]:PORT".
bool ParseAddress(const std::string& text, sockaddr_storage& address) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  address = sockaddr_storage{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1;
}

// --make-authority: the authority made (or kept), and trusted in a home's
// NSS databases when asked.
int MakeAuthority(int argc, char** argv) {
  AuthorityResult made = EnsureAuthority(argv[2]);
  if (made.outcome == AuthorityOutcome::kFailed) {
    std::fprintf(stderr, "gateway: %s\n", made.problem.c_str());
    return 1;
  }
  if (argc == 5) {
    TrustAuthorityInUserStores(argv[2], argv[4], [](const std::string& problem) {
      std::fprintf(stderr, "gateway: %s\n", problem.c_str());
    });
  }
  std::printf("%s/%s\n", argv[2], kAuthorityCertificateFile);
  return 0;
}

struct CommandLine {
  Settings settings;
  std::string listen;
  std::string redirectListen;
  std::vector<std::string> passthroughFiles;
};

// The options; a wrong one ends the program (Usage). False when the
// DNS-over-HTTPS addresses cannot be read.
bool ReadCommandLine(int argc, char** argv, CommandLine& line) {
  Settings& settings = line.settings;
  settings.engineUid = geteuid();
  bool uidsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) Usage(("a value is missing after " + option).c_str());
    const char* value = argv[++i];
    if (option == "--runtime") {
      settings.runtimeFolder = value;
    } else if (option == "--ca-dir") {
      settings.authorityFolder = value;
    } else if (option == "--listen") {
      line.listen = value;
    } else if (option == "--listen-fd") {
      settings.proxyListener = std::atoi(value);
    } else if (option == "--redirect-listen") {
      line.redirectListen = value;
    } else if (option == "--redirect-fd") {
      settings.redirectListener = std::atoi(value);
    } else if (option == "--allow-uid") {
      if (!ParseUids(value, settings.proxyUids)) Usage("bad --allow-uid");
      uidsGiven = true;
    } else if (option == "--redirect-allow-uid") {
      if (!ParseUids(value, settings.redirectUids)) Usage("bad --redirect-allow-uid");
    } else if (option == "--engine-uid") {
      settings.engineUid = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
    } else if (option == "--passthrough") {
      line.passthroughFiles.push_back(value);
    } else if (option == "--doh-addresses") {
      std::string problem;
      if (!settings.refusedAddresses.AddFile(value, problem)) {
        // Without the list the supervised accounts would reach those
        // resolvers through the gateway: it does not start.
        std::fprintf(stderr, "gateway: %s\n", problem.c_str());
        return false;
      }
    } else if (option == "--max-per-account") {
      settings.maxPerAccount = static_cast<std::size_t>(std::atol(value));
    } else if (option == "--decoder-memory-per-account") {
      settings.decoderMemoryPerAccount = static_cast<std::size_t>(std::atoll(value));
    } else if (option == "--engine-fd") {
      settings.engineChannel = std::atoi(value);
    } else if (option == "--handshake-timeout-ms") {
      settings.handshakeTimeout = std::chrono::milliseconds(std::atol(value));
    } else if (option == "--idle-timeout-ms") {
      settings.idleTimeout = std::chrono::milliseconds(std::atol(value));
    } else if (option == "--resolver") {
      if (!ParseAddress(value, settings.resolver)) Usage("bad --resolver");
    } else if (option == "--max-early") {
      settings.maxEarly = static_cast<std::size_t>(std::atol(value));
    } else if (option == "--workers") {
      const long workers = std::atol(value);
      if (workers < 0 || workers > 256 || (workers == 0 && *value != '0')) Usage("bad --workers");
      settings.workers = static_cast<std::size_t>(workers);
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  if (!uidsGiven) settings.proxyUids.insert(geteuid());
  return true;
}

// What was not given: the system's name server, and the folders of the
// Windows directory.
void TakeDefaults(Settings& settings) {
  if (settings.resolver.ss_family == AF_UNSPEC) settings.resolver = SystemNameServer();
  if (!settings.runtimeFolder.empty() && !settings.authorityFolder.empty()) return;
  char configured[PATH_MAX];
  char canonical[PATH_MAX];
  char folder[PATH_MAX];
  if (!lumarkin::platform::ConfiguredWindowsDirectory(configured, sizeof configured) ||
      realpath(configured, canonical) == nullptr) {
    Usage("no Windows directory: give --runtime and --ca-dir");
  }
  if (settings.runtimeFolder.empty()) {
    if (!lumarkin::platform::RuntimeFolderFor(canonical, folder, sizeof folder)) {
      Usage("no runtime folder for the Windows directory");
    }
    settings.runtimeFolder = folder;
  }
  if (settings.authorityFolder.empty())
    settings.authorityFolder = std::string(canonical) + "/gateway";
}

// The signer started, and SIGUSR1's check of the key set up. False when the
// signer cannot start.
bool StartSigner(SignerProcess& signer, const std::string& authorityFolder) {
  std::string signerProblem;
  if (!signer.Start(authorityFolder, signerProblem)) {
    std::fprintf(stderr, "gateway: %s\n", signerProblem.c_str());
    return false;
  }
  signer.OnLost([] {
    std::fprintf(stderr, "gateway: the signer ended; the gateway stops so that it starts anew\n");
    // To the process, not the worker's thread that lost it: the first
    // worker's signalfd hears it.
    kill(getpid(), SIGTERM);
  });
  std::snprintf(keyPath, sizeof keyPath, "%s/%s", authorityFolder.c_str(), kAuthorityKeyFile);
  struct sigaction probe {};
  probe.sa_handler = TryOpeningTheKey;
  probe.sa_flags = SA_RESTART;
  sigemptyset(&probe.sa_mask);
  sigaction(SIGUSR1, &probe, nullptr);
  return true;
}

// The listeners the command line names (the PROXY one on a free loopback
// port when none is named). False when one cannot listen.
bool OpenListeners(CommandLine& line) {
  Settings& settings = line.settings;
  if (settings.proxyListener < 0 && settings.redirectListener < 0 && line.listen.empty() &&
      line.redirectListen.empty()) {
    line.listen = "127.0.0.1:0";
  }
  if (!line.listen.empty() && (settings.proxyListener = Listen(line.listen)) < 0) {
    std::fprintf(stderr, "gateway: cannot listen on %s\n", line.listen.c_str());
    return false;
  }
  if (!line.redirectListen.empty() &&
      (settings.redirectListener = Listen(line.redirectListen)) < 0) {
    std::fprintf(stderr, "gateway: cannot listen on %s\n", line.redirectListen.c_str());
    return false;
  }
  return true;
}

// The built-in pass-through hosts and those of the files given.
HostList PassthroughHosts(const std::vector<std::string>& files) {
  HostList passthrough;
  passthrough.AddText(std::string_view(reinterpret_cast<const char*>(kPassthroughHostsText),
                                       kPassthroughHostsTextSize));
  for (const std::string& file : files) {
    std::string problem;
    if (!passthrough.AddFile(file, problem)) std::fprintf(stderr, "gateway: %s\n", problem.c_str());
  }
  return passthrough;
}

// With its files read, the authority's folder closed to this process.
void CloseAuthorityFolder(const std::string& authorityFolder,
                          const std::vector<std::string>& passthroughFiles) {
  ConfinementResult closed = CloseFolderToThisProcess(authorityFolder, passthroughFiles);
  if (closed.outcome == ConfinementOutcome::kUnavailable) {
    std::fprintf(stderr,
                 "gateway: Landlock is %s: the authority's folder stays open to this process "
                 "(its key is still only in the signer's memory)\n",
                 closed.problem.c_str());
  } else if (closed.outcome == ConfinementOutcome::kFailed) {
    std::fprintf(stderr, "gateway: the authority's folder stays open to this process: %s\n",
                 closed.problem.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || (argc == 5 && std::string(argv[3]) == "--trust-home")) &&
      std::string(argv[1]) == "--make-authority") {
    return MakeAuthority(argc, argv);
  }
  CommandLine line;
  if (!ReadCommandLine(argc, argv, line)) return 1;
  Settings& settings = line.settings;
  TakeDefaults(settings);
  // Before anything from outside is read: the signer is a copy of this
  // process as it is now.
  SignerProcess signer;
  if (!StartSigner(signer, settings.authorityFolder)) return 1;
  if (!OpenListeners(line)) return 1;
  HostList passthrough = PassthroughHosts(line.passthroughFiles);
  CloseAuthorityFolder(settings.authorityFolder, line.passthroughFiles);

  LogViolationSink logViolations;
  ChannelViolationSink channelViolations(settings.engineChannel);
  ViolationSink& violations = settings.engineChannel >= 0
                                  ? static_cast<ViolationSink&>(channelViolations)
                                  : static_cast<ViolationSink&>(logViolations);
  const int proxyPort = PortOf(settings.proxyListener);
  const int redirectPort = PortOf(settings.redirectListener);
  Gateway gateway(std::move(settings), std::move(passthrough), violations, signer);
  std::string problem;
  if (!gateway.Start(problem)) {
    std::fprintf(stderr, "gateway: %s\n", problem.c_str());
    return 1;
  }
  std::printf("gateway ready proxy=%d redirect=%d\n", proxyPort, redirectPort);
  std::fflush(stdout);
  return gateway.Run();
}
