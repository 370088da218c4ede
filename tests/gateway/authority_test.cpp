// The gateway's certificate authority on disk: made once, kept while usable,
// made anew when missing, damaged, exposed or expiring.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gateway/tls_authority.h"
#include "gateway/tls_leaves.h"

namespace lumarkin::gateway {
namespace {

namespace fs = std::filesystem;

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumarkin-authority-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = std::string(pattern) + "/ca";
  }
  void TearDown() override { fs::remove_all(fs::path(folder_).parent_path()); }
  std::string Text(const char* name) {
    std::ifstream file(folder_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  std::string folder_;
};

TEST_F(AuthorityTest, IsMadeOnceAndKeptWhileUsable) {
  std::time_t now = std::time(nullptr);
  AuthorityResult first = EnsureAuthority(folder_, "ann@desk", now);
  ASSERT_EQ(first.outcome, AuthorityOutcome::kMade) << first.problem;
  struct stat info {};
  ASSERT_EQ(stat((folder_ + "/" + kAuthorityKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string certificate = Text(kAuthorityCertificateFile);

  Authority authority;
  std::string problem;
  ASSERT_TRUE(LoadAuthority(folder_, authority, problem)) << problem;
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(authority.certificate.get()), NID_commonName,
                            name, sizeof name);
  EXPECT_STREQ(name, "Lumarkin filter CA for ann@desk");
  EXPECT_EQ(EVP_PKEY_get_bits(authority.key.get()), 256);
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(authority.certificate.get()),
                 X509_get0_notAfter(authority.certificate.get()));
  EXPECT_NEAR(days, kAuthorityValidityDays, 1);

  EXPECT_EQ(EnsureAuthority(folder_, "ann@desk", now).outcome, AuthorityOutcome::kKept);
  EXPECT_EQ(Text(kAuthorityCertificateFile), certificate);
}

TEST_F(AuthorityTest, IsMadeAnewWhenItCannotGoOn) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& folder);
    long later;  // seconds after it was made
  } cases[] = {
      {"expiring", [](const std::string&) {}, (kAuthorityValidityDays - 30) * 86400L},
      {"key readable by others",
       [](const std::string& folder) { chmod((folder + "/" + kAuthorityKeyFile).c_str(), 0644); },
       0},
      {"key missing",
       [](const std::string& folder) { unlink((folder + "/" + kAuthorityKeyFile).c_str()); }, 0},
      {"certificate damaged",
       [](const std::string& folder) {
         std::ofstream(folder + "/" + kAuthorityCertificateFile) << "-----BEGIN CERTIFICATE-----\n";
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    std::time_t now = std::time(nullptr);
    ASSERT_EQ(EnsureAuthority(folder_, "ann@desk", now).outcome, AuthorityOutcome::kMade);
    std::string before = Text(kAuthorityCertificateFile);
    c.spoil(folder_);
    AuthorityResult again = EnsureAuthority(folder_, "ann@desk", now + c.later);
    EXPECT_EQ(again.outcome, AuthorityOutcome::kMade) << again.problem;
    EXPECT_NE(Text(kAuthorityCertificateFile), before);
    Authority authority;
    std::string problem;
    EXPECT_TRUE(LoadAuthority(folder_, authority, problem)) << problem;
  }
}

TEST_F(AuthorityTest, LeavesNameExactlyTheirServerAndChainToTheAuthority) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  Authority authority;
  std::string problem;
  ASSERT_TRUE(LoadAuthority(folder_, authority, problem));
  X509* root = authority.certificate.get();
  X509_up_ref(root);
  LeafMinter minter(std::move(authority), 2);
  ASSERT_TRUE(minter.Valid());
  X509* leaf = minter.Leaf("www.example.org");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(minter.Leaf("www.example.org"), leaf) << "cached";
  EXPECT_EQ(X509_check_host(leaf, "www.example.org", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "example.org", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "other.www.example.org", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(minter.Leaf("10.1.2.3"), "10.1.2.3", 0), 1);

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(context), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  X509_free(root);

  // The least recently used leaf leaves the cache first.
  minter.Leaf("a.example");
  minter.Leaf("b.example");
  EXPECT_EQ(minter.CacheSize(), 2u);
}

}  // namespace
}  // namespace lumarkin::gateway
