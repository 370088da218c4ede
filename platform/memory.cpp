// Global memory: GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree,
// GlobalHandle, GlobalSize, and MapSL for the 32-bit far pointers of the blocks.
//
// Every block has a selector that indexes one table of blocks per process; a
// far pointer is that selector in the high word and an offset into the block
// in the low word. The table lives in varnosk.dll, so every program and
// library of a process shares it.
//
// Where it differs from the old platform, and why: docs/platform.md.
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/kernel.h"

namespace {

constexpr DWORD kLargestBlock = 0x10000;
constexpr UINT kSelectorCount = 0x10000;  // selectors 1 to 0xFFFF

struct Block {
  unsigned char* data = nullptr;  // null while the selector is free
  DWORD size = 0;
  UINT locks = 0;
};

struct BlockTable {
  std::mutex lock;
  std::vector<Block> blocks = std::vector<Block>(1);  // slot 0 is never used
  std::deque<WORD> freed;                             // oldest first

  Block* Find(UINT selector) {
    if (selector == 0 || selector >= blocks.size()) return nullptr;
    Block& block = blocks[selector];
    return block.data != nullptr ? &block : nullptr;
  }
};

BlockTable& Table() {
  // Never destroyed: blocks may still be freed or resolved by destructors
  // that run at exit after this file's statics would have gone.
  static auto* table = new BlockTable;
  return *table;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT /*flags*/, DWORD bytes) {
  if (bytes == 0 || bytes > kLargestBlock) return 0;
  auto* data = static_cast<unsigned char*>(std::calloc(1, bytes));
  if (data == nullptr) return 0;
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  WORD selector = 0;
  if (table.blocks.size() < kSelectorCount) {
    selector = static_cast<WORD>(table.blocks.size());
    table.blocks.emplace_back();
  } else if (!table.freed.empty()) {
    selector = table.freed.front();
    table.freed.pop_front();
  } else {
    std::free(data);
    return 0;
  }
  table.blocks[selector] = Block{data, bytes, 0};
  return selector;
}

void* GlobalLock(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = table.Find(handle);
  if (block == nullptr) return nullptr;
  ++block->locks;
  return block->data;
}

BOOL GlobalUnlock(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = table.Find(handle);
  if (block == nullptr || block->locks == 0) return FALSE;
  --block->locks;
  return block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  unsigned char* data = nullptr;
  {
    BlockTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    Block* block = table.Find(handle);
    if (block == nullptr) return handle;
    data = block->data;
    *block = Block{};
    table.freed.push_back(handle);
  }
  std::free(data);
  return 0;
}

HGLOBAL GlobalHandle(UINT selector) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.Find(selector) != nullptr ? static_cast<HGLOBAL>(selector) : 0;
}

DWORD GlobalSize(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = table.Find(handle);
  return block != nullptr ? block->size : 0;
}

void* MapSL(DWORD farPointer) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = table.Find(SELECTOROF(farPointer));
  if (block == nullptr || OFFSETOF(farPointer) >= block->size) return nullptr;
  return block->data + OFFSETOF(farPointer);
}
