/*
 * Builds and runs the tests' local nginx: the constructor checks that nginx and openssl exist,
 * makes a throwaway authority and server certificate with the openssl command, draws two free
 * loopback ports, writes the pages with their port placeholders filled in, then writes a
 * configuration and starts nginx as a Child. Any failing step leaves its reason in problem_ and
 * stops there, so later members keep their defaults. The access log is written in a '|'-separated
 * format that AccessLog splits back into entries, and the destructor asks nginx to quit.
 */
#include "tests/session/web.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace session_test {
namespace {

// Fields of an access-log line, in this order, separated by '|'.
constexpr const char* kLogFormat =
    "'$host|$request|$server_protocol|$ssl_protocol|$ssl_alpn_protocol|"
    "$sent_http_content_encoding|$http_user_agent|$ssl_server_name|$connection'";

// Turns nginx's "-" for an unset value into an empty field; std::getline drops a final empty
// field, so one is added back, e.g. "a|-|" gives {"a", "", ""}.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field == "-" ? "" : field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Tries a fixed list of system folders in order, not the environment's PATH, and returns the first
// executable match.
std::string FindProgram(const std::string& name) {
  for (const char* folder :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

WebServer::WebServer(const std::string& folder,
                     const std::vector<std::pair<std::string, std::string>>& pages)
    : folder_(folder) {
  std::string nginx = FindProgram("nginx");
  if (nginx.empty()) {
    problem_ = "nginx is not installed (Debian package nginx)";
    return;
  }
  if (FindProgram("openssl").empty()) {
    problem_ = "openssl is not installed (Debian package openssl)";
    return;
  }
  fs::create_directories(folder_ + "/temp");
  if (!MakeCertificates()) return;

  plainPort_ = FreeLoopbackPort();
  // Nothing holds a drawn port open, so two draws can match; the TLS port is drawn again until it
  // differs.
  tlsPort_ = FreeLoopbackPort();
  while (tlsPort_ == plainPort_) tlsPort_ = FreeLoopbackPort();
  // The pair is copied, so content can be edited without touching pages; "h:{tls}/" with tlsPort_
  // 40123 becomes "h:40123/", and the search restarts until no key is left.
  for (auto [name, content] : pages) {
    for (auto [key, value] :
         {std::pair<std::string, int>{"{plain}", plainPort_}, {"{tls}", tlsPort_}}) {
      for (size_t at; (at = content.find(key)) != std::string::npos;)
        content.replace(at, key.size(), std::to_string(value));
    }
    WriteFile(folder_ + "/www/" + name, content);
  }
  const std::string& p = folder_;
  std::ostringstream conf;
  // One process, in the foreground, as the user who runs the test; text/html
  // is always among the gzip types, so gzip_types needs no entry for it.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << p << "/error.log info;\npid " << p << "/nginx.pid;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  types { text/html html; text/plain txt; image/png png; }\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format wire " << kLogFormat << ";\n"
       << "  access_log " << p << "/access.log wire;\n"
       << "  client_body_temp_path " << p << "/temp/body;\n"
       << "  proxy_temp_path " << p << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << p << "/temp/scgi;\n"
       << "  gzip on;\n  gzip_min_length 0;\n  gzip_types text/plain;\n"
       << "  add_header Cache-Control no-store;\n"
       << "  server {\n    listen 127.0.0.1:" << plainPort_ << ";\n    root " << p << "/www;\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl http2;\n"
       << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
       << "    ssl_certificate " << p << "/server.pem;\n"
       << "    ssl_certificate_key " << p << "/server.key;\n"
       << "    root " << p << "/www;\n  }\n"
       << "}\n";
  WriteFile(p + "/nginx.conf", conf.str());

  RunOptions options;
  options.environment = BasicEnvironment(p);
  // -p roots relative paths in the folder, and -e sends early errors to the folder's log.
  nginx_ = std::make_unique<Child>(
      std::vector<std::string>{nginx, "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"},
      options, p + "/nginx");
  // The pid file is taken as the sign of readiness; the wait also ends if nginx exits.
  bool listening = WaitUntil([&] { return !nginx_->Running() || Exists(p + "/nginx.pid"); }, 10s);
  // nginx_ is reset so the destructor has nothing to stop.
  if (!listening || !nginx_->Running()) {
    problem_ = "nginx did not start: " + ErrorLog() + nginx_->StandardError();
    nginx_.reset();
  }
}

WebServer::~WebServer() {
  // SIGQUIT asks nginx for a graceful shutdown; Child's own destructor ends the group afterwards.
  if (nginx_) nginx_->Stop(SIGQUIT);
}

bool WebServer::MakeCertificates() {
  const std::string& p = folder_;
  RunOptions options;
  options.environment = BasicEnvironment(p);
  options.directory = p;
  // Each step runs in the folder, so the relative file names land there; a nonzero exit records
  // e.g. "openssl req failed: " with the standard error.
  auto run = [&](const std::vector<std::string>& argv) {
    RunResult result = RunToEnd(argv, options);
    if (result.exitCode != 0) {
      problem_ = argv[0] + " " + argv[1] + " failed: " + result.standardError;
      return false;
    }
    return true;
  };
  WriteFile(p + "/server.ext",
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:lumarkin.test,DNS:*.lumarkin.test,IP:127.0.0.1\n");
  // -nodes leaves each key unencrypted so nginx reads it without a passphrase.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> authority = {"openssl", "req", "-x509"};
  authority.insert(authority.end(), ecKey.begin(), ecKey.end());
  authority.insert(authority.end(),
                   {"-keyout", "authority.key", "-out", "authority.pem", "-days", "2", "-subj",
                    "/CN=Lumarkin test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> request = {"openssl", "req"};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  request.insert(request.end(),
                 {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=lumarkin.test"});
  // The signing step reads the authority's files, so it runs last; the first failure skips the
  // rest.
  if (!run(authority) || !run(request) ||
      !run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "authority.pem", "-CAkey",
            "authority.key", "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out",
            "server.pem"})) {
    return false;
  }
  // Set before the hash, so it is filled even when the hash step fails.
  authorityFile_ = p + "/authority.pem";
  // The base64 of the SHA-256 of the server's DER public key, on one line.
  RunResult hash =
      RunToEnd({"sh", "-c",
                "openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der | "
                "openssl dgst -sha256 -binary | openssl base64 -A"},
               options);
  if (hash.exitCode != 0) {
    problem_ = "the server key's hash failed: " + hash.standardError;
    return false;
  }
  serverKeyHash_ = Trimmed(hash.standardOutput);
  return true;
}

std::string WebServer::PlainUrl(const std::string& page, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(plainPort_) + "/" + page;
}

std::string WebServer::TlsUrl(const std::string& page, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(tlsPort_) + "/" + page;
}

// Rereads the whole log each call; lines with fewer than nine fields are skipped and extra fields
// ignored.
std::vector<AccessLogEntry> WebServer::AccessLog() const {
  std::vector<AccessLogEntry> entries;
  std::istringstream in(ReadFile(folder_ + "/access.log"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields = Split(line, '|');
    if (fields.size() < 9) continue;
    entries.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6],
                       fields[7], fields[8]});
  }
  return entries;
}

std::string WebServer::ErrorLog() const { return ReadFile(folder_ + "/error.log"); }

}  // namespace session_test
