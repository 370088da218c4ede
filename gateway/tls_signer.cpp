// The leaf's public key is read with the EC_KEY interface that OpenSSL 3
// deprecates: a key of that kind is encoded into a certificate by its own
// method (about 10 us), where a provider key goes through the encoder
// framework (about 140 us) for every leaf.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "gateway/tls_signer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/client_hello.h"

namespace lumarkin::gateway {
namespace {

constexpr std::size_t kMessageLimit = 16 * 1024;
// How long the gateway waits for an answer before it takes the signer for
// gone: signing takes well under a millisecond.
constexpr int kAnswerTimeoutMs = 5000;

X509_EXTENSION* Extension(X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, nullptr, nullptr, nullptr, 0);
  return X509V3_EXT_conf_nid(nullptr, &context, nid, value);
}

// When the authority's certificate is due to be issued again.
std::time_t RenewAt(X509* certificate) {
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) return 0;
  return timegm(&end) - kAuthorityRenewSeconds;
}

std::string Der(X509* certificate) {
  unsigned char* bytes = nullptr;
  int length = i2d_X509(certificate, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

Certificate FromDer(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return Certificate(d2i_X509(nullptr, &bytes, static_cast<long>(size)));
}

void AppendField(std::string& into, std::string_view field) {
  into.push_back(static_cast<char>(field.size() >> 8));
  into.push_back(static_cast<char>(field.size() & 0xFF));
  into.append(field);
}

bool TakeField(std::string_view& from, std::string_view& field) {
  if (from.size() < 2) return false;
  std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(from[0])) << 8 |
                     static_cast<unsigned char>(from[1]);
  if (from.size() - 2 < size) return false;
  field = from.substr(2, size);
  from.remove_prefix(2 + size);
  return true;
}

// The DER of a serial number or a time (both ASN1_STRINGs to OpenSSL).
std::string Encoded(const ASN1_STRING* value, int (*encode)(const ASN1_STRING*, unsigned char**)) {
  unsigned char* bytes = nullptr;
  int length = encode(value, &bytes);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

// The answer to a request: the parts the signer chose, then the leaf.
std::string Answer(X509* leaf) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, leaf);
  std::string answer;
  AppendField(answer, Encoded(X509_get0_serialNumber(leaf), i2d_ASN1_INTEGER));
  AppendField(answer, Encoded(X509_get0_notBefore(leaf), i2d_ASN1_TIME));
  AppendField(answer, Encoded(X509_get0_notAfter(leaf), i2d_ASN1_TIME));
  AppendField(answer, std::string_view(reinterpret_cast<const char*>(signature->data),
                                       static_cast<std::size_t>(signature->length)));
  AppendField(answer, Der(leaf));
  return answer;
}

