/*
 * Makes, checks, renews and loads the gateway's certificate authority in a folder of two PEM
 * files. EnsureAuthority asks UsableKey and Current whether the key and certificate on disk can
 * stay. If not, it keeps the key when it is usable and only reissues the certificate under the old
 * subject, or else makes a new P-256 key and an OwnerSubject. The key is written before the
 * certificate, each whole through platform::ReplaceFileWhole. LoadAuthority later reads the pair
 * back, checking only that the two belong together and that the certificate is a CA.
 */
#include "gateway/tls_authority.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/textio.h"

namespace lumarkin::gateway {
namespace {

std::string Join(const std::string& folder, const char* name) { return folder + "/" + name; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

PrivateKey NewP256Key() { return PrivateKey(EVP_EC_gen("P-256")); }

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// Clearing the top bit keeps the DER INTEGER positive; setting the low bit of the first byte makes
// it non-zero, so the serial keeps all 16 bytes.
bool RandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x01;  // and 16 bytes long
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  return set;
}

// The subject of a new authority: whose it is, as "<user>@<host>".
X509_NAME* OwnerSubject(const std::string& owner) {
  // Cut to 64 bytes, the upper bound X.520 sets for a commonName, so that
  // X509_NAME_add_entry_by_txt does not refuse a long user or host name.
  std::string common = "Lumarkin filter CA for " + owner;
  if (common.size() > 64) common.resize(64);
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Lumarkin"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1,
                                 0) != 1) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

Certificate MakeAuthorityCertificate(EVP_PKEY* key, const X509_NAME* subject, std::time_t now) {
  Certificate certificate(X509_new());
  if (!certificate || subject == nullptr) return nullptr;
  X509* x = certificate.get();
  // Version 2 is X.509 v3. The certificate is valid from an hour before `now` for
  // kAuthorityValidityDays. The public key is set before the "hash" subject key identifier, which
  // is computed from it. Issuer and subject are the same, so it is self-signed. Signing comes last
  // so that it covers every extension.
  bool ok = X509_set_version(x, 2) == 1 && RandomSerial(x) &&
            X509_set_subject_name(x, subject) == 1 && X509_set_issuer_name(x, subject) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), kAuthorityValidityDays, 0, &now) != nullptr &&
            X509_set_pubkey(x, key) == 1 &&
            AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(x, x, NID_ext_key_usage, "serverAuth") &&
            AddExtension(x, x, NID_subject_key_identifier, "hash") &&
            X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return certificate;
}

// Writes `text` to `path` whole (platform::ReplaceFileWhole), saying why not
// in `problem`.
bool WriteWhole(const std::string& path, const std::string& text, mode_t mode,
                std::string& problem) {
  if (platform::ReplaceFileWhole(path, text, mode)) return true;
  problem = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

std::string ToPem(X509* certificate) {
  // The private key and the certificate are serialized through a memory BIO; the key's PEM is
  // wiped from the BIO's buffer before the BIO is freed, and the caller wipes its copy.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

// The key of `folder` when it can go on being used; null, with `why`, when
// a new one is needed.
PrivateKey UsableKey(const std::string& folder, std::string& why) {
  struct stat info {};
  std::string keyPath = Join(folder, kAuthorityKeyFile);
  // lstat does not follow a link, so a symlink at the key's path fails S_ISREG below and the key
  // is replaced.
  if (lstat(keyPath.c_str(), &info) != 0) {
    why = "no key";
    return nullptr;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0077) != 0) {
    // A key that others could have read may be known to them.
    why = "the key file is not private";
    return nullptr;
  }
  FILE* file = std::fopen(keyPath.c_str(), "re");
  PrivateKey key(file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr);
  if (file != nullptr) std::fclose(file);
  // Only an EC key of 256 bits passes, the kind NewP256Key makes; anything else counts as damaged
  // and a new key is made.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_bits(key.get()) != 256) {
    why = "the key is damaged";
    return nullptr;
  }
  return key;
}

// Null when the file is missing or not PEM; Current then treats the certificate as not usable.
Certificate ReadCertificate(const std::string& folder) {
  FILE* file = std::fopen(Join(folder, kAuthorityCertificateFile).c_str(), "re");
  if (file == nullptr) return nullptr;
  Certificate certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return certificate;
}

