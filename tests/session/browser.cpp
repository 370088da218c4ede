#include "tests/session/browser.h"

#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace session_test {
namespace {

constexpr const char* kFirefox = "firefox-esr";
constexpr const char* kChromium = "chromium";
constexpr const char* kWindowSize = "800,600";

// Preferences of the Firefox test profile: no connection of its own, no
// first-run pages, nothing cached between the test's page loads. Whatever
// still tries to connect stays on the loopback interface: every name
// resolves to 127.0.0.1 without a DNS query, and every host but the test's
// own goes through a proxy on a port where nothing listens. The one
// exception, 192.0.2.1 (TEST-NET-1, routed nowhere), is the address the
// tests ask for in an hour with no Internet, which the filter answers on
// the machine.
constexpr const char* kFirefoxPreferences = R"(
user_pref("network.dns.forceResolve", "127.0.0.1");
user_pref("network.dns.localDomains", "lumarkin.test,blocked.lumarkin.test");
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.no_proxies_on", "lumarkin.test, .lumarkin.test, 127.0.0.1, 192.0.2.1");
user_pref("network.trr.mode", 5);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.manage-offline-status", false);
user_pref("browser.cache.disk.enable", false);
user_pref("browser.cache.memory.enable", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.system.topstories", false);
user_pref("browser.newtabpage.activity-stream.feeds.snippets", false);
user_pref("browser.region.network.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.discovery.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("services.settings.server", "data:,#remote-settings-dummy/v1");
user_pref("dom.push.connection.enabled", false);
user_pref("dom.push.serverURL", "");
user_pref("browser.newtabpage.activity-stream.showSponsored", false);
user_pref("browser.newtabpage.activity-stream.showSponsoredTopSites", false);
user_pref("browser.newtabpage.activity-stream.feeds.topsites", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("security.remote_settings.intermediates.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.enabled", false);
user_pref("geo.provider.network.url", "");
user_pref("identity.fxaccounts.enabled", false);
user_pref("messaging-system.rsexperimentloader.enabled", false);
)";

// What the profile says instead when names are looked up through the C
// library: no mapping of its own, no DNS over HTTPS (mode 5 above), no
// HTTPS-record queries of Firefox's own through the C library's resolver
// (they would wait on a name server the test's network does not have), and
// no cache of names between page loads. (Firefox ESR 153 with
// network.dns.disableIPv6 never finishes a page load here: it stays unset.)
constexpr const char* kCLibraryLookUpPreferences = R"(
user_pref("network.dns.native_https_query", false);
user_pref("network.dns.use_https_rr_as_altsvc", false);
user_pref("network.dns.echconfig.enabled", false);
user_pref("network.dnsCacheExpiration", 0);
)";

}  // namespace

const char* BrowserName(BrowserKind kind) {
  return kind == BrowserKind::kFirefox ? "Firefox ESR" : "Chromium";
}

void PrintTo(BrowserKind kind, std::ostream* out) { *out << BrowserName(kind); }

std::string BrowserMissing(BrowserKind kind) {
  if (kind == BrowserKind::kFirefox) {
    if (FindProgram(kFirefox).empty())
      return "firefox-esr is not installed (Debian package firefox-esr)";
    if (FindProgram("certutil").empty())
      return "certutil is not installed (Debian package libnss3-tools)";
    return {};
  }
  if (FindProgram(kChromium).empty()) return "chromium is not installed (Debian package chromium)";
  return {};
}

Browser::Browser(BrowserKind kind, const std::string& folder, const WebServer& server,
                 Environment extra)
    : kind_(kind), folder_(folder), serverKeyHash_(server.serverKeyHash()) {
  problem_ = BrowserMissing(kind);
  if (!problem_.empty()) return;
  fs::create_directories(folder_ + "/home");
  environment_ = BasicEnvironment(folder_ + "/home");
  environment_["MOZ_CRASHREPORTER_DISABLE"] = "1";
  environment_["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  for (auto& [name, value] : extra) environment_[name] = value;
  if (kind_ != BrowserKind::kFirefox) return;

  // The Firefox profile: preferences, and the test authority trusted for
  // web sites in the profile's own certificate database.
  const std::string profile = folder_ + "/profile";
  WriteFile(profile + "/user.js", kFirefoxPreferences);
  RunOptions options;
  options.environment = BasicEnvironment(folder_ + "/home");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"certutil", "-N", "-d", "sql:" + profile, "--empty-password"},
        std::vector<std::string>{"certutil", "-A", "-d", "sql:" + profile, "-n",
                                 "Lumarkin test authority", "-t", "C,,", "-i",
                                 server.authorityFile()}}) {
    RunResult result = RunToEnd(argv, options);
    if (result.exitCode != 0) {
      problem_ = "certutil failed: " + result.standardOutput + result.standardError;
      return;
    }
  }
}

