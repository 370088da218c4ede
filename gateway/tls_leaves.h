// The leaf certificates the gateway shows clients: one per server name,
// made on first use and kept in a cache of the most recently used.
//
// A leaf names exactly the server name the client asked for (subjectAltName
// DNS:<name>, or IP:<address> for an address literal), is valid from an hour
// ago for kLeafValidityDays (never past the authority's own end), may only
// serve (extendedKeyUsage serverAuth, CA:FALSE) and is signed by the
// gateway's authority with ECDSA P-256 and SHA-256. Every leaf carries the
// same public key: one P-256 key pair made at start, held in memory only.
// What all leaves share (the fixed extensions, the signing context) is made
// once: OpenSSL 3 spends far longer fetching an algorithm or encoding a
// public key through its providers than signing, so minting is then little
// more than one signature.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "gateway/tls_authority.h"

namespace lumarkin::gateway {

inline constexpr int kLeafValidityDays = 7;
inline constexpr std::size_t kDefaultLeafCacheSize = 4096;

class LeafMinter {
 public:
  // Takes the authority's certificate and key. Valid() says whether the
  // leaf key could be made.
  LeafMinter(Authority authority, std::size_t cacheSize = kDefaultLeafCacheSize);
  ~LeafMinter();
  LeafMinter(const LeafMinter&) = delete;
  LeafMinter& operator=(const LeafMinter&) = delete;
  bool Valid() const { return leafKey_ != nullptr; }

  // The leaf for `name` (a name IsPlainHostName accepts), from the cache or
  // minted now; null when minting fails. The minter keeps ownership.
  X509* Leaf(const std::string& name);
  // Mints a leaf without the cache (for the benchmark of minting).
  Certificate Mint(const std::string& name, std::time_t now) const;

  EVP_PKEY* LeafKey() const { return leafKey_.get(); }
  X509* AuthorityCertificate() const { return authority_.certificate.get(); }
  std::size_t CacheSize() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    Certificate leaf;
    std::time_t renewAt;
  };
  Authority authority_;
  PrivateKey leafKey_;
  X509_EXTENSION* fixedExtensions_[4] = {};
  EVP_MD_CTX* signing_ = nullptr;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace lumarkin::gateway
