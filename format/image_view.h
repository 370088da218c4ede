// Reading a filter image (format/image.h): the checks a program makes before
// it trusts a mapped image, and the look-ups of hosts, addresses and news
// groups. Freestanding (no allocation, no libstdc++), for the sockets
// module; the engine's tests use it too.
//
// How hosts and news groups match (the phrase rules are in matcher.h):
//  - A host name entry matches that name and every name below it, without
//    regard to case or a trailing dot: "example.com" matches "example.com",
//    "WWW.Example.COM." and "a.b.example.com", not "badexample.com".
//  - An address entry (IPv4 or IPv6) matches a connection to that address;
//    an IPv4 address also matches its IPv4-mapped IPv6 form. A host name
//    that is itself an address literal is looked up as that address.
//  - A news-group entry matches that group's name exactly, without regard to
//    case.
// Whether an entry that matches counts now is its level's schedule's
// business (EntryInForce); so are the hours with no Internet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/address.h"
#include "format/host_name.h"
#include "format/image.h"
#include "phrase/matcher.h"

namespace lumarkin::filter {

class ImageView {
 public:
  // Checks an image whole before anything of it is used: header, size,
  // checksum, every section inside the image and aligned, counts that fit
  // their sections, every text inside the texts section and terminated,
  // every entry number in range, and the phrase automaton. False: the image
  // is not to be used.
  bool Attach(const void* data, std::size_t size) {
    base_ = nullptr;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (data == nullptr || size < sizeof(ImageHeader) || size > kImageSizeLimit) return false;
    if ((reinterpret_cast<std::uintptr_t>(data) & 7) != 0) return false;
    const auto* header = static_cast<const ImageHeader*>(data);
    if (std::memcmp(header->magic, kImageMagic, sizeof kImageMagic) != 0) return false;
    // A version 2 image (no contact) is read as well; its header ends
    // before the contact field, which is then not looked at.
    const bool withContact = header->version == kImageVersion;
    const std::uint32_t headerSize =
        withContact ? sizeof(ImageHeader) : kImageHeaderSizeWithoutContact;
    if ((!withContact && header->version != kImageVersionWithoutContact) ||
        header->headerSize != headerSize || header->size != size || size < headerSize) {
      return false;
    }
    if (BlobChecksum(bytes + headerSize, size - headerSize) != header->checksum) {
      return false;
    }
    const ImageSection* sections[] = {&header->entries, &header->phraseEntries, &header->phrases,
                                      &header->hosts,   &header->groups,        &header->texts,
                                      &header->schedule, &header->contact};
    for (const ImageSection* section : sections) {
      if (section == &header->contact && !withContact) break;
      if ((section->offset & 7) != 0 || section->offset < headerSize ||
          section->offset > size || section->size > size - section->offset) {
        return false;
      }
    }
    const ContactHeader* contact = nullptr;
    if (withContact && header->contact.size > 0) {
      if (header->contact.size < sizeof(ContactHeader)) return false;
      contact = reinterpret_cast<const ContactHeader*>(bytes + header->contact.offset);
      if (contact->reserved != 0 || contact->nameLength > kMaxContactText ||
          contact->addressLength > kMaxContactText ||
          header->contact.size !=
              sizeof(ContactHeader) + contact->nameLength + contact->addressLength) {
        return false;
      }
    }
    if (header->entryCount > 0xFFFF ||
        header->entries.size != header->entryCount * sizeof(EntryRecord) ||
        header->phraseEntries.size != header->phraseCount * sizeof(std::uint16_t) ||
        header->hosts.size != header->hostCount * sizeof(HostRecord) ||
        header->groups.size != header->groupCount * sizeof(GroupRecord)) {
      return false;
    }
    const char* texts = reinterpret_cast<const char*>(bytes + header->texts.offset);
    const std::uint32_t textsSize = header->texts.size;
    auto textFits = [&](std::uint32_t offset, std::uint32_t length) {
      return offset < textsSize && length < textsSize - offset && texts[offset + length] == '\0';
    };
    const auto* entries = reinterpret_cast<const EntryRecord*>(bytes + header->entries.offset);
    for (std::uint32_t i = 0; i < header->entryCount; ++i) {
      if (!textFits(entries[i].textOffset, entries[i].textLength)) return false;
      if (entries[i].level < 1 || entries[i].level > 3) return false;
    }
    const auto* phraseEntries =
        reinterpret_cast<const std::uint16_t*>(bytes + header->phraseEntries.offset);
    for (std::uint32_t i = 0; i < header->phraseCount; ++i) {
      if (phraseEntries[i] >= header->entryCount) return false;
    }
    const auto* hosts = reinterpret_cast<const HostRecord*>(bytes + header->hosts.offset);
    for (std::uint32_t i = 0; i < header->hostCount; ++i) {
      if (hosts[i].entry >= header->entryCount) return false;
      if (hosts[i].type == kHostName) {
        if (hosts[i].nameLength == 0 || hosts[i].nameLength > kMaxHostName ||
            !textFits(hosts[i].nameOffset, hosts[i].nameLength)) {
          return false;
        }
      } else if (hosts[i].type != kHostIPv4 && hosts[i].type != kHostIPv6) {
        return false;
      }
    }
    const auto* groups = reinterpret_cast<const GroupRecord*>(bytes + header->groups.offset);
    for (std::uint32_t i = 0; i < header->groupCount; ++i) {
      if (groups[i].entry >= header->entryCount ||
          !textFits(groups[i].nameOffset, groups[i].nameLength)) {
        return false;
      }
    }
    if (!ScheduleFits(bytes + header->schedule.offset, header->schedule.size)) return false;
    hasPhrases_ = header->phraseCount > 0;
    if (hasPhrases_) {
      if (!phrases_.Attach(bytes + header->phrases.offset, header->phrases.size)) return false;
      if (phrases_.PatternCount() != header->phraseCount) return false;
    }
    header_ = header;
    entries_ = entries;
    phraseEntries_ = phraseEntries;
    hosts_ = hosts;
    groups_ = groups;
    texts_ = texts;
    schedule_ = reinterpret_cast<const ScheduleHeader*>(bytes + header->schedule.offset);
    transitions_ = reinterpret_cast<const ZoneTransition*>(schedule_ + 1);
    contact_ = contact;
    base_ = bytes;
    return true;
  }

