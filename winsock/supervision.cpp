// The supervised accounts' gate, read at load (supervision.h).
#include "winsock/supervision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "format/supervised_list.h"

namespace lumarkin::winsock {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads a decimal number at text[at], moving `at` past it.
bool ReadNumber(const char* text, std::size_t length, std::size_t& at, std::uint64_t* value) {
  std::size_t start = at;
  std::uint64_t number = 0;
  while (at < length && text[at] >= '0' && text[at] <= '9') {
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (number > 0xFFFFFFFFULL) return false;
    ++at;
  }
  *value = number;
  return at > start;
}

void SkipBlanks(const char* text, std::size_t length, std::size_t& at) {
  while (at < length && IsBlank(text[at])) ++at;
}

// Reads a whole small file into `buffer`; its length, or -1.
long ReadSmallFile(int fd, char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t got = read(fd, buffer + total, size - total);
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<long>(total);
}

}  // namespace

Supervision ParseSupervision(const char* text, std::size_t length, uid_t uid) {
  filter::SupervisedList list(text, length);
  Supervision result;
  result.listed = true;
  // Without the service's uid no image can be trusted; nobody is filtered.
  const char* profile = nullptr;
  std::size_t profileLength = 0;
  if (uid == kUnknownUid) {
    // Whoever it is, the profile is known when every supervised uid has
    // the same one.
    list.ForEachSupervised([&](std::uint32_t listed) {
      const char* name = nullptr;
      std::size_t length = 0;
      list.ProfileOf(listed, &name, &length);
      if (!result.supervised) {
        result.supervised = true;
        profile = name;
        profileLength = length;
      } else if (length != profileLength ||
                 (length > 0 && std::memcmp(name, profile, length) != 0)) {
        result.profileUnknown = true;
      }
    });
    if (result.profileUnknown) profileLength = 0;
  } else {
    result.supervised = list.ProfileOf(static_cast<std::uint32_t>(uid), &profile, &profileLength);
  }
  if (result.supervised && profileLength < sizeof result.profile) {
    for (std::size_t i = 0; i < profileLength; ++i) result.profile[i] = profile[i];
  }
  result.service = static_cast<uid_t>(list.Service());
  return result;
}

bool ServiceRuntimeFolder(const Supervision& supervision, char* out, std::size_t size) {
  auto append = [&](std::size_t at, const char* text) -> std::size_t {
    for (; *text != '\0'; ++text, ++at) {
      if (at + 1 >= size) return size;
      out[at] = *text;
    }
    return at;
  };
  std::size_t at = 0;
  if (supervision.profile[0] == '\0') {
    at = append(0, kSystemRuntimeFolder);
  } else {
    at = append(0, kProfilesRuntimeFolder);
    at = at < size ? append(at, "/") : size;
    at = at < size ? append(at, supervision.profile) : size;
  }
  if (at >= size) return false;
  out[at] = '\0';
  return true;
}

// Calls found(inside, outside, count) for each line of a uid_map text until
// it returns true; true when one did.
template <class Found>
bool FindMapping(const char* uidMap, std::size_t length, Found&& found) {
  std::size_t at = 0;
  while (at < length) {
    std::size_t lineEnd = at;
    while (lineEnd < length && uidMap[lineEnd] != '\n') ++lineEnd;
    std::uint64_t inside = 0, outside = 0, count = 0;
    SkipBlanks(uidMap, lineEnd, at);
    bool read = ReadNumber(uidMap, lineEnd, at, &inside);
    SkipBlanks(uidMap, lineEnd, at);
    read = read && ReadNumber(uidMap, lineEnd, at, &outside);
    SkipBlanks(uidMap, lineEnd, at);
    read = read && ReadNumber(uidMap, lineEnd, at, &count);
    if (read && found(inside, outside, count)) return true;
    at = lineEnd + 1;
  }
  return false;
}

