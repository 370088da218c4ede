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
//
// The gateway's workers share one minter: each call locks it (a leaf being
// minted holds the others up for its round trip; a cached one hardly).
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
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
  // minted now; null when minting fails. The minter keeps ownership: for
  // one thread's use alone (a leaf evicted by another thread goes).
  X509* Leaf(const std::string& name);
  // The same, a reference of the caller's own, for any thread.
  Certificate Shared(const std::string& name);
  // Mints a leaf without the cache (for the benchmark of minting); null,
  // with `problem`, when the signer refuses.
  Certificate Mint(const std::string& name, std::string& problem);

  EVP_PKEY* LeafKey() const { return leafKey_.get(); }
  // Its public half as the signer takes it (uncompressed point).
  const std::string& LeafPoint() const { return leafPoint_; }
  X509* AuthorityCertificate() const { return signer_.AuthorityCertificate(); }
  std::size_t CacheSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string name;
    Certificate leaf;
    std::time_t renewAt;
  };
  X509* LeafLocked(const std::string& name);

  SignerProcess& signer_;
  mutable std::mutex mutex_;
  PrivateKey leafKey_;
  std::string leafPoint_;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace lumarkin::gateway
