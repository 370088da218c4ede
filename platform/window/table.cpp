// The window table: one slot per window of the programs of one user and one
// Windows directory, in a shared table of the runtime folder, and the window
// handles that name the slots.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/sharedtable.h"
#include "platform/window/internal.h"

namespace lumarkin::platform::windowing {
namespace {

constexpr std::uint32_t kWindowMagic = 0x4C57494E;  // "LWIN"
constexpr std::size_t kWindowSlots = 256;
constexpr unsigned kSlotBits = 8;
static_assert(kWindowSlots == (1u << kSlotBits));

// A dead owner's socket file goes with its slot. Only a file of the runtime
// folder is ever removed, whatever the slot says.
void RemoveDeadOwnersSocket(SlotHeader* header) {
  auto* slot = reinterpret_cast<WindowSlot*>(header);
  char path[kSocketPathBytes];
  std::memcpy(path, slot->socketPath, sizeof path);
  path[sizeof path - 1] = '\0';
  std::string runtime = CachedRuntimeDirectory();
  std::string text(path);
  if (runtime.empty() || text.rfind(runtime + "/w", 0) != 0) return;
  if (text.find('/', runtime.size() + 1) != std::string::npos) return;
  unlink(path);
}

}  // namespace

SharedTable* WindowTable() {
  return SharedTable::Open("windows.table", kWindowMagic, sizeof(WindowSlot), kWindowSlots,
                           RemoveDeadOwnersSocket);
}

WindowSlot* WindowAt(SharedTable* table, std::size_t index) {
  return reinterpret_cast<WindowSlot*>(table->Slot(index));
}

HWND EncodeHandle(std::size_t index, std::uint32_t generation) {
  std::uint32_t tag = (generation - 1) % ((1u << (32 - kSlotBits)) - 1) + 1;
  return (tag << kSlotBits) | static_cast<HWND>(index);
}

std::size_t SlotOf(HWND window) { return window & (kWindowSlots - 1); }

WindowSlot* LiveSlot(SharedTable* table, HWND window) {
  if (table == nullptr || window == 0) return nullptr;
  std::size_t index = SlotOf(window);
  WindowSlot* slot = WindowAt(table, index);
  if (EncodeHandle(index, slot->header.generation.load(std::memory_order_acquire)) != window) {
    return nullptr;
  }
  if (!table->IsLive(index)) return nullptr;
  if (EncodeHandle(index, slot->header.generation.load(std::memory_order_acquire)) != window) {
    return nullptr;
  }
  return slot;
}

bool SameText(const char* stored, std::size_t storedSize, const char* wanted) {
  char copy[kNameBytes];
  std::size_t length = strnlen(stored, storedSize - 1);
  std::memcpy(copy, stored, length);
  copy[length] = '\0';
  return strcasecmp(copy, wanted) == 0;
}

void CopyText(char* target, std::size_t size, const char* text) {
  std::memset(target, 0, size);
  if (text != nullptr) std::strncpy(target, text, size - 1);
}

}  // namespace lumarkin::platform::windowing
