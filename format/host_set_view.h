// Reading a host set (format/host_set.h): the checks a program makes before
// it trusts a mapped set, and the look-up of a host name. Freestanding (no
// allocation, no libstdc++), for the sockets module; the engine's resolver
// and the TLS gateway use it too.
//
// How a name matches, for each subscribed list on its own:
//  - a listed name matches itself and every name below it, without regard to
//    case or a trailing dot ("example.com" matches "WWW.Example.COM.", not
//    "badexample.com");
//  - an exception of a list ("@@||name^" in the adblock syntax) lets that
//    name and every name below it through that list, however near or far the
//    list's own entry is; other lists still count;
//  - an address literal matches nothing (the lists hold names).
// A list's hit is its highest listed name at or above the name (the engine
// leaves the names below a listed name out). When several lists match, the
// one whose level refuses the name (its level censors or disconnects) wins
// over one that does not, then the one with the nearest hit, then the list
// that comes first. A list whose level does nothing is not looked at.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/host_name.h"
#include "format/host_set.h"
#include "format/image.h"

namespace lumarkin::filter {

// What a look-up found.
struct HostSetMatch {
  std::uint32_t list = 0;       // the list record
  std::uint8_t level = 0;       // its level, 1..3
  std::uint16_t actions = 0;    // the level's actions, as given to Find
  std::size_t listedStart = 0;  // where the listed name starts in the name looked up
};

enum class HostSetResult {
  kNotListed,
  kListed,
  kDamaged,  // the set failed a check: it is not to be used any more
};

class HostSetView {
 public:
  HostSetView() = default;
  HostSetView(const HostSetView&) = delete;
  HostSetView& operator=(const HostSetView&) = delete;

  // Checks the header and the meta part whole: magic, version, size, both
  // checksums, every section inside its part and aligned, counts that fit
  // their sections, every list's level and name. The data part is checked
  // block by block as look-ups first read it (or at once by VerifyAll).
  // False: the set is not to be used.
  bool Attach(const void* data, std::size_t size) {
    base_ = nullptr;
    header_ = nullptr;
    damaged_.store(false, std::memory_order_relaxed);
    allVerified_.store(false, std::memory_order_relaxed);
    for (auto& word : verified_) word.store(0, std::memory_order_relaxed);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (data == nullptr || size < sizeof(HostSetHeader) || size > kHostSetSizeLimit) return false;
    if ((reinterpret_cast<std::uintptr_t>(data) & 7) != 0) return false;
    const auto* header = static_cast<const HostSetHeader*>(data);
    if (std::memcmp(header->magic, kHostSetMagic, sizeof kHostSetMagic) != 0 ||
        header->version != kHostSetVersion || header->headerSize != sizeof(HostSetHeader) ||
        header->size != size ||
        HostSetChecksum(bytes, offsetof(HostSetHeader, headerChecksum)) != header->headerChecksum) {
      return false;
    }
    const std::uint64_t dataOffset = header->dataOffset;
    if (dataOffset < sizeof(HostSetHeader) || dataOffset > size || (dataOffset & 7) != 0 ||
        header->listCount > kHostSetMaxLists || header->bucketBits > kHostSetMaxBucketBits) {
      return false;
    }
    auto inside = [](const HostSetSection& section, std::uint64_t from, std::uint64_t to) {
      return (section.offset & 7) == 0 && section.offset >= from && section.offset <= to &&
             section.size <= to - section.offset;
    };
    if (!inside(header->lists, sizeof(HostSetHeader), dataOffset) ||
        !inside(header->texts, sizeof(HostSetHeader), dataOffset) ||
        !inside(header->blockSums, sizeof(HostSetHeader), dataOffset) ||
        !inside(header->buckets, dataOffset, size) || !inside(header->keys, dataOffset, size)) {
      return false;
    }
    const std::uint64_t dataSize = size - dataOffset;
    const std::uint64_t blocks = (dataSize + kHostSetBlockSize - 1) / kHostSetBlockSize;
    const std::uint64_t bucketCount = (std::uint64_t{1} << header->bucketBits) + 1;
    if (header->blockCount != blocks || blocks > kHostSetMaxBlocks ||
        header->blockSums.size != blocks * 8 ||
        header->lists.size != header->listCount * sizeof(HostListRecord) ||
        header->buckets.size != bucketCount * 4 ||
        header->keys.size != std::uint64_t{header->nameCount} * 8) {
      return false;
    }
    if (HostSetChecksum(bytes + sizeof(HostSetHeader), dataOffset - sizeof(HostSetHeader)) !=
        header->metaChecksum) {
      return false;
    }
    const auto* lists = reinterpret_cast<const HostListRecord*>(bytes + header->lists.offset);
    const char* texts = reinterpret_cast<const char*>(bytes + header->texts.offset);
    for (std::uint32_t i = 0; i < header->listCount; ++i) {
      const HostListRecord& list = lists[i];
      if (list.level < 1 || list.level > 3 || list.nameLength > kHostSetMaxListName ||
          list.nameOffset >= header->texts.size ||
          list.nameLength >= header->texts.size - list.nameOffset ||
          texts[list.nameOffset + list.nameLength] != '\0') {
        return false;
      }
    }
    header_ = header;
    lists_ = lists;
    texts_ = texts;
    blockSums_ = reinterpret_cast<const std::uint64_t*>(bytes + header->blockSums.offset);
    buckets_ = reinterpret_cast<const std::uint32_t*>(bytes + header->buckets.offset);
    keys_ = reinterpret_cast<const std::uint64_t*>(bytes + header->keys.offset);
    allVerified_.store(false, std::memory_order_relaxed);
    verifiedBlocks_.store(0, std::memory_order_relaxed);
    base_ = bytes;
    return true;
  }

