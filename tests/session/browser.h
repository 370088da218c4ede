// Real browsers for the session's tests: Firefox ESR and Chromium, headless,
// each with a fresh profile in a temporary folder that trusts the test web
// server's certificate authority, maps lumarkin.test (and every name under
// it) to 127.0.0.1 with the browser's own resolver rules, and is kept from
// making connections of its own (telemetry, updates, captive-portal checks,
// safe browsing, DNS over HTTPS, remote settings). A page is loaded and
// rendered into a PNG screenshot; the screenshots are compared pixel by
// pixel against reference pages of the same layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/session/harness.h"
#include "tests/session/web.h"

namespace session_test {

enum class BrowserKind { kFirefox, kChromium };

const char* BrowserName(BrowserKind kind);
void PrintTo(BrowserKind kind, std::ostream* out);

// Why this browser cannot be used here (its package is not installed), or
// empty.
std::string BrowserMissing(BrowserKind kind);

class Browser {
 public:
  // A browser whose profile lives in `folder`; `extra` is added to its
  // environment (LD_PRELOAD and WINDIR, for instance).
  Browser(BrowserKind kind, const std::string& folder, const WebServer& server,
          Environment extra = {});

  // Why the profile could not be made, or empty.
  const std::string& problem() const { return problem_; }

  // Firefox only: names are looked up through the C library (getaddrinfo
  // and NSS, where a preloaded sockets module sees them) instead of the
  // profile's own mapping to 127.0.0.1, with `hosts` in the place of
  // /etc/hosts: the browser runs in a mount namespace of its own (made with
  // unshare as root) where that file is bound over /etc/hosts; the
  // machine's own file is never touched. Empty when it can be done, else
  // why not (not root, no mount namespaces here).
  std::string LookUpThroughTheCLibrary(const std::string& hosts);

  // Firefox only: the profile maps no name to 127.0.0.1 (its mapping takes
  // addresses too), so that an address in a URL is the one asked for.
  // Names still go through the profile's proxy, where nothing listens.
  void KeepAddressesAsTheyAre();

  // Loads `url` in a new browser process and writes the rendered page to
  // `png` (800 x 600). The browser's exit code and output are in the result;
  // the screenshot exists when it worked.
  RunResult Screenshot(const std::string& url, const std::string& png);

  // Starts the browser on `url` and leaves it running (its processes can then
  // be inspected); the caller ends it.
  std::unique_ptr<Child> Open(const std::string& url, const std::string& outputPrefix);

 private:
  std::vector<std::string> Arguments(const std::string& url, const std::string& png);
  BrowserKind kind_;
  std::string folder_;
  std::string serverKeyHash_;
  Environment environment_;
  std::string problem_;
  std::string hostsFile_;
  int runs_ = 0;
};

// A decoded image, one 0xAARRGGBB value a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The PNG file decoded, or nothing when it cannot be read.
std::optional<Image> LoadPng(const std::string& path);

// The number of pixels that differ; every pixel when the sizes differ.
std::size_t DifferingPixels(const Image& left, const Image& right);

// Whether `shot` shows the phrase masked: it matches `masked` (the page with
// '*' in the phrase's place, same layout) to the pixel, and differs from
// `unmasked` (the page as served). With `why`, says what did not hold.
bool ShowsMasked(const Image& shot, const Image& masked, const Image& unmasked,
                 std::string* why = nullptr);

}  // namespace session_test
