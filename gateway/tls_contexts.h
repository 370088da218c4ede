// The two TLS roles of the gateway, with OpenSSL:
//  - towards the client, a server that shows a leaf minted for the name
//    the client asked for (tls_leaves.h) with the authority behind it, and
//    offers only HTTP/1.1 by ALPN;
//  - towards the server, a client that sends the same name, verifies the
//    server's certificate against the system's roots (OpenSSL's default
//    paths: SSL_CERT_FILE and SSL_CERT_DIR count) and the name
//    (SSL_set1_host), and asks for HTTP/1.1 by ALPN. It resumes sessions it
//    had with the same server before.
// Trust is never widened: a server that fails verification is never
// connected through; the client is told why instead (UpstreamProblem).
// The gateway's workers share both: OpenSSL locks its contexts, and the
// sessions kept for servers have a lock of their own.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/tls_leaves.h"

namespace lumarkin::gateway {

class ClientFacingTls {
 public:
  explicit ClientFacingTls(LeafMinter& minter);
  ~ClientFacingTls();
  ClientFacingTls(const ClientFacingTls&) = delete;
  ClientFacingTls& operator=(const ClientFacingTls&) = delete;
  bool Valid() const { return context_ != nullptr; }
  // A server session on `fd` showing the leaf for `name`; null on failure.
  SSL* Accept(int fd, const std::string& name);

 private:
  LeafMinter& minter_;
  SSL_CTX* context_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
};

class UpstreamTls {
 public:
  UpstreamTls();
  ~UpstreamTls();
  UpstreamTls(const UpstreamTls&) = delete;
  UpstreamTls& operator=(const UpstreamTls&) = delete;
  bool Valid() const { return context_ != nullptr; }
  // A client session on `fd` for `name` at `address`; null on failure.
  SSL* Connect(int fd, const std::string& name, const sockaddr_storage& address);

 private:
  static int NewSession(SSL* ssl, SSL_SESSION* session);
  void Remember(const std::string& key, SSL_SESSION* session);

  SSL_CTX* context_ = nullptr;
  static constexpr std::size_t kSessionCacheSize = 1024;
  std::mutex sessionsMutex_;
  std::list<std::pair<std::string, SSL_SESSION*>> sessions_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator>
      sessionIndex_;
};

// Why a server's certificate failed verification, for the page the client
// gets, in plain words: "has expired", "is for another name", "is
// self-signed or signed by an authority this computer does not trust"...
// (X509_V_OK, a handshake that failed otherwise, is no certificate's
// fault: the connection's page says the server could not be reached.)
std::string UpstreamProblem(long verifyResult);

}  // namespace lumarkin::gateway