uid_t RealUid(const char* uidMap, std::size_t length, uid_t inside) {
  uid_t real = kUnknownUid;
  FindMapping(uidMap, length, [&](std::uint64_t first, std::uint64_t outside, std::uint64_t count) {
    if (inside < first || inside - first >= count) return false;
    real = static_cast<uid_t>(outside + (inside - first));
    return true;
  });
  return real;
}

uid_t UidHere(const char* uidMap, std::size_t length, uid_t outside, uid_t overflow) {
  uid_t here = overflow;
  FindMapping(uidMap, length,
              [&](std::uint64_t first, std::uint64_t outsideFirst, std::uint64_t count) {
                if (outside < outsideFirst || outside - outsideFirst >= count) return false;
                here = static_cast<uid_t>(first + (outside - outsideFirst));
                return true;
              });
  return here;
}

Supervision DecideSupervision(const SupervisionFacts& facts) {
  Supervision none;
  if (!facts.listExists) return none;
  // Root's list shows as root's where root is root: in the machine's own
  // user namespace, where every uid is itself. Elsewhere this process's
  // namespace maps few uids and shows the unmapped as the overflow uid, and
  // the map tells what is what. A map that is empty or cannot be read tells
  // nothing: every owner shows as the overflow uid, and so does root.
  bool inNamespace = facts.listOwner != 0;
  bool mapKnown = facts.uidMapLength > 0;
  auto here = [&](uid_t outside) {
    if (!inNamespace) return outside;
    return mapKnown ? UidHere(facts.uidMap, static_cast<std::size_t>(facts.uidMapLength), outside,
                              facts.overflow)
                    : facts.overflow;
  };
  if (!facts.listRegular || facts.listOwner != here(0) || (facts.listMode & 0022) != 0 ||
      facts.listLength < 0) {
    // A list that is there but cannot be trusted: nobody is filtered by it,
    // and a user's own copy stands back as for a listed uid.
    none.listed = true;
    return none;
  }
  uid_t uid = facts.inside;
  if (inNamespace) {
    uid = mapKnown ? RealUid(facts.uidMap, static_cast<std::size_t>(facts.uidMapLength), uid)
                   : kUnknownUid;
  }
  Supervision supervision =
      ParseSupervision(facts.list, static_cast<std::size_t>(facts.listLength), uid);
  supervision.serviceHere = here(supervision.service);
  return supervision;
}

Supervision ReadSupervision() {
  SupervisionFacts facts;
  int fd = open(filter::kSupervisedListPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DecideSupervision(facts);
  facts.listExists = true;
  struct stat info {};
  char text[4096];
  if (fstat(fd, &info) == 0) {
    facts.listRegular = S_ISREG(info.st_mode);
    facts.listOwner = info.st_uid;
    facts.listMode = info.st_mode;
    if (facts.listRegular && info.st_size < static_cast<off_t>(sizeof text)) {
      facts.list = text;
      facts.listLength = ReadSmallFile(fd, text, sizeof text);
    }
  }
  close(fd);
  // The map only matters where root's list does not show as root's.
  char map[1024];
  if (facts.listRegular && facts.listOwner != 0) {
    int mapFd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (mapFd >= 0) {
      facts.uidMap = map;
      facts.uidMapLength = ReadSmallFile(mapFd, map, sizeof map);
      close(mapFd);
    }
    int overflowFd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
    if (overflowFd >= 0) {
      char number[16];
      long numberLength = ReadSmallFile(overflowFd, number, sizeof number);
      close(overflowFd);
      std::size_t at = 0;
      std::uint64_t value = 0;
      if (numberLength > 0 &&
          ReadNumber(number, static_cast<std::size_t>(numberLength), at, &value)) {
        facts.overflow = static_cast<uid_t>(value);
      }
    }
  }
  facts.inside = getuid();
  return DecideSupervision(facts);
}
}  // namespace lumarkin::winsock
