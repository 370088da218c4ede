// The host set: every name of the supervisor's subscribed host lists,
// compiled by the engine into one read-only file that the sockets module,
// the engine's resolver and the TLS gateway map and look names up in. This
// header is the one description of the format and of the keys' hash; it is
// freestanding (no allocation, no libstdc++), since the sockets module
// includes it. The reader is format/host_set_view.h.
//
// File, in the runtime folder beside the filter image:
//   filter.hosts   written whole under a temporary name, renamed into place,
//                  and only then announced by raising the control block's
//                  hostSetGeneration (format/image.h). Never changed after it
//                  is published, so a program that maps it keeps a valid set
//                  for as long as it keeps the mapping.
//
// A name is not stored, only a 64-bit key of it: the top 22 bits are the top
// bits of the hash of the name's group (its last two labels, or three below
// a common second level of a country: "example.co.uk"), the next 35 the low
// bits of the hash of the name itself, and the low 7 bits its tag: the list it came from and
// whether it is an exception (an allow entry). The keys are sorted, and a
// bucket index by their top bits finds the run of keys of a group; so the
// look-up of a name and of each of its parents ("a.b.example.com",
// "b.example.com", "example.com") reads one run of keys, most often one or
// two cache lines. With 8 bytes a name and a bucket index of about half a
// byte a name, a set costs under 9 bytes a name. Two different names share a
// key only when their groups' hashes share 22 bits and their own hashes 35:
// about one look-up in 10^10 finds a name that is not listed, more in a group
// holding very many names (1 in 300,000 for a group of 100,000).
//
// Layout, all numbers little-endian, every section 8-byte aligned:
//   HostSetHeader        at offset 0, with a checksum of its own bytes
//   lists                HostListRecord[listCount]          \ the meta part,
//   texts                the lists' names, NUL-terminated    | one checksum
//   block sums           std::uint64_t[blockCount]          /  (metaChecksum)
//   --- dataOffset: the data part, checked in blocks of kHostSetBlockSize bytes,
//       each against its block sum ---
//   buckets              std::uint32_t[2^bucketBits + 1]: bucket b's keys are
//                        keys[buckets[b], buckets[b + 1])
//   keys                 std::uint64_t[nameCount], ascending
// A reader checks the header and the meta part whole when it attaches, and a
// block of the data part before it first reads from it (or every block at
// once, where there is time for it); a damaged block makes it refuse the set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarkin::filter {

inline constexpr char kHostSetFileName[] = "filter.hosts";
inline constexpr char kHostSetTemporaryPrefix[] = "filter.hosts.new-";
inline constexpr char kHostSetMagic[8] = {'L', 'M', 'K', 'H', 'O', 'S', 'T', 'S'};
inline constexpr std::uint32_t kHostSetVersion = 1;
// The engine keeps sets below this size (some 50 million names); a program
// refuses larger files.
inline constexpr std::uint64_t kHostSetSizeLimit = 512ULL << 20;
inline constexpr std::uint32_t kHostSetBlockSize = 16384;
inline constexpr std::uint32_t kHostSetMaxBlocks = kHostSetSizeLimit / kHostSetBlockSize;
inline constexpr std::uint32_t kHostSetMaxLists = 64;
inline constexpr std::uint32_t kHostSetMaxBucketBits = 22;
inline constexpr std::size_t kHostSetMaxListName = 127;
// A host name: at most 253 bytes, labels of 1 to 63 bytes.
inline constexpr std::size_t kHostSetMaxName = 253;
inline constexpr std::size_t kHostSetMaxLabel = 63;
inline constexpr std::size_t kHostSetMaxLabels = 127;

// A key's tag, its low 7 bits.
enum : std::uint8_t {
  kHostTagList = 0x3F,   // the list's index, into the list records
  kHostTagAllow = 0x40,  // an exception of that list: the name and those below it are let through
  kHostTagMask = 0x7F,
};

