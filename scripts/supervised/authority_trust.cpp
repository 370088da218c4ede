/*
 * Reads and judges a certificate authority's PEM file and the key pin it is held to. Folders are
 * opened from the root one name at a time, following a link only inside a folder that is root's
 * and not writable by group or others. A file is then opened in its folder without following a
 * link and checked for owner, write bits, link count and size before a bounded read. VetAuthority
 * checks the certificate in a fixed order, the first failure giving the verdict. The pin is
 * written through a temporary file renamed into place.
 */
#include "scripts/supervised/authority_trust.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace lumarkin::supervised {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A file directly under the root gives "/"; the path must hold a slash.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Reads `fd` to its end, refusing more than `limit` bytes.
std::optional<std::string> ReadAll(int fd, std::size_t limit, std::string* why) {
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > limit) {
      *why = "larger than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
  }
}

// Opens the file `path` (no link, no waiting on a FIFO) in a folder opened
// as OpenFolder does; the folder's and the file's stat in `folderInfo` and
// `info`. -1, with `why` (and `absent`), when it cannot.
int OpenFileIn(const std::string& path, struct stat* folderInfo, struct stat* info, bool* absent,
               std::string* why) {
  *absent = false;
  // The path must be absolute and must not end in a slash, so that FolderOf and NameOf both have
  // something to take.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
    *why = "no absolute path of a file";
    return -1;
  }
  Descriptor folder(OpenFolder(FolderOf(path)));
  if (folder.get() < 0 || fstat(folder.get(), folderInfo) != 0) {
    *absent = errno == ENOENT;
    *why = "its folder cannot be opened without following a link";
    return -1;
  }
  // O_NOFOLLOW makes a final link fail with ELOOP, O_NONBLOCK keeps a FIFO from blocking the open,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  Descriptor file(openat(folder.get(), NameOf(path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    *absent = errno == ENOENT;
    *why = errno == ELOOP ? std::string("a link") : std::strerror(errno);
    return -1;
  }
  if (fstat(file.get(), info) != 0 || !S_ISREG(info->st_mode)) {
    *why = "no regular file";
    return -1;
  }
  // A file with a second name elsewhere is refused.
  if (info->st_nlink != 1) {
    *why = "a file of more than one name";
    return -1;
  }
  // The caller owns the returned descriptor and must close it.
  return file.release();
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// SHA-256 of the certificate's SubjectPublicKeyInfo, DER-encoded.
std::string KeyPin(X509* certificate) {
  unsigned char* der = nullptr;
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (size <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  bool done = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digestSize, EVP_sha256(),
                         nullptr) == 1;
  OPENSSL_free(der);
  return done ? Hex(digest, digestSize) : std::string();
}

// Lowercase only, as Hex writes, so pins compare as plain strings.
bool IsPin(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}
void Descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}
int Descriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int OpenFolder(const std::string& folder) {
  // Each name is opened with O_PATH relative to the previous folder, and repeated slashes are
  // skipped; a walk with no names left returns the root. A link is followed only where the folder
  // holding it is root's and not writable by group or others. Any failed open ends the walk with
  // -1.
  Descriptor at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  while (at.get() >= 0) {
    std::size_t begin = folder.find_first_not_of('/', start);
    if (begin == std::string::npos) return at.release();
    std::size_t end = std::min(folder.find('/', begin), folder.size());
    struct stat parent {};
    bool rootAlone =
        fstat(at.get(), &parent) == 0 && parent.st_uid == 0 && !WritableByOthers(parent);
    at.reset(openat(at.get(), folder.substr(begin, end - begin).c_str(),
                    O_PATH | O_DIRECTORY | O_CLOEXEC | (rootAlone ? 0 : O_NOFOLLOW)));
    start = end;
  }
  return -1;
}

std::optional<std::string> ReadAuthorityFile(const std::string& path, uid_t owner, bool* absent,
                                             std::string* why) {
  struct stat folderInfo {};
  struct stat info {};
  // Folder and file may be `owner`'s or root's, and the folder must not be writable by group or
  // others. The size is checked before reading and again by ReadAll. `why` must be empty on entry,
  // since a non-empty one reads as a refusal.
  Descriptor file(OpenFileIn(path, &folderInfo, &info, absent, why));
  if (file.get() < 0) return std::nullopt;
  if (folderInfo.st_uid != owner && folderInfo.st_uid != 0) {
    *why = "its folder is uid " + std::to_string(folderInfo.st_uid) + "'s, not the service's";
  } else if (WritableByOthers(folderInfo)) {
    *why = "its folder is writable by others than its owner";
  } else if (info.st_uid != owner && info.st_uid != 0) {
    *why = "owned by uid " + std::to_string(info.st_uid) + ", not by the service's account";
  } else if (static_cast<std::size_t>(info.st_size) > kAuthorityFileLimit) {
    *why = "larger than " + std::to_string(kAuthorityFileLimit) + " bytes";
  }
  if (!why->empty()) return std::nullopt;
  return ReadAll(file.get(), kAuthorityFileLimit, why);
}

