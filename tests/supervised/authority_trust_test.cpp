// What root trusts machine-wide as the gateway's authority
// (scripts/supervised/authority_trust.h): certificates made here with
// OpenSSL, one change each from the gateway's own, vetted against the pin of
// the gateway's key; and the certificate file as root reads it from the
// service's folder.
#include "scripts/supervised/authority_trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace trust = lumarkin::supervised;
using trust::AuthorityVerdict;

// Lets Key free its EVP_PKEY through EVP_PKEY_free, so the fixture's keys need no manual cleanup.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each certificate's times are set from this clock and each check runs at it, so verdicts never
// depend on the real time.
constexpr std::time_t kNow = 1800000000;  // 2027-01-15
constexpr long kDay = 24 * 3600;

// A certificate as the test wants it: the gateway's profile unless told.
struct Profile {
  // Each field changes one trait: empty extension text makes AddExtension add none, and times are
  // seconds from kNow, so the default runs from a day before it to 396 days after.
  std::string basicConstraints = "critical,CA:TRUE,pathlen:0";  // empty: none
  std::string extendedKeyUsage = "serverAuth";                  // empty: none
  long notBefore = -kDay;                                       // from kNow
  long notAfter = 396 * kDay;
};

// Parses OpenSSL's textual extension syntax with the certificate as its own issuer; empty text
// counts as success with nothing added.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
  if (value.empty()) return true;
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate of `key`'s, subject and issuer "Lumarkin filter CA for
// lumarkin@test", signed by `signer`, in PEM.
std::string MakeCertificate(EVP_PKEY* key, EVP_PKEY* signer, const Profile& profile) {
  // Steps are chained with && so the first failure skips the rest and an empty string comes back.
  X509* x = X509_new();
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("Lumarkin filter CA for lumarkin@test"), -1, -1, 0);
  std::time_t now = kNow;
  // Version value 2 is X.509 v3, which extensions need; subject and issuer share one name, so only
  // `signer` decides whether the certificate is truly self-issued, and the key usage is always an
  // authority's whatever the profile says.
  bool made = X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() + 1) == 1 &&
              X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(x), 0, profile.notBefore, &now) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(x), 0, profile.notAfter, &now) != nullptr &&
              X509_set_pubkey(x, key) == 1 &&
              AddExtension(x, NID_basic_constraints, profile.basicConstraints) &&
              AddExtension(x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(x, NID_ext_key_usage, profile.extendedKeyUsage) &&
              X509_sign(x, signer, EVP_sha256()) > 0;
  std::string pem;
  BIO* bio = BIO_new(BIO_s_mem());
  if (made && PEM_write_bio_X509(bio, x) == 1) {
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
    long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  X509_NAME_free(name);
  X509_free(x);
  return pem;
}

class AuthorityTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // EVP_EC_gen gives null on failure, so both keys are checked before any certificate is made.
    ASSERT_TRUE(gateway_ && other_);
    // The pin comes from vetting the gateway's own certificate with an empty pin, which accepts
    // any key (as the second test shows); the check expects 64 characters.
    pin_ = trust::VetAuthority(Make(Profile{}), "", kNow).keyPin;
    ASSERT_EQ(pin_.size(), 64u);
  }
  std::string Make(const Profile& profile) { return Make(gateway_.get(), gateway_.get(), profile); }
  std::string Make(EVP_PKEY* key, EVP_PKEY* signer, const Profile& profile) {
    return MakeCertificate(key, signer, profile);
  }

  // gtest builds a new fixture per test, so each test gets two fresh P-256 keys.
  Key gateway_{EVP_EC_gen("P-256")};
  Key other_{EVP_EC_gen("P-256")};
  std::string pin_;
};

