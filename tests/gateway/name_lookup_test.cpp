// The gateway's look-ups of the pass-through names (gateway/name_lookup.h):
// answers read from the bytes a name server sends, and how long they are
// kept.
#include "gateway/name_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumarkin::gateway {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Appends b to a copy of a, so the tests can build messages by chaining parts with +.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record: owner (bytes of a name or a pointer), type, TTL, data.
Bytes Record(const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
  // Owner bytes, then type, class 1, a 32-bit TTL and a two-byte data length; the length's high
  // byte is 0, so data must stay under 256 bytes.
  return owner +
         Bytes{static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type),
               0,
               1,
               static_cast<std::uint8_t>(ttl >> 24),
               static_cast<std::uint8_t>(ttl >> 16),
               static_cast<std::uint8_t>(ttl >> 8),
               static_cast<std::uint8_t>(ttl),
               0,
               static_cast<std::uint8_t>(data.size())} +
         data;
}

// The answer to BuildQuery(name, type, id): its question (a copy of the
// query's), then `records`, with `rcode` and `answers` counted.
Bytes Answer(const Bytes& query, int rcode, std::uint16_t answers, const Bytes& records) {
  // The answer reuses the query's header and question, so the id and the question match unless a
  // case alters them.
  Bytes answer = query;
  answer[2] = 0x81;
  // The rcode goes in the low four bits of the fourth header byte, so rcode 3 is the NXDOMAIN case
  // below.
  answer[3] = static_cast<std::uint8_t>(0x80 | rcode);
  // Only the low byte of the answer count is set, so up to 255 records.
  answer[7] = static_cast<std::uint8_t>(answers);
  return answer + records;
}

TEST(NameLookup, AnswersAreReadOnlyWhenTheyAnswerTheQuery) {
  const std::string name = "www.Dropbox.com";
  const Bytes query = BuildQuery(name, kTypeA, 0x1234);
  ASSERT_FALSE(query.empty());
  const Bytes question = {0xC0, 12};  // a pointer to the question's name
  // www.dropbox.com CNAME edge.example (written out), and edge.example's A.
  const Bytes edge = {4, 'e', 'd', 'g', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  const std::size_t edgeAt = query.size() + 2 + 10;
  const Bytes toEdge = {static_cast<std::uint8_t>(0xC0 | edgeAt >> 8),
                        static_cast<std::uint8_t>(edgeAt)};
  // TTLs 300, 40 and 90 across the chain; the expected 40 is the smallest of them.
  const Bytes chain = Record(question, 5, 300, edge) + Record(toEdge, kTypeA, 40, {192, 0, 2, 7}) +
                      Record(toEdge, kTypeA, 90, {192, 0, 2, 8});
  struct Case {
    const char* name;
    Bytes message;
    bool read;
    std::vector<RecordAddress> addresses;
    std::uint32_t ttl;
  } cases[] = {
      {"a CNAME and two addresses",
       Answer(query, 0, 3, chain),
       true,
       {{192, 0, 2, 7}, {192, 0, 2, 8}},
       40},
      {"NXDOMAIN", Answer(query, 3, 0, {}), true, {}, 0},
      {"AAAA records where A was asked",
       Answer(query, 0, 1, Record(question, kTypeAaaa, 60, Bytes(16, 1))),
       true,
       {},
       0},
      {"another id",
       [&] {
         Bytes other = Answer(query, 0, 3, chain);
         // Flips the id's low bit (0x1234 becomes 0x1235), so the answer no longer belongs to the
         // query.
         other[1] ^= 1;
         return other;
       }(),
       false,
       {},
       0},
      {"the query itself", query, false, {}, 0},
      {"another name asked",
       Answer(BuildQuery("dropbox.com", kTypeA, 0x1234), 0, 0, {}),
       false,
       {},
       0},
      {"a record cut short",
       [&] {
         Bytes cut = Answer(query, 0, 3, chain);
         // Drops the last two bytes of the last A record's data, so its length field overstates
         // what is left.
         cut.resize(cut.size() - 2);
         return cut;
       }(),
       false,
       {},
       0},
      {"a pointer to itself",
       Answer(query, 0, 1,
              Record({0xC0, static_cast<std::uint8_t>(query.size())}, kTypeA, 1, {1, 2, 3, 4})),
       false,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outputs are seeded with values no case expects, so cases that expect an empty list and TTL 0
    // prove that ReadAnswer wrote them.
    std::vector<RecordAddress> addresses = {{9, 9, 9, 9}};
    std::uint32_t ttl = 7;
    EXPECT_EQ(ReadAnswer(c.message.data(), c.message.size(), name, kTypeA, 0x1234, addresses, ttl),
              c.read);
    // A refused message's outputs are not checked.
    if (!c.read) continue;
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(ttl, c.ttl);
  }
  // A 64-byte label is over the 63-byte limit, and ".." makes an empty label; both give no query.
  EXPECT_TRUE(BuildQuery(std::string(64, 'a') + ".example", kTypeA, 1).empty());
  EXPECT_TRUE(BuildQuery("a..example", kTypeA, 1).empty());
}

TEST(NameLookup, AnswersAreKeptBriefly) {
  NameCache cache;
  const auto now = NameCache::Clock::now();
  cache.Keep("Pinned.Example", kTypeA, {{192, 0, 2, 1}}, 3600, now);
  cache.Keep("gone.example", kTypeA, {}, 3600, now);
  cache.Keep("short.example", kTypeA, {{192, 0, 2, 2}}, 5, now);
  const std::vector<RecordAddress> pinned = {{192, 0, 2, 1}};
  // A name kept in mixed case is found in lower case with a trailing dot.
  EXPECT_EQ(cache.Find("pinned.example.", kTypeA, now), pinned);
  // Another type is a separate entry.
  EXPECT_FALSE(cache.Find("pinned.example", kTypeAaaa, now).has_value());
  EXPECT_TRUE(cache.Find("pinned.example", kTypeA, now + NameCache::kMaxKeep - 1s).has_value());
  // With a 3600-second TTL, the entry has lapsed by kMaxKeep.
  EXPECT_FALSE(cache.Find("pinned.example", kTypeA, now + NameCache::kMaxKeep).has_value());
  // An empty answer is still kept, for kNegativeKeep.
  EXPECT_TRUE(cache.Find("gone.example", kTypeA, now + NameCache::kNegativeKeep - 1s).has_value());
  EXPECT_FALSE(cache.Find("gone.example", kTypeA, now + NameCache::kNegativeKeep).has_value());
  // An entry lapses exactly at its TTL.
  EXPECT_FALSE(cache.Find("short.example", kTypeA, now + 5s).has_value());
}

}  // namespace
}  // namespace lumarkin::gateway