  bool Attached() const { return base_ != nullptr; }
  std::uint64_t Generation() const { return header_->generation; }
  std::uint32_t Flags() const { return header_->flags; }
  bool Filtering() const { return (header_->flags & kImageFiltering) != 0; }
  bool ScansPhrases() const { return hasPhrases_ && (header_->flags & kImagePhrases) != 0; }
  bool ScansHosts() const { return header_->hostCount > 0 && (header_->flags & kImageHosts) != 0; }
  bool ScansNewsGroups() const {
    return header_->groupCount > 0 && (header_->flags & kImageNewsGroups) != 0;
  }
  // Whether the subscribed lists' host set counts (format/host_set.h).
  bool ScansHostLists() const {
    return (header_->flags & (kImageFiltering | kImageHostLists)) ==
           (kImageFiltering | kImageHostLists);
  }
  // The actions of the three levels, for the host set's hits, whatever the
  // hour (LevelActionsNow below heeds the schedules).
  const std::uint16_t* LevelActions() const { return header_->levelActions; }
  // The search services answered with their SafeSearch addresses.
  std::uint16_t SafeSearch() const { return Filtering() ? header_->safeSearch : 0; }

  std::uint32_t EntryCount() const { return header_->entryCount; }
  const EntryRecord& Entry(std::uint32_t index) const { return entries_[index]; }
  const char* EntryText(const EntryRecord& entry) const { return texts_ + entry.textOffset; }

  const PhraseMatcher& Phrases() const { return phrases_; }
  // The entry of a pattern number the automaton reports (checked at Attach).
  std::uint16_t PhraseEntryIndex(std::uint32_t pattern) const {
    return phraseEntries_[pattern < header_->phraseCount ? pattern : 0];
  }
  const EntryRecord& PhraseEntry(std::uint32_t pattern) const {
    return entries_[PhraseEntryIndex(pattern)];
  }

