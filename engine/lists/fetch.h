// Downloading a subscribed list over HTTPS (libcurl). Certificates are
// checked against the system's trust store and the server's name, always:
// a list that anyone on the way could swap would let them choose what the
// filter refuses, or empty it. Only https:// is taken, for the address and
// for every redirect. The download goes to a file beside the last good
// copy, and only the caller decides whether it replaces that copy (after it
// read as a list), so a failed or wrong download never costs the copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace lumarkin::filter::lists {

struct FetchSettings {
  // The trust store; empty: the system's. (The tests name their own
  // authority here.)
  std::string caFile;
  std::uint64_t sizeLimit = 256ULL << 20;  // bytes, as unpacked
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds totalTimeout{900};
};

enum class FetchOutcome {
  kDownloaded,   // `path` holds the content
  kNotModified,  // the server says the copy of `since` is current
  kFailed,       // `problem` says why; `path` is gone
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kFailed;
  std::string problem;
  std::time_t modified = 0;  // the server's time of the content, when it gave one
};

// Whether a source is a download: "https://...". An "http://" address is a
// download too, but one that Fetch refuses.
bool IsAddress(const std::string& source);

// Downloads `url` into `path` (replacing whatever is there). With `since`,
// asks only for content newer than that (If-Modified-Since). A download
// larger than settings.sizeLimit, an answer other than 200 (or 304), and a
// cancel (`cancel` set) all fail.
FetchResult Fetch(const std::string& url, const std::string& path, std::time_t since,
                  const FetchSettings& settings, const std::atomic<bool>* cancel = nullptr);

}  // namespace lumarkin::filter::lists
