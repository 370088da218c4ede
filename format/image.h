// The filter image: the options compiled into one read-only file that every
// filtered program maps, and the control block that says which image is in
// force. The engine (zanderyl.dll) writes both; the sockets module
// (winsock.dll) reads them. This header is the one description of both
// formats, and it is freestanding (no allocation, no libstdc++), since the
// sockets module includes it.
//
// Files, in the Windows directory's runtime folder (engine/publish/publisher.h
// writes them; format/published.h is the one way a program maps them):
//   filter.control   the control block, ControlBlock, at offset 0. Made once
//                    by the engine and then only changed in place, so that a
//                    program maps it once and watches `generation`.
//   filter.image     the image in force: written whole under a temporary
//                    name, renamed into place, and only then announced by
//                    raising `generation`. Never changed after it is
//                    published: a program that maps it keeps a valid image
//                    for as long as it keeps the mapping, whatever the
//                    engine publishes later.
//   filter.hosts     the host set of the subscribed lists (format/host_set.h),
//                    published the same way and announced by the control
//                    block's hostSetGeneration; programs map it at their
//                    first look-up of a name.
//
// The image, all numbers little-endian, every section 8-byte aligned:
//   ImageHeader        at offset 0
//   entries            EntryRecord[entryCount]: every list entry in force
//   phrase entries     std::uint16_t[phraseCount]: the entry of each pattern
//                      of the phrase automaton, by pattern number
//   phrase automaton   the blob of phrase/matcher.h (PhraseMatcher::Attach)
//   hosts              HostRecord[hostCount]
//   news groups        GroupRecord[groupCount]
//   texts              the entries' texts and the hosts' and groups'
//                      normalised names, each NUL-terminated
//   schedule           the levels' hours, the hours with no Internet and
//                      the local time's offsets (format/schedule.h)
//   contact            whom the block page names to ask (ContactHeader,
//                      then the name's and the address's bytes); version 3
// Entries are only in the image when their kind is switched on and their
// actions (after the switches are folded in) are not empty. An image whose
// flags lack kImageFiltering filters nothing (the whole system is off).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/schedule.h"
#include "phrase/checksum.h"

namespace lumarkin::filter {

inline constexpr char kControlFileName[] = "filter.control";
inline constexpr char kImageFileName[] = "filter.image";
inline constexpr char kImageTemporaryPrefix[] = "filter.image.new-";

// ---- The control block ------------------------------------------------------
inline constexpr char kControlMagic[8] = {'L', 'M', 'K', 'C', 'T', 'R', 'L', '1'};

enum : std::uint32_t {
  kControlEmpty = 0,      // no image was ever published
  kControlPublished = 1,  // filter.image is in force
  kControlWithdrawn = 2,  // the engine stopped: nothing is filtered
};

struct ControlBlock {
  char magic[8];
  // Raised after each publication and withdrawal; programs compare it with
  // the generation of the image they use.
  std::atomic<std::uint64_t> generation;
  std::atomic<std::uint32_t> state;  // kControl*
  std::uint32_t enginePid;           // for information only
  // The TLS gateway's PROXY listener on 127.0.0.1 (host byte order), kept by
  // the engine across the gateway's restarts; 0 when there is none. The
  // sockets module sends there the connections whose TLS it cannot read
  // (gateway/gateway.h). A module that predates the field reads it as
  // reserved and ignores it.
  std::atomic<std::uint32_t> gatewayPort;
  std::uint8_t reserved[28];
  // The host set of the subscribed lists in force (format/host_set.h,
  // filter.hosts): changed after each publication of one, 0 while there is
  // none. Programs map the set anew when it changes.
  std::atomic<std::uint64_t> hostSetGeneration;
};
static_assert(sizeof(ControlBlock) == 64);
static_assert(offsetof(ControlBlock, gatewayPort) == 24);
static_assert(offsetof(ControlBlock, hostSetGeneration) == 56);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
inline constexpr std::size_t kControlFileSize = 4096;

// ---- The image --------------------------------------------------------------
inline constexpr char kImageMagic[8] = {'L', 'M', 'K', 'F', 'I', 'L', 'T', 0};
// Version 3 added the contact section at the header's end; a reader takes
// a version 2 image too (as one with no contact), never a newer one.
inline constexpr std::uint32_t kImageVersion = 3;
inline constexpr std::uint32_t kImageVersionWithoutContact = 2;
inline constexpr std::uint32_t kImageHeaderSizeWithoutContact = 120;
// The engine keeps images below this size; a program refuses larger files.
inline constexpr std::uint64_t kImageSizeLimit = 4u << 20;

enum : std::uint32_t {
  kImageFiltering = 1,   // EnableSystem: anything is filtered at all
  kImagePhrases = 2,     // EnablePhraseScanning and some phrase is in force
  kImageHosts = 4,       // EnableDomainScanning and some host is in force
  kImageNewsGroups = 8,  // EnableNewsGroupsScanning and some group is in force
  kImageHostLists = 16,  // EnableDomainScanning: the subscribed lists' host set counts
};

// The search services whose look-ups are answered with their SafeSearch
// addresses (format/safe_search.h), as bits.
enum : std::uint16_t {
  kSafeSearchGoogle = 1,
  kSafeSearchYouTubeModerate = 2,
  kSafeSearchYouTubeStrict = 4,
  kSafeSearchBing = 8,
  kSafeSearchDuckDuckGo = 16,
  kSafeSearchBrave = 32,
};

// The actions of a violation level, as bits. Each bit is on only when both
// the level's flag and the switch that governs it are on (EnableLogging for
// kActionLog, EnableNotification for kActionEmail).
enum : std::uint16_t {
  kActionCensor = 1,
  kActionLog = 2,
  kActionEmail = 4,
  kActionDisconnect = 8,
};

// Whether a listed host is refused (not looked up, not connected to): its
// level censors or disconnects. The sockets module and the resolver share
// this one rule.
inline bool RefusesHost(std::uint16_t actions) {
  return (actions & (kActionCensor | kActionDisconnect)) != 0;
}

// Kinds of entries (engine/reports/violation.h's ViolationKind uses the same
// numbers). A host list hit has no entry of the image: its report names the
// list and the listed name (format/report.h).
// (format/report.h's kReportNoInternet, 5, follows them.)
enum : std::uint8_t { kEntryPhrase = 1, kEntryHost = 2, kEntryNewsGroup = 3, kEntryHostList = 4 };

struct ImageSection {
  std::uint32_t offset;  // from the start of the image; 8-byte aligned
  std::uint32_t size;    // bytes
};

struct ImageHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerSize;  // sizeof(ImageHeader)
  std::uint64_t generation;  // the control block's generation at publication
  std::uint32_t size;        // of the whole image, header included
  std::uint32_t flags;       // kImage*
  // BlobChecksum (phrase/checksum.h) of every byte after the header.
  std::uint64_t checksum;
  std::uint32_t entryCount;
  std::uint32_t phraseCount;
  std::uint32_t hostCount;
  std::uint32_t groupCount;
  ImageSection entries;
  ImageSection phraseEntries;
  ImageSection phrases;
  ImageSection hosts;
  ImageSection groups;
  ImageSection texts;
  // The actions of each level (kAction*, switches folded in), for the hits
  // of the subscribed lists, which carry a level but no entry.
  std::uint16_t levelActions[3];
  std::uint16_t safeSearch;  // kSafeSearch*; only while kImageFiltering
  ImageSection schedule;
  // Version 3 on: whom to ask (ContactHeader); size 0 when nobody is named.
  ImageSection contact;
};
static_assert(sizeof(ImageHeader) == 128);
static_assert(offsetof(ImageHeader, levelActions) == 104);
static_assert(offsetof(ImageHeader, schedule) == 112);
static_assert(offsetof(ImageHeader, contact) == kImageHeaderSizeWithoutContact);

