// Real browsers against the test's own nginx: Firefox ESR and Chromium load
// pages over plain HTTP and over TLS with HTTP/2 and gzip, render them into
// screenshots, and the pixel comparison tells a page showing a phrase masked
// from one showing it as served.
//
// The test runs in a network namespace of its own where only the loopback
// interface exists (when it may make one), so no connection can leave the
// machine whatever a browser tries.
//
// And the filter at work in both, as far as it reaches into each.
#include "tests/session/browser.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "format/block_page.h"
#include "format/published.h"
#include "options/varnosk.h"
#include "platform/runtimepath.h"
#include "tests/session/harness.h"
#include "tests/session/web.h"

namespace session_test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = LUMARKIN_BIN_DIR;
const std::string kPhrase = "zorbleplume";
const std::string kBlockedHost = kOtherTestHost;

// One layout, three texts: as served, with the phrase masked, and with other
// text of the same length.
std::string Page(const std::string& word) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Lumarkin test</title></head>"
         "<body style=\"margin:16px;background:#fff;color:#000\">"
         "<p style=\"font:40px monospace\">A page with " +
         word + " in it.</p></body></html>\n";
}

// Whom the block page names to ask, as the test's supervisor entered them.
constexpr char kSupervisor[] = "Anna Smith";
constexpr char kSupervisorAddress[] = "anna@example.org";

// The block page (format/block_page.h) for the listed host at level 1, as
// the filter answers a request for it, and only its body (served as a
// page of the test's own, for reference).
// An address of TEST-NET-1 (RFC 5737), reached by nothing: the site a
// browser asks for in an hour with no Internet.
constexpr char kOfflineAddress[] = "192.0.2.1";

// The page for kBlockedHost, or with `noInternet` for kOfflineAddress in an
// hour with no Internet, every hour of the week being one.
std::string BlockPage(bool noInternet = false) {
  lumarkin::filter::BlockPageFacts facts;
  facts.host = noInternet ? kOfflineAddress : kBlockedHost.data();
  facts.hostLength = noInternet ? sizeof kOfflineAddress - 1 : kBlockedHost.size();
  facts.level = noInternet ? 0 : 1;
  facts.noInternet = noInternet;
  facts.supervisor = kSupervisor;
  facts.supervisorLength = sizeof kSupervisor - 1;
  facts.address = kSupervisorAddress;
  facts.addressLength = sizeof kSupervisorAddress - 1;
  std::string page(lumarkin::filter::kBlockPageCapacity, '\0');
  std::size_t bodyAt = 0;
  page.resize(lumarkin::filter::WriteBlockPage(facts, page.data(), page.size(), &bodyAt));
  return page.substr(bodyAt);
}

const std::vector<std::pair<std::string, std::string>> kPages = {
    {"phrase.html", Page(kPhrase)},
    {"masked.html", Page(std::string(kPhrase.size(), '*'))},
    {"other.html", Page("wobblecrank")},
    {"host.html",
     Page("a picture") + "<img src=\"https://" + kBlockedHost + ":{tls}/pixel.png\">\n"},
    {"pixel.png", ""},
    {"refused.html", BlockPage()},
    {"offline.html", BlockPage(true)},
};

