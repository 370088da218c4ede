/*
 * Turns the lists' names into a host set file in two readings. A Collector gives each name one
 * 64-bit key, tagged in its low bits with its list and whether it is an exception; the keys are
 * sorted bucket by bucket and deduplicated. A Pruner then reads every list again and marks entries
 * that change no look-up, judged against the whole sorted set. The remaining keys are laid out
 * behind the list records and names, with a bucket index, per-block checksums, a meta checksum and
 * a header checksum, written in that order because each sum covers the ones before it.
 */
#include "engine/lists/compiler.h"

#include <algorithm>
#include <cstring>

#include "format/host_set.h"

namespace lumarkin::filter::lists {
namespace {

// Bit n stands for names of n labels; every count of 63 or more shares bit 63, so such lengths are
// never skipped in the second reading, only not told apart.
std::uint64_t DepthBit(std::size_t labels) {
  return labels < 64 ? std::uint64_t{1} << labels : std::uint64_t{1} << 63;
}

// About four keys a bucket.
std::uint32_t BucketBitsFor(std::size_t count) {
  // Doubles the bucket count while each bucket would still hold at least four keys: for 100 keys
  // the loop stops at 4 bits (16 buckets, about 6 keys each), and below 8 keys it stays at 0, one
  // bucket.
  std::uint32_t bits = 0;
  while (bits < kHostSetMaxBucketBits && (std::size_t{4} << (bits + 1)) <= count) ++bits;
  return bits;
}

std::uint64_t BucketOf(std::uint64_t key, std::uint32_t bits) {
  // The bucket is the key's top bits, so bucket order is key order; 0 bits is a case of its own
  // because a 64-bit shift is undefined.
  return bits == 0 ? 0 : key >> (64 - bits);
}

// The bucket index of sorted keys: bucket b's keys are [index[b], index[b+1]).
template <class KeyOf>
std::vector<std::uint32_t> BucketIndex(std::size_t count, std::uint32_t bits, KeyOf keyOf) {
  // A counting pass: each key adds one at its bucket's next slot, and the running sum then turns
  // counts into start positions, so index holds 2^bits + 1 entries and its last is the key count.
  std::vector<std::uint32_t> index((std::size_t{1} << bits) + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++index[BucketOf(keyOf(i), bits) + 1];
  for (std::size_t b = 1; b < index.size(); ++b) index[b] += index[b - 1];
  return index;
}

// Sorts keys: first spread by bucket, then each bucket on its own (most
// hold a handful).
void SortKeys(std::vector<std::uint64_t>& keys, std::uint32_t bits) {
  std::vector<std::uint32_t> index =
      BucketIndex(keys.size(), bits, [&](std::size_t i) { return keys[i]; });
  std::vector<std::uint64_t> sorted(keys.size());
  // Each bucket's next free place; the keys are scattered into place, since their buckets already
  // come in key order.
  std::vector<std::uint32_t> next(index.begin(), index.end() - 1);
  for (std::uint64_t key : keys) sorted[next[BucketOf(key, bits)]++] = key;
  // Frees the unsorted array before the per-bucket sorts, so only one copy of the keys outlives
  // the scatter.
  std::vector<std::uint64_t>().swap(keys);
  for (std::size_t b = 0; b + 1 < index.size(); ++b) {
    auto first = sorted.begin() + index[b];
    auto last = sorted.begin() + index[b + 1];
    if (last - first > 1) std::sort(first, last);
  }
  keys = std::move(sorted);
}

class Collector : public NameSink {
 public:
  Collector(std::vector<std::uint64_t>& entries, std::uint64_t seed)
      : entries_(entries), seed_(seed) {}
  void SetList(std::uint8_t list) { list_ = list; }
  void Name(std::string_view name, bool exception) override {
    // A name the key maker refuses is skipped silently, in both readings alike.
    if (!ComputeHostKeys(name.data(), name.size(), seed_, keys_)) return;
    std::uint8_t tag = list_ | (exception ? kHostTagAllow : 0);
    // Only the key of the whole name is stored; the shorter keys serve the second reading.
    entries_.push_back(keys_.keys[keys_.count - 1] | tag);
    // Records the name's label count so the Pruner looks for a parent only at lengths this list
    // has.
    depths_[list_] |= DepthBit(keys_.count);
  }
  // Of each list: the numbers of labels its names have, as bits.
  const std::uint64_t* Depths() const { return depths_; }

 private:
  std::vector<std::uint64_t>& entries_;
  std::uint64_t depths_[kHostSetMaxLists] = {};
  std::uint64_t seed_;
  std::uint8_t list_ = 0;
  HostKeys keys_;
};

// The second reading: marks names that lie below a name of their own list
// or under one of its exceptions, and exceptions under no name of their
// list; none of them changes what a look-up finds.
class Pruner : public NameSink {
 public:
  Pruner(const std::vector<std::uint64_t>& entries, std::vector<bool>& dropped, std::uint32_t bits,
         std::uint64_t seed)
      : entries_(entries),
        dropped_(dropped),
        bits_(bits),
        seed_(seed),
        index_(BucketIndex(entries.size(), bits, [&](std::size_t i) { return entries[i]; })) {}
  // A list, with the numbers of labels its names have: a parent of a
  // length no name of the list has need not be looked for.
  void SetList(std::uint8_t list, bool hasExceptions, std::uint64_t depths) {
    list_ = list;
    hasExceptions_ = hasExceptions;
    depths_ = depths;
  }
  void Name(std::string_view name, bool exception) override {
    if (!ComputeHostKeys(name.data(), name.size(), seed_, keys_)) return;
    const std::size_t count = keys_.count;
    const std::uint64_t own = keys_.keys[count - 1];
    // Find searches the full set as first read, marks included, so what is dropped never depends
    // on the order in which names come.
    const std::uint8_t exceptionTag = list_ | kHostTagAllow;
    if (exception) {
      // An exception is kept when a name of its list has its own labels or any shorter suffix of
      // them, k counting labels from the right; k == count lets an exception equal to a listed
      // name survive.
      for (std::size_t k = 1; k <= count; ++k) {
        if ((depths_ & DepthBit(k)) != 0 && Find(keys_.keys[k - 1] | list_) >= 0) return;
      }
      Drop(own | exceptionTag);
      return;
    }
    // A name below another name of its list (k < count, a strict parent) adds nothing; it is
    // dropped.
    for (std::size_t k = 1; k < count; ++k) {
      if ((depths_ & DepthBit(k)) != 0 && Find(keys_.keys[k - 1] | list_) >= 0) {
        Drop(own | list_);
        return;
      }
    }
    if (!hasExceptions_) return;
    // A name at or below an exception of its list is dropped too, k == count included, so a name
    // that is also its own exception is dropped while the exception, which finds the name, stays.
    for (std::size_t k = 1; k <= count; ++k) {
      if ((depths_ & DepthBit(k)) != 0 && Find(keys_.keys[k - 1] | exceptionTag) >= 0) {
        Drop(own | list_);
        return;
      }
    }
  }

 private:
  // The place of a key (tag included), or -1.
  std::ptrdiff_t Find(std::uint64_t key) const {
    // The tag sits in the low bits, so a tagged key lands in the same bucket as its bare key, and
    // only that bucket is searched.
    std::uint64_t bucket = BucketOf(key, bits_);
    const std::uint64_t* first = entries_.data() + index_[bucket];
    const std::uint64_t* last = entries_.data() + index_[bucket + 1];
    const std::uint64_t* found = std::lower_bound(first, last, key);
    return found != last && *found == key ? found - entries_.data() : -1;
  }
  void Drop(std::uint64_t key) {
    // Finds the name's own entry again; if its key is not in the set nothing is marked.
    std::ptrdiff_t at = Find(key);
    if (at >= 0) dropped_[static_cast<std::size_t>(at)] = true;
  }

  const std::vector<std::uint64_t>& entries_;
  std::vector<bool>& dropped_;
  std::uint32_t bits_;
  std::uint64_t seed_;
  std::vector<std::uint32_t> index_;
  std::uint8_t list_ = 0;
  bool hasExceptions_ = false;
  std::uint64_t depths_ = 0;
  HostKeys keys_;
};

// Sections start on 8-byte boundaries, so the 64-bit keys and sums in them sit aligned.
void Align(std::vector<std::uint8_t>& bytes) {
  while (bytes.size() % 8 != 0) bytes.push_back(0);
}

HostSetSection Append(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  Align(bytes);
  // The section's offset is taken after padding, so it points at the data, not at the pad.
  HostSetSection section{bytes.size(), size};
  const auto* raw = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), raw, raw + size);
  return section;
}

void SealHeader(std::vector<std::uint8_t>& bytes, HostSetHeader& header) {
  // The header goes in first so the checksum covers its current fields; the second copy adds the
  // checksum itself.
  std::memcpy(bytes.data(), &header, sizeof header);
  header.headerChecksum = HostSetChecksum(bytes.data(), offsetof(HostSetHeader, headerChecksum));
  std::memcpy(bytes.data(), &header, sizeof header);
}

}  // namespace