// The person who looks after the filter, as the supervisor entered them in
// the options (their name and e-mail address, nothing of the mail server):
// the block page tells whom to ask. The name's bytes, then the address's,
// follow; the section is exactly that long.
struct ContactHeader {
  std::uint16_t nameLength;
  std::uint16_t addressLength;
  std::uint32_t reserved;  // zero
};
static_assert(sizeof(ContactHeader) == 8);
// Each text is at most this long (the options hold 127 bytes).
inline constexpr std::uint16_t kMaxContactText = 255;

// Stamps into a whole image (`size` bytes) the control block's generation
// that will announce it (the header is outside the checksum).
inline void StampImageGeneration(std::uint8_t* bytes, std::size_t size,
                                 std::uint64_t generation) {
  if (size < sizeof(ImageHeader)) return;
  std::memcpy(bytes + offsetof(ImageHeader, generation), &generation, sizeof generation);
}

// One entry of a list, with what its level does.
struct EntryRecord {
  std::uint8_t kind;      // kEntry*
  std::uint8_t level;     // 1, 2 or 3
  std::uint16_t actions;  // kAction* above, switches folded in
  std::uint16_t index;    // its place in its list (0..62)
  std::uint16_t textLength;
  std::uint32_t textOffset;  // into the texts section: the entry as typed
};
static_assert(sizeof(EntryRecord) == 12);

enum : std::uint8_t { kHostName = 1, kHostIPv4 = 2, kHostIPv6 = 3 };

// A host entry: a name (lower case, no trailing dot), which matches itself
// and every name below it, or an address, which matches a connection to it.
struct HostRecord {
  std::uint16_t entry;  // into entries
  std::uint8_t type;    // kHost*
  std::uint8_t reserved;
  std::uint16_t nameLength;
  std::uint16_t reserved2;
  std::uint32_t nameOffset;  // into texts (kHostName)
  std::uint8_t address[16];  // kHostIPv4: the first 4 bytes; kHostIPv6: all
};
static_assert(sizeof(HostRecord) == 28);

// A news-group entry: the group's name in lower case.
struct GroupRecord {
  std::uint16_t entry;
  std::uint16_t nameLength;
  std::uint32_t nameOffset;  // into texts
};
static_assert(sizeof(GroupRecord) == 8);

}  // namespace lumarkin::filter
