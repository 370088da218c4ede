// Password verifiers: "a1$" and the unpadded base64 of a 16-byte salt and
// the 16-byte Argon2id hash of the password under that salt, 46 characters.
// The tag "a1" names the one fixed choice of limits below; limits are never
// taken from a stored text.
#include <sodium.h>

#include <cstring>

#include "options/internal.h"

namespace lumarkin::options {
namespace {

constexpr char kTag[] = "a1$";
constexpr size_t kTagLength = sizeof kTag - 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 16;
// Fixed for tag "a1": libsodium's interactive limits of version 1.0.18.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 64 * 1024 * 1024;
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;

static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);

bool Ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool Hash(unsigned char* hash, const char* password, size_t length, const unsigned char* salt) {
  return crypto_pwhash(hash, kHashBytes, password, length, salt, kOpsLimit, kMemLimit,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

size_t Utf8Prefix(const char* text, size_t limit) {
  size_t length = std::strlen(text);
  if (length <= limit) return length;
  auto byte = [text](size_t at) { return static_cast<unsigned char>(text[at]); };
  auto isContinuation = [&](size_t at) { return (byte(at) & 0xC0) == 0x80; };
  if (!isContinuation(limit)) return limit;
  // The cut falls inside a character when the lead byte of at most three
  // continuation bytes before it begins a sequence longer than that. Only
  // then does it move back, to that lead byte: stray continuation bytes
  // belong to no character, and stepping back over a run of them could
  // leave nothing at all.
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    size_t at = limit - back;
    if (isContinuation(at)) continue;
    unsigned char lead = byte(at);
    size_t sequence = lead >= 0xF0 && lead <= 0xF4   ? 4
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xC2 && lead <= 0xDF ? 2
                                                     : 1;
    return sequence > back ? at : limit;
  }
  return limit;
}

std::string MakeVerifier(const char* password, size_t length) {
  if (!Ready()) return {};
  unsigned char material[kSaltBytes + kHashBytes];
  randombytes_buf(material, kSaltBytes);
  if (!Hash(material + kSaltBytes, password, length, material)) return {};
  char encoded[sodium_base64_ENCODED_LEN(sizeof material, kVariant)];
  sodium_bin2base64(encoded, sizeof encoded, material, sizeof material, kVariant);
  sodium_memzero(material, sizeof material);
  return std::string(kTag) + encoded;
}

bool MatchVerifier(const char* verifier, const char* password, size_t length) {
  if (verifier == nullptr || std::strncmp(verifier, kTag, kTagLength) != 0 || !Ready()) {
    return false;
  }
  const char* encoded = verifier + kTagLength;
  size_t encodedLength = strnlen(encoded, 64);
  unsigned char material[kSaltBytes + kHashBytes];
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(material, sizeof material, encoded, encodedLength, nullptr, &decoded, &end,
                        kVariant) != 0 ||
      decoded != sizeof material || end != encoded + encodedLength) {
    return false;
  }
  unsigned char hash[kHashBytes];
  if (!Hash(hash, password, length, material)) return false;
  return sodium_memcmp(hash, material + kSaltBytes, kHashBytes) == 0;
}

}  // namespace lumarkin::options
