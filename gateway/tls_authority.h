// The gateway's own certificate authority: the certificate that browsers
// are told to trust, and its key, which signs every leaf the gateway mints.
// Made once (the engine calls EnsureAuthority at its start, the gateway's
// signer at its own); its key is made anew only when missing, unusable or
// exposed. The key lives in one file, mode 0600, readable by the account
// that runs the engine and the gateway and by no one else; no function here
// writes it anywhere else or logs it. In the gateway only the signer process
// (tls_signer.h) loads it.
//
// The authority is trusted for as little as it needs: ECDSA on P-256,
// basicConstraints CA:TRUE with a path length of 0 (it signs leaves only),
// keyUsage keyCertSign and cRLSign, extendedKeyUsage serverAuth (OpenSSL and
// the browsers then refuse any leaf under it for another purpose), and a
// subject that says whose it is: "Lumarkin filter CA for <user>@<host>".
// It lives kAuthorityValidityDays (about 13 months), and once less than half
// of that is left the certificate is issued again for the same key and the
// same subject: every leaf chains to the old and the new alike, so programs
// still holding the old one go on trusting the gateway while the trust
// stores take up the new one (lumarkin-trust.sh within a minute, the user's
// NSS databases at the engine's next start). Certificates of another
// profile (the ten-year ones of earlier versions) are issued again the same
// way.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

namespace lumarkin::gateway {

inline constexpr char kAuthorityCertificateFile[] = "gateway-ca.pem";
inline constexpr char kAuthorityKeyFile[] = "gateway-ca.key";
inline constexpr int kAuthorityValidityDays = 396;
// A certificate with less than this left (half its life) is issued again.
inline constexpr long kAuthorityRenewSeconds = kAuthorityValidityDays / 2 * 24L * 3600;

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
  kKept,     // a usable authority was there
  kRenewed,  // its certificate was issued again for the same key
  kMade,     // a new key and certificate were made (the old ones replaced)
  kFailed,   // none of these: `problem` says why
};

struct AuthorityResult {
  AuthorityOutcome outcome = AuthorityOutcome::kFailed;
  std::string problem;
};

// Makes sure `folder` (created 0700 when missing) holds a usable authority:
// the key file of this user, not readable by others, a P-256 key; the
// certificate the key's, of the profile above, valid at `now` and for longer
// than kAuthorityRenewSeconds after it. A usable key with a certificate that
// is not is kept and given a new certificate (kRenewed, the subject kept);
// otherwise a new key and certificate are made for `owner` (e.g.
// "alice@desk"; empty: this user at this host). Each file is written whole
// under a temporary name and renamed into place.
AuthorityResult EnsureAuthority(const std::string& folder, const std::string& owner = {},
                                std::time_t now = std::time(nullptr));

// Reads the authority of `folder` (after EnsureAuthority). False, with
// `problem` set, when the files are missing or unusable.
bool LoadAuthority(const std::string& folder, Authority& authority, std::string& problem);

// "<user>@<host>" of the account running this process.
std::string AuthorityOwner();

}  // namespace lumarkin::gateway