  // ---- Schedules (format/schedule.h) ----
  // `now` is the reader's clock: a callable giving seconds since 1970, UTC.
  // It is called only when the answer depends on the hour.

  // Whether a level's entries count at this hour.
  template <class Clock>
  bool LevelInForce(int level, Clock&& now) const {
    if ((schedule_->flags & kScheduleLevels) == 0 || level < 1 || level > 3) return true;
    return schedule_->levelHours[level - 1].Has(HourAt(now()));
  }
  template <class Clock>
  bool EntryInForce(const EntryRecord& entry, Clock&& now) const {
    return LevelInForce(entry.level, now);
  }
  // The actions of the three levels at this hour, for the host set's hits
  // (HostSetView::Find): a level outside its hours does nothing, so a name
  // listed only at such levels is no hit.
  struct LevelActionsAt {
    std::uint16_t actions[3];
  };
  template <class Clock>
  LevelActionsAt LevelActionsNow(Clock&& now) const {
    LevelActionsAt at{
        {header_->levelActions[0], header_->levelActions[1], header_->levelActions[2]}};
    if ((schedule_->flags & kScheduleLevels) == 0) return at;
    int hour = HourAt(now());
    for (int level = 0; level < 3; ++level) {
      if (!schedule_->levelHours[level].Has(hour)) at.actions[level] = 0;
    }
    return at;
  }
  // Whether any hour of the week has no Internet: when not, NoInternetNow
  // is false without a look at the clock.
  bool HasNoInternetHours() const { return (schedule_->flags & kScheduleNoInternet) != 0; }
  template <class Clock>
  bool NoInternetNow(Clock&& now) const {
    return HasNoInternetHours() && schedule_->noInternetHours.Has(HourAt(now()));
  }
  // Whether a refusal for "no Internet" is logged.
  bool LogsNoInternet() const { return (schedule_->flags & kScheduleLogged) != 0; }
  // The local hour of the week at `clock` (seconds since 1970, UTC, by the
  // reader's clock; the image's clock offset is added here).
  int HourAt(std::int64_t clock) const {
    return HourOfWeekAt(transitions_, schedule_->transitionCount, clock + schedule_->clockOffset);
  }
  // The local hour of the week (0..167) at which the Internet is back, when
  // `now` is in an hour with none: the first later hour that has it; -1
  // when every hour of the week is without.
  template <class Clock>
  int InternetBackAt(Clock&& now) const {
    const int hour = HourAt(now());
    for (int ahead = 1; ahead < kHoursPerWeek; ++ahead) {
      const int later = (hour + ahead) % kHoursPerWeek;
      if (!schedule_->noInternetHours.Has(later)) return later;
    }
    return -1;
  }
  const ScheduleHeader& Schedule() const { return *schedule_; }
  const ZoneTransition* Transitions() const { return transitions_; }

  // Whom the block page names to ask (format/image.h's ContactHeader):
  // the texts and their lengths, null and 0 where the image names none.
  struct Contact {
    const char* name = nullptr;
    std::size_t nameLength = 0;
    const char* address = nullptr;
    std::size_t addressLength = 0;
  };
  Contact WhomToAsk() const {
    Contact who;
    if (contact_ == nullptr) return who;
    const char* texts = reinterpret_cast<const char*>(contact_ + 1);
    if (contact_->nameLength > 0) {
      who.name = texts;
      who.nameLength = contact_->nameLength;
    }
    if (contact_->addressLength > 0) {
      who.address = texts + contact_->nameLength;
      who.addressLength = contact_->addressLength;
    }
    return who;
  }

  // The entry matching a host name (any case, a trailing dot, an address
  // literal, "[...]" around an IPv6 literal), or -1.
  int FindHost(const char* name, std::size_t length) const {
    if (!ScansHosts()) return -1;
    HostName host;
    if (!NormaliseHostName(name, length, host)) return -1;
    return FindHost(host);
  }