  bool Attached() const { return base_ != nullptr; }
  // Attached and no damage found so far.
  bool Usable() const { return base_ != nullptr && !damaged_.load(std::memory_order_relaxed); }
  std::uint64_t Generation() const { return header_->generation; }
  std::uint64_t SourcesDigest() const { return header_->sourcesDigest; }
  std::uint32_t NameCount() const { return header_->nameCount; }
  std::uint32_t ListCount() const { return header_->listCount; }
  const HostListRecord& List(std::uint32_t index) const { return lists_[index]; }
  const char* ListName(std::uint32_t index) const { return texts_ + lists_[index].nameOffset; }

  // Checks every block of the data part now; false (and the set damaged)
  // when one fails.
  bool VerifyAll() const {
    if (!Attached()) return false;
    return Verified(header_->dataOffset, header_->size - header_->dataOffset);
  }

  // Looks a host name up (any case, a trailing dot). `levelActions[l - 1]`
  // are the actions of level l (format/image.h's kAction*). kListed fills
  // `match`; kDamaged means a block read failed its check.
  HostSetResult Find(const char* name, std::size_t length, const std::uint16_t levelActions[3],
                     HostSetMatch& match) const {
    HostName host;
    if (!Usable() || !NormaliseHostName(name, length, host)) return HostSetResult::kNotListed;
    return Find(host, levelActions, match);
  }

  // The same for a name normalised (format/host_name.h); `match.listedStart`
  // is then where the listed name starts in `name.text`. An address literal
  // is listed by no list.
  HostSetResult Find(const HostName& name, const std::uint16_t levelActions[3],
                     HostSetMatch& match) const {
    if (!Usable() || name.family != 0 || name.length == 0 || name.length > kHostSetMaxName) {
      return HostSetResult::kNotListed;
    }
    HostKeys keys;
    if (!ComputeHostKeys(name.text, name.length, header_->seed, keys)) {
      return HostSetResult::kNotListed;
    }

    struct Hit {
      std::uint8_t tag;
      std::uint8_t labels;
    };
    constexpr int kMaxHits = 32;
    Hit hits[kMaxHits];
    int hitCount = 0;
    for (std::size_t k = keys.count; k >= 1; --k) {
      const std::uint64_t key = keys.keys[k - 1];
      std::uint32_t at = 0;
      std::uint32_t end = 0;
      if (!FindKey(key, at, end)) return Damaged();
      for (; at < end && hitCount < kMaxHits; ++at) {
        hits[hitCount++] = {static_cast<std::uint8_t>(keys_[at] & kHostTagMask),
                            static_cast<std::uint8_t>(k)};
      }
    }
    std::uint64_t allowed = 0;
    for (int i = 0; i < hitCount; ++i) {
      std::uint32_t list = hits[i].tag & kHostTagList;
      if (list >= header_->listCount) return Damaged();
      if ((hits[i].tag & kHostTagAllow) != 0) allowed |= std::uint64_t{1} << list;
    }
    int best = -1;
    int bestRank = 0;
    for (int i = 0; i < hitCount; ++i) {
      std::uint32_t list = hits[i].tag & kHostTagList;
      if ((hits[i].tag & kHostTagAllow) != 0 || (allowed >> list & 1) != 0) continue;
      std::uint16_t actions = levelActions[lists_[list].level - 1];
      int rank = RefusesHost(actions) ? 2 : actions != 0 ? 1 : 0;
      if (rank == 0) continue;
      // Hits come most specific first and, for one name, by list: the first
      // of the best rank is the one.
      if (rank > bestRank) {
        best = i;
        bestRank = rank;
      }
    }
    if (best < 0) return HostSetResult::kNotListed;
    match.list = hits[best].tag & kHostTagList;
    match.level = lists_[match.list].level;
    match.actions = levelActions[match.level - 1];
    match.listedStart = keys.starts[hits[best].labels - 1];
    return HostSetResult::kListed;
  }