bool SendMessage(int fd, char kind, std::string_view body) {
  std::string message(1, kind);
  message.append(body);
  ssize_t sent;
  do {
    sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

// One message into `buffer`; its length, 0 when the other end closed, -1
// on an error. A message longer than the buffer comes back with its whole
// length, so the caller can tell.
ssize_t ReceiveMessage(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = recv(fd, buffer, size, MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The signer process: answers requests on `channel` until it closes.
[[noreturn]] void ServeRequests(int channel, const std::string& folder, pid_t gateway) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != gateway) _exit(0);
  // Above the standard three, which are set below.
  if (channel <= STDERR_FILENO) channel = fcntl(channel, F_DUPFD_CLOEXEC, 3);
  // Not traceable and its memory not readable through /proc by the same
  // account, and no core file.
  prctl(PR_SET_DUMPABLE, 0);
  // Nothing of the gateway's but the channel and the standard error: the
  // listeners and the engine's channel stay with the gateway.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
  }
  if (channel != 3) {
    dup2(channel, 3);
    channel = 3;
  }
  close_range(4, ~0U, 0);
  signal(SIGPIPE, SIG_IGN);
  // The gateway's stop ends the signer through the channel.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);

  AuthoritySigner signer(folder, std::time(nullptr));
  if (!signer.Valid()) {
    SendMessage(channel, 'E', signer.Problem());
    _exit(1);
  }
  if (!SendMessage(channel, 'A', Der(signer.AuthorityCertificate()))) _exit(1);
  char request[512];
  for (;;) {
    ssize_t got = ReceiveMessage(channel, request, sizeof request);
    if (got <= 0) _exit(0);
    std::string problem;
    Certificate leaf;
    if (static_cast<std::size_t>(got) > sizeof request) {
      problem = "the request is too long";
    } else if (request[0] != 'L' || static_cast<std::size_t>(got) < 1 + kLeafPointSize) {
      problem = "the request is malformed";
    } else {
      std::string_view point(request + 1, kLeafPointSize);
      std::string_view name(request + 1 + kLeafPointSize,
                            static_cast<std::size_t>(got) - 1 - kLeafPointSize);
      leaf = signer.Sign(name, point, std::time(nullptr), problem);
    }
    bool sent =
        leaf ? SendMessage(channel, 'C', Answer(leaf.get())) : SendMessage(channel, 'E', problem);
    if (!sent) _exit(0);
  }
}

// The leaf of an answer: built here from `leafTemplate` with the parts the
// signer chose, when that comes out as the signer's leaf byte for byte;
// otherwise decoded from the signer's DER (slow, but the same certificate).
Certificate LeafOfAnswer(std::string_view answer, const LeafTemplate& leafTemplate,
                         EVP_PKEY* leafKey, const std::string& name) {
  std::string_view serialDer, notBeforeDer, notAfterDer, signature, der;
  if (!TakeField(answer, serialDer) || !TakeField(answer, notBeforeDer) ||
      !TakeField(answer, notAfterDer) || !TakeField(answer, signature) || !TakeField(answer, der) ||
      !answer.empty()) {
    return nullptr;
  }
  auto bytesOf = [](std::string_view field) {
    return reinterpret_cast<const unsigned char*>(field.data());
  };
  const unsigned char* at = bytesOf(serialDer);
  ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &at, static_cast<long>(serialDer.size()));
  at = bytesOf(notBeforeDer);
  ASN1_TIME* notBefore = d2i_ASN1_TIME(nullptr, &at, static_cast<long>(notBeforeDer.size()));
  at = bytesOf(notAfterDer);
  ASN1_TIME* notAfter = d2i_ASN1_TIME(nullptr, &at, static_cast<long>(notAfterDer.size()));
  Certificate leaf(X509_new());
  bool ok = leaf && serial != nullptr && notBefore != nullptr && notAfter != nullptr &&
            leafTemplate.Fill(leaf.get(), leafKey, name, serial, notBefore, notAfter);
  ASN1_INTEGER_free(serial);
  ASN1_TIME_free(notBefore);
  ASN1_TIME_free(notAfter);
  if (ok) {
    // OpenSSL 3.0 has no setters for these: they are the certificate's own
    // fields, set as X509_sign sets them.
    const ASN1_BIT_STRING* value = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&value, &algorithm, leaf.get());
    auto* signatureValue = const_cast<ASN1_BIT_STRING*>(value);
    ok = X509_ALGOR_set0(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(leaf.get())),
                         OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr) == 1 &&
         X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_ecdsa_with_SHA256),
                         V_ASN1_UNDEF, nullptr) == 1 &&
         ASN1_BIT_STRING_set(signatureValue, const_cast<unsigned char*>(bytesOf(signature)),
                             static_cast<int>(signature.size())) == 1;
    if (ok) {
      signatureValue->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
      signatureValue->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    }
  }
  if (ok && Der(leaf.get()) == der) return leaf;
  return FromDer(der.data(), der.size());
}

}  // namespace

bool IsLeafName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string text(name);
  if (text.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1 || IsPlainHostName(text);
}

LeafTemplate::LeafTemplate(X509* authority) {
  if (authority == nullptr) return;
  X509_up_ref(authority);
  authority_.reset(authority);
  const std::pair<int, const char*> fixed[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                               {NID_key_usage, "critical,digitalSignature"},
                                               {NID_ext_key_usage, "serverAuth"},
                                               {NID_authority_key_identifier, "keyid:always"}};
  for (std::size_t i = 0; i < 4; ++i) {
    fixedExtensions_[i] = Extension(authority, fixed[i].first, fixed[i].second);
    if (fixedExtensions_[i] == nullptr) return;
  }
}

LeafTemplate::~LeafTemplate() {
  for (X509_EXTENSION* extension : fixedExtensions_) X509_EXTENSION_free(extension);
}