TEST_F(AuthorityTrust, OnlyThePinnedKeysServerAuthorityIsTrusted) {
  // Applies one change to the default profile, so each case differs from the gateway's own in one
  // trait.
  auto with = [](auto change) {
    Profile profile;
    change(profile);
    return profile;
  };
  struct Case {
    const char* what;
    std::string certificate;
    AuthorityVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"the gateway's own", Make(Profile{}), AuthorityVerdict::kTrusted},
      {"the same key, valid only from next year", Make(with([](Profile& p) {
         // Valid from 200 days after kNow, keeping the default 396-day window length.
         p.notBefore = 200 * kDay;
         p.notAfter = 596 * kDay;
       })),
       AuthorityVerdict::kNotYetValid},
      {"renewed for the same key, today", Make(with([](Profile& p) { p.notBefore = -60; })),
       AuthorityVerdict::kTrusted},
      {"another key, the same subject", Make(other_.get(), other_.get(), Profile{}),
       AuthorityVerdict::kOtherKey},
      {"the pinned key, signed by another", Make(gateway_.get(), other_.get(), Profile{}),
       AuthorityVerdict::kNotSelfIssued},
      {"CA:FALSE", Make(with([](Profile& p) { p.basicConstraints = "critical,CA:FALSE"; })),
       AuthorityVerdict::kNotAnAuthority},
      {"no basicConstraints", Make(with([](Profile& p) { p.basicConstraints.clear(); })),
       AuthorityVerdict::kNotAnAuthority},
      {"no extendedKeyUsage (an earlier version's)",
       Make(with([](Profile& p) { p.extendedKeyUsage.clear(); })),
       AuthorityVerdict::kNotForServers},
      {"clientAuth only", Make(with([](Profile& p) { p.extendedKeyUsage = "clientAuth"; })),
       AuthorityVerdict::kNotForServers},
      {"serverAuth and codeSigning",
       Make(with([](Profile& p) { p.extendedKeyUsage = "serverAuth,codeSigning"; })),
       AuthorityVerdict::kNotForServers},
      {"expired", Make(with([](Profile& p) {
         // Valid from 400 days to one day before kNow.
         p.notBefore = -400 * kDay;
         p.notAfter = -kDay;
       })),
       AuthorityVerdict::kExpired},
      {"no certificate", "-----BEGIN CERTIFICATE-----\nbm90aGluZw==\n-----END CERTIFICATE-----\n",
       AuthorityVerdict::kNoCertificate},
      {"empty", "", AuthorityVerdict::kNoCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // MakeCertificate returns empty text on failure, so empty text is allowed only where expected;
    // otherwise a failed build would pass for a verdict.
    ASSERT_FALSE(c.certificate.empty() && c.verdict != AuthorityVerdict::kNoCertificate);
    // On failure the message names the verdict actually given, from a second call with the same
    // inputs.
    EXPECT_EQ(trust::VetAuthority(c.certificate, pin_, kNow).verdict, c.verdict)
        << trust::DescribeVerdict(trust::VetAuthority(c.certificate, pin_, kNow).verdict);
  }
}

// Text before the first certificate and a second certificate after it are ignored: the verdict and
// the returned copy follow the first, byte for byte as PEM_write_bio_X509 wrote it.
TEST_F(AuthorityTrust, TheCopyIsTheFirstCertificateAsOpenSslWritesIt) {
  std::string own = Make(Profile{});
  std::string text = "made by the gateway\n" + own + Make(other_.get(), other_.get(), Profile{});
  trust::AuthorityCheck check = trust::VetAuthority(text, pin_, kNow);
  EXPECT_EQ(check.verdict, AuthorityVerdict::kTrusted);
  EXPECT_EQ(check.pem, own);
  // Without a pin (the install pinning it) any key passes the key's check.
  EXPECT_EQ(trust::VetAuthority(Make(other_.get(), other_.get(), Profile{}), "", kNow).verdict,
            AuthorityVerdict::kTrusted);
}

