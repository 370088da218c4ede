/*
 * Downloads one list over HTTPS with libcurl into a given file. The body streams through
 * WriteBody, which counts bytes against the size limit, while Progress lets a cancel flag stop the
 * transfer. After the transfer the curl code, HTTP status, unmet time condition and write flags
 * are turned into one outcome; every outcome but a download removes the file.
 */
#include "engine/lists/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "engine/curl_ready.h"
#include "platform/textio.h"

namespace lumarkin::filter::lists {
namespace {

struct Download {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  const std::atomic<bool>* cancel = nullptr;
};

// Returning fewer bytes than given makes libcurl stop with a write error; the flags say why, which
// the result mapping then uses.
size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* download = static_cast<Download*>(userdata);
  std::size_t bytes = size * count;
  if (download->written + bytes > download->limit) {
    download->tooLarge = true;
    return 0;
  }
  if (!platform::WriteAll(download->fd, data, bytes)) {
    download->writeFailed = true;
    return 0;
  }
  download->written += bytes;
  return bytes;
}

int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* download = static_cast<Download*>(userdata);
  // Any nonzero return stops the transfer with CURLE_ABORTED_BY_CALLBACK.
  return download->cancel != nullptr && download->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// Whole MiB, rounded down: 256 << 20 reads "256 MiB".
std::string Megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

bool IsAddress(const std::string& source) {
  return source.starts_with("https://") || source.starts_with("http://");
}

FetchResult Fetch(const std::string& url, const std::string& path, std::time_t since,
                  const FetchSettings& settings, const std::atomic<bool>* cancel) {
  FetchResult result;
  if (!url.starts_with("https://")) {
    result.problem =
        "only https:// addresses are downloaded (the content must not be open to change on the "
        "way)";
    return result;
  }
  PrepareCurl();
  Download download;
  download.limit = settings.sizeLimit;
  download.cancel = cancel;
  // O_TRUNC drops any earlier content; O_NOFOLLOW refuses a symbolic link as the file itself;
  // O_CLOEXEC keeps the descriptor out of spawned programs.
  download.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (download.fd < 0) {
    result.problem = "cannot write " + path;
    return result;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    close(download.fd);
    // The file was already created, so it is removed here too.
    unlink(path.c_str());
    result.problem = "libcurl could not start a download";
    return result;
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
  // Lists compress well; what counts against the limit is what they unpack to.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Stops at once when the server announces a larger size; a body of unannounced size is caught by
  // WriteBody instead.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.sizeLimit));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Lumarkin host lists");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.totalTimeout.count()));
  // Gives up on a server that sends less than 1 KiB a second for a minute.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  // Timeouts then work without signals, which libcurl needs on a thread other than the main one.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &download);
  // Progress is called only with this set to 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &download);
  // Asks for the server's modification time, read back below as CURLINFO_FILETIME_T.
  curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
  if (since > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
    curl_easy_setopt(easy, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(since));
  }
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long unmet = 0;
  curl_easy_getinfo(easy, CURLINFO_CONDITION_UNMET, &unmet);
  curl_off_t modified = -1;
  curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &modified);
  curl_easy_cleanup(easy);
  // A failed close may mean the content never reached the file, so it counts as a failed write.
  bool closed = close(download.fd) == 0;

  // A 304, or a 200 whose time condition libcurl found unmet, is not a download; this case falls
  // through to the unlink, so the file is removed.
  if (code == CURLE_OK && (status == 304 || unmet != 0)) {
    result.outcome = FetchOutcome::kNotModified;
  } else if (code == CURLE_OK && status == 200 && closed) {
    result.outcome = FetchOutcome::kDownloaded;
    if (modified > 0) result.modified = static_cast<std::time_t>(modified);
    return result;
  } else if (download.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    result.problem = url + " is larger than " + Megabytes(settings.sizeLimit);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.problem = "cancelled";
  } else if (download.writeFailed || !closed) {
    result.problem = "cannot write " + path;
  } else if (code == CURLE_OK) {
    // A finished transfer with another status, such as 404, fails with that number.
    result.problem = url + ": the server answered " + std::to_string(status);
  } else {
    result.problem = url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(code));
  }
  unlink(path.c_str());
  return result;
}

}  // namespace lumarkin::filter::lists