bool LeafTemplate::Fill(X509* x, EVP_PKEY* leafKey, const std::string& name,
                        const ASN1_INTEGER* serial, const ASN1_TIME* notBefore,
                        const ASN1_TIME* notAfter) const {
  if (!Valid()) return false;
  bool ok = X509_set_version(x, 2) == 1 &&
            X509_set_serialNumber(x, const_cast<ASN1_INTEGER*>(serial)) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(authority_.get())) == 1 &&
            X509_set1_notBefore(x, notBefore) == 1 && X509_set1_notAfter(x, notAfter) == 1 &&
            X509_set_pubkey(x, leafKey) == 1;
  for (X509_EXTENSION* extension : fixedExtensions_) {
    ok = ok && X509_add_ext(x, extension, -1) == 1;
  }
  // The subject's common name, when it fits one (64 bytes at most); the
  // name that counts is the subjectAltName.
  if (ok && name.size() <= 64) {
    ok = X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                    0) == 1;
  }
  if (!ok) return false;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (names == nullptr || entry == nullptr || sk_GENERAL_NAME_push(names, entry) <= 0) {
    GENERAL_NAME_free(entry);
    sk_GENERAL_NAME_free(names);
    return false;
  }
  unsigned char address[16];
  int addressSize = inet_pton(AF_INET, name.c_str(), address) == 1    ? 4
                    : inet_pton(AF_INET6, name.c_str(), address) == 1 ? 16
                                                                      : 0;
  if (addressSize != 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ok = ip != nullptr && ASN1_OCTET_STRING_set(ip, address, addressSize) == 1;
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ok = dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1;
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  }
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

AuthoritySigner::AuthoritySigner(Authority authority) : authority_(std::move(authority)) {
  Prepare();
}

AuthoritySigner::AuthoritySigner(const std::string& folder, std::time_t now) : folder_(folder) {
  AuthorityResult made = EnsureAuthority(folder, {}, now);
  if (made.outcome == AuthorityOutcome::kFailed) {
    problem_ = "no certificate authority: " + made.problem;
    return;
  }
  if (!LoadAuthority(folder, authority_, problem_)) return;
  renewAt_ = RenewAt(authority_.certificate.get());
  Prepare();
}

AuthoritySigner::~AuthoritySigner() { EVP_MD_CTX_free(signing_); }

bool AuthoritySigner::Prepare() {
  if (!authority_.certificate || !authority_.key) {
    if (problem_.empty()) problem_ = "no certificate authority";
    return false;
  }
  template_ = std::make_unique<LeafTemplate>(authority_.certificate.get());
  if (!template_->Valid()) {
    problem_ = "cannot make the leaves' extensions";
    return false;
  }
  EVP_MD_CTX* signing = EVP_MD_CTX_new();
  if (signing == nullptr ||
      EVP_DigestSignInit(signing, nullptr, EVP_sha256(), nullptr, authority_.key.get()) != 1) {
    EVP_MD_CTX_free(signing);
    problem_ = "cannot sign with the authority's key";
    return false;
  }
  signing_ = signing;
  return true;
}

void AuthoritySigner::RenewIfDue(std::time_t now) {
  if (folder_.empty() || now < renewAt_) return;
  // Whatever happens, not again for an hour: a folder that cannot be
  // written must not cost every leaf an attempt.
  renewAt_ = now + 3600;
  if (EnsureAuthority(folder_, {}, now).outcome == AuthorityOutcome::kFailed) return;
  Authority fresh;
  std::string problem;
  if (!LoadAuthority(folder_, fresh, problem)) return;
  // The key signing here stays the one this process has: a certificate for
  // another key (made since by someone else) waits for the next start. The
  // template stays too: the issuer's name and key identifier are the same.
  if (EVP_PKEY_eq(fresh.key.get(), authority_.key.get()) != 1) return;
  authority_.certificate = std::move(fresh.certificate);
  renewAt_ = RenewAt(authority_.certificate.get());
}

