// The leaf certificates the gateway shows clients: one per server name,
// made on first use and kept in a cache of the most recently used.
//
// A leaf names exactly the server name the client asked for (subjectAltName
// DNS:<name>, or IP:<address> for an address literal) and may only serve;
// the signer process builds and signs it (tls_signer.h), this process never
// holds the authority's key. Every leaf carries the same public key: one
// P-256 key pair made at start, held in memory only; the signer reads its
// public half once and keeps it, so minting is little more than one
// signature and one round trip to the signer.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "gateway/tls_authority.h"
#include "gateway/tls_signer.h"

namespace lumarkin::gateway {

inline constexpr std::size_t kDefaultLeafCacheSize = 4096;

class LeafMinter {
 public:
  // Asks `signer` (started) for its leaves. Valid() says whether the leaf
  // key could be made.
  LeafMinter(SignerProcess& signer, std::size_t cacheSize = kDefaultLeafCacheSize);
  LeafMinter(const LeafMinter&) = delete;
  LeafMinter& operator=(const LeafMinter&) = delete;
  bool Valid() const { return leafKey_ != nullptr && signer_.AuthorityCertificate() != nullptr; }

  // The leaf for `name` (a name IsLeafName accepts), from the cache or
  // minted now; null when minting fails. The minter keeps ownership.
  X509* Leaf(const std::string& name);
  // Mints a leaf without the cache (for the benchmark of minting); null,
  // with `problem`, when the signer refuses.
  Certificate Mint(const std::string& name, std::string& problem);

  EVP_PKEY* LeafKey() const { return leafKey_.get(); }
  // Its public half as the signer takes it (uncompressed point).
  const std::string& LeafPoint() const { return leafPoint_; }
  X509* AuthorityCertificate() const { return signer_.AuthorityCertificate(); }
  std::size_t CacheSize() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    Certificate leaf;
    std::time_t renewAt;
  };
  SignerProcess& signer_;
  PrivateKey leafKey_;
  std::string leafPoint_;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace lumarkin::gateway