class BrowserTest : public ::testing::TestWithParam<BrowserKind> {
 protected:
  void SetUp() override {
    std::string missing = BrowserMissing(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    temp_ = std::make_unique<TemporaryFolder>("session-browser");
    server_ = std::make_unique<WebServer>(*temp_ / "web", kPages);
    ASSERT_EQ(server_->problem(), "");
  }
  void TearDown() override {
    server_.reset();
    temp_.reset();
  }

  // A screenshot of `url`, decoded.
  Image Shot(Browser& browser, const std::string& url) {
    const std::string png = *temp_ / ("shot-" + std::to_string(++shots_) + ".png");
    RunResult run = browser.Screenshot(url, png);
    std::optional<Image> image = LoadPng(png);
    if (!image && run.standardError.find("Page load failed") != std::string::npos) {
      // Once in a few dozen runs headless Chromium ends a load on a network
      // error of its own (net::ERR_SOCKET_NOT_CONNECTED) and writes no
      // picture: the page is asked for once more, and the first try shown.
      std::cout << url << ": no screenshot, tried again\n" << run.standardError;
      run = browser.Screenshot(url, png);
      image = LoadPng(png);
    }
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_TRUE(image.has_value()) << url << ": no screenshot\n" << run.standardError;
    if (!image) return {};
    EXPECT_EQ(image->width, 800);
    EXPECT_EQ(image->height, 600);
    return *image;
  }

  // The requests this browser made (by its user agent).
  std::vector<AccessLogEntry> Requests() {
    const std::string agent = GetParam() == BrowserKind::kFirefox ? "Firefox/" : "Chrome/";
    std::vector<AccessLogEntry> requests;
    for (const AccessLogEntry& entry : server_->AccessLog())
      if (entry.userAgent.find(agent) != std::string::npos) requests.push_back(entry);
    return requests;
  }
  std::optional<AccessLogEntry> RequestFor(const std::string& host, const std::string& page) {
    for (const AccessLogEntry& entry : Requests())
      if (entry.host == host && entry.request.find("GET /" + page + " ") == 0) return entry;
    return std::nullopt;
  }

  // The filter's programs in `windir`, with options that list the phrase
  // and the host (level 1: censor and log).
  void InstallFilter(const std::string& windir) {
    fs::create_directories(windir);
    for (const char* name :
         {"winsock.dll", "timbrelo.exe", "zanderyl.dll", "varnosk.dll", "gateway.exe"})
      fs::copy_file(kBin + "/" + name, windir + "/" + name);
    ASSERT_EQ(setenv("WINDIR", windir.c_str(), 1), 0);
    OptionsRecord* record = VARNOSK_Alloc();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(VARNOSK_Load(record), 1);
    ScanElement element{};
    element.Level = 1;
    std::snprintf(element.Text, sizeof element.Text, "[%s]", kPhrase.c_str());
    ASSERT_EQ(VARNOSK_AddScanElement(
                  record, static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->PhraseList)),
                  &element),
              1);
    std::snprintf(element.Text, sizeof element.Text, "%s", kBlockedHost.c_str());
    ASSERT_EQ(VARNOSK_AddScanElement(
                  record, static_cast<ScanList*>(VARNOSK_ResolveFarPointer(record->DomainList)),
                  &element),
              1);
    record->EnableLogging = 1;
    record->Levels[0].Censor = 1;
    record->Levels[0].Log = 1;
    std::snprintf(record->SupervisorName, sizeof record->SupervisorName, "%s", kSupervisor);
    std::snprintf(record->SupervisorAddress, sizeof record->SupervisorAddress, "%s",
                  kSupervisorAddress);
    ASSERT_EQ(VARNOSK_Save(record), 1);
    VARNOSK_Free(record);
    unsetenv("WINDIR");
  }

  // The launcher of `windir` for the user of `home`; with `trustServer`, its
  // TLS gateway trusts the test's web server as it trusts the system's
  // roots.
  // With `resolvConf`, it runs in a mount namespace of its own where that
  // file is bound over /etc/resolv.conf (unshare, as root).
  std::unique_ptr<Child> StartLauncher(const std::string& windir, const std::string& home,
                                       bool trustServer, const std::string& resolvConf = "") {
    RunOptions options;
    options.environment = BasicEnvironment(home);
    options.environment["WINDIR"] = windir;
    if (trustServer) options.environment["SSL_CERT_FILE"] = server_->authorityFile();
    options.directory = windir;
    std::vector<std::string> argv{windir + "/timbrelo.exe"};
    if (!resolvConf.empty()) {
      argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                 "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                 resolvConf});
    }
    return std::make_unique<Child>(argv, options,
                                   *temp_ / ("launcher-" + std::to_string(++launchers_)));
  }

  // Whether the engine of `windir` has an image in force and, for Chromium,
  // whose TLS the module sends to it, its gateway's port.
  bool FilterInForce(const std::string& windir) const {
    char canonical[PATH_MAX];
    char folder[PATH_MAX];
    if (realpath(windir.c_str(), canonical) == nullptr ||
        !lumarkin::platform::RuntimeFolderFor(canonical, folder, sizeof folder)) {
      return false;
    }
    const std::string path = std::string(folder) + "/" + lumarkin::filter::kControlFileName;
    const lumarkin::filter::ControlBlock* block =
        lumarkin::filter::MapControlBlock(path.c_str(), geteuid());
    if (block == nullptr) return false;
    bool inForce = block->state.load() == lumarkin::filter::kControlPublished &&
                   (GetParam() != BrowserKind::kChromium || block->gatewayPort.load() != 0);
    lumarkin::filter::UnmapControlBlock(block);
    return inForce;
  }

  // Waits, polling, for `text` in FILT.LOG of `windir`.
  bool Logged(const std::string& windir, const std::string& text) {
    return WaitUntil([&] { return ReadFile(windir + "/FILT.LOG").find(text) != std::string::npos; },
                     20s);
  }

  std::unique_ptr<TemporaryFolder> temp_;
  std::unique_ptr<WebServer> server_;
  int shots_ = 0;
  int launchers_ = 0;
};

TEST_P(BrowserTest, RendersPagesOverPlainHttpAndOverTlsWithHttp2AndGzip) {
  Browser browser(GetParam(), *temp_ / "browser", *server_);
  ASSERT_EQ(browser.problem(), "");
  Image plain = Shot(browser, server_->PlainUrl("phrase.html"));
  Image tls = Shot(browser, server_->TlsUrl("phrase.html"));
  EXPECT_EQ(DifferingPixels(plain, tls), 0u) << "the same page looks different over TLS";
  // Not a blank page: the text is there.
  Image blank = plain;
  std::fill(blank.pixels.begin(), blank.pixels.end(), 0xffffffffu);
  EXPECT_GT(DifferingPixels(plain, blank), 1000u);

  std::optional<AccessLogEntry> overPlain = RequestFor("127.0.0.1", "phrase.html");
  ASSERT_TRUE(overPlain.has_value()) << server_->ErrorLog();
  EXPECT_EQ(overPlain->protocol, "HTTP/1.1");
  EXPECT_EQ(overPlain->contentEncoding, "gzip");
  std::optional<AccessLogEntry> overTls = RequestFor(kTestHost, "phrase.html");
  ASSERT_TRUE(overTls.has_value()) << server_->ErrorLog();
  EXPECT_EQ(overTls->protocol, "HTTP/2.0");
  EXPECT_EQ(overTls->alpn, "h2");
  EXPECT_EQ(overTls->contentEncoding, "gzip");
  EXPECT_NE(overTls->tls, "");

  // A page pulling a picture from the other host: both are asked for.
  Shot(browser, server_->TlsUrl("host.html"));
  EXPECT_TRUE(RequestFor(kTestHost, "host.html").has_value());
  EXPECT_TRUE(RequestFor(kBlockedHost, "pixel.png").has_value())
      << "the other host was not reached";
}

