/*
 * Builds the gateway's two OpenSSL contexts: ClientFacingTls presents a leaf from the LeafMinter
 * plus the authority certificate to the connecting client, and UpstreamTls connects to the real
 * server with verification against the system roots. UpstreamTls keeps resumable sessions itself:
 * the static NewSession callback finds the instance through the context's app data and the session
 * key through the SSL's ex data, and Remember files the session in a bounded list with a map
 * index, both under sessionsMutex_. UpstreamProblem turns a verification result into the text for
 * the client's page.
 */
#include "gateway/tls_contexts.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "gateway/peer.h"

namespace lumarkin::gateway {
namespace {

// ALPN wire format: a length byte (8) and then "http/1.1".
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Every byte through the gateway is decrypted and encrypted once more than
// without it: AES-128-GCM first (the cheapest with AES instructions, and what
// browsers prefer anyway), the others after it.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// One ex-data slot shared by every UpstreamTls, made by the first constructor; its free callback
// deletes the session key attached to each SSL.
int sessionOwnerIndex = -1;

// Only HTTP/1.1; a client that offers no http/1.1 gets no ALPN answer and
// speaks HTTP/1.1 anyway (or gives up).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  unsigned char* selected = nullptr;
  // NEGOTIATED only when the client's list contains http/1.1. NOACK leaves ALPN out of the answer
  // and lets the handshake go on.
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void FreeSessionKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

std::string SessionKey(const std::string& name, const sockaddr_storage& address) {
  return name + "|" + AddressText(address);
}

}  // namespace

ClientFacingTls::ClientFacingTls(LeafMinter& minter) : minter_(minter) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // On any failure context_ stays null, so Valid() is false.
  if (context == nullptr || !minter.Valid()) {
    SSL_CTX_free(context);
    return;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_ciphersuites(context, kTls13Suites);
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections hold no TLS buffers; busy ones read as many records as
  // have arrived in one call.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadBuffer);
  SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_num_tickets(context, 1);
  chain_ = sk_X509_new_null();
  // The chain stack holds its own reference to the authority certificate, released by
  // sk_X509_pop_free in the destructor.
  X509_up_ref(minter.AuthorityCertificate());
  sk_X509_push(chain_, minter.AuthorityCertificate());
  context_ = context;
}

ClientFacingTls::~ClientFacingTls() {
  SSL_CTX_free(context_);
  sk_X509_pop_free(chain_, X509_free);
}

SSL* ClientFacingTls::Accept(int fd, const std::string& name) {
  Certificate leaf = minter_.Shared(name);
  if (!leaf) return nullptr;
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return nullptr;
  // The last argument lets this leaf and key replace whatever the context had. The local `leaf`
  // pointer is released when Accept returns.
  if (SSL_use_cert_and_key(ssl, leaf.get(), minter_.LeafKey(), chain_, 1) != 1 ||
      SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

UpstreamTls::UpstreamTls() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_ciphersuites(context, kTls13Suites);
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // SSL_CTX_set_alpn_protos returns 0 on success, the reverse of most OpenSSL calls, so != 0 here
  // means failure.
  if (SSL_CTX_set_default_verify_paths(context) != 1 ||
      SSL_CTX_set_alpn_protos(context, kHttp11, sizeof kHttp11) != 0) {
    SSL_CTX_free(context);
    return;
  }
  // With no callback, a failed verification ends the handshake, and the result is left for
  // UpstreamProblem.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadBuffer);
  // OpenSSL keeps no sessions of its own in this mode: each new one goes only to NewSession and
  // into sessions_.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &UpstreamTls::NewSession);
  if (sessionOwnerIndex < 0) {
    sessionOwnerIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionKey);
  }
  SSL_CTX_set_app_data(context, this);
  context_ = context;
}

UpstreamTls::~UpstreamTls() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(context_);
}

SSL* UpstreamTls::Connect(int fd, const std::string& name, const sockaddr_storage& address) {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return nullptr;
  std::string key = SessionKey(name, address);
  // Once SSL_set_ex_data succeeds, the SSL owns this copy and FreeSessionKey deletes it when the
  // SSL is freed; on the failure path it is deleted here instead.
  auto* keyCopy = new std::string(key);
  // An address (TLS that named no server) is verified as the certificate's
  // IP name, and sent as no server name (RFC 6066 has none for addresses).
  unsigned char literal[16];
  const bool literalName = inet_pton(AF_INET, name.c_str(), literal) == 1 ||
                           inet_pton(AF_INET6, name.c_str(), literal) == 1;
  bool ok = literalName ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                        : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                              SSL_set1_host(ssl, name.c_str()) == 1;
  ok = ok && SSL_set_fd(ssl, fd) == 1;
  // The session key rides on the session so that a ticket that comes later
  // is filed under it.
  ok = ok && SSL_set_ex_data(ssl, sessionOwnerIndex, keyCopy) == 1;
  if (!ok) {
    delete keyCopy;
    SSL_free(ssl);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto found = sessionIndex_.find(key);
    // Entries keep their place when looked up, so "most recent" means filed most recently, not
    // used most recently.
    if (found != sessionIndex_.end()) SSL_set_session(ssl, found->second->second);
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

int UpstreamTls::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<UpstreamTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, sessionOwnerIndex));
  if (self == nullptr || key == nullptr) return 0;
  self->Remember(*key, session);
  // Returning 0 would make OpenSSL drop the session again.
  return 1;  // the cache keeps the reference it was given
}

void UpstreamTls::Remember(const std::string& key, SSL_SESSION* session) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  // A later session for the same key replaces the earlier one and frees it.
  auto found = sessionIndex_.find(key);
  if (found != sessionIndex_.end()) {
    SSL_SESSION_free(found->second->second);
    sessions_.erase(found->second);
    sessionIndex_.erase(found);
  }
  sessions_.emplace_front(key, session);
  sessionIndex_[key] = sessions_.begin();
  // At 1025 entries the oldest-filed session is freed and removed from both the list and the
  // index.
  if (sessions_.size() > kSessionCacheSize) {
    SSL_SESSION_free(sessions_.back().second);
    sessionIndex_.erase(sessions_.back().first);
    sessions_.pop_back();
  }
}

std::string UpstreamProblem(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "The server's certificate has expired.";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "The server's certificate is not valid yet.";
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "The server's certificate is for another name.";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    // Each of these chain failures gets the same words on the page.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "The server's certificate is self-signed or signed by an authority this computer "
             "does not trust.";
    case X509_V_ERR_CERT_REVOKED:
      return "The server's certificate was revoked.";
    default:
      // Any other code falls back to OpenSSL's own description.
      return std::string("The server's certificate could not be verified (") +
             X509_verify_cert_error_string(verifyResult) + ").";
  }
}

}  // namespace lumarkin::gateway
