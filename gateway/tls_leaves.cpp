// The leaf key is made with the EC_KEY interface that OpenSSL 3 deprecates,
// for its cheap encoding of the public point (tls_signer.cpp says why).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "gateway/tls_leaves.h"

#include <openssl/ec.h>

#include <algorithm>
#include <cstdio>

namespace lumarkin::gateway {

// A cacheSize of 0 is raised to 1, so the newest leaf always survives its own eviction check
// below.
LeafMinter::LeafMinter(SignerProcess& signer, std::size_t cacheSize)
    : signer_(signer), capacity_(cacheSize == 0 ? 1 : cacheSize) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PrivateKey leafKey(EVP_PKEY_new());
  // On any failure leafKey_ stays null, so Valid() is false and Mint answers "no leaf key".
  if (ec == nullptr || !leafKey || EC_KEY_generate_key(ec) != 1) {
    EC_KEY_free(ec);
    return;
  }
  unsigned char point[kLeafPointSize];
  if (EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                         POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                         nullptr) != sizeof point ||
      EVP_PKEY_assign_EC_KEY(leafKey.get(), ec) != 1) {
    EC_KEY_free(ec);
    return;
  }
  leafPoint_.assign(reinterpret_cast<const char*>(point), sizeof point);
  leafKey_ = std::move(leafKey);
}

Certificate LeafMinter::Mint(const std::string& name, std::string& problem) {
  if (!Valid()) {
    problem = "no leaf key";
    return nullptr;
  }
  // Takes no lock and skips the cache, so concurrent calls each make their own round trip to the
  // signer.
  return signer_.Sign(name, leafKey_.get(), leafPoint_, problem);
}

X509* LeafMinter::Leaf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return LeafLocked(name);
}

Certificate LeafMinter::Shared(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  X509* leaf = LeafLocked(name);
  // The reference is taken while still locked; after unlocking, another thread may evict the leaf.
  if (leaf == nullptr || X509_up_ref(leaf) != 1) return nullptr;
  return Certificate(leaf);
}

X509* LeafMinter::LeafLocked(const std::string& name) {
  std::time_t now = std::time(nullptr);
  auto found = index_.find(name);
  if (found != index_.end()) {
    if (found->second->renewAt > now) {
      // splice moves the node without invalidating iterators, so index_ stays correct.
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->leaf.get();
    }
    // An entry past renewAt is dropped before minting, so index_ never points at a freed node.
    entries_.erase(found->second);
    index_.erase(found);
  }
  std::string problem;
  Certificate leaf = Mint(name, problem);
  if (!leaf) {
    std::fprintf(stderr, "gateway: no certificate for a server name: %s\n", problem.c_str());
    // Failures are not cached, so the next call tries again.
    return nullptr;
  }
  // Made anew a day before it would expire (sooner when the authority's
  // end cut it short).
  int days = 0;
  int seconds = 0;
  long left = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(leaf.get())) == 1) {
    // If the diff fails, left stays 0 and renewAt is now, so the next lookup mints again.
    left = days * 24L * 3600 + seconds;
  }
  // With 7 days left, max(518400, 302400) renews after 6 days; with 36 hours left, max(43200,
  // 64800) renews after 18.
  std::time_t renewAt = now + std::max(left - 24L * 3600, left / 2);
  entries_.push_front(Entry{name, std::move(leaf), renewAt});
  index_[name] = entries_.begin();
  // The least recently used entry is at the back; the new one at the front is never the one
  // evicted.
  if (entries_.size() > capacity_) {
    index_.erase(entries_.back().name);
    entries_.pop_back();
  }
  return entries_.front().leaf.get();
}

}  // namespace lumarkin::gateway
