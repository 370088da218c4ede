// The block page in the sockets module (block_page.h).
#include "winsock/block_page.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "format/block_page.h"
#include "winsock/errno_guard.h"
#include "winsock/real_functions.h"
#include "winsock/schedules.h"

namespace lumarkin::winsock {

std::atomic<int> pagesWaiting{0};

namespace {

enum : int { kSlotFree = 0, kSlotBusy = 1, kSlotWaiting = 2 };

// One page waiting for a connection's layer. `use` moves free -> busy ->
// waiting -> busy (a read takes bytes) -> waiting ... -> free; only the
// thread that made it busy touches the rest.
struct PageSlot {
  std::atomic<int> use;
  std::atomic<int> fd;
  std::atomic<std::uint32_t> serial;
  bool plain;
  std::size_t length;
  std::size_t taken;
  char bytes[4096];
};

constexpr int kSlotCount = 8;
PageSlot slots[kSlotCount];

bool Current(const PageSlot& slot) {
  Connection* connection = Watched(slot.fd.load(std::memory_order_relaxed));
  return connection != nullptr && connection->serial.load(std::memory_order_relaxed) ==
                                      slot.serial.load(std::memory_order_relaxed);
}

void Free(PageSlot& slot) {
  slot.fd.store(-1, std::memory_order_relaxed);
  slot.use.store(kSlotFree, std::memory_order_release);
  pagesWaiting.fetch_sub(1, std::memory_order_acq_rel);
}

PageSlot* Claim() {
  for (PageSlot& slot : slots) {
    int use = slot.use.load(std::memory_order_acquire);
    // A page of a connection since closed is no one's.
    if (use == kSlotWaiting && !Current(slot) &&
        slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) {
      Free(slot);
      use = kSlotFree;
    }
    if (use != kSlotFree) continue;
    if (!slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) continue;
    pagesWaiting.fetch_add(1, std::memory_order_acq_rel);
    return &slot;
  }
  return nullptr;
}

// The slot waiting for `fd`'s layer, made busy; nullptr when none is (or
// another thread has it).
PageSlot* Take(int fd, bool plain) {
  for (PageSlot& slot : slots) {
    int use = slot.use.load(std::memory_order_acquire);
    if (use != kSlotWaiting || slot.fd.load(std::memory_order_relaxed) != fd) continue;
    if (!slot.use.compare_exchange_strong(use, kSlotBusy, std::memory_order_acquire)) continue;
    if (slot.fd.load(std::memory_order_relaxed) != fd || slot.plain != plain) {
      slot.use.store(kSlotWaiting, std::memory_order_release);
      continue;
    }
    if (!Current(slot)) {
      Free(slot);
      return nullptr;
    }
    return &slot;
  }
  return nullptr;
}

// Listed phrases in the page (a host's name may hold one), masked as a
// received page's are.
void MaskPhrases(const filter::ImageView& image, char* text, std::size_t length) {
  if (!image.ScansPhrases()) return;
  const filter::PhraseMatcher& matcher = image.Phrases();
  auto* bytes = reinterpret_cast<std::uint8_t*>(text);
  matcher.Scan(matcher.Start(), bytes, length, [&](std::uint32_t pattern, std::size_t end) {
    const filter::EntryRecord& entry = image.PhraseEntry(pattern);
    if ((entry.actions & filter::kActionCensor) == 0 || !InForce(image, entry)) return;
    std::size_t start = matcher.MatchStart(pattern, bytes, end);
    std::memset(bytes + start, '*', end - start);
  });
}

}  // namespace

namespace {

// Whom to ask, from the image.
void AddContact(const filter::ImageView& image, filter::BlockPageFacts& facts) {
  const filter::ImageView::Contact who = image.WhomToAsk();
  facts.supervisor = who.name;
  facts.supervisorLength = who.nameLength;
  facts.address = who.address;
  facts.addressLength = who.addressLength;
}

// Writes the page of `facts` into a free slot for `fd`'s layer and shuts
// the socket; false, with nothing done, when no slot is free.
bool GivePage(int fd, Connection& connection, bool plain, const filter::ImageView& image,
              const filter::BlockPageFacts& facts) {
  PageSlot* slot = Claim();
  if (slot == nullptr) return false;
  std::size_t bodyAt = 0;
  slot->length = filter::WriteBlockPage(facts, slot->bytes, sizeof slot->bytes, &bodyAt);
  if (slot->length == 0) {
    Free(*slot);
    return false;
  }
  MaskPhrases(image, slot->bytes + bodyAt, slot->length - bodyAt);
  slot->taken = 0;
  slot->plain = plain;
  slot->fd.store(fd, std::memory_order_relaxed);
  slot->serial.store(connection.serial.load(std::memory_order_relaxed), std::memory_order_relaxed);
  slot->use.store(kSlotWaiting, std::memory_order_release);
  connection.pageGiven.store(1, std::memory_order_relaxed);
  // Readable at once, for whoever waits: the page is read before the end.
  REAL(shutdown)(fd, SHUT_RDWR);
  return true;
}

bool SameLetters(const std::uint8_t* text, const char* expected, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (filter::LowerAscii(static_cast<char>(text[i])) != expected[i]) return false;
  }
  return true;
}

}  // namespace

