// The one process of the gateway that holds the authority's key, after
// OpenSSH's privilege separation: the gateway process parses what the
// children send (ClientHellos, HTTP), so a fault there must not hand out a
// key that every supervised browser trusts. At its start the gateway forks
// the signer (SignerProcess::Start), which alone makes sure of and loads the
// authority; the gateway asks it for leaves over a socketpair and never
// reads the key.
//
// A request names only what differs between leaves: the leaf's public key
// (an uncompressed P-256 point) and the server's name, a plain host name
// (IsPlainHostName) or an IPv4 or IPv6 address in text. The signer checks
// both and builds the certificate itself from a fixed template (CA:FALSE,
// keyUsage digitalSignature, extendedKeyUsage serverAuth, subjectAltName of
// that one name, valid from an hour ago for kLeafValidityDays and never
// past the authority's end), so a parser that is not what it should be can
// get nothing signed but a short-lived server certificate.
//
// The signer cannot be traced or read through /proc by its own account
// (PR_SET_DUMPABLE 0), holds no descriptor of the gateway's but its end of
// the pair, ends when the gateway ends (the pair closes, and
// PR_SET_PDEATHSIG), and issues the authority's certificate again when it
// comes within kAuthorityRenewSeconds of its end while running.
//
// The wire (SOCK_SEQPACKET, one message each way):
//   signer, once at start:  'A' DER of the authority's certificate
//                           | 'E' why there is none
//   request:                'L' 65 bytes of point, then the name
//   answer:                 'C' then, each after a 2-byte length (big
//                           endian): the serial number, notBefore and
//                           notAfter (DER), the signature, the leaf (DER)
//                           | 'E' why it was refused
// The gateway builds the same leaf from the same template with the parts
// the signer chose and takes it when its encoding is the signer's, byte for
// byte: OpenSSL 3 takes some 200 us to decode a public key from DER, far
// more than the signature itself.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/tls_authority.h"

namespace lumarkin::gateway {

inline constexpr int kLeafValidityDays = 7;
inline constexpr std::size_t kLeafPointSize = 65;  // 0x04, x, y

// Whether `name` may be put in a leaf: a plain host name or an address.
bool IsLeafName(std::string_view name);

// What every leaf under one authority shares (made once), and the filling
// in of one leaf but for its signature: the signer and the gateway build
// leaves with it alike.
class LeafTemplate {
 public:
  explicit LeafTemplate(X509* authority);
  ~LeafTemplate();
  LeafTemplate(const LeafTemplate&) = delete;
  LeafTemplate& operator=(const LeafTemplate&) = delete;
  bool Valid() const { return fixedExtensions_[3] != nullptr; }
  // Sets everything of `leaf` but its signature. `name` must be one
  // IsLeafName accepts.
  bool Fill(X509* leaf, EVP_PKEY* leafKey, const std::string& name, const ASN1_INTEGER* serial,
            const ASN1_TIME* notBefore, const ASN1_TIME* notAfter) const;

 private:
  Certificate authority_;
  X509_EXTENSION* fixedExtensions_[4] = {};
};

// The signing of leaves itself, in the signer process (and in tests).
class AuthoritySigner {
 public:
  // With an authority already loaded (tests); no renewal.
  explicit AuthoritySigner(Authority authority);
  // Makes sure of the authority in `folder` at `now` and loads it; it is
  // issued again while running when it comes near its end. Valid() says
  // whether that worked, Problem() why not.
  AuthoritySigner(const std::string& folder, std::time_t now);
  ~AuthoritySigner();
  AuthoritySigner(const AuthoritySigner&) = delete;
  AuthoritySigner& operator=(const AuthoritySigner&) = delete;
  bool Valid() const { return signing_ != nullptr; }
  const std::string& Problem() const { return problem_; }
  X509* AuthorityCertificate() const { return authority_.certificate.get(); }

  // The leaf for `name` and the public key `point` at `now`; null, with
  // `problem`, when either is refused.
  Certificate Sign(std::string_view name, std::string_view point, std::time_t now,
                   std::string& problem);

 private:
  bool Prepare();
  void RenewIfDue(std::time_t now);
  EVP_PKEY* LeafKey(std::string_view point);

  std::string folder_;
  std::string problem_;
  Authority authority_;
  std::time_t renewAt_ = 0;
  std::unique_ptr<LeafTemplate> template_;
  EVP_MD_CTX* signing_ = nullptr;
  std::string lastPoint_;  // every leaf of one gateway has the same key
  PrivateKey lastKey_;
};

// The gateway's side: starts the signer and asks it.
class SignerProcess {
 public:
  SignerProcess() = default;
  ~SignerProcess();
  SignerProcess(const SignerProcess&) = delete;
  SignerProcess& operator=(const SignerProcess&) = delete;

  // Forks the signer for the authority in `folder` and waits for its
  // certificate. Call it before anything else runs in this process (no
  // other thread, nothing parsed yet). False, with `problem`, when the
  // signer has no authority.
  bool Start(const std::string& folder, std::string& problem);
  X509* AuthorityCertificate() const { return authority_.get(); }
  pid_t Pid() const { return pid_; }

  // A leaf for `name` with `leafKey`, whose public half is `point`; null,
  // with `problem`, when the signer refuses or is gone.
  Certificate Sign(const std::string& name, EVP_PKEY* leafKey, std::string_view point,
                   std::string& problem);
  // Called once when the signer is found gone: no leaf can be had any more.
  void OnLost(std::function<void()> lost) { lost_ = std::move(lost); }

 private:
  void Lost();
  int channel_ = -1;
  pid_t pid_ = -1;
  Certificate authority_;
  std::unique_ptr<LeafTemplate> template_;
  std::function<void()> lost_;
};

}  // namespace lumarkin::gateway
