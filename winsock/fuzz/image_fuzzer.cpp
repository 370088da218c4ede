// libFuzzer target for the filter image as every program reads it
// (format/image_view.h), schedules included: whatever bytes a forged or
// damaged filter.image holds, Attach either refuses them or everything read
// through the view afterwards lies within them. The checksum is set right
// first, so that the fuzzer's changes reach the checks behind it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/image_view.h"

namespace {

using namespace lumarkin::filter;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kImageSizeLimit) return 0;
  std::vector<std::uint64_t> storage(size / 8 + 1);
  auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
  if (size > 0) std::memcpy(bytes, data, size);
  if (size >= sizeof(ImageHeader)) {
    auto* header = reinterpret_cast<ImageHeader*>(bytes);
    header->checksum = BlobChecksum(bytes + sizeof(ImageHeader), size - sizeof(ImageHeader));
  }
  ImageView image;
  if (!image.Attach(bytes, size)) return 0;
  for (std::uint32_t i = 0; i < image.EntryCount(); ++i) {
    const EntryRecord& entry = image.Entry(i);
    volatile std::size_t length = std::strlen(image.EntryText(entry));
    (void)length;
  }
  static const char* const kNames[] = {"a.example", "www.a.example", "127.0.0.1", "[::1]"};
  for (const char* name : kNames) image.FindHost(name, std::strlen(name));
  image.FindGroup("alt.test", 8);
  if (image.ScansPhrases()) {
    static const char kText[] = "some text to scan, with words in it";
    image.Phrases().Scan(image.Phrases().Start(), reinterpret_cast<const std::uint8_t*>(kText),
                         sizeof kText - 1, [&](std::uint32_t pattern, std::size_t) {
                           volatile std::uint8_t level = image.PhraseEntry(pattern).level;
                           (void)level;
                         });
  }
  for (std::int64_t clock : {INT64_C(0), INT64_C(1767225600), INT64_C(-86400), INT64_C(1) << 40}) {
    int hour = image.HourAt(clock);
    if (hour < 0 || hour >= kHoursPerWeek) __builtin_trap();
    for (int level = 1; level <= 3; ++level) image.LevelInForce(level, [clock] { return clock; });
    image.NoInternetNow([clock] { return clock; });
  }
  return 0;
}