bool AnswerWithBlockPage(int fd, Connection& connection, bool plain,
                         const filter::ImageView& image, const Inspection& inspection) {
  const Inspection::RefusedHost& refused = inspection.refusedHost;
  if (refused.name == nullptr) return false;
  ErrnoGuard guard;
  filter::BlockPageFacts facts;
  facts.host = reinterpret_cast<const char*>(refused.name);
  facts.hostLength = refused.length;
  facts.level = refused.level;
  if (refused.listLength > 0) {
    facts.list = refused.list;
    facts.listLength = refused.listLength;
  }
  AddContact(image, facts);
  return GivePage(fd, connection, plain, image, facts);
}

bool RequestHost(const std::uint8_t* data, std::size_t size, const std::uint8_t** host,
                 std::size_t* length) {
  // The request line: a method of capitals, a target, "HTTP/1.x".
  std::size_t at = 0;
  while (at < size && data[at] >= 'A' && data[at] <= 'Z') ++at;
  if (at == 0 || at >= size || data[at] != ' ') return false;
  std::size_t lineEnd = at;
  while (lineEnd < size && data[lineEnd] != '\n') ++lineEnd;
  if (lineEnd == size) return false;
  const std::size_t versionEnd = data[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
  if (versionEnd < at + 10 || std::memcmp(data + versionEnd - 9, " HTTP/1.", 8) != 0) {
    return false;
  }
  // The Host field, from the lines that follow.
  for (std::size_t line = lineEnd + 1; line < size;) {
    std::size_t end = line;
    while (end < size && data[end] != '\n') ++end;
    if (end - line >= 5 && SameLetters(data + line, "host:", 5)) {
      std::size_t from = line + 5;
      while (from < end && (data[from] == ' ' || data[from] == '\t')) ++from;
      std::size_t to = from;
      if (to < end && data[to] == '[') {
        // An IPv6 literal, brackets and all.
        while (to < end && data[to] != ']') ++to;
        if (to == end) return false;
        ++to;
      } else {
        // Up to a blank, the line's end or a port.
        while (to < end && data[to] != '\r' && data[to] != ' ' && data[to] != '\t' &&
               data[to] != ':') {
          ++to;
        }
      }
      if (to == from) return false;
      *host = data + from;
      *length = to - from;
      return true;
    }
    if (end == line || (end == line + 1 && data[line] == '\r')) break;  // the head's end
    line = end + 1;
  }
  return false;
}

bool AnswerForNoInternet(int fd, Connection& connection, const filter::ImageView& image,
                         const std::uint8_t* request, std::size_t size) {
  ErrnoGuard guard;
  const std::uint8_t* host = nullptr;
  std::size_t length = 0;
  if (!RequestHost(request, size, &host, &length)) return false;
  filter::BlockPageFacts facts;
  facts.host = reinterpret_cast<const char*>(host);
  facts.hostLength = length;
  facts.noInternet = true;
  facts.hourNow = image.HourAt(WallClockSeconds());
  facts.internetBackAt = image.InternetBackAt(WallClockSeconds);
  AddContact(image, facts);
  return GivePage(fd, connection, false, image, facts);
}

ssize_t TakePage(int fd, bool plain, void* buffer, std::size_t size, int flags) {
  if (!AnyPageWaiting() || buffer == nullptr || size == 0) return -2;
  PageSlot* slot = Take(fd, plain);
  if (slot == nullptr) return -2;
  std::size_t count = slot->length - slot->taken;
  if (count > size) count = size;
  std::memcpy(buffer, slot->bytes + slot->taken, count);
  if ((flags & MSG_PEEK) == 0) slot->taken += count;
  if (slot->taken == slot->length) {
    Free(*slot);
  } else {
    slot->use.store(kSlotWaiting, std::memory_order_release);
  }
  return static_cast<ssize_t>(count);
}

std::size_t PageWaiting(int fd) {
  if (!AnyPageWaiting()) return 0;
  for (const PageSlot& slot : slots) {
    if (slot.use.load(std::memory_order_acquire) != kSlotWaiting ||
        slot.fd.load(std::memory_order_relaxed) != fd || !slot.plain || !Current(slot)) {
      continue;
    }
    return slot.length - slot.taken;
  }
  return 0;
}

}  // namespace lumarkin::winsock