 private:
  HostSetResult Damaged() const {
    damaged_.store(true, std::memory_order_relaxed);
    return HostSetResult::kDamaged;
  }

  // Whether the data bytes [offset, offset + length) lie in blocks that
  // passed their check (checking those not yet checked).
  bool Verified(std::uint64_t offset, std::uint64_t length) const {
    if (allVerified_.load(std::memory_order_relaxed)) return true;
    if (damaged_.load(std::memory_order_relaxed)) return false;
    if (length == 0) return true;
    const std::uint64_t dataOffset = header_->dataOffset;
    const std::uint64_t first = (offset - dataOffset) / kHostSetBlockSize;
    const std::uint64_t last = (offset + length - 1 - dataOffset) / kHostSetBlockSize;
    for (std::uint64_t block = first; block <= last; ++block) {
      std::atomic<std::uint64_t>& word = verified_[block / 64];
      const std::uint64_t bit = std::uint64_t{1} << (block % 64);
      if ((word.load(std::memory_order_relaxed) & bit) != 0) continue;
      const std::uint64_t start = dataOffset + block * kHostSetBlockSize;
      const std::uint64_t rest = header_->size - start;
      const std::uint64_t size = rest < kHostSetBlockSize ? rest : kHostSetBlockSize;
      if (HostSetChecksum(base_ + start, size) != blockSums_[block]) {
        damaged_.store(true, std::memory_order_relaxed);
        return false;
      }
      if ((word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0 &&
          verifiedBlocks_.fetch_add(1, std::memory_order_relaxed) + 1 == header_->blockCount) {
        allVerified_.store(true, std::memory_order_relaxed);
      }
    }
    return true;
  }

  const std::uint64_t* Key(std::uint32_t index) const {
    return Verified(header_->keys.offset + std::uint64_t{index} * 8, 8) ? keys_ + index : nullptr;
  }

  // The run [at, end) of keys that are `key` (its tag bits zero) with any
  // tag; false when a check failed.
  bool FindKey(std::uint64_t key, std::uint32_t& at, std::uint32_t& end) const {
    const std::uint32_t bits = header_->bucketBits;
    const std::uint64_t bucket = bits == 0 ? 0 : key >> (64 - bits);
    if (!Verified(header_->buckets.offset + bucket * 4, 8)) return false;
    std::uint32_t low = buckets_[bucket];
    std::uint32_t high = buckets_[bucket + 1];
    if (low > high || high > header_->nameCount) return false;
    const std::uint32_t limit = high;
    // The first key not below `key`: a long run (a group of many names) is
    // halved down to a few keys, which are read straight through.
    while (high - low > 8) {
      std::uint32_t middle = low + (high - low) / 2;
      const std::uint64_t* probe = Key(middle);
      if (probe == nullptr) return false;
      if (*probe < key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (!Verified(header_->keys.offset + std::uint64_t{low} * 8, std::uint64_t{high - low} * 8)) {
      return false;
    }
    while (low < high && keys_[low] < key) ++low;
    at = low;
    end = low;
    while (end < limit && end - at < 64) {
      const std::uint64_t* probe = Key(end);
      if (probe == nullptr) return false;
      if ((*probe & ~std::uint64_t{kHostTagMask}) != key) break;
      ++end;
    }
    return true;
  }

  const std::uint8_t* base_ = nullptr;
  const HostSetHeader* header_ = nullptr;
  const HostListRecord* lists_ = nullptr;
  const char* texts_ = nullptr;
  const std::uint64_t* blockSums_ = nullptr;
  const std::uint32_t* buckets_ = nullptr;
  const std::uint64_t* keys_ = nullptr;
  mutable std::atomic<bool> damaged_{false};
  mutable std::atomic<bool> allVerified_{false};
  mutable std::atomic<std::uint32_t> verifiedBlocks_{0};
  mutable std::atomic<std::uint64_t> verified_[kHostSetMaxBlocks / 64] = {};
};

}  // namespace lumarkin::filter