TEST_P(BrowserTest, ComparisonTellsAMaskedPhraseFromOneAsServed) {
  Browser browser(GetParam(), *temp_ / "browser", *server_);
  ASSERT_EQ(browser.problem(), "");
  Image unmasked = Shot(browser, server_->TlsUrl("phrase.html"));
  Image masked = Shot(browser, server_->TlsUrl("masked.html"));
  // Until the filter masks the phrase page itself, the masked page loaded
  // again over the other transport stands for a filtered load.
  Image filtered = Shot(browser, server_->PlainUrl("masked.html"));
  Image other = Shot(browser, server_->PlainUrl("other.html"));
  std::string why;
  EXPECT_TRUE(ShowsMasked(filtered, masked, unmasked, &why)) << why;
  EXPECT_FALSE(ShowsMasked(unmasked, masked, unmasked));
  EXPECT_FALSE(ShowsMasked(other, masked, unmasked)) << "other text taken for the mask";
}

// What a browser does on the network, seen by a probe preloaded into all
// its processes: every connection stays on the loopback interface (also
// where the test has no network namespace of its own), no name is looked up
// through glibc, and Firefox's HTTP/2 goes through NSPR's PR_Write in clear
// before TLS (which is where a preloaded library can read it).
TEST_P(BrowserTest, StaysOnLoopbackAndShowsWhereItsTrafficPasses) {
  const std::string log = *temp_ / "probe.log";
  Browser browser(GetParam(), *temp_ / "browser", *server_,
                  {{"LD_PRELOAD", SESSION_PROBE}, {"PROBE_LOG", log}});
  ASSERT_EQ(browser.problem(), "");
  Shot(browser, server_->TlsUrl("phrase.html"));
  ASSERT_TRUE(RequestFor(kTestHost, "phrase.html").has_value());

  std::istringstream lines(ReadFile(log));
  bool serverConnected = false, clearHttp2 = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pid, thread, call, detail, port, type;
    fields >> pid >> thread >> call >> detail >> port >> type;
    if (call == "connect" && detail.rfind("family-", 0) != 0) {
      // Chromium asks the kernel for a route to a public IPv6 address to
      // learn whether IPv6 works: a datagram socket connected, nothing sent.
      bool routeCheck = type == "datagram" && detail == "2001:4860:4860::8888";
      EXPECT_TRUE(detail == "127.0.0.1" || detail == "::1" || routeCheck) << line;
      if (port == std::to_string(server_->tlsPort())) serverConnected = true;
    }
    if (call == "getaddrinfo") ADD_FAILURE() << "a name looked up: " << line;
    if (call == "PR_Write" && line.find("PRI * HTTP/2.0") != std::string::npos) clearHttp2 = true;
  }
  EXPECT_TRUE(serverConnected) << "the probe saw no connection to the server";
  if (GetParam() == BrowserKind::kFirefox) {
    EXPECT_TRUE(clearHttp2) << "Firefox's HTTP/2 did not pass through PR_Write";
  } else {
    EXPECT_FALSE(clearHttp2) << "Chromium used NSPR for its connections";
  }
}