// Whether `certificate` is `key`'s, of the profile this version makes, valid
// at `now` and for longer than kAuthorityRenewSeconds after it.
bool Current(X509* certificate, EVP_PKEY* key, std::time_t now) {
  if (certificate == nullptr || X509_check_private_key(certificate, key) != 1 ||
      X509_check_ca(certificate) == 0) {
    return false;
  }
  // Server authentication and nothing else.
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
      X509_get_extended_key_usage(certificate) != XKU_SSL_SERVER) {
    return false;
  }
  int days = 0;
  int seconds = 0;
  // Rejects certificates that live longer than this profile allows. A certificate made here spans
  // 396 days and one hour (notBefore is an hour early), which gives days 396 and seconds 3600, so
  // it passes.
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                     X509_get0_notAfter(certificate)) != 1 ||
      days > kAuthorityValidityDays) {
    return false;
  }
  // kAuthorityRenewSeconds is 198 days, 17107200 seconds. A certificate with 198 days or less left
  // fails here and is issued again.
  std::time_t renewAt = now + kAuthorityRenewSeconds;
  return X509_cmp_time(X509_get0_notBefore(certificate), &now) <= 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &renewAt) > 0;
}

}  // namespace

std::string AuthorityOwner() {
  std::string user = std::to_string(geteuid());
  // The numeric uid stands in when the account has no passwd entry.
  if (const passwd* entry = getpwuid(geteuid())) user = entry->pw_name;
  char host[256] = {};
  // One byte is kept back from gethostname, so the zero-filled buffer stays NUL-terminated even
  // when the name is truncated.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  return user + "@" + host;
}

bool LoadAuthority(const std::string& folder, Authority& authority, std::string& problem) {
  std::string certificatePath = Join(folder, kAuthorityCertificateFile);
  std::string keyPath = Join(folder, kAuthorityKeyFile);
  FILE* file = std::fopen(certificatePath.c_str(), "re");
  if (file == nullptr) {
    problem = "cannot read " + certificatePath;
    return false;
  }
  authority.certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  file = std::fopen(keyPath.c_str(), "re");
  if (file == nullptr) {
    problem = "cannot read " + keyPath;
    return false;
  }
  authority.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!authority.certificate || !authority.key) {
    problem = "the authority's files are damaged";
    return false;
  }
  // Unlike Current, this does not check the profile or the dates; EnsureAuthority is expected to
  // have run first.
  if (X509_check_private_key(authority.certificate.get(), authority.key.get()) != 1 ||
      X509_check_ca(authority.certificate.get()) == 0) {
    problem = "the authority's key and certificate do not belong together";
    return false;
  }
  return true;
}

AuthorityResult EnsureAuthority(const std::string& folder, const std::string& owner,
                                std::time_t now) {
  AuthorityResult result;
  // EEXIST lets an existing folder through as it is; its mode is not changed here.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    result.problem = "cannot create " + folder + ": " + std::strerror(errno);
    return result;
  }
  std::string why;
  PrivateKey key = UsableKey(folder, why);
  Certificate current = ReadCertificate(folder);
  if (key && Current(current.get(), key.get(), now)) {
    result.outcome = AuthorityOutcome::kKept;
    return result;
  }
  // With a usable key, only the certificate is reissued. The old subject is copied only when the
  // old certificate is this key's, so a stray certificate's subject is never carried over.
  const bool sameKey = key != nullptr;
  // A certificate issued again keeps the subject it had, so that it stands
  // for the same authority wherever it is trusted.
  X509_NAME* subject = sameKey && current && X509_check_private_key(current.get(), key.get()) == 1
                           ? X509_NAME_dup(X509_get_subject_name(current.get()))
                           : OwnerSubject(owner.empty() ? AuthorityOwner() : owner);
  if (!sameKey) key = NewP256Key();
  if (!key) {
    X509_NAME_free(subject);
    result.problem = "cannot make a P-256 key";
    return result;
  }
  Certificate certificate = MakeAuthorityCertificate(key.get(), subject, now);
  X509_NAME_free(subject);
  if (!certificate) {
    result.problem = "cannot make the authority's certificate";
    return result;
  }
  bool written = true;
  // When the key is kept, the key file is left untouched. When the key is new, a failed write
  // leaves `written` false, and the && then skips writing the certificate and leaves the outcome
  // kFailed with `problem` set.
  if (!sameKey) {
    std::string keyText = ToPem(key.get());
    written = WriteWhole(Join(folder, kAuthorityKeyFile), keyText, 0600, result.problem);
    OPENSSL_cleanse(keyText.data(), keyText.size());
  }
  written = written && WriteWhole(Join(folder, kAuthorityCertificateFile), ToPem(certificate.get()),
                                  0644, result.problem);
  if (written) result.outcome = sameKey ? AuthorityOutcome::kRenewed : AuthorityOutcome::kMade;
  return result;
}

}  // namespace lumarkin::gateway