EVP_PKEY* AuthoritySigner::LeafKey(std::string_view point) {
  if (lastKey_ && point == lastPoint_) return lastKey_.get();
  if (point.size() != kLeafPointSize || point[0] != 0x04) return nullptr;
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PrivateKey key(EVP_PKEY_new());
  // oct2key checks that the point is on the curve.
  if (ec == nullptr || !key ||
      EC_KEY_oct2key(ec, reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                     nullptr) != 1 ||
      EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  lastPoint_.assign(point);
  lastKey_ = std::move(key);
  return lastKey_.get();
}

Certificate AuthoritySigner::Sign(std::string_view name, std::string_view point, std::time_t now,
                                  std::string& problem) {
  if (!Valid()) {
    problem = problem_;
    return nullptr;
  }
  RenewIfDue(now);
  if (!IsLeafName(name)) {
    problem = "the name is neither a host name nor an address";
    return nullptr;
  }
  EVP_PKEY* leafKey = LeafKey(point);
  if (leafKey == nullptr) {
    problem = "the public key is not a P-256 point";
    return nullptr;
  }
  problem = "cannot make the leaf";
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return nullptr;
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);  // positive, 16 bytes
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* serial = number != nullptr ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
  BN_free(number);
  ASN1_TIME* notBefore = X509_time_adj_ex(nullptr, 0, -3600, &now);
  ASN1_TIME* notAfter = X509_time_adj_ex(nullptr, kLeafValidityDays, 0, &now);
  // Never past the authority's own end.
  const ASN1_TIME* authorityEnd = X509_get0_notAfter(authority_.certificate.get());
  if (notAfter != nullptr && ASN1_TIME_compare(notAfter, authorityEnd) > 0) {
    ASN1_TIME_free(notAfter);
    notAfter = ASN1_STRING_dup(authorityEnd);
  }
  Certificate leaf(X509_new());
  bool ok = leaf && serial != nullptr && notBefore != nullptr && notAfter != nullptr &&
            template_->Fill(leaf.get(), leafKey, std::string(name), serial, notBefore, notAfter);
  ASN1_INTEGER_free(serial);
  ASN1_TIME_free(notBefore);
  ASN1_TIME_free(notAfter);
  EVP_MD_CTX* signing = ok ? EVP_MD_CTX_new() : nullptr;
  ok = signing != nullptr && EVP_MD_CTX_copy_ex(signing, signing_) == 1 &&
       X509_sign_ctx(leaf.get(), signing) > 0;
  EVP_MD_CTX_free(signing);
  if (!ok) return nullptr;
  problem.clear();
  return leaf;
}

SignerProcess::~SignerProcess() {
  if (channel_ >= 0) close(channel_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool SignerProcess::Start(const std::string& folder, std::string& problem) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    problem = std::string("cannot make the signer's channel: ") + std::strerror(errno);
    return false;
  }
  const pid_t gateway = getpid();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    problem = std::string("cannot start the signer: ") + std::strerror(errno);
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    ServeRequests(pair[1], folder, gateway);
  }
  close(pair[1]);
  channel_ = pair[0];
  pid_ = pid;
  std::string hello(kMessageLimit, '\0');
  ssize_t got = ReceiveMessage(channel_, hello.data(), hello.size());
  if (got > 1 && static_cast<std::size_t>(got) <= hello.size() && hello[0] == 'A') {
    authority_ = FromDer(hello.data() + 1, static_cast<std::size_t>(got) - 1);
  }
  if (authority_) template_ = std::make_unique<LeafTemplate>(authority_.get());
  if (!authority_) {
    problem = got > 1 && hello[0] == 'E' ? hello.substr(1, static_cast<std::size_t>(got) - 1)
                                         : std::string("the signer ended without an authority");
    return false;
  }
  return true;
}

Certificate SignerProcess::Sign(const std::string& name, EVP_PKEY* leafKey, std::string_view point,
                                std::string& problem) {
  if (channel_ < 0) {
    problem = "the signer is gone";
    return nullptr;
  }
  std::string request(point);
  request.append(name);
  pollfd answer = {channel_, POLLIN, 0};
  std::string reply(kMessageLimit, '\0');
  ssize_t got = -1;
  if (SendMessage(channel_, 'L', request)) {
    int ready;
    do {
      ready = poll(&answer, 1, kAnswerTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) got = ReceiveMessage(channel_, reply.data(), reply.size());
  }
  if (got <= 0 || static_cast<std::size_t>(got) > reply.size()) {
    problem = "the signer is gone";
    Lost();
    return nullptr;
  }
  std::string_view body(reply.data() + 1, static_cast<std::size_t>(got) - 1);
  if (reply[0] != 'C') {
    problem = body;
    return nullptr;
  }
  Certificate leaf = template_ ? LeafOfAnswer(body, *template_, leafKey, name) : nullptr;
  if (!leaf) problem = "the signer's answer is damaged";
  return leaf;
}

void SignerProcess::Lost() {
  close(channel_);
  channel_ = -1;
  if (pid_ > 0) kill(pid_, SIGKILL);
  if (lost_) lost_();
}

}  // namespace lumarkin::gateway