// Each phrase follows the certificate's name in a message.
std::string DescribeVerdict(AuthorityVerdict verdict) {
  switch (verdict) {
    case AuthorityVerdict::kTrusted:
      return "trusted";
    case AuthorityVerdict::kNoCertificate:
      return "holds no certificate";
    case AuthorityVerdict::kOtherKey:
      return "is of another key than the gateway's pinned one";
    case AuthorityVerdict::kNotSelfIssued:
      return "is not issued by its own key";
    case AuthorityVerdict::kNotAnAuthority:
      return "is no authority (no CA:TRUE)";
    case AuthorityVerdict::kNotForServers:
      return "is not for servers alone (extendedKeyUsage serverAuth); the gateway issues it "
             "again at its next start";
    case AuthorityVerdict::kNotYetValid:
      return "is not valid yet";
    case AuthorityVerdict::kExpired:
      return "has expired";
  }
  return "is refused";
}

AuthorityCheck VetAuthority(std::string_view text, std::string_view pin, std::time_t now) {
  AuthorityCheck check;
  // Only the first PEM certificate is read; if none parses, or its extensions cannot be decoded,
  // `check` is returned as constructed.
  std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::unique_ptr<X509, X509Free> certificate(
      input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
  X509* x = certificate.get();
  // The extension flags are computed once, here; EXFLAG_INVALID marks
  // extensions OpenSSL could not decode.
  if (x == nullptr || (X509_get_extension_flags(x) & EXFLAG_INVALID) != 0) return check;
  check.keyPin = KeyPin(x);
  std::unique_ptr<BIO, BioFree> output(BIO_new(BIO_s_mem()));
  if (check.keyPin.empty() || !output || PEM_write_bio_X509(output.get(), x) != 1) return check;
  char* data = nullptr;
  long size = BIO_get_mem_data(output.get(), &data);
  // `pem` is re-encoded from the parsed certificate, so any text around the block is dropped.
  check.pem.assign(data, static_cast<std::size_t>(size));

  const std::uint32_t flags = X509_get_extension_flags(x);
  EVP_PKEY* key = X509_get0_pubkey(x);
  // The checks run in this order, and an empty pin skips the key comparison.
  if (!pin.empty() && check.keyPin != pin) {
    check.verdict = AuthorityVerdict::kOtherKey;
  } else if (key == nullptr || X509_check_issued(x, x) != X509_V_OK || X509_verify(x, key) != 1) {
    check.verdict = AuthorityVerdict::kNotSelfIssued;
  } else if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) == 0) {
    check.verdict = AuthorityVerdict::kNotAnAuthority;
  } else if ((flags & EXFLAG_XKUSAGE) == 0 || X509_get_extended_key_usage(x) != XKU_SSL_SERVER) {
    check.verdict = AuthorityVerdict::kNotForServers;
  } else if (X509_cmp_time(X509_get0_notBefore(x), &now) >= 0) {
    check.verdict = AuthorityVerdict::kNotYetValid;
  } else if (X509_cmp_time(X509_get0_notAfter(x), &now) <= 0) {
    check.verdict = AuthorityVerdict::kExpired;
  } else {
    check.verdict = AuthorityVerdict::kTrusted;
  }
  return check;
}

// Folder and file must be root's and not writable by group or others. At most 128 bytes are read
// and one trailing newline is dropped. `why` must be empty on entry.
std::optional<std::string> ReadPin(const std::string& path, std::string* why) {
  struct stat folderInfo {};
  struct stat info {};
  bool absent = false;
  Descriptor file(OpenFileIn(path, &folderInfo, &info, &absent, why));
  if (file.get() < 0) {
    if (absent) *why = "there is none";
    return std::nullopt;
  }
  if (folderInfo.st_uid != 0 || WritableByOthers(folderInfo)) {
    *why = "its folder is not root's alone";
  } else if (info.st_uid != 0 || WritableByOthers(info)) {
    *why = "it is not root's alone";
  }
  if (!why->empty()) return std::nullopt;
  std::optional<std::string> text = ReadAll(file.get(), 128, why);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!IsPin(*text)) {
    *why = "it holds no SHA-256 in hex";
    return std::nullopt;
  }
  return text;
}

bool WritePin(const std::string& path, const std::string& pin, std::string* why) {
  if (!IsPin(pin) || path.size() < 2 || path[0] != '/' || path.back() == '/') {
    *why = "no pin or no absolute path";
    return false;
  }
  Descriptor folder(OpenFolder(FolderOf(path)));
  struct stat folderInfo {};
  if (folder.get() < 0 || fstat(folder.get(), &folderInfo) != 0) {
    *why = "its folder cannot be opened without following a link";
    return false;
  }
  if (folderInfo.st_uid != 0 || WritableByOthers(folderInfo)) {
    *why = "its folder is not root's alone";
    return false;
  }
  const std::string name = NameOf(path);
  // The temporary file sits in the same folder, so the rename stays on one file system. A leftover
  // of the same name is removed first so that O_EXCL can create it.
  const std::string temporary = "." + name + ".new-" + std::to_string(getpid());
  unlinkat(folder.get(), temporary.c_str(), 0);
  Descriptor file(openat(folder.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string text = pin + "\n";
  // fchmod sets 0644 regardless of the umask, and the data is synced before the rename, so the
  // name never shows a partly written pin.
  bool written = file.get() >= 0 && fchmod(file.get(), 0644) == 0 &&
                 write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fsync(file.get()) == 0;
  if (written) {
    written = close(file.release()) == 0 &&
              renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
  }
  if (!written) {
    *why = std::strerror(errno);
    unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  // Syncing the folder makes the rename durable; a failure here goes unreported.
  Descriptor flush(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (flush.get() >= 0) fsync(flush.get());
  return true;
}

}  // namespace lumarkin::supervised
