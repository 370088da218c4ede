// The TLS gateway's authority as root trusts it machine-wide (the
// trust-authority and pin-authority operations of lumarkin-supervised):
// which certificate may be trusted, and how root reads the files that
// decide it.
//
// The authority's key is pinned when root installs the supervised mode: the
// SHA-256 of its SubjectPublicKeyInfo, in a record of root's (written 0644
// root:root in a folder only root can change). From then on a certificate
// is trusted only when it is
//   - the pinned key's, and issued by that key to itself (so only the holder
//     of the gateway's key can have made it: a renewed certificate is
//     trusted, a look-alike with another key is not, whatever its subject);
//   - an authority: basicConstraints CA:TRUE;
//   - for servers alone: extendedKeyUsage serverAuth and nothing else, so
//     that the system's bundle, which carries no purposes of its own, lends
//     it to no other use (OpenSSL checks the anchor's EKU too);
//   - valid now.
// An authority made before the gateway wrote the EKU is refused until the
// gateway issues it again; the gateway does so for the same key at its
// next start (tls_authority.h), so the pin stays right and the trust
// follows within a minute.
//
// The certificate lies in a folder of the service's account, which root
// reads without following a link on the way or at the end (a link only in
// a folder root alone can change), and only when the folder and the file
// are the service's (or root's), the folder writable by its owner alone, and
// the file a regular one of one name, at most kAuthorityFileLimit bytes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lumarkin::supervised {

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  void reset(int fd);
  int release();

 private:
  int fd_;
};

// Opens the absolute `folder` a name at a time (O_PATH), following a link
// only in a folder root alone can change (as a /var on another disk); -1
// when it cannot.
int OpenFolder(const std::string& folder);

// The most of an authority's file that is read.
inline constexpr std::size_t kAuthorityFileLimit = 65536;

// The text of the certificate file `path`, read as the header says, from a
// folder and as a file of `owner` (or root). Nothing, with `why` said, when
// it is not read; `absent` set as well when there is no such file.
std::optional<std::string> ReadAuthorityFile(const std::string& path, uid_t owner, bool* absent,
                                             std::string* why);

enum class AuthorityVerdict {
  kTrusted,
  kNoCertificate,   // no PEM certificate, or one OpenSSL finds malformed
  kOtherKey,        // another key than the pinned one
  kNotSelfIssued,   // not issued by its own key to itself
  kNotAnAuthority,  // no basicConstraints CA:TRUE
  kNotForServers,   // no extendedKeyUsage, or more than serverAuth
  kNotYetValid,
  kExpired,
};

// What the verdict says, for the journal ("is no authority (no CA:TRUE)").
std::string DescribeVerdict(AuthorityVerdict verdict);

struct AuthorityCheck {
  AuthorityVerdict verdict = AuthorityVerdict::kNoCertificate;
  std::string keyPin;  // the key's pin (64 hex digits) once it parsed
  std::string pem;     // the certificate as OpenSSL writes it anew, once it parsed
};

// Vets the first PEM certificate of `text` against `pin` (empty: any key)
// at `now`, the checks in the order of AuthorityVerdict.
AuthorityCheck VetAuthority(std::string_view text, std::string_view pin, std::time_t now);

// The pin of `path`: a file of root's, not writable by others, in a folder
// of root's that only root can change, holding 64 lower-case hex digits and a
// newline. Nothing, with `why`, otherwise.
std::optional<std::string> ReadPin(const std::string& path, std::string* why);

// Writes `pin` to `path` as ReadPin reads it (0644, whole under a temporary
// name, renamed into place), in a folder that is root's alone. False, with
// `why`, when it cannot.
bool WritePin(const std::string& path, const std::string& pin, std::string* why);

}  // namespace lumarkin::supervised