// The filter at work in the browser, with the sockets module preloaded and
// the launcher's engine running on options that list the phrase and the
// host (censor and log), the browser run with the same home as the launcher
// (where the engine puts its gateway's authority in the NSS database), as
// measured:
//  - Firefox: the module reads Firefox's TLS through NSPR, and Firefox then
//    speaks HTTP/1.1 without compression.
//  - Chromium: its TLS is built into it, out of the module's reach; the
//    module sends its network service's connections to the TLS gateway,
//    which opens them with a certificate of its own authority and speaks
//    HTTP/1.1 to nginx.
// In both the phrase shows masked over plain HTTP and over TLS, the listed
// host is never asked for, and FILT.LOG gets a line for each.
TEST_P(BrowserTest, FiltersWhatItCanReach) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  Image unmasked = Shot(plainBrowser, server_->TlsUrl("phrase.html"));
  Image masked = Shot(plainBrowser, server_->TlsUrl("masked.html"));
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});
  const bool firefox = GetParam() == BrowserKind::kFirefox;
  std::string why;
  EXPECT_TRUE(ShowsMasked(Shot(filtered, server_->PlainUrl("phrase.html")), masked, unmasked, &why))
      << why;
  std::size_t before = Requests().size();
  Image overTls = Shot(filtered, server_->TlsUrl("phrase.html"));
  std::vector<AccessLogEntry> requests = Requests();
  ASSERT_GT(requests.size(), before);
  const AccessLogEntry& tlsRequest = requests.back();
  EXPECT_TRUE(ShowsMasked(overTls, masked, unmasked, &why)) << why;
  EXPECT_EQ(tlsRequest.protocol, "HTTP/1.1");
  // Firefox's TLS is read in the program, which asks for bodies as they are;
  // Chromium's goes through the TLS gateway, which asks the server for the
  // codings it decodes and gives the browser the decoded text.
  EXPECT_EQ(tlsRequest.contentEncoding, firefox ? "" : "gzip");

  Shot(filtered, server_->TlsUrl("host.html"));
  std::optional<AccessLogEntry> page = RequestFor(kTestHost, "host.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(RequestFor(kBlockedHost, "pixel.png").has_value()) << "the listed host was reached";
  // The engine writes what it heard at its next step.
  EXPECT_TRUE(Logged(windir, kPhrase)) << ReadFile(windir + "/FILT.LOG");
  EXPECT_TRUE(Logged(windir, kBlockedHost)) << ReadFile(windir + "/FILT.LOG");
  if (!firefox) {
    EXPECT_TRUE(Logged(windir, "chromium (pid ")) << "the log does not name the program\n"
                                                  << ReadFile(windir + "/FILT.LOG");
    // One navigation that meets the listed host: one line for it, once the
    // engine has written everything it heard (its next steps).
    std::this_thread::sleep_for(3s);
    const std::string log = ReadFile(windir + "/FILT.LOG");
    std::size_t lines = 0;
    for (std::size_t at = log.find(kBlockedHost); at != std::string::npos;
         at = log.find(kBlockedHost, log.find('\n', at)))
      ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }

  // The launcher ends (and with it the engine and its gateway): the browser
  // works as before, straight to the server.
  ASSERT_TRUE(launcher->Stop(SIGTERM).has_value());
  before = Requests().size();
  EXPECT_EQ(DifferingPixels(Shot(filtered, server_->TlsUrl("phrase.html")), unmasked), 0u);
  requests = Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests.back().protocol, "HTTP/2.0") << "not straight to the server";
}

// A listed host typed into the browser, over plain HTTP and over TLS: the
// browser shows the block page (the module answers Firefox's requests, in
// clear and inside NSS's TLS; Chromium's TLS goes to the gateway, which
// answers on a leaf of its own, its plain HTTP is the module's), pixel for
// pixel the page as a server would have sent it, and the host's server
// never hears of it. The screenshots stay in the build tree.
TEST_P(BrowserTest, AListedHostShowsTheBlockPage) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  Image reference = Shot(plainBrowser, server_->PlainUrl("refused.html"));
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});
  const std::string folder = SESSION_SCREENSHOTS;
  fs::create_directories(folder);
  const std::string browser = GetParam() == BrowserKind::kFirefox ? "firefox-esr" : "chromium";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    const std::string url = tls ? server_->TlsUrl("other.html", kBlockedHost)
                                : server_->PlainUrl("other.html", kBlockedHost);
    Image shot = Shot(filtered, url);
    EXPECT_EQ(DifferingPixels(shot, reference), 0u) << url << ": not the block page";
    const std::string png = folder + "/block-page-" + browser + (tls ? "-tls" : "-http") + ".png";
    fs::copy_file(*temp_ / ("shot-" + std::to_string(shots_) + ".png"), png,
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_FALSE(RequestFor(kBlockedHost, "other.html").has_value()) << "the listed host was reached";
  EXPECT_TRUE(Logged(windir, kBlockedHost)) << ReadFile(windir + "/FILT.LOG");
}

// The same listed host in Firefox ESR where the browser looks its names up
// through the C library, as it does on a machine without the test
// profile's mapping: the test's hosts file stands in /etc/hosts (in a mount
// namespace of the browser's own; the machine's file stays as it is), and
// the module, seeing the look-up of a listed name, lets it find its
// address and holds the connections there to the host they name. The
// test's other name is found and served as ever (so the look-up went
// through the hosts file: the machine's own has no such name, and the
// test's network no name server); the listed one shows the block page,
// pixel for pixel, over plain HTTP and over TLS, and its server never
// hears of it.
class CLibraryLookUpTest : public BrowserTest {};

TEST_P(CLibraryLookUpTest, AListedNameFoundThroughTheCLibraryShowsTheBlockPage) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  const std::string hosts = *temp_ / "hosts";
  WriteFile(hosts, "127.0.0.1 localhost\n127.0.0.1 " + std::string(kTestHost) + " " +
                       kBlockedHost + "\n");
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});
  ASSERT_EQ(filtered.problem(), "");
  const std::string why = filtered.LookUpThroughTheCLibrary(hosts);
  if (!why.empty()) GTEST_SKIP() << why;
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  Image reference = Shot(plainBrowser, server_->PlainUrl("refused.html"));
  Image other = Shot(plainBrowser, server_->TlsUrl("other.html"));

  EXPECT_EQ(DifferingPixels(Shot(filtered, server_->TlsUrl("other.html")), other), 0u)
      << "the test's own name was not found through the hosts file";
  EXPECT_TRUE(RequestFor(kTestHost, "other.html").has_value()) << server_->ErrorLog();
  const std::string folder = SESSION_SCREENSHOTS;
  fs::create_directories(folder);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    const std::string url = tls ? server_->TlsUrl("other.html", kBlockedHost)
                                : server_->PlainUrl("other.html", kBlockedHost);
    EXPECT_EQ(DifferingPixels(Shot(filtered, url), reference), 0u) << url << ": not the block page";
    fs::copy_file(*temp_ / ("shot-" + std::to_string(shots_) + ".png"),
                  folder + "/block-page-firefox-esr-c-library" + (tls ? "-tls" : "-http") + ".png",
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_FALSE(RequestFor(kBlockedHost, "other.html").has_value()) << "the listed host was reached";
  EXPECT_TRUE(Logged(windir, kBlockedHost)) << ReadFile(windir + "/FILT.LOG");
}