  // The entry matching a name normalised (format/host_name.h), or -1.
  int FindHost(const HostName& name) const {
    if (!ScansHosts() || name.length == 0) return -1;
    if (name.family != 0) return FindAddress(name.family, name.address);
    for (std::uint32_t i = 0; i < header_->hostCount; ++i) {
      const HostRecord& host = hosts_[i];
      if (host.type == kHostName &&
          IsAtOrBelow(name.text, name.length, texts_ + host.nameOffset, host.nameLength)) {
        return host.entry;
      }
    }
    return -1;
  }

  // The entry matching an address (family 4 with 4 bytes, or 6 with 16
  // bytes), or -1. An IPv4-mapped IPv6 address is looked up as IPv4.
  int FindAddress(int family, const std::uint8_t* address) const {
    if (!ScansHosts()) return -1;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (family == 6 && std::memcmp(address, kMappedPrefix, 12) == 0) {
      family = 4;
      address += 12;
    }
    for (std::uint32_t i = 0; i < header_->hostCount; ++i) {
      const HostRecord& host = hosts_[i];
      if (family == 4 && host.type == kHostIPv4 && std::memcmp(host.address, address, 4) == 0) {
        return host.entry;
      }
      if (family == 6 && host.type == kHostIPv6 && std::memcmp(host.address, address, 16) == 0) {
        return host.entry;
      }
    }
    return -1;
  }

  // The entry matching a news-group name (any case), or -1.
  int FindGroup(const char* name, std::size_t length) const {
    if (!ScansNewsGroups() || name == nullptr) return -1;
    for (std::uint32_t i = 0; i < header_->groupCount; ++i) {
      const GroupRecord& group = groups_[i];
      if (group.nameLength != length) continue;
      const char* expected = texts_ + group.nameOffset;
      std::size_t k = 0;
      while (k < length && LowerAscii(name[k]) == expected[k]) ++k;
      if (k == length) return group.entry;
    }
    return -1;
  }

 private:
  // The schedule section: its size that of its transitions, at most
  // kMaxZoneTransitions of them, in strict order, with offsets a zone can
  // have; flags and reserved bytes known.
  static bool ScheduleFits(const std::uint8_t* section, std::uint32_t size) {
    if (size < sizeof(ScheduleHeader)) return false;
    const auto* schedule = reinterpret_cast<const ScheduleHeader*>(section);
    std::uint32_t count = schedule->transitionCount;
    if (count == 0 || count > kMaxZoneTransitions ||
        size != sizeof(ScheduleHeader) + count * sizeof(ZoneTransition)) {
      return false;
    }
    if ((schedule->flags & ~(kScheduleLevels | kScheduleNoInternet | kScheduleLogged)) != 0) {
      return false;
    }
    for (std::uint8_t byte : schedule->reserved) {
      if (byte != 0) return false;
    }
    // Far enough from the ends of the clock that adding it cannot overflow.
    constexpr std::int64_t kCenturies = 100LL * 366 * 86400 * 100;
    if (schedule->clockOffset > kCenturies || schedule->clockOffset < -kCenturies) return false;
    const auto* transitions = reinterpret_cast<const ZoneTransition*>(schedule + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (transitions[i].offset > kMaxZoneOffset || transitions[i].offset < -kMaxZoneOffset ||
          transitions[i].reserved != 0 ||
          (i > 0 && transitions[i].start <= transitions[i - 1].start)) {
        return false;
      }
    }
    return true;
  }

  const std::uint8_t* base_ = nullptr;
  const ImageHeader* header_ = nullptr;
  const EntryRecord* entries_ = nullptr;
  const std::uint16_t* phraseEntries_ = nullptr;
  const HostRecord* hosts_ = nullptr;
  const GroupRecord* groups_ = nullptr;
  const char* texts_ = nullptr;
  const ScheduleHeader* schedule_ = nullptr;
  const ZoneTransition* transitions_ = nullptr;
  const ContactHeader* contact_ = nullptr;
  PhraseMatcher phrases_;
  bool hasPhrases_ = false;
};

}  // namespace lumarkin::filter
