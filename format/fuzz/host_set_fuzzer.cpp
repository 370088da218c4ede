// libFuzzer target for the host set's reader (format/host_set_view.h): any
// bytes as a mapped set. The reader must refuse what does not check out and
// never read outside the bytes, whatever the header, the index and the keys
// say; look-ups on an attached set give a result or report damage.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/host_set_view.h"

namespace {

const char* const kNames[] = {"example.com", "www.example.com", "a.b.c.example.co.uk",
                              "listed.test", "x", "127.0.0.1", "", "a..b"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumarkin::filter;
  if (size > (1u << 22)) return 0;
  // The reader wants the bytes 8-byte aligned, as a mapping is.
  auto* copy = static_cast<std::uint8_t*>(std::aligned_alloc(8, (size + 8) / 8 * 8));
  if (copy == nullptr) return 0;
  if (size > 0) std::memcpy(copy, data, size);
  static HostSetView view;
  const std::uint16_t levels[3] = {kActionCensor | kActionLog, kActionLog, kActionDisconnect};
  if (view.Attach(copy, size)) {
    HostSetMatch match;
    for (const char* name : kNames) view.Find(name, std::strlen(name), levels, match);
    // A name from the input's last bytes.
    std::size_t tail = size < 40 ? size : 40;
    view.Find(reinterpret_cast<const char*>(data + size - tail), tail, levels, match);
    for (std::uint32_t i = 0; i < view.ListCount(); ++i) {
      volatile std::size_t length = std::strlen(view.ListName(i));
      (void)length;
    }
    static HostSetView whole;
    if (whole.Attach(copy, size)) whole.VerifyAll();
  }
  std::free(copy);
  return 0;
}