INSTANTIATE_TEST_SUITE_P(Browsers, CLibraryLookUpTest, ::testing::Values(BrowserKind::kFirefox),
                         [](const auto&) { return std::string("FirefoxEsr"); });

// Chromium and the TLS gateway where it does not open a connection: a host
// of the pass-through list keeps its own certificate (Chromium speaks
// HTTP/2 with the server itself), and a server the gateway cannot verify
// (here its authority is not among the gateway's roots) never shows its
// page.
// Only Chromium's connections go to the gateway. The gateway splices a
// pass-through name only to an address its name server gives for it: the
// launcher (and so the engine's gateway) runs in a mount namespace of its
// own whose /etc/resolv.conf names the test's name server, which knows the
// pinned name; the machine's own file is never touched.
class ChromiumGatewayTest : public BrowserTest {
 protected:
  static constexpr char kNameServer[] = "127.0.83.53";

  // Why the test cannot run here, or empty.
  std::string PrivateResolverProblem() {
    if (geteuid() != 0) return "a private /etc/resolv.conf needs root (a mount namespace)";
    RunResult probe = RunToEnd({"unshare", "--mount", "--propagation", "private", "--", "true"},
                               RunOptions{});
    if (probe.exitCode != 0) return "no private mount namespace here: " + probe.standardError;
    return {};
  }

  // The test's name server on kNameServer port 53, answering `name` with
  // 127.0.0.1; false when it did not start.
  bool StartNameServer(const std::string& name) {
    std::vector<std::string> argv = {"/usr/bin/python3", DNS_STANDIN_SCRIPT, kNameServer, "53",
                                     name + "=127.0.0.1"};
    RunOptions options;
    options.environment = BasicEnvironment(*temp_ / "dns-home");
    nameServer_ = std::make_unique<Child>(argv, options, *temp_ / "dns-standin");
    return WaitUntil(
        [&] { return nameServer_->StandardOutput().find("ready") != std::string::npos; }, 10s);
  }

  std::unique_ptr<Child> nameServer_;
};

TEST_P(ChromiumGatewayTest, TheGatewayPassesThroughOrRefusesWhatItMustNotOpen) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  fs::create_directories(windir + "/gateway");
  fs::permissions(windir + "/gateway", fs::perms::owner_all, fs::perm_options::replace);
  WriteFile(windir + "/gateway/passthrough-hosts.txt", "pinned.lumarkin.test\n");
  if (std::string why = PrivateResolverProblem(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(StartNameServer("pinned.lumarkin.test"))
      << "the name server did not start: " << nameServer_->StandardError();
  const std::string resolvConf = *temp_ / "resolv.conf";
  WriteFile(resolvConf, std::string("nameserver ") + kNameServer + "\n");
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, false, resolvConf);

  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  Image unmasked = Shot(plainBrowser, server_->TlsUrl("phrase.html"));
  Image masked = Shot(plainBrowser, server_->TlsUrl("masked.html"));
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});

  // The browser's first page starts the engine, which a module waits for
  // only briefly: the pages below are asked once its gateway is there.
  Shot(filtered, server_->PlainUrl("other.html"));
  ASSERT_TRUE(WaitUntil([&] { return FilterInForce(windir); }, 60s))
      << "the launcher's engine put no image in force";
  Image spliced = Shot(filtered, server_->TlsUrl("phrase.html", "pinned.lumarkin.test"));
  EXPECT_EQ(DifferingPixels(spliced, unmasked), 0u) << "a pass-through host was opened";
  std::optional<AccessLogEntry> pinned = RequestFor("pinned.lumarkin.test", "phrase.html");
  ASSERT_TRUE(pinned.has_value()) << server_->ErrorLog();
  EXPECT_EQ(pinned->protocol, "HTTP/2.0");
  EXPECT_EQ(pinned->alpn, "h2");

  EXPECT_NE(nameServer_->StandardOutput().find("asked pinned.lumarkin.test"), std::string::npos)
      << "the gateway did not look the pass-through name up";
  const std::size_t before = Requests().size();
  Image refused = Shot(filtered, server_->TlsUrl("phrase.html"));
  EXPECT_GT(DifferingPixels(refused, unmasked), 1000u) << "an unverified server's page was shown";
  EXPECT_GT(DifferingPixels(refused, masked), 1000u);
  EXPECT_EQ(Requests().size(), before) << "a request went to a server the gateway could not verify";
}

