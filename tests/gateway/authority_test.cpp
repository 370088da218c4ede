// The gateway's certificate authority on disk (made once, kept while usable,
// issued again for the same key as it nears its end, made anew when its key
// is missing or exposed), the leaves it signs and for what they are trusted,
// the signer process that alone holds its key, and the Landlock rules that
// close its folder to the gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "gateway/confinement.h"
#include "gateway/tls_authority.h"
#include "gateway/tls_leaves.h"
#include "gateway/tls_signer.h"

namespace lumarkin::gateway {
namespace {

namespace fs = std::filesystem;
// Seconds in a day, 86400, used to turn the day counts of certificate lives into seconds.
constexpr long kDay = 24L * 3600;

// A file that cannot be opened reads as an empty string, so a deleted key compares unequal to its
// earlier text rather than failing.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// ASSERT_NE in a void helper only returns from the helper; the caller goes on and the later
// openssl command then fails on the missing file.
void WritePem(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  PEM_write_X509(file, certificate);
  std::fclose(file);
}

// X509_V_OK when `leaf` chains to `anchor` for `purpose` at `when`.
int Verify(X509* leaf, X509* anchor, int purpose, std::time_t when = std::time(nullptr)) {
  // The store holds only `anchor`, and no untrusted intermediates are passed, so the leaf must be
  // signed directly by the anchor's key under the anchor's subject name.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(context, purpose);
  // Validity dates are judged at `when` instead of the real clock, so callers can check a leaf at
  // any moment.
  X509_STORE_CTX_set_time(context, 0, when);
  int error = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return error;
}

// ASN1_TIME_diff splits the span into whole days and leftover seconds; for example, 2 days and 60
// seconds give 2 * 86400 + 60 = 172860.
long LifeInSeconds(X509* certificate) {
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                 X509_get0_notAfter(certificate));
  return days * kDay + seconds;
}

std::string SubjectOf(X509* certificate) {
  // X509_NAME_oneline writes at most 511 characters and a terminating NUL into the buffer, so
  // longer subjects come back cut short.
  char text[512] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  return text;
}

// The extension `nid` as OpenSSL prints it ("" when absent), and whether it
// is critical.
std::string ExtensionText(X509* certificate, int nid, bool* critical = nullptr) {
  // Searching from -1 finds the first extension with this NID only.
  int at = X509_get_ext_by_NID(certificate, nid, -1);
  if (at < 0) return {};
  X509_EXTENSION* extension = X509_get_ext(certificate, at);
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(extension) == 1;
  BIO* bio = BIO_new(BIO_s_mem());
  X509V3_EXT_print(bio, extension, 0, 0);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length.
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The exit status of a command run by the shell.
int Shell(const std::string& command) {
  // The output is sent to /dev/null so that only the status reaches the test; a command killed by
  // a signal gives -1, which no test takes for success.
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so `pattern`
    // then holds the real path.
    char pattern[] = "/tmp/lumarkin-authority-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    // The authority folder is only named here, not created; EnsureAuthority must make it, and the
    // first test checks its mode.
    folder_ = top_ + "/ca";
  }
  // Removing the whole temporary tree also removes the leaf and client files that some tests write
  // beside the folder.
  void TearDown() override { fs::remove_all(top_); }
  std::string Text(const char* name) { return ReadText(folder_ + "/" + name); }
  std::string Path(const char* name) { return folder_ + "/" + name; }
  Authority Load() {
    Authority authority;
    std::string problem;
    // EXPECT rather than ASSERT lets a failed load return an empty Authority; callers then check
    // the certificate themselves before using it.
    EXPECT_TRUE(LoadAuthority(folder_, authority, problem)) << problem;
    return authority;
  }
  std::string top_;
  std::string folder_;
};

TEST_F(AuthorityTest, IsMadeOnceForServersOnlyAndKeptWhileUsable) {
  std::time_t now = std::time(nullptr);
  AuthorityResult first = EnsureAuthority(folder_, "ann@desk", now);
  // The outcome is checked before anything else, because the checks on file and folder modes below
  // assume EnsureAuthority made both.
  ASSERT_EQ(first.outcome, AuthorityOutcome::kMade) << first.problem;
  struct stat info {};
  ASSERT_EQ(stat(Path(kAuthorityKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string certificate = Text(kAuthorityCertificateFile);

  Authority authority = Load();
  X509* ca = authority.certificate.get();
  EXPECT_EQ(SubjectOf(ca), "/O=Lumarkin/CN=Lumarkin filter CA for ann@desk");
  EXPECT_EQ(EVP_PKEY_get_bits(authority.key.get()), 256);
  // About 13 months, from an hour ago.
  EXPECT_EQ(LifeInSeconds(ca), kAuthorityValidityDays * kDay + 3600);
  bool critical = false;
  // pathlen:0 lets the authority sign end-entity certificates only, never another authority; both
  // extensions are expected to be critical.
  EXPECT_EQ(ExtensionText(ca, NID_basic_constraints, &critical), "CA:TRUE, pathlen:0");
  EXPECT_TRUE(critical);
  EXPECT_EQ(ExtensionText(ca, NID_key_usage, &critical), "Certificate Sign, CRL Sign");
  EXPECT_TRUE(critical);
  // An extended key usage on the authority itself limits, in OpenSSL's chain checks, what the
  // leaves under it can be trusted for; the leaf test below relies on this.
  EXPECT_EQ(ExtensionText(ca, NID_ext_key_usage), "TLS Web Server Authentication");

  // At the same moment, and at 150 days later, the certificate must be kept; the test relies on
  // 150 days leaving at least half of its life.
  EXPECT_EQ(EnsureAuthority(folder_, "ann@desk", now).outcome, AuthorityOutcome::kKept);
  EXPECT_EQ(EnsureAuthority(folder_, "ann@desk", now + 150 * kDay).outcome,
            AuthorityOutcome::kKept);
  // Kept means untouched on disk, not written again with the same content.
  EXPECT_EQ(Text(kAuthorityCertificateFile), certificate);
}

TEST_F(AuthorityTest, IsIssuedAgainOrMadeAnewWhenItCannotGoOn) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& folder);
    // Negative values move the clock back before the certificate's start, which is one hour before
    // it was made.
    long later;  // seconds after it was made
    AuthorityOutcome outcome;
  } cases[] = {
      {"less than half its life left", [](const std::string&) {},
       (kAuthorityValidityDays / 2 + 2) * kDay, AuthorityOutcome::kRenewed},
      {"expired", [](const std::string&) {}, (kAuthorityValidityDays + 30) * kDay,
       AuthorityOutcome::kRenewed},
      {"not valid yet (the clock went back)", [](const std::string&) {}, -2 * kDay,
       AuthorityOutcome::kRenewed},
      {"certificate damaged",
       [](const std::string& folder) {
         // A PEM header with no body leaves an unreadable certificate while the key stays intact,
         // so the authority is issued again for the same key.
         std::ofstream(folder + "/" + kAuthorityCertificateFile) << "-----BEGIN CERTIFICATE-----\n";
       },
       0, AuthorityOutcome::kRenewed},
      {"key readable by others",
       [](const std::string& folder) { chmod((folder + "/" + kAuthorityKeyFile).c_str(), 0644); },
       0, AuthorityOutcome::kMade},
      {"key missing",
       [](const std::string& folder) { unlink((folder + "/" + kAuthorityKeyFile).c_str()); }, 0,
       AuthorityOutcome::kMade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no folder at all, so every case begins with a fresh kMade and cases
    // cannot affect one another.
    fs::remove_all(folder_);
    std::time_t now = std::time(nullptr);
    ASSERT_EQ(EnsureAuthority(folder_, "ann@desk", now).outcome, AuthorityOutcome::kMade);
    std::string before = Text(kAuthorityCertificateFile);
    std::string keyBefore = Text(kAuthorityKeyFile);
    c.spoil(folder_);
    AuthorityResult again = EnsureAuthority(folder_, "ann@desk", now + c.later);
    EXPECT_EQ(again.outcome, c.outcome) << again.problem;
    // In every case, including the ones with no spoiling, the certificate text must change.
    EXPECT_NE(Text(kAuthorityCertificateFile), before);
    // The key must stay byte for byte the same exactly when the outcome is kRenewed, and must
    // change when it is kMade.
    EXPECT_EQ(Text(kAuthorityKeyFile) == keyBefore, c.outcome == AuthorityOutcome::kRenewed);
    Authority authority = Load();
    ASSERT_TRUE(authority.certificate);
    EXPECT_EQ(SubjectOf(authority.certificate.get()),
              "/O=Lumarkin/CN=Lumarkin filter CA for ann@desk");
    // The new certificate must be dated from the moment it was asked for, so asking again at that
    // moment keeps it; this also holds for the case whose clock went back two days.
    std::time_t renewedAt = now + c.later;
    EXPECT_EQ(EnsureAuthority(folder_, "ann@desk", renewedAt).outcome, AuthorityOutcome::kKept);
  }
}

TEST_F(AuthorityTest, TheTenYearAuthorityOfAnEarlierVersionIsIssuedAgainForTheSameKey) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  std::string key = Text(kAuthorityKeyFile);
  // As earlier versions made it: ten years, no extended key usage.
  ASSERT_EQ(
      Shell("openssl req -x509 -new -key " + Path(kAuthorityKeyFile) + " -days 3650 -subj " +
            "'/O=Lumarkin/CN=Lumarkin filter CA for bob@old' -addext " +
            "'basicConstraints=critical,CA:TRUE,pathlen:0' -addext " +
            "'keyUsage=critical,keyCertSign,cRLSign' -out " + Path(kAuthorityCertificateFile)),
      0);
  Authority old = Load();
  ASSERT_TRUE(old.certificate);
  // Checks that the replacement really took before asking for renewal.
  ASSERT_GT(LifeInSeconds(old.certificate.get()), 3000 * kDay);

  // No time is given here, so the default is used; the ten-year certificate still has most of its
  // life left and is renewed anyway.
  AuthorityResult again = EnsureAuthority(folder_, "ann@desk");
  EXPECT_EQ(again.outcome, AuthorityOutcome::kRenewed) << again.problem;
  EXPECT_EQ(Text(kAuthorityKeyFile), key);
  Authority renewed = Load();
  ASSERT_TRUE(renewed.certificate);
  // The renewed certificate keeps the subject of the certificate it replaces, not the one built
  // from the name passed to EnsureAuthority.
  EXPECT_EQ(SubjectOf(renewed.certificate.get()), "/O=Lumarkin/CN=Lumarkin filter CA for bob@old");
  EXPECT_EQ(LifeInSeconds(renewed.certificate.get()), kAuthorityValidityDays * kDay + 3600);
  EXPECT_EQ(ExtensionText(renewed.certificate.get(), NID_ext_key_usage),
            "TLS Web Server Authentication");
}

// The authority lets its leaves serve web sites and nothing else, checked
// by OpenSSL's own verify: a leaf that claims another use is refused for
// it because of the authority, not only because of the leaf.
TEST_F(AuthorityTest, LeavesAreTrustedToServeWebSitesAndForNothingElse) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  // The signer process is started only after the authority exists on disk, since it reads the
  // folder at start.
  SignerProcess signer;
  std::string problem;
  ASSERT_TRUE(signer.Start(folder_, problem)) << problem;
  LeafMinter minter(signer);
  ASSERT_TRUE(minter.Valid());
  X509* leaf = minter.Leaf("www.example.org");
  ASSERT_NE(leaf, nullptr);
  bool critical = false;
  EXPECT_EQ(ExtensionText(leaf, NID_basic_constraints, &critical), "CA:FALSE");
  EXPECT_TRUE(critical);
  EXPECT_EQ(ExtensionText(leaf, NID_key_usage), "Digital Signature");
  EXPECT_EQ(ExtensionText(leaf, NID_ext_key_usage), "TLS Web Server Authentication");
  EXPECT_EQ(ExtensionText(leaf, NID_subject_alt_name), "DNS:www.example.org");
  // A leaf's life is also extended one hour into the past, like the authority's.
  EXPECT_EQ(LifeInSeconds(leaf), kLeafValidityDays * kDay + 3600);

