// The gateway's end-to-end rig: a temporary folder with a filter image
// written by the engine's own writer and publisher, a throwaway certificate
// authority for the stand-in web server (upstream.py) and the certificates
// it shows, the gateway process (gateway.exe) trusting that authority
// through SSL_CERT_FILE, and a client that speaks to the gateway as the
// sockets module's redirect does: a PROXY v2 header naming the original
// destination and the pid, then TLS to the gateway, which it trusts by the
// gateway's own authority.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/publish/publisher.h"
#include "format/schedule.h"

namespace gateway_test {

using namespace std::chrono_literals;

// A child process; its standard error goes to a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& errorFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // The first line of its standard output ("" when it ended or took longer).
  std::string FirstLine(std::chrono::milliseconds timeout = 10s);
  bool Running();
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;                           // unchunked
  bool Has(const std::string& name) const { return fields.count(name) != 0; }
};
// Reads the responses in `raw`, in order; `headRequests` marks which of
// them answer HEAD (no body). Stops at the first incomplete one.
std::vector<Response> ParseResponses(const std::string& raw, std::vector<bool> headRequests = {});

struct Certificate {
  std::string issuer;           // the issuer's common name
  std::string subjectAltNames;  // "DNS:a, DNS:b", "IP:127.0.0.1"
  int keyBits = 0;
  std::string keyType;  // "EC" or ...
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // TCP to the gateway and the PROXY header (without one when
  // destinationPort is 0: for the redirect listener).
  bool Connect(int gatewayPort, int destinationPort, std::uint32_t pid,
               const std::string& destinationAddress = "127.0.0.1");
  // TLS over the connection, naming `serverName` ("" for none), trusting
  // the authorities in `trustFile`. False when the handshake fails.
  bool StartTls(const std::string& serverName, const std::string& trustFile);
  const Certificate& Peer() const { return peer_; }
  const std::string& Alpn() const { return alpn_; }
  bool Send(const std::string& bytes);
  // Everything until the other side closes (or `timeout` passes).
  std::string ReadAll(std::chrono::milliseconds timeout = 10s);
  // Reads until `enough(bytes so far)` or the close or the timeout.
  template <class Enough>
  std::string ReadUntil(Enough&& enough, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
      if (!ReadSome(got, deadline)) break;
    }
    return got;
  }
  int Fd() const { return fd_; }
  SSL* Ssl() const { return ssl_; }

 private:
  bool ReadSome(std::string& into, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  Certificate peer_;
  std::string alpn_;
};

// The web server's certificates in `folder`: upstream-ca.pem (the
// authority), good.pem and good.key (for *.lumarkin.test, lumarkin.test
// and the address 127.0.0.1), and expired, wrongname (for other.example), unknown
// (from an authority nobody trusts) and selfsigned (its own issuer).
void MakeWebCertificates(const std::string& folder);

struct ImageEntries {
  std::vector<std::string> phrases;
  std::vector<std::string> hosts;
  bool censor = true;
  bool log = true;
  bool disconnect = false;
  // The hours in which level 1 counts, and what the image adds to the
  // gateway's clock before it reads the hour (the zone is UTC).
  lumarkin::filter::HourMask levelHours = lumarkin::filter::HourMask::Every();
  lumarkin::filter::HourMask noInternet = lumarkin::filter::HourMask::None();
  std::int64_t clockOffset = 0;
  // Whom the block page names to ask.
  std::string supervisor;
  std::string supervisorAddress;
};

class Rig {
 public:
  // Makes the folder, the certificates and the image, and starts the web
  // server and the gateway (with `gatewayArguments` and
  // `gatewayEnvironment` added).
  explicit Rig(const ImageEntries& entries = DefaultEntries(),
               const std::vector<std::string>& gatewayArguments = {},
               const std::map<std::string, std::string>& gatewayEnvironment = {});
  ~Rig();
  static ImageEntries DefaultEntries();

  const std::string& Folder() const { return folder_; }
  int GatewayPort() const { return gatewayPort_; }
  int TlsPort() const { return tlsPort_; }
  int PlainPort() const { return plainPort_; }
  // The web server's name server (upstream.py), the gateway's resolver.
  int NamePort() const { return namePort_; }
  std::string GatewayAuthority() const { return folder_ + "/ca/gateway-ca.pem"; }
  std::string UpstreamAuthority() const { return folder_ + "/web/upstream-ca.pem"; }
  // A response the web server gives for /name, exactly these bytes.
  void Serve(const std::string& name, const std::string& raw);
  std::string RequestsLog() const;
  // One line for each TLS connection the web server saw end: "new", or
  // "reused" when it resumed a session.
  std::string SessionsLog() const;
  std::string GatewayLog() const;
  bool GatewayRunning() { return gateway_->Running(); }
  // Stops the gateway (SIGTERM) and returns what it wrote to its standard
  // error over its life (a sanitizer's report, when built with one).
  std::string StopGateway();
  pid_t GatewayPid() const { return gateway_->Pid(); }
  void Publish(const ImageEntries& entries);
  // The image last published: the engine's own copy, which its report
  // receiver reads the gateway's reports by.
  std::shared_ptr<const std::vector<std::uint8_t>> Image() const { return image_; }

  // One request through the gateway to the TLS port, named `serverName`;
  // the raw bytes that came back.
  std::string Fetch(const std::string& serverName, const std::string& request,
                    bool* handshake = nullptr);

 private:
  std::string folder_;
  std::unique_ptr<Process> web_;
  std::unique_ptr<Process> gateway_;
  int gatewayPort_ = 0;
  int tlsPort_ = 0;
  int plainPort_ = 0;
  int namePort_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> image_;
  lumarkin::filter::Publisher publisher_;
};

std::string Get(const std::string& path, const std::string& host = "good.lumarkin.test",
                const std::string& extra = "");

// Content codings, made with the libraries.
std::string Gzip(const std::string& text);
std::string Deflate(const std::string& text);
std::string Brotli(const std::string& text);
std::string Zstd(const std::string& text);

}  // namespace gateway_test