// An hour with no Internet (here every hour of the week): a browser asking
// a site over plain HTTP gets the page that says so from the module, which
// answers it on the machine; nothing leaves it.
TEST_P(BrowserTest, AnHourWithNoInternetShowsItsPage) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  WriteFile(windir + "/LUMARKIN.INI",
            "[Schedules]\r\nNoInternet=" + std::string(42, 'F') + "\r\n");
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  Image reference = Shot(plainBrowser, server_->PlainUrl("offline.html"));
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});
  // The first page (on this machine, which the hours leave alone) starts
  // the engine; the module waits for it only briefly.
  Shot(filtered, server_->PlainUrl("other.html"));
  ASSERT_TRUE(WaitUntil([&] { return FilterInForce(windir); }, 60s))
      << "the launcher's engine put no image in force";
  // Firefox first tries the address over HTTPS, which is refused, then
  // over HTTP.
  filtered.KeepAddressesAsTheyAre();
  const std::string url = std::string("http://") + kOfflineAddress + "/other.html";
  EXPECT_EQ(DifferingPixels(Shot(filtered, url), reference), 0u) << url << ": not the page";
  const std::string folder = SESSION_SCREENSHOTS;
  fs::create_directories(folder);
  const std::string browser = GetParam() == BrowserKind::kFirefox ? "firefox-esr" : "chromium";
  fs::copy_file(*temp_ / ("shot-" + std::to_string(shots_) + ".png"),
                folder + "/no-internet-" + browser + ".png", fs::copy_options::overwrite_existing);
}

// A browser built on QtWebEngine (a PyQt5 QWebEngineView, as Falkon and
// qutebrowser are built): its network service runs inside the browser
// process unless QTWEBENGINE_CHROMIUM_FLAGS says otherwise. With the flag
// the session entries set, it runs as a process of its own, the module
// sends it to the TLS gateway, whose authority it trusts from the user's
// NSS database: the phrase shows masked over TLS with HTTP/2 and gzip on at
// the server, the listed host is not reached, and the page renders. Without
// the flag the phrase shows as served.
class QtWebEngineTest : public BrowserTest {
 protected:
  // The page's text as the view shows it; a picture of it in `png`.
  RunResult Load(const std::string& url, const std::string& png, Environment environment) {
    const std::string script =
        "import sys\n"
        "from PyQt5.QtCore import QUrl, QTimer\n"
        "from PyQt5.QtWidgets import QApplication\n"
        "from PyQt5.QtWebEngineWidgets import QWebEngineView\n"
        "app = QApplication(sys.argv[:1])\n"
        "view = QWebEngineView(); view.resize(800, 600); view.show()\n"
        "def loaded(ok):\n"
        "    def text(plain):\n"
        "        view.grab().save(sys.argv[2])\n"
        "        sys.stdout.write(('loaded ' if ok else 'failed ') + plain.strip() + '\\n')\n"
        "        app.quit()\n"
        "    QTimer.singleShot(500, lambda: view.page().toPlainText(text))\n"
        "view.loadFinished.connect(loaded)\n"
        "view.load(QUrl(sys.argv[1]))\n"
        "QTimer.singleShot(45000, app.quit)\n"
        "app.exec_()\n";
    // The view renders only with a display: a virtual one.
    environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    RunOptions options;
    options.environment = std::move(environment);
    options.directory = temp_->path();
    options.timeout = 60s;
    return RunToEnd({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "/usr/bin/python3", "-c",
                     script, url, png},
                    options);
  }
};

TEST_P(QtWebEngineTest, RunsItsNetworkServiceApartAndIsFiltered) {
  {
    RunOptions check;
    check.timeout = 30s;
    if (RunToEnd({"/usr/bin/python3", "-c", "import PyQt5.QtWebEngineWidgets"}, check).exitCode !=
        0) {
      GTEST_SKIP() << "PyQt5's QtWebEngine is not installed (python3-pyqt5.qtwebengine)";
    }
    if (FindProgram("xvfb-run").empty()) {
      GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    }
  }
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  // The session entries' flag, after flags of the user's own: the test's
  // names go to 127.0.0.1, and the test server's own key is accepted when
  // the browser meets it directly.
  const std::string ownFlags =
      "--host-resolver-rules=\"MAP lumarkin.test 127.0.0.1, MAP *.lumarkin.test 127.0.0.1, "
      "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1\" --ignore-certificate-errors-spki-list=" +
      server_->serverKeyHash();
  const std::string sessionFlag =
      "--disable-features=NetworkServiceInProcess,NetworkServiceInProcess2";
  Environment filtered = BasicEnvironment(home);
  filtered["LD_PRELOAD"] = windir + "/winsock.dll";
  filtered["WINDIR"] = windir;

  Environment inProcess = filtered;
  inProcess["QTWEBENGINE_CHROMIUM_FLAGS"] = ownFlags;
  RunResult unfiltered =
      Load(server_->TlsUrl("phrase.html"), *temp_ / "qt-in-process.png", inProcess);
  EXPECT_NE(unfiltered.standardOutput.find("loaded A page with " + kPhrase), std::string::npos)
      << unfiltered.standardOutput << unfiltered.standardError;

  Environment apart = filtered;
  apart["QTWEBENGINE_CHROMIUM_FLAGS"] = ownFlags + " " + sessionFlag;
  std::size_t before = Requests().size();
  RunResult page = Load(server_->TlsUrl("phrase.html"), *temp_ / "qt-apart.png", apart);
  EXPECT_NE(page.standardOutput.find("loaded A page with " + std::string(kPhrase.size(), '*')),
            std::string::npos)
      << page.standardOutput << page.standardError;
  std::optional<Image> shot = LoadPng(*temp_ / "qt-apart.png");
  ASSERT_TRUE(shot.has_value()) << "no picture of the page";
  EXPECT_GT(std::count_if(shot->pixels.begin(), shot->pixels.end(),
                          [](std::uint32_t pixel) { return (pixel & 0xFFFFFF) == 0; }),
            100)
      << "the page was not rendered";
  std::vector<AccessLogEntry> requests = Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests.back().protocol, "HTTP/1.1");  // the gateway's
  // Coded from the server: the gateway asks for the codings it decodes.
  EXPECT_EQ(requests.back().contentEncoding, "gzip");

  RunResult host = Load(server_->TlsUrl("host.html"), *temp_ / "qt-host.png", apart);
  EXPECT_NE(host.standardOutput.find("loaded A page with a picture"), std::string::npos)
      << host.standardOutput << host.standardError;
  EXPECT_TRUE(RequestFor(kTestHost, "host.html").has_value());
  EXPECT_FALSE(RequestFor(kBlockedHost, "pixel.png").has_value()) << "the listed host was reached";
  EXPECT_TRUE(Logged(windir, kBlockedHost)) << ReadFile(windir + "/FILT.LOG");
}

