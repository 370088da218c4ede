// libFuzzer target for the host set's reader (format/host_set_view.h): any
// bytes as a mapped set, as they are and forged (every checksum made to fit,
// as whoever can write the file could), so that the checks of every offset,
// count and index behind the checksums are reached too. The reader must
// refuse what does not check out and never read outside the bytes, whatever
// the header, the index and the keys say; look-ups on an attached set give a
// result or report damage.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/host_set_view.h"

namespace {

const char* const kNames[] = {
    "example.com", "www.example.com", "a.b.c.example.co.uk", "listed.test", "x", "127.0.0.1", "",
    "a..b"};

// Makes the checksums of a set fit its bytes, where the header's fields say
// where they go.
void Forge(std::uint8_t* bytes, std::size_t size) {
  using namespace lumarkin::filter;
  if (size < sizeof(HostSetHeader)) return;
  HostSetHeader header;
  std::memcpy(&header, bytes, sizeof header);
  const std::uint64_t data = header.dataOffset;
  if (data >= sizeof header && data <= size && header.blockSums.offset <= size &&
      header.blockSums.offset >= sizeof header) {
    const std::uint64_t blocks = (size - data + kHostSetBlockSize - 1) / kHostSetBlockSize;
    for (std::uint64_t block = 0; block < blocks; ++block) {
      std::uint64_t at = header.blockSums.offset + block * 8;
      if (at + 8 > data) break;
      std::uint64_t start = data + block * kHostSetBlockSize;
      std::uint64_t length = size - start < kHostSetBlockSize ? size - start : kHostSetBlockSize;
      std::uint64_t sum = HostSetChecksum(bytes + start, length);
      std::memcpy(bytes + at, &sum, 8);
    }
    header.metaChecksum = HostSetChecksum(bytes + sizeof header, data - sizeof header);
  }
  header.size = size;
  std::memcpy(bytes, &header, sizeof header);
  header.headerChecksum = HostSetChecksum(bytes, offsetof(HostSetHeader, headerChecksum));
  std::memcpy(bytes, &header, sizeof header);
}

void LookUp(const std::uint8_t* bytes, std::size_t size, const std::uint8_t* input,
            std::size_t inputSize) {
  using namespace lumarkin::filter;
  static HostSetView view;
  const std::uint16_t levels[3] = {kActionCensor | kActionLog, kActionLog, kActionDisconnect};
  if (!view.Attach(bytes, size)) return;
  HostSetMatch match;
  for (const char* name : kNames) view.Find(name, std::strlen(name), levels, match);
  // A name from the input's last bytes.
  std::size_t tail = inputSize < 40 ? inputSize : 40;
  view.Find(reinterpret_cast<const char*>(input + inputSize - tail), tail, levels, match);
  for (std::uint32_t i = 0; i < view.ListCount(); ++i) {
    volatile std::size_t length = std::strlen(view.ListName(i));
    (void)length;
  }
  static HostSetView whole;
  if (whole.Attach(bytes, size)) whole.VerifyAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 22)) return 0;
  // The reader wants the bytes 8-byte aligned, as a mapping is.
  auto* copy = static_cast<std::uint8_t*>(std::aligned_alloc(8, (size + 8) / 8 * 8));
  if (copy == nullptr) return 0;
  if (size > 0) std::memcpy(copy, data, size);
  LookUp(copy, size, data, size);
  Forge(copy, size);
  LookUp(copy, size, data, size);
  std::free(copy);
  return 0;
}
