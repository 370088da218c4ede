// The leaf key is made with the EC_KEY interface that OpenSSL 3 deprecates:
// a key of that kind is encoded into a certificate by its own method (about
// 10 us), where a provider key goes through the encoder framework (about
// 140 us) for every leaf.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "gateway/tls_leaves.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace lumarkin::gateway {
namespace {

X509_EXTENSION* Extension(X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, nullptr, nullptr, nullptr, 0);
  return X509V3_EXT_conf_nid(nullptr, &context, nid, value);
}

}  // namespace

LeafMinter::LeafMinter(Authority authority, std::size_t cacheSize)
    : authority_(std::move(authority)), capacity_(cacheSize == 0 ? 1 : cacheSize) {
  if (!authority_.certificate || !authority_.key) return;
  X509* issuer = authority_.certificate.get();
  const std::pair<int, const char*> fixed[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                               {NID_key_usage, "critical,digitalSignature"},
                                               {NID_ext_key_usage, "serverAuth"},
                                               {NID_authority_key_identifier, "keyid:always"}};
  for (std::size_t i = 0; i < 4; ++i) {
    fixedExtensions_[i] = Extension(issuer, fixed[i].first, fixed[i].second);
    if (fixedExtensions_[i] == nullptr) return;
  }
  signing_ = EVP_MD_CTX_new();
  if (signing_ == nullptr ||
      EVP_DigestSignInit(signing_, nullptr, EVP_sha256(), nullptr, authority_.key.get()) != 1) {
    return;
  }
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PrivateKey leafKey(EVP_PKEY_new());
  if (ec == nullptr || !leafKey || EC_KEY_generate_key(ec) != 1 ||
      EVP_PKEY_assign_EC_KEY(leafKey.get(), ec) != 1) {
    EC_KEY_free(ec);
    return;
  }
  leafKey_ = std::move(leafKey);
}

LeafMinter::~LeafMinter() {
  EVP_MD_CTX_free(signing_);
  for (X509_EXTENSION* extension : fixedExtensions_) X509_EXTENSION_free(extension);
}

Certificate LeafMinter::Mint(const std::string& name, std::time_t now) const {
  if (!Valid()) return nullptr;
  Certificate leaf(X509_new());
  X509* x = leaf.get();
  if (x == nullptr) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x01);
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x)) != nullptr;
  BN_free(number);
  ok = ok && X509_set_version(x, 2) == 1 &&
       X509_set_issuer_name(x, X509_get_subject_name(authority_.certificate.get())) == 1 &&
       X509_set_pubkey(x, leafKey_.get()) == 1;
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
  ok = ok && X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(x), kLeafValidityDays, 0, &now) != nullptr;
  if (!ok) return nullptr;
  const ASN1_TIME* authorityEnd = X509_get0_notAfter(authority_.certificate.get());
  if (ASN1_TIME_compare(X509_get0_notAfter(x), authorityEnd) > 0) {
    X509_set1_notAfter(x, authorityEnd);
  }

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  unsigned char address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, address, 4);
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, address, 16);
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names, entry);
  ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  EVP_MD_CTX* signing = ok ? EVP_MD_CTX_new() : nullptr;
  ok = signing != nullptr && EVP_MD_CTX_copy_ex(signing, signing_) == 1 &&
       X509_sign_ctx(x, signing) > 0;
  EVP_MD_CTX_free(signing);
  if (!ok) return nullptr;
  return leaf;
}

X509* LeafMinter::Leaf(const std::string& name) {
  std::time_t now = std::time(nullptr);
  auto found = index_.find(name);
  if (found != index_.end()) {
    if (found->second->renewAt > now) {
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->leaf.get();
    }
    entries_.erase(found->second);
    index_.erase(found);
  }
  Certificate leaf = Mint(name, now);
  if (!leaf) return nullptr;
  // Made anew a day before it would expire.
  std::time_t renewAt = now + (kLeafValidityDays - 1) * 24L * 3600;
  entries_.push_front(Entry{name, std::move(leaf), renewAt});
  index_[name] = entries_.begin();
  if (entries_.size() > capacity_) {
    index_.erase(entries_.back().name);
    entries_.pop_back();
  }
  return entries_.front().leaf.get();
}

}  // namespace lumarkin::gateway