  const std::string ca = Path(kAuthorityCertificateFile);
  const std::string leafFile = top_ + "/leaf.pem";
  WritePem(leafFile, leaf);
  auto verify = [&](const std::string& anchor, const std::string& certificate,
                    const char* purpose) {
    // The openssl command's -purpose check applies the extended key usage of both the leaf and the
    // anchor.
    return Shell("openssl verify -CAfile " + anchor + " -purpose " + purpose + " " + certificate);
  };
  EXPECT_EQ(verify(ca, leafFile, "sslserver"), 0);
  // The signer's leaf carries server authentication only, so both of these must be refused.
  EXPECT_NE(verify(ca, leafFile, "sslclient"), 0);
  EXPECT_NE(verify(ca, leafFile, "smimesign"), 0);

  // A leaf for clients, signed with the authority's own key (as a parser
  // that could ask for anything would have it): the authority refuses it
  // for clients, where an authority of the earlier profile (same key, no
  // extended key usage) vouches for it.
  Authority authority = Load();
  Certificate forClients(X509_new());
  X509* x = forClients.get();
  // Version value 2 means an X.509 v3 certificate, which is needed to carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_set_issuer_name(x, X509_get_subject_name(authority.certificate.get()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  std::time_t now = std::time(nullptr);
  // notBefore is an hour before now and notAfter one day after now (offset_day 1), so the client
  // leaf is valid whenever the test runs.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 1, 0, &now);
  X509_set_pubkey(x, minter.LeafKey());
  X509V3_CTX context;
  // The issuer's certificate is given so that the extension code has the authority's details while
  // building the leaf's extensions.
  X509V3_set_ctx(&context, authority.certificate.get(), x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_ext_key_usage, "clientAuth"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The leaf is signed directly with the authority key that Load read from disk, not through the
  // signer process.
  ASSERT_GT(X509_sign(x, authority.key.get(), EVP_sha256()), 0);
  const std::string clientFile = top_ + "/client.pem";
  WritePem(clientFile, x);
  const std::string earlier = top_ + "/earlier-ca.pem";
  // The control anchor has the same key and subject as the authority but no extended key usage,
  // valid thirty days.
  ASSERT_EQ(Shell("openssl req -x509 -new -key " + Path(kAuthorityKeyFile) + " -days 30 -subj '" +
                  SubjectOf(authority.certificate.get()) + "' -addext " +
                  "'basicConstraints=critical,CA:TRUE,pathlen:0' -addext " +
                  "'keyUsage=critical,keyCertSign,cRLSign' -out " + earlier),
            0);
  // The control must accept the client leaf, so that the refusal below is due to the authority's
  // extended key usage and not to the leaf itself.
  EXPECT_EQ(verify(earlier, clientFile, "sslclient"), 0) << "the control";
  EXPECT_NE(verify(ca, clientFile, "sslclient"), 0);
}

TEST_F(AuthorityTest, LeavesNameExactlyTheirServerAndChainToTheAuthority) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  SignerProcess signer;
  std::string problem;
  ASSERT_TRUE(signer.Start(folder_, problem)) << problem;
  // The second argument bounds the cache; after five different names the test expects it to hold
  // two.
  LeafMinter minter(signer, 2);
  ASSERT_TRUE(minter.Valid());
  X509* leaf = minter.Leaf("www.example.org");
  ASSERT_NE(leaf, nullptr);
  // A name asked for again returns the same pointer, not a newly signed leaf.
  EXPECT_EQ(minter.Leaf("www.example.org"), leaf) << "cached";
  // With flags 0, only the exact name matches; neither the parent domain nor a name below it does.
  EXPECT_EQ(X509_check_host(leaf, "www.example.org", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "example.org", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "other.www.example.org", 0, 0, nullptr), 1);
  // The leaf's public key must belong to the private key the minter holds.
  EXPECT_EQ(X509_check_private_key(leaf, minter.LeafKey()), 1);
  EXPECT_EQ(Verify(leaf, minter.AuthorityCertificate(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
  // One IPv4 and one IPv6 address; each leaf must name its address in a form that
  // X509_check_ip_asc matches.
  for (const char* address : {"10.1.2.3", "2001:db8::1"}) {
    X509* byAddress = minter.Leaf(address);
    ASSERT_NE(byAddress, nullptr) << address;
    EXPECT_EQ(X509_check_ip_asc(byAddress, address, 0), 1) << address;
    EXPECT_EQ(Verify(byAddress, minter.AuthorityCertificate(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
  }
  // The least recently used leaf leaves the cache first.
  minter.Leaf("a.example");
  minter.Leaf("b.example");
  // Only the cache's size is checked here, not which names remain in it.
  EXPECT_EQ(minter.CacheSize(), 2u);
}

// An authority near its end, found by the signer at its start: issued again
// for the same key, so that a leaf from before verifies against the new
// certificate and a leaf from after against the old one.
TEST_F(AuthorityTest, RenewalAtStartKeepsOldAndNewCertificatesTrustingEveryLeaf) {
  std::time_t now = std::time(nullptr);
  // Dating the authority 250 days back leaves it close enough to its end that the signer's start
  // renews it.
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk", now - 250 * kDay).outcome,
            AuthorityOutcome::kMade);
  const std::string key = Text(kAuthorityKeyFile);
  Authority old = Load();
  ASSERT_TRUE(old.certificate);
  Certificate oldCertificate(X509_dup(old.certificate.get()));
  // This in-process signer is built from the old certificate before the signer process starts,
  // because that start writes the renewed certificate over it on disk.
  AuthoritySigner before(std::move(old));
  ASSERT_TRUE(before.Valid()) << before.Problem();

  SignerProcess signer;
  std::string problem;
  ASSERT_TRUE(signer.Start(folder_, problem)) << problem;
  LeafMinter minter(signer);
  ASSERT_TRUE(minter.Valid());
  // The old leaf carries the minter's public point, signed with the old certificate at the present
  // time.
  Certificate oldLeaf = before.Sign("www.example.org", minter.LeafPoint(), now, problem);
  ASSERT_TRUE(oldLeaf) << problem;

  EXPECT_EQ(Text(kAuthorityKeyFile), key);
  Authority renewed = Load();
  X509* fresh = renewed.certificate.get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(X509_cmp(fresh, oldCertificate.get()), 0);
  // The running signer must hand out the certificate it renewed, not the one it found at start.
  EXPECT_EQ(X509_cmp(fresh, signer.AuthorityCertificate()), 0) << "the signer uses the new one";
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_subject_name(fresh), X509_get_subject_name(oldCertificate.get())), 0);
  // Renewal keeps the subject and public key; this is what lets each certificate verify leaves
  // signed under the other.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(fresh), X509_get0_pubkey(oldCertificate.get())), 1);
  int days = 0;
  int seconds = 0;
  // A null start time means the current time, so `days` is the remaining life of the renewed
  // certificate.
  ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(fresh));
  EXPECT_NEAR(days, kAuthorityValidityDays, 1);

  X509* newLeaf = minter.Leaf("www.example.org");
  ASSERT_NE(newLeaf, nullptr);
  // Leaves from before and after the renewal must each verify against the other certificate.
  EXPECT_EQ(Verify(oldLeaf.get(), fresh, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(Verify(newLeaf, oldCertificate.get(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(Verify(newLeaf, fresh, X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

// The signer builds leaves from a name and a public key only, and refuses
// names that are not a plain host name or an address, and keys that are
// not a P-256 point; it goes on answering after a refusal.
TEST_F(AuthorityTest, TheSignerRefusesWhatIsNotAServerNameOrAPoint) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  SignerProcess signer;
  std::string problem;
  ASSERT_TRUE(signer.Start(folder_, problem)) << problem;
  LeafMinter minter(signer);
  ASSERT_TRUE(minter.Valid());
  const std::string point = minter.LeafPoint();

  const std::string badNames[] = {"",
                                  "a..example",
                                  ".example",
                                  "example.",
                                  "*.example.org",
                                  "exa mple.org",
                                  "example.org\n",
                                  std::string("a\0.example", 10),
                                  "ex/ample",
                                  "caf\xc3\xa9.example",
                                  std::string(64, 'a') + ".example",
                                  std::string(254, 'a'),
                                  "10.0.0.0/8",
                                  "[2001:db8::1]"};
  for (const std::string& name : badNames) {
    SCOPED_TRACE("name \"" + name + "\"");
    // Cleared each time so that the message checked comes from this refusal and not from an
    // earlier one.
    problem.clear();
    EXPECT_FALSE(signer.Sign(name, minter.LeafKey(), point, problem));
    EXPECT_EQ(problem, "the name is neither a host name nor an address");
  }
  std::string offCurve = point;
  // Flipping one bit of one coordinate byte leaves a point of the right size that is expected to
  // lie off the curve.
  offCurve[40] = static_cast<char>(offCurve[40] ^ 1);
  // An all-zero point of the right size, the bit-flipped point, and the real point with its first
  // byte replaced must all be refused with the same message.
  const std::string badPoints[] = {std::string(kLeafPointSize, '\0'), offCurve,
                                   "\x02" + point.substr(1)};
  for (const std::string& bad : badPoints) {
    problem.clear();
    EXPECT_FALSE(signer.Sign("www.example.org", minter.LeafKey(), bad, problem));
    EXPECT_EQ(problem, "the public key is not a P-256 point");
  }
  // Four labels at or near the 63-character limit, with dots, add up to exactly 253 characters,
  // the longest name accepted.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  // These names sign after the refusals above, showing the signer still answers; a single label
  // and a leading underscore are both accepted.
  for (const std::string& name : {longest, std::string("x"), std::string("_dmarc.example")}) {
    Certificate leaf = signer.Sign(name, minter.LeafKey(), point, problem);
    ASSERT_TRUE(leaf) << name << ": " << problem;
    // The length is passed explicitly here rather than relying on a NUL terminator.
    EXPECT_EQ(X509_check_host(leaf.get(), name.c_str(), name.size(), 0, nullptr), 1) << name;
  }
}

// The signer keeps nothing of the gateway's but its channel, cannot be read
// through /proc by the same account, and ends with the gateway.
TEST_F(AuthorityTest, TheSignerIsClosedToItsOwnAccountAndEndsWithTheGateway) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The forked child acts as the gateway, so the signer is its child and not the test runner's;
  // killing it later shows whether the signer dies with it.
  pid_t gateway = fork();
  ASSERT_GE(gateway, 0);
  if (gateway == 0) {
    close(pipeFds[0]);
    SignerProcess signer;
    std::string problem;
    // -1 is sent when Start fails, and the parent's ASSERT_GT then stops the test.
    pid_t pid = signer.Start(folder_, problem) ? signer.Pid() : -1;
    if (write(pipeFds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    // The gateway waits here until it is killed; _exit keeps the forked copy from running the test
    // runner's exit handlers.
    pause();
    _exit(0);
  }
  // The parent closes its copy of the write end, so a gateway that dies before writing gives a
  // short read instead of a hang.
  close(pipeFds[1]);
  pid_t signerPid = -1;
  ASSERT_EQ(read(pipeFds[0], &signerPid, sizeof signerPid), static_cast<ssize_t>(sizeof signerPid));
  close(pipeFds[0]);
  ASSERT_GT(signerPid, 0);
  const std::string proc = "/proc/" + std::to_string(signerPid);

  std::set<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    descriptors.insert(entry.path().filename());
  }
  // The signer may hold only the three standard descriptors and one more, which the test takes for
  // its channel.
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));

  // Without CAP_SYS_PTRACE (which root has), the account can open its
  // gateway's memory through /proc but not the signer's.
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Version 3 of the capability ABI uses two 32-bit words, so the bit for CAP_SYS_PTRACE is
    // found by index / 32 and bit % 32.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(10);
    data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    data[CAP_SYS_PTRACE / 32].permitted &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(11);
    // The gateway's memory is the control: the same account opening it shows that /proc access
    // works at all.
    int control = open(("/proc/" + std::to_string(gateway) + "/mem").c_str(), O_RDONLY);
    if (control < 0) _exit(12);
    int fd = open((proc + "/mem").c_str(), O_RDONLY);
    // Only EACCES on the signer's memory counts as closed; any other error, or success, gives 13.
    _exit(fd < 0 && errno == EACCES ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  // Where Yama keeps a process from opening its siblings' memory at all,
  // the control cannot be had.
  if (WEXITSTATUS(status) != 12) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: the signer's memory was open";
  }

  // SIGKILL gives the gateway no chance to end the signer in a handler, so the signer must notice
  // on its own.
  kill(gateway, SIGKILL);
  waitpid(gateway, nullptr, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto gone = [&] {
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state comes two characters after the last ')', since the process name inside the
    // parentheses may itself hold spaces or parentheses.
    std::size_t close = text.rfind(')');
    // Gone means the stat file can no longer be read, or the signer is a zombie waiting to be
    // reaped.
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
  };
  // Polls every 20 ms for up to ten seconds before giving up.
  while (!gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone()) << "the signer outlived its gateway";
}

// What a process closed to the authority's folder can still do, in a child
// (Landlock cannot be undone): everything but reach into the folder.
TEST_F(AuthorityTest, LandlockClosesTheAuthoritysFolderAndNothingElse) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  // The pass-through list lives inside the authority's folder, yet the expected report has it
  // readable.
  const std::string passthrough = Path("passthrough-hosts.txt");
  std::ofstream(passthrough) << "pinned.example\n";
  fs::create_directories(top_ + "/runtime");
  std::ofstream(top_ + "/runtime/filter.control") << "published";
  std::ofstream(top_ + "/beside.txt") << "beside";

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // Both paths are passed, yet the expected report has the key refused and the pass-through list
    // readable.
    ConfinementResult closed =
        CloseFolderToThisProcess(folder_, {passthrough, Path(kAuthorityKeyFile)});
    std::string report;
    if (closed.outcome != ConfinementOutcome::kClosed) {
      report = closed.outcome == ConfinementOutcome::kUnavailable ? "unavailable " + closed.problem
                                                                  : "failed " + closed.problem;
    } else {
      // Each check records 0 on success or the errno of the failure, so the whole report can be
      // compared as one string.
      auto errorOf = [](int result) { return result >= 0 ? 0 : errno; };
      auto openFor = [&](const std::string& path, int flags) {
        // The mode only matters for the two checks that create files.
        int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
        int error = errorOf(fd);
        if (fd >= 0) close(fd);
        return error;
      };
      auto line = [&](const std::string& what, int error) {
        report += what + "=" + std::to_string(error) + "\n";
      };
      line("read key", openFor(Path(kAuthorityKeyFile), O_RDONLY));
      line("read certificate", openFor(Path(kAuthorityCertificateFile), O_RDONLY));
      line("list folder", openFor(folder_, O_RDONLY | O_DIRECTORY));
      line("write certificate", openFor(Path(kAuthorityCertificateFile), O_WRONLY));
      line("make file in folder", openFor(Path("planted.pem"), O_WRONLY | O_CREAT));
      // Moving the certificate out of the folder must also be refused, not just reading or writing
      // it.
      line("rename certificate",
           errorOf(rename(Path(kAuthorityCertificateFile).c_str(), (top_ + "/moved").c_str())));
      // The same key reached through another path must be refused too, since the rules follow the
      // files, not the spelling of the path.
      line("read through /proc/self/root",
           openFor("/proc/self/root" + Path(kAuthorityKeyFile), O_RDONLY));
      line("read pass-through list", openFor(passthrough, O_RDONLY));
      line("read runtime file", openFor(top_ + "/runtime/filter.control", O_RDONLY));
      line("read beside", openFor(top_ + "/beside.txt", O_RDONLY));
      line("make file in runtime", openFor(top_ + "/runtime/new", O_WRONLY | O_CREAT));
      line("read /proc", openFor("/proc/self/status", O_RDONLY));
      line("read /etc", openFor("/etc/passwd", O_RDONLY));
    }
    // The report goes back through the pipe because the child's Landlock rules cannot be lifted to
    // check files from the test's own process.
    if (write(pipeFds[1], report.data(), report.size()) < 0) _exit(1);
    _exit(0);
  }
  // The read loop below only ends at end of file, which needs the parent's own write end to be
  // closed first.
  close(pipeFds[1]);
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, got);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  // rfind from position 0 tests for a prefix; a "failed" report is not skipped and fails the
  // comparison below.
  if (report.rfind("unavailable", 0) == 0) GTEST_SKIP() << "Landlock: " << report;
  const std::string eacces = std::to_string(EACCES);
  const std::string expected =
      "read key=" + eacces + "\nread certificate=" + eacces + "\nlist folder=" + eacces +
      "\nwrite certificate=" + eacces + "\nmake file in folder=" + eacces +
      "\nrename certificate=" + eacces + "\nread through /proc/self/root=" + eacces +
      "\nread pass-through list=0\nread runtime file=0\nread beside=0"
      "\nmake file in runtime=0\nread /proc=0\nread /etc=0\n";
  EXPECT_EQ(report, expected);
}

// A kernel without Landlock (here: one that answers its calls with ENOSYS)
// is said so, and the process goes on as it was.
TEST_F(AuthorityTest, WithoutLandlockTheFolderStaysOpenAndThatIsSaid) {
  ASSERT_EQ(EnsureAuthority(folder_, "ann@desk").outcome, AuthorityOutcome::kMade);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // No new privileges must be set first, or the kernel refuses a seccomp filter from a process
    // without CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      _exit(10);
    }
    ConfinementResult closed = CloseFolderToThisProcess(folder_);
    if (closed.outcome != ConfinementOutcome::kUnavailable) _exit(11);
    if (closed.problem != "not in this kernel") _exit(12);
    // Without Landlock the key must stay readable, showing that a failed closing leaves the
    // process as it was.
    int fd = open(Path(kAuthorityKeyFile).c_str(), O_RDONLY);
    _exit(fd >= 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 10 means the filter could not be installed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not taken for missing, 12: another reason, 13: closed";
}

}  // namespace
}  // namespace lumarkin::gateway
