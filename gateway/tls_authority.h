// The gateway's own certificate authority: the certificate that browsers
// are told to trust, and its key, which signs every leaf the gateway mints.
// Made once (the engine calls EnsureAuthority at its start) and made anew
// only when missing, unusable or expiring. The key lives in one file, mode
// 0600, readable by the account that runs the engine and the gateway and by
// no one else; no function here writes it anywhere else or logs it.
//
// The authority: ECDSA on P-256, valid for ten years, basicConstraints
// CA:TRUE with a path length of 0 (it signs leaves only), keyUsage
// keyCertSign and cRLSign, and a subject that says whose it is:
// "Lumarkin filter CA for <user>@<host>".
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

namespace lumarkin::gateway {

inline constexpr char kAuthorityCertificateFile[] = "gateway-ca.pem";
inline constexpr char kAuthorityKeyFile[] = "gateway-ca.key";
// An authority with less than this left is made anew.
inline constexpr long kAuthorityRenewSeconds = 90L * 24 * 3600;
inline constexpr int kAuthorityValidityDays = 3650;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Authority {
  Certificate certificate;
  PrivateKey key;
};

enum class AuthorityOutcome {
  kKept,    // a usable authority was there
  kMade,    // a new one was made (the old one, if any, replaced)
  kFailed,  // neither: `problem` says why
};

struct AuthorityResult {
  AuthorityOutcome outcome = AuthorityOutcome::kFailed;
  std::string problem;
};

// Makes sure `folder` (created 0700 when missing) holds a usable authority:
// both files there, the key the certificate's, the key file of this user
// and not readable by others, the certificate valid for longer than
// kAuthorityRenewSeconds from `now`. Otherwise makes one for `owner`
// (e.g. "alice@desk"; empty: this user at this host), writing each file
// whole under a temporary name and renaming it into place.
AuthorityResult EnsureAuthority(const std::string& folder, const std::string& owner = {},
                                std::time_t now = std::time(nullptr));

// Reads the authority of `folder` (after EnsureAuthority). False, with
// `problem` set, when the files are missing or unusable.
bool LoadAuthority(const std::string& folder, Authority& authority, std::string& problem);

// "<user>@<host>" of the account running this process.
std::string AuthorityOwner();

}  // namespace lumarkin::gateway
