// The matcher's runtime as the sockets module uses it: no exceptions, no
// RTTI, linked by the C driver without the C++ library (a link error here
// means the header came to need it). Reads a blob file and scans its second
// argument in pieces of the size given third, printing "pattern end" per
// match, then "pending pattern" per match the stream's end confirms.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "phrase/matcher.h"

namespace {

// The blob, 8-byte aligned, with no allocation.
alignas(8) unsigned char blob[lumarkin::filter::kPhraseBlobSizeLimit];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int file = open(argv[1], O_RDONLY);
  if (file < 0) return 2;
  size_t size = 0;
  for (ssize_t got; (got = read(file, blob + size, sizeof blob - size)) > 0;) size += got;
  close(file);
  lumarkin::filter::PhraseMatcher matcher;
  if (!matcher.Attach(blob, size)) return 3;
  const auto* text = reinterpret_cast<const std::uint8_t*>(argv[2]);
  const size_t length = strlen(argv[2]);
  const size_t piece = strtoul(argv[3], nullptr, 10);
  if (piece == 0) return 2;
  std::uint32_t state = matcher.Start();
  for (size_t at = 0; at < length; at += piece) {
    const size_t count = length - at < piece ? length - at : piece;
    state = matcher.Scan(state, text + at, count, [&](std::uint32_t pattern, size_t end) {
      printf("%u %zu\n", pattern, at + end);
    });
  }
  matcher.Pending(state, [](std::uint32_t pattern) { printf("pending %u\n", pattern); });
  return 0;
}