INSTANTIATE_TEST_SUITE_P(Browsers, QtWebEngineTest, ::testing::Values(BrowserKind::kChromium),
                         [](const auto&) { return std::string("QtWebEngine"); });

INSTANTIATE_TEST_SUITE_P(Browsers, ChromiumGatewayTest, ::testing::Values(BrowserKind::kChromium),
                         [](const auto&) { return std::string("Chromium"); });

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserTest,
                         ::testing::Values(BrowserKind::kFirefox, BrowserKind::kChromium),
                         [](const auto& info) {
                           return std::string(info.param == BrowserKind::kFirefox ? "FirefoxEsr"
                                                                                  : "Chromium");
                         });

// The phrase split by a pause in what the server sends: a body of
// "... zorble", a pause, then "plume ..." (tests/winsock/servers.py, /pause,
// as text/plain with the end of the connection ending it), over plain HTTP
// and over TLS (Firefox reads it through NSPR; Chromium's goes through the
// TLS gateway). The sockets module and the gateway hold back "zorble" for
// up to 2 seconds, so that a pause shorter than that still shows the phrase
// masked whole; the references are the same page sent at once, as served
// and masked, in a browser without the filter.
class PauseBrowserTest : public BrowserTest {
 protected:
  // Starts servers.py in `mode` (http, or https with the web server's
  // certificate) and returns its port, or 0.
  int StartPauseServer(const std::string& mode) {
    std::vector<std::string> argv = {"/usr/bin/python3", SERVERS_SCRIPT, mode,
                                     *temp_ / "pause-site"};
    if (mode == "https")
      argv.insert(argv.end(), {*temp_ / "web/server.pem", *temp_ / "web/server.key"});
    fs::create_directories(*temp_ / "pause-site");
    RunOptions options;
    options.environment = BasicEnvironment(*temp_ / "pause-home");
    pauseServers_.push_back(
        std::make_unique<Child>(argv, options, *temp_ / ("pause-server-" + mode)));
    Child& server = *pauseServers_.back();
    WaitUntil([&] { return server.StandardOutput().find('\n') != std::string::npos; }, 10s);
    try {
      return std::stoi(server.StandardOutput());
    } catch (const std::exception&) {
      ADD_FAILURE() << "servers.py " << mode << " did not start: " << server.StandardError();
      return 0;
    }
  }

  static std::string PauseUrl(const std::string& host, int port, bool tls, const std::string& first,
                              int milliseconds, const std::string& second) {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) +
           "/pause?a=" + first + "&ms=" + std::to_string(milliseconds) + "&b=" + second;
  }

  void TearDown() override {
    pauseServers_.clear();
    BrowserTest::TearDown();
  }

  std::vector<std::unique_ptr<Child>> pauseServers_;
};