void RestampHostSet(std::vector<std::uint8_t>& bytes, std::uint64_t generation) {
  StampHostSetGeneration(bytes.data(), bytes.size(), generation);
}

CompileResult CompileHostSet(const std::vector<CompileList>& lists, const CompileOptions& options) {
  CompileResult result;
  auto cancelled = [&] {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
  };
  if (lists.size() > kHostSetMaxLists) {
    result.problem = "more than " + std::to_string(kHostSetMaxLists) + " lists";
    return result;
  }
  std::uint64_t expected = 0;
  for (const CompileList& list : lists) expected += list.expectedNames;

  // First reading: a key for every name.
  std::vector<std::uint64_t> entries;
  // The guess is capped at a tenth of the size limit in keys, which at 8 bytes a key reserves at
  // most 0.8 of the limit in bytes.
  entries.reserve(std::min<std::uint64_t>(expected, kHostSetSizeLimit / 10));
  Collector collector(entries, options.seed);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    collector.SetList(static_cast<std::uint8_t>(i));
    // Cancel is checked before each list's read; a read that fails because of a cancel still
    // reports "cancelled".
    if (cancelled() || !lists[i].read(collector)) {
      result.problem =
          cancelled() ? "cancelled" : "list \"" + lists[i].name + "\" could not be read";
      return result;
    }
  }
  std::uint32_t bits = BucketBitsFor(entries.size());
  SortKeys(entries, bits);
  // The keys are sorted, so duplicates lie side by side; a name that is both a name and an
  // exception of one list keeps both entries, their tags differing.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  result.lists.resize(lists.size());
  std::vector<bool> hasExceptions(lists.size(), false);
  // Counts are taken after deduplication, so they are distinct names; hasExceptions lets the
  // Pruner skip its third loop for lists with none.
  for (std::uint64_t entry : entries) {
    CompiledListCounts& counts = result.lists[entry & kHostTagList];
    if ((entry & kHostTagAllow) != 0) {
      ++counts.exceptions;
      hasExceptions[entry & kHostTagList] = true;
    } else {
      ++counts.names;
    }
  }

  // Second reading: what lies below what.
  std::vector<bool> dropped(entries.size(), false);
  {
    // The Pruner's bucket index is built here and freed at the scope's end, before the compaction
    // below.
    Pruner pruner(entries, dropped, bits, options.seed);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      pruner.SetList(static_cast<std::uint8_t>(i), hasExceptions[i], collector.Depths()[i]);
      if (cancelled() || !lists[i].read(pruner)) {
        result.problem =
            cancelled() ? "cancelled" : "list \"" + lists[i].name + "\" could not be read again";
        result.lists.clear();
        return result;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Compacting in place keeps the order, so the kept keys stay sorted.
    if (!dropped[i]) entries[kept++] = entries[i];
  }
  entries.resize(kept);
  std::vector<bool>().swap(dropped);
  for (std::uint64_t entry : entries) {
    CompiledListCounts& counts = result.lists[entry & kHostTagList];
    ++((entry & kHostTagAllow) != 0 ? counts.keptExceptions : counts.kept);
  }

  const std::size_t count = entries.size();
  // Fewer keys may need fewer bucket bits: for 100 kept keys, 4 bits and 17 index entries.
  bits = BucketBitsFor(count);
  std::vector<std::uint32_t> buckets =
      BucketIndex(count, bits, [&](std::size_t i) { return entries[i]; });
  // Index bytes, up to 8 bytes of padding before the keys, then the keys: 17 * 4 + 8 + 100 * 8 =
  // 876 for 100 keys; 65536 bytes are left for header and meta part.
  const std::uint64_t dataSize = buckets.size() * 4 + 8 + std::uint64_t{count} * 8;
  if (dataSize + 65536 > kHostSetSizeLimit) {
    result.problem = std::to_string(count) + " names are more than the host set can hold";
    result.lists.clear();
    return result;
  }

  // The file: header, meta part, data part.
  std::vector<std::uint8_t>& bytes = result.bytes;
  bytes.reserve(dataSize + 65536);
  bytes.assign(sizeof(HostSetHeader), 0);
  HostSetHeader header{};
  std::memcpy(header.magic, kHostSetMagic, sizeof kHostSetMagic);
  header.version = kHostSetVersion;
  header.headerSize = sizeof(HostSetHeader);
  header.generation = options.generation;
  header.seed = options.seed;
  header.sourcesDigest = options.sourcesDigest;
  header.nameCount = static_cast<std::uint32_t>(count);
  header.listCount = static_cast<std::uint32_t>(lists.size());
  header.bucketBits = bits;

  std::vector<HostListRecord> records;
  std::string texts;
  for (const CompileList& list : lists) {
    HostListRecord record{};
    std::string name = list.name.substr(0, kHostSetMaxListName);
    // Names are cut to kHostSetMaxListName and stored end to end, each followed by a NUL, the
    // record holding its offset and length.
    record.nameOffset = static_cast<std::uint32_t>(texts.size());
    record.nameLength = static_cast<std::uint16_t>(name.size());
    // Any level outside 1..3 is written as 1.
    record.level = static_cast<std::uint8_t>(list.level >= 1 && list.level <= 3 ? list.level : 1);
    texts += name;
    texts += '\0';
    records.push_back(record);
  }
  header.lists = Append(bytes, records.data(), records.size() * sizeof(HostListRecord));
  header.texts = Append(bytes, texts.data(), texts.size());
  // The block sums' place; their values come once the data part is laid out.
  std::uint64_t bucketsSize = buckets.size() * 4;
  std::uint64_t keysSize = std::uint64_t{count} * 8;
  // Mirrors Append: the index padded to 8 bytes, then the keys, so the block count is known before
  // the data is laid out.
  std::uint64_t layoutData = (bucketsSize + 7) / 8 * 8 + keysSize;
  std::uint64_t blocks = (layoutData + kHostSetBlockSize - 1) / kHostSetBlockSize;
  std::vector<std::uint64_t> sums(blocks, 0);
  // Zeroed sums reserve their place now, since the meta part must end before dataOffset is known.
  header.blockSums = Append(bytes, sums.data(), sums.size() * 8);
  Align(bytes);
  header.dataOffset = bytes.size();
  header.buckets = Append(bytes, buckets.data(), bucketsSize);
  std::vector<std::uint32_t>().swap(buckets);
  header.keys = Append(bytes, entries.data(), keysSize);
  std::vector<std::uint64_t>().swap(entries);
  Align(bytes);
  header.size = bytes.size();
  header.blockCount = static_cast<std::uint32_t>(blocks);
  // Checks that the data actually laid out needs as many blocks as were reserved; a mismatch fails
  // the compile.
  if ((header.size - header.dataOffset + kHostSetBlockSize - 1) / kHostSetBlockSize != blocks) {
    result.problem = "the host set's layout went wrong";
    result.lists.clear();
    return result;
  }
  for (std::uint64_t block = 0; block < blocks; ++block) {
    std::uint64_t start = header.dataOffset + block * kHostSetBlockSize;
    // The last block may be shorter than kHostSetBlockSize and is summed only as far as the file
    // goes.
    std::uint64_t size = std::min<std::uint64_t>(kHostSetBlockSize, header.size - start);
    sums[block] = HostSetChecksum(bytes.data() + start, size);
  }
  std::memcpy(bytes.data() + header.blockSums.offset, sums.data(), sums.size() * 8);
  // The meta checksum covers the block sums too, so they must be copied in first; the header is
  // sealed last because it holds this sum.
  header.metaChecksum = HostSetChecksum(bytes.data() + sizeof(HostSetHeader),
                                        header.dataOffset - sizeof(HostSetHeader));
  SealHeader(bytes, header);
  result.ok = true;
  return result;
}

}  // namespace lumarkin::filter::lists