struct HostSetSection {
  std::uint64_t offset;  // from the start of the file
  std::uint64_t size;    // bytes
};

struct HostSetHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerSize;  // sizeof(HostSetHeader)
  // The control block's hostSetGeneration that announced this set.
  std::uint64_t generation;
  std::uint64_t size;  // of the whole file
  // Seed of the keys' hash (HostKeys below).
  std::uint64_t seed;
  // What the engine compiled the set from (its own fingerprint of the lists'
  // settings and contents), so that it compiles again only when they change.
  std::uint64_t sourcesDigest;
  std::uint32_t nameCount;
  std::uint32_t listCount;
  std::uint32_t bucketBits;  // 0..kHostSetMaxBucketBits
  std::uint32_t blockCount;  // blocks of the data part
  std::uint64_t dataOffset;  // where the data part starts
  HostSetSection lists;
  HostSetSection texts;
  HostSetSection blockSums;
  HostSetSection buckets;
  HostSetSection keys;
  // HostSetChecksum of the meta part, [headerSize, dataOffset).
  std::uint64_t metaChecksum;
  // HostSetChecksum of the header's bytes before this field.
  std::uint64_t headerChecksum;
};
static_assert(sizeof(HostSetHeader) == 168);
static_assert(offsetof(HostSetHeader, headerChecksum) == 160);

// One subscribed list: its name (as the supervisor named it) and level.
struct HostListRecord {
  std::uint32_t nameOffset;  // into texts
  std::uint16_t nameLength;
  std::uint8_t level;  // 1, 2 or 3
  std::uint8_t reserved;
};
static_assert(sizeof(HostListRecord) == 8);

// ---- The checksum -----------------------------------------------------------
// Finds damage, not forgery; 64 bits over 8-byte words in four lanes, so that
// checking a block goes at the speed of memory.
inline std::uint64_t HostSetChecksum(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
  std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL ^ size, 0xC2B2AE3D27D4EB4FULL,
                            0x165667B19E3779F9ULL, 0x27D4EB2F165667C5ULL};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, data + at + 8 * lane, 8);
      std::uint64_t mixed = (lanes[lane] ^ word) * kMultiplier;
      lanes[lane] = (mixed << 31) | (mixed >> 33);
    }
  }
  for (int lane = 0; at < size; lane = (lane + 1) & 3) {
    std::uint64_t word = 0;
    std::size_t take = size - at < 8 ? size - at : 8;
    std::memcpy(&word, data + at, take);
    at += take;
    std::uint64_t mixed = (lanes[lane] ^ word) * kMultiplier;
    lanes[lane] = (mixed << 31) | (mixed >> 33);
  }
  std::uint64_t hash = lanes[0];
  for (int lane = 1; lane < 4; ++lane) {
    hash = (hash ^ lanes[lane]) * kMultiplier;
    hash ^= hash >> 29;
  }
  return hash;
}

// Stamps into a whole set (`size` bytes) the control block's generation that
// will announce it, and seals its header's checksum again.
inline void StampHostSetGeneration(std::uint8_t* bytes, std::size_t size,
                                   std::uint64_t generation) {
  if (size < sizeof(HostSetHeader)) return;
  std::memcpy(bytes + offsetof(HostSetHeader, generation), &generation, sizeof generation);
  const std::uint64_t checksum = HostSetChecksum(bytes, offsetof(HostSetHeader, headerChecksum));
  std::memcpy(bytes + offsetof(HostSetHeader, headerChecksum), &checksum, sizeof checksum);
}

// ---- The keys -----------------------------------------------------------------

// A 64 x 64 -> 128-bit multiply, folded.
inline std::uint64_t HostHashMix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The hash state after one more label, further to the left.
inline std::uint64_t HostHashLabel(std::uint64_t state, const char* label, std::size_t length) {
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, label + at, 8);
    state = HostHashMix(state ^ word, 0x9E3779B97F4A7C15ULL);
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; at + i < length; ++i) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(label[at + i])) << (8 * i);
  }
  return HostHashMix(state ^ tail ^ (static_cast<std::uint64_t>(length) << 56),
                     0xD6E8FEB86659FD93ULL);
}