TEST_P(PauseBrowserTest, APhraseSplitByAPauseShowsMaskedWhole) {
  const std::string windir = *temp_ / "windows";
  const std::string home = *temp_ / "home";
  ASSERT_NO_FATAL_FAILURE(InstallFilter(windir));
  std::unique_ptr<Child> launcher = StartLauncher(windir, home, true);
  const int plainPort = StartPauseServer("http");
  const int tlsPort = StartPauseServer("https");
  ASSERT_NE(plainPort, 0);
  ASSERT_NE(tlsPort, 0);

  const std::string first = "A%20page%20with%20zorble";
  const std::string second = "plume%20in%20it.";
  Browser plainBrowser(GetParam(), *temp_ / "plain-browser", *server_);
  ASSERT_EQ(plainBrowser.problem(), "");
  Image unmasked =
      Shot(plainBrowser, PauseUrl("127.0.0.1", plainPort, false, first + second, 0, ""));
  Image masked =
      Shot(plainBrowser,
           PauseUrl("127.0.0.1", plainPort, false,
                    "A%20page%20with%20" + std::string(kPhrase.size(), '*'), 0, "%20in%20it."));
  ASSERT_GT(DifferingPixels(unmasked, masked), 0u) << "the references look alike";

  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}, {"HOME", home}});
  ASSERT_EQ(filtered.problem(), "");
  for (bool tls : {false, true}) {
    for (int milliseconds : {300, 1000}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain HTTP") + ", a pause of " +
                   std::to_string(milliseconds) + " ms");
      const auto start = std::chrono::steady_clock::now();
      Image shot = Shot(filtered,
                        tls ? PauseUrl(kTestHost, tlsPort, true, first, milliseconds, second)
                            : PauseUrl("127.0.0.1", plainPort, false, first, milliseconds, second));
      // The page came in two parts: its load lasted the pause at least.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(milliseconds));
      std::string why;
      EXPECT_TRUE(ShowsMasked(shot, masked, unmasked, &why)) << why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Browsers, PauseBrowserTest,
                         ::testing::Values(BrowserKind::kFirefox, BrowserKind::kChromium),
                         [](const auto& info) {
                           return std::string(info.param == BrowserKind::kFirefox ? "FirefoxEsr"
                                                                                  : "Chromium");
                         });

// A subscribed host list (LUMARKIN.INI naming a list file) in Firefox, with
// no host entry of the options: the picture's host, a name of the list, is
// never asked for, and the log line names the list.
class HostListBrowserTest : public BrowserTest {};

TEST_P(HostListBrowserTest, RefusesANameOfASubscribedList) {
  const std::string windir = *temp_ / "windows";
  fs::create_directories(windir);
  for (const char* name : {"winsock.dll", "timbrelo.exe", "zanderyl.dll", "varnosk.dll"})
    fs::copy_file(kBin + "/" + name, windir + "/" + name);
  const std::string list = *temp_ / "family.txt";
  WriteFile(list, "# a family list\n0.0.0.0 " + kBlockedHost + "\n");
  WriteFile(windir + "/LUMARKIN.INI",
            "[Lists]\r\nCount=1\r\n[List 1]\r\nName=Family\r\nSource=" + list + "\r\nLevel=1\r\n");
  ASSERT_EQ(setenv("WINDIR", windir.c_str(), 1), 0);
  OptionsRecord* record = VARNOSK_Alloc();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(VARNOSK_Load(record), 1);
  record->EnableLogging = 1;
  record->EnableDomainScanning = 1;
  record->Levels[0].Censor = 1;
  record->Levels[0].Log = 1;
  ASSERT_EQ(VARNOSK_Save(record), 1);
  VARNOSK_Free(record);
  unsetenv("WINDIR");

  RunOptions options;
  options.environment = BasicEnvironment(*temp_ / "home");
  options.environment["WINDIR"] = windir;
  options.directory = windir;
  Child launcher({windir + "/timbrelo.exe"}, options, *temp_ / "launcher");
  Browser filtered(GetParam(), *temp_ / "filtered-browser", *server_,
                   {{"LD_PRELOAD", windir + "/winsock.dll"}, {"WINDIR", windir}});
  ASSERT_EQ(filtered.problem(), "");
  // The first page starts the engine; the list's set follows within moments.
  Shot(filtered, server_->TlsUrl("other.html"));
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (ReadFile(windir + "/FILT.LOG").find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  };
  for (int i = 0;
       i < 500 && ReadFile(windir + "/LISTSTAT.INI").find("Names=1") == std::string::npos; ++i) {
    usleep(10000);
  }
  ASSERT_NE(ReadFile(windir + "/LISTSTAT.INI").find("Names=1"), std::string::npos)
      << "the engine did not take the list up";
  Shot(filtered, server_->TlsUrl("host.html"));
  EXPECT_TRUE(RequestFor(kTestHost, "host.html").has_value());
  EXPECT_FALSE(RequestFor(kBlockedHost, "pixel.png").has_value()) << "the listed host was reached";
  EXPECT_TRUE(logged("host list \"Family: " + kBlockedHost + "\""))
      << ReadFile(windir + "/FILT.LOG");
}

INSTANTIATE_TEST_SUITE_P(Browsers, HostListBrowserTest, ::testing::Values(BrowserKind::kFirefox),
                         [](const auto&) { return std::string("FirefoxEsr"); });

// Brings the loopback interface of the current network namespace up.
bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

}  // namespace
}  // namespace session_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest_discover_tests lists the tests without running them: no namespace
  // is needed for that.
  if (unshare(CLONE_NEWNET) == 0) {
    if (!session_test::LoopbackUp()) {
      std::fprintf(stderr,
                   "browser tests: the loopback interface of the test's network "
                   "namespace cannot be brought up\n");
      return 1;
    }
  } else {
    std::fprintf(stderr,
                 "browser tests: no network namespace of its own (%s); the browsers "
                 "run on the machine's network, kept to 127.0.0.1 by their settings\n",
                 std::strerror(errno));
  }
  return RUN_ALL_TESTS();
}
