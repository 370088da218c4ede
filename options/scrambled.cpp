// Scrambled block I/O: the primitives of the stored options. Every byte of a
// block is XORed with a one-byte key on its way to the file and back, and the
// sum of the block's plain bytes is left in BlockSum for the caller.
#include <cstring>

#include "options/internal.h"

namespace lumarkin::options {
namespace {

// Per thread: a caller reads it right after its own transfer.
thread_local uint32_t blockSum = 0;

constexpr size_t kChunk = 4096;

// The block's size, or 0 when element size times count is beyond 16 bits.
size_t BlockBytes(uint16_t elementSize, uint16_t count) {
  size_t bytes = static_cast<size_t>(elementSize) * count;
  return bytes > 0xFFFF ? 0 : bytes;
}

}  // namespace

uint32_t BlockSum() { return blockSum; }

uint16_t WriteScrambledBlock(const void* block, uint16_t elementSize, uint16_t count,
                             TextStream* stream, uint16_t key) {
  blockSum = 0;
  size_t bytes = BlockBytes(elementSize, count);
  if (bytes == 0 || block == nullptr || stream == nullptr) return 0;
  const auto* plain = static_cast<const unsigned char*>(block);
  auto mask = static_cast<unsigned char>(key & 0xFF);
  unsigned char scrambled[kChunk];
  uint32_t sum = 0;
  size_t written = 0;
  bool ok = true;
  for (size_t start = 0; start < bytes; start += kChunk) {
    size_t length = bytes - start < kChunk ? bytes - start : kChunk;
    for (size_t i = 0; i < length; ++i) {
      sum += plain[start + i];
      scrambled[i] = plain[start + i] ^ mask;
    }
    if (ok && StreamWrite(scrambled, 1, length, stream) == length) {
      written += length;
    } else {
      ok = false;
    }
  }
  blockSum = sum;
  return static_cast<uint16_t>(written / elementSize);
}

uint16_t ReadScrambledBlock(void* block, uint16_t elementSize, uint16_t count, TextStream* stream,
                            uint16_t key) {
  blockSum = 0;
  size_t bytes = BlockBytes(elementSize, count);
  if (bytes == 0 || block == nullptr || stream == nullptr) return 0;
  size_t got = StreamRead(block, 1, bytes, stream);
  auto* data = static_cast<unsigned char*>(block);
  auto mask = static_cast<unsigned char>(key & 0xFF);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    data[i] ^= mask;
    sum += data[i];
  }
  blockSum = sum;
  return static_cast<uint16_t>(got / elementSize);
}

int16_t WriteScrambled2(const void* block, TextStream* stream, uint16_t key) {
  return WriteScrambledBlock(block, 2, 1, stream, key) == 1;
}
int16_t ReadScrambled2(void* block, TextStream* stream, uint16_t key) {
  return ReadScrambledBlock(block, 2, 1, stream, key) == 1;
}
int16_t WriteScrambled4(const void* block, TextStream* stream, uint16_t key) {
  return WriteScrambledBlock(block, 4, 1, stream, key) == 1;
}
int16_t ReadScrambled4(void* block, TextStream* stream, uint16_t key) {
  return ReadScrambledBlock(block, 4, 1, stream, key) == 1;
}
int16_t WriteScrambled8(const void* block, TextStream* stream, uint16_t key) {
  return WriteScrambledBlock(block, 8, 1, stream, key) == 1;
}
int16_t ReadScrambled8(void* block, TextStream* stream, uint16_t key) {
  return ReadScrambledBlock(block, 8, 1, stream, key) == 1;
}
int16_t WriteScrambledScanList(const void* block, TextStream* stream, uint16_t key) {
  return WriteScrambledBlock(block, sizeof(ScanList), 1, stream, key) == 1;
}
int16_t ReadScrambledScanList(void* block, TextStream* stream, uint16_t key) {
  return ReadScrambledBlock(block, sizeof(ScanList), 1, stream, key) == 1;
}
// n == 0 moves nothing and counts as the whole block moved.
int16_t WriteScrambledBytes(const void* block, uint16_t n, TextStream* stream, uint16_t key) {
  if (n == 0) {
    blockSum = 0;
    return 1;
  }
  return WriteScrambledBlock(block, 1, n, stream, key) == n;
}
int16_t ReadScrambledBytes(void* block, uint16_t n, TextStream* stream, uint16_t key) {
  if (n == 0) {
    blockSum = 0;
    return 1;
  }
  return ReadScrambledBlock(block, 1, n, stream, key) == n;
}

}  // namespace lumarkin::options