// The hash of a name whose labels have gone into `state`.
inline std::uint64_t HostHashFinish(std::uint64_t state) {
  state ^= state >> 33;
  state *= 0xFF51AFD7ED558CCDULL;
  state ^= state >> 33;
  state *= 0xC4CEB9FE1A85EC53ULL;
  return state ^ (state >> 33);
}

inline constexpr std::uint64_t kHostGroupMask = ~std::uint64_t{0} << 42;

// A name's key without its tag (the tag bits zero): the group hash's top
// bits, and the name hash's low bits, so that a name that is its own group
// still gives 57 bits of its hash.
inline std::uint64_t HostKey(std::uint64_t groupHash, std::uint64_t nameHash) {
  constexpr std::uint64_t kNameBits = (std::uint64_t{1} << 35) - 1;
  return (groupHash & kHostGroupMask) | ((nameHash & kNameBits) << 7);
}

// Second-level labels under which countries register names ("co.uk",
// "com.au", "ne.jp"): a name below one is grouped by three labels. Only where
// keys fall, never whether a name matches.
inline bool IsCommonSecondLevel(const char* label, std::size_t length) {
  static constexpr const char* kLabels[] = {"ac",  "co",  "com", "edu", "go", "gob",
                                            "gov", "mil", "ne",  "net", "or", "org"};
  for (const char* candidate : kLabels) {
    if (std::strlen(candidate) == length && std::memcmp(candidate, label, length) == 0) {
      return true;
    }
  }
  return false;
}

// The keys of a name and of each of its parents.
struct HostKeys {
  std::size_t count = 0;                   // labels of the name
  std::uint64_t keys[kHostSetMaxLabels];   // keys[k - 1]: the parent of k labels, tag bits zero
  std::uint8_t starts[kHostSetMaxLabels];  // where the parent of k labels starts
};

// Computes the keys of `name` (lower case, no trailing dot) and each of its
// parents with the set's seed. False, and nothing to look up, for a name
// that is empty, longer than 253 bytes, or has an empty label or one longer
// than 63 bytes.
inline bool ComputeHostKeys(const char* name, std::size_t length, std::uint64_t seed,
                            HostKeys& out) {
  out.count = 0;
  if (name == nullptr || length == 0 || length > kHostSetMaxName) return false;
  std::uint64_t hashes[kHostSetMaxLabels];
  std::uint64_t state = seed;
  std::size_t end = length;
  std::size_t topLength = 0;
  bool commonSecond = false;
  while (true) {
    std::size_t start = end;
    while (start > 0 && name[start - 1] != '.') --start;
    std::size_t labelLength = end - start;
    if (labelLength == 0 || labelLength > kHostSetMaxLabel || out.count == kHostSetMaxLabels) {
      out.count = 0;
      return false;
    }
    if (out.count == 0) {
      topLength = labelLength;
    } else if (out.count == 1) {
      commonSecond = topLength == 2 && IsCommonSecondLevel(name + start, labelLength);
    }
    state = HostHashLabel(state, name + start, labelLength);
    hashes[out.count] = HostHashFinish(state);
    out.starts[out.count] = static_cast<std::uint8_t>(start);
    ++out.count;
    if (start == 0) break;
    end = start - 1;
  }
  std::size_t groupLabels = commonSecond && out.count >= 3 ? 3 : 2;
  for (std::size_t k = 1; k <= out.count; ++k) {
    std::size_t group = k < groupLabels ? k : groupLabels;
    out.keys[k - 1] = HostKey(hashes[group - 1], hashes[k - 1]);
  }
  return true;
}

}  // namespace lumarkin::filter