std::string Browser::LookUpThroughTheCLibrary(const std::string& hosts) {
  if (kind_ != BrowserKind::kFirefox) return "only Firefox's profile can be told so";
  if (geteuid() != 0) return "a private /etc/hosts needs root (a mount namespace)";
  RunOptions options;
  options.environment = BasicEnvironment(folder_ + "/home");
  options.timeout = 10s;
  RunResult probe = RunToEnd({"unshare", "--mount", "--propagation", "private", "--", "mount",
                              "--bind", hosts, "/etc/hosts"},
                             options);
  if (probe.exitCode != 0)
    return "no private mount namespace here: " + probe.standardOutput + probe.standardError;
  KeepAddressesAsTheyAre();
  hostsFile_ = hosts;
  return {};
}

void Browser::KeepAddressesAsTheyAre() {
  if (kind_ != BrowserKind::kFirefox) return;
  // Set empty rather than left out: a profile that ran keeps its earlier
  // values in prefs.js.
  std::string preferences = kFirefoxPreferences;
  for (const char* name : {"network.dns.forceResolve", "network.dns.localDomains"}) {
    const std::string line = std::string("user_pref(\"") + name + "\"";
    const std::size_t at = preferences.find(line);
    if (at != std::string::npos) {
      preferences.replace(at, preferences.find('\n', at) - at, line + ", \"\");");
    }
  }
  WriteFile(folder_ + "/profile/user.js", preferences + kCLibraryLookUpPreferences);
}

std::vector<std::string> Browser::Arguments(const std::string& url, const std::string& png) {
  if (kind_ == BrowserKind::kFirefox) {
    std::vector<std::string> argv;
    if (!hostsFile_.empty()) {
      // The hosts file bound over /etc/hosts in a mount namespace of the
      // browser's own, which ends with it.
      argv = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hostsFile_};
    }
    argv.insert(argv.end(), {FindProgram(kFirefox), "--headless", "--no-remote", "--profile",
                             folder_ + "/profile", "--window-size", kWindowSize});
    if (!png.empty()) argv.insert(argv.end(), {"--screenshot", png});
    argv.push_back(url);
    return argv;
  }
  // A fresh data folder for every run: nothing carries over from one page
  // load to the next.
  std::string data = folder_ + "/chromium-" + std::to_string(++runs_);
  std::vector<std::string> argv = {
      FindProgram(kChromium), "--headless", "--no-sandbox", "--disable-gpu",
      "--user-data-dir=" + data, "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-default-apps", "--disable-domain-reliability",
      "--disable-client-side-phishing-detection", "--metrics-recording-only", "--hide-scrollbars",
      // The test's names go to 127.0.0.1; every other name fails without a
      // DNS query (192.0.2.1 as in Firefox's preferences).
      "--host-resolver-rules=MAP lumarkin.test 127.0.0.1, MAP *.lumarkin.test 127.0.0.1, "
      "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 192.0.2.1",
      "--ignore-certificate-errors-spki-list=" + serverKeyHash_,
      std::string("--window-size=") + kWindowSize};
  if (!png.empty()) argv.push_back("--screenshot=" + png);
  argv.push_back(url);
  return argv;
}

RunResult Browser::Screenshot(const std::string& url, const std::string& png) {
  RunOptions options;
  options.environment = environment_;
  options.directory = folder_;
  options.timeout = 60s;
  fs::remove(png);
  return RunToEnd(Arguments(url, png), options);
}

std::unique_ptr<Child> Browser::Open(const std::string& url, const std::string& outputPrefix) {
  RunOptions options;
  options.environment = environment_;
  options.directory = folder_;
  return std::make_unique<Child>(Arguments(url, std::string()), options, outputPrefix);
}

std::optional<Image> LoadPng(const std::string& path) {
  QImage loaded;
  if (!loaded.load(QString::fromStdString(path), "PNG")) return std::nullopt;
  QImage argb = loaded.convertToFormat(QImage::Format_ARGB32);
  Image image;
  image.width = argb.width();
  image.height = argb.height();
  image.pixels.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(argb.constScanLine(y));
    image.pixels.insert(image.pixels.end(), line, line + image.width);
  }
  return image;
}

std::size_t DifferingPixels(const Image& left, const Image& right) {
  if (left.width != right.width || left.height != right.height)
    return std::max(left.pixels.size(), right.pixels.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < left.pixels.size(); ++i)
    if (left.pixels[i] != right.pixels[i]) ++differing;
  return differing;
}

bool ShowsMasked(const Image& shot, const Image& masked, const Image& unmasked, std::string* why) {
  std::size_t fromMasked = DifferingPixels(shot, masked);
  std::size_t fromUnmasked = DifferingPixels(shot, unmasked);
  bool shows = fromMasked == 0 && fromUnmasked > 0;
  if (why != nullptr && !shows) {
    *why = std::to_string(fromMasked) + " pixels differ from the masked page, " +
           std::to_string(fromUnmasked) + " from the unmasked one";
  }
  return shows;
}

}  // namespace session_test
