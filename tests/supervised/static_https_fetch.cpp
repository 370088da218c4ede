// A statically linked HTTPS client (OpenSSL linked in from libssl.a): fetches
// https://NAME/PATH from ADDRESS (127.0.0.1 unless NAME@ADDRESS says)
// port 443 and prints the body. It trusts
// the system's store (as the static OpenSSL finds it) and, when given, one
// more authority file. No dynamic loader ever runs for it, so no preloaded
// module can be in it: only the network rules can bring its HTTPS to the
// TLS gateway. On standard error it names the issuer of the certificate it
// accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: static_https_fetch NAME[@ADDRESS] PATH [AUTHORITY.pem]\n");
    return 2;
  }
  std::string name = argv[1];
  std::string server = "127.0.0.1";
  if (std::size_t at = name.find('@'); at != std::string::npos) {
    server = name.substr(at + 1);
    name.resize(at);
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(context);
  if (argc == 4 && SSL_CTX_load_verify_locations(context, argv[3], nullptr) != 1) {
    std::fprintf(stderr, "static_https_fetch: cannot read %s\n", argv[3]);
    return 2;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  if (fd < 0 || inet_pton(AF_INET, server.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("static_https_fetch: connect");
    return 1;
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "static_https_fetch: handshake failed: %s\n",
                 ERR_reason_error_string(ERR_get_error()));
    return 1;
  }
  char issuer[256] = "";
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer != nullptr) {
    X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, issuer, sizeof issuer);
    X509_free(peer);
  }
  std::fprintf(stderr, "issuer: %s\n", issuer);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: " + name +
                        "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return 1;
  std::string response;
  char buffer[4096];
  for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;) response.append(buffer, got);
  std::size_t body = response.find("\r\n\r\n");
  std::fputs(body == std::string::npos ? response.c_str() : response.c_str() + body + 4, stdout);
  return 0;
}
