// A local web server for the session's tests: nginx started by the test as
// an ordinary process with its own configuration in a temporary folder,
// listening on 127.0.0.1 only, on two free ports: plain HTTP/1.1, and TLS
// with HTTP/2, both with gzip. Its certificate comes from a throwaway
// certificate authority made by the test (for 127.0.0.1, lumarkin.test and
// every name under it); a browser trusts that authority in its own test
// profile, never in the system's store. The access log records, per request,
// the host asked for, the protocol spoken and whether the answer was
// compressed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/session/harness.h"

namespace session_test {

// The host name the pages are asked for by; browsers map it (and every name
// under it) to 127.0.0.1 with their own resolver rules.
inline constexpr const char* kTestHost = "lumarkin.test";
// A second name served by the same server, for pages that pull content from
// another host.
inline constexpr const char* kOtherTestHost = "blocked.lumarkin.test";

struct AccessLogEntry {
  std::string host;             // the Host header (or :authority)
  std::string request;          // "GET /page.html HTTP/2.0"
  std::string protocol;         // "HTTP/1.1" or "HTTP/2.0"
  std::string tls;              // "TLSv1.3", or "" for plain HTTP
  std::string alpn;             // "h2", "http/1.1" or ""
  std::string contentEncoding;  // "gzip" or ""
  std::string userAgent;
  std::string serverName;  // the TLS server name the client sent, or ""
  std::string connection;  // nginx's number of the connection
};

class WebServer {
 public:
  // Starts nginx serving the files of `pages` (name to content; "{plain}"
  // and "{tls}" in a content stand for the server's ports). problem() tells
  // why it could not start.
  WebServer(const std::string& folder,
            const std::vector<std::pair<std::string, std::string>>& pages);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Why the server is not running (a program missing, nginx failing), or
  // empty when it runs.
  const std::string& problem() const { return problem_; }
  int plainPort() const { return plainPort_; }
  int tlsPort() const { return tlsPort_; }
  std::string PlainUrl(const std::string& page, const std::string& host = "127.0.0.1") const;
  std::string TlsUrl(const std::string& page, const std::string& host = kTestHost) const;
  // The certificate authority's certificate (PEM) and the base64 SHA-256 of
  // the server certificate's public key (for Chromium's SPKI list).
  const std::string& authorityFile() const { return authorityFile_; }
  const std::string& serverKeyHash() const { return serverKeyHash_; }
  std::vector<AccessLogEntry> AccessLog() const;
  std::string ErrorLog() const;

 private:
  bool MakeCertificates();
  std::string folder_;
  std::string authorityFile_;
  std::string serverKeyHash_;
  std::string problem_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<Child> nginx_;
};

// The program `name` when it is on the PATH, else empty.
std::string FindProgram(const std::string& name);

}  // namespace session_test