// The certificate file in a folder of the "service's" (this test's account,
// or an account of the test's when it runs as root).
class AuthorityFile : public ::testing::Test {
 protected:
  // The folder gets owner-only permissions so no one else may write it; the file holds plain text,
  // which the first check expects back as it is.
  void SetUp() override {
    char name[] = "/tmp/authority-file-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
    folder_ = base_ / "gateway";
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    Write(folder_ / "gateway-ca.pem", "certificate\n");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The test's effective user stands for the service, so files made here count as the service's;
  // `ignored` takes the absent flag when the caller does not ask for it.
  std::optional<std::string> Read(const fs::path& path, std::string* why, bool* absent = nullptr) {
    bool ignored = false;
    return trust::ReadAuthorityFile(path, geteuid(), absent ? absent : &ignored, why);
  }

  fs::path base_;
  fs::path folder_;
};

TEST_F(AuthorityFile, OnlyARegularFileOfTheServiceIsRead) {
  const fs::path file = folder_ / "gateway-ca.pem";
  std::string why;
  ASSERT_EQ(Read(file, &why).value_or(""), "certificate\n") << why;

  struct Case {
    const char* what;
    const char* name;  // in the folder
    void (*make)(const fs::path& folder);
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to the certificate", "link.pem",
       [](const fs::path& f) { fs::create_symlink(f / "gateway-ca.pem", f / "link.pem"); },
       "a link"},
      {"a FIFO (no wait)", "fifo.pem",
       [](const fs::path& f) { mkfifo((f / "fifo.pem").c_str(), 0600); }, "no regular file"},
      {"a second name of it", "hard.pem",
       [](const fs::path& f) { fs::create_hard_link(f / "gateway-ca.pem", f / "hard.pem"); },
       "more than one name"},
      {"a folder", "folder.pem", [](const fs::path& f) { fs::create_directory(f / "folder.pem"); },
       "no regular file"},
      {"too large", "large.pem",
       [](const fs::path& f) {
         // One byte over kAuthorityFileLimit.
         Write(f / "large.pem", std::string(trust::kAuthorityFileLimit + 1, 'a'));
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases run in order in the same folder; only the name each one makes is read.
    c.make(folder_);
    why.clear();
    EXPECT_FALSE(Read(folder_ / c.name, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST_F(AuthorityFile, NoLinkOnTheWayNorAFolderOthersWrite) {
  std::string why;
  bool absent = false;
  // A missing file is the one refusal that sets absent.
  EXPECT_FALSE(Read(folder_ / "none.pem", &why, &absent));
  EXPECT_TRUE(absent);

  // A link to the folder, in a folder others may write (as the Windows
  // directory is to the supervisors' group).
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_all);
  // base_ is now writable by its group, and the link "way" inside it leads to folder_.
  fs::create_symlink(folder_, base_ / "way");
  why.clear();
  EXPECT_FALSE(Read(base_ / "way" / "gateway-ca.pem", &why, &absent));
  // A link on the way is a refusal, not an absence, so absent must read false.
  EXPECT_FALSE(absent);

  // The file itself is unchanged; now its folder is writable by its group.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_write);
  why.clear();
  EXPECT_FALSE(Read(folder_ / "gateway-ca.pem", &why));
  EXPECT_NE(why.find("writable by others"), std::string::npos) << why;
}

TEST_F(AuthorityFile, AnotherAccountsFileIsNotRead) {
  // The service is "another account" than the folder's and the file's
  // owner: this test's when it runs as another user, one chowned to when
  // it runs as root (whose own files are allowed).
  uid_t service = geteuid() + 1;
  // As root both are handed to uid 4242 and the service is 4243, again not the owner.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder_.c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown((folder_ / "gateway-ca.pem").c_str(), 4242, 4242), 0);
    service = 4243;
  }
  bool absent = false;
  std::string why;
  // Called directly, since Read would pass geteuid() as the service.
  EXPECT_FALSE(trust::ReadAuthorityFile(folder_ / "gateway-ca.pem", service, &absent, &why));
  EXPECT_NE(why.find("not the service's"), std::string::npos) << why;
}

}  // namespace
