/*
 * Turns an options record and its phrase, domain and news group lists into one filter image byte
 * buffer. BuildImage gathers records through ImageRecords. ImageRecords checks each entry's level,
 * folds the option switches into per-level actions and keeps each kept entry's text in one shared
 * pool of NUL-ended strings. Phrases are compiled into an automaton blob, and hosts become IPv4,
 * IPv6 or name records. LayOut then writes a zeroed header, appends each section aligned to 8
 * bytes, computes the checksum over everything after the header and only then copies the filled
 * header in. Entries that cannot be used become lines in the build's problems.
 */
#include "engine/publish/image_writer.h"

#include <algorithm>
#include <cstring>

#include "format/host_entry.h"
#include "format/image.h"
#include "format/image_view.h"
#include "phrase/compiler.h"
#include "platform/safe_text.h"
#include "platform/textio.h"

namespace lumarkin::filter {
namespace {

// An entry's text: the field up to its NUL, or its first 127 bytes when a
// damaged field has none.
std::string EntryText(const ScanElement& element) {
  return std::string(element.Text, strnlen(element.Text, sizeof element.Text - 1));
}

std::string Lower(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

// Precondition: level is 1, 2 or 3, since it indexes Levels[level - 1], and callers check this
// first. Censor and Disconnect depend on their own flag alone. Log also needs EnableLogging and
// Email needs EnableNotification, so a level whose only flag is Log yields 0 when logging is off.
std::uint16_t ActionsOfLevel(const OptionsRecord& options, int level) {
  const ::LevelActions& flags = options.Levels[level - 1];
  std::uint16_t actions = 0;
  if (flags.Censor != 0) actions |= kActionCensor;
  if (flags.Log != 0 && options.EnableLogging != 0) actions |= kActionLog;
  if (flags.Email != 0 && options.EnableNotification != 0) actions |= kActionEmail;
  if (flags.Disconnect != 0) actions |= kActionDisconnect;
  return actions;
}

// A null list counts as empty, and a Count outside 0..VARNOSK_MAX_ELEMENTS is clamped: a damaged
// count of -5 gives 0, and one past the maximum gives the maximum. Callers index Elements only
// below this result.
int ListCount(const ScanList* list) {
  if (list == nullptr) return 0;
  return std::clamp<int>(list->Count, 0, VARNOSK_MAX_ELEMENTS);
}

// Pads with zero bytes to the next multiple of 8: a size of 13 becomes 16, and a size of 16 stays.
void Align(std::vector<std::uint8_t>& bytes) {
  while (bytes.size() % 8 != 0) bytes.push_back(0);
}

// Copies the records' raw bytes as one section, after padding so the section starts on an 8-byte
// boundary, and returns that offset with the byte size. With 13 bytes so far and three 4-byte
// records, the buffer grows to 16 and then 28, and the section is {16, 12}. An empty vector gives
// a zero-size section at the aligned end.
template <class Record>
ImageSection AppendRecords(std::vector<std::uint8_t>& bytes, const std::vector<Record>& records) {
  Align(bytes);
  ImageSection section{static_cast<std::uint32_t>(bytes.size()),
                       static_cast<std::uint32_t>(records.size() * sizeof(Record))};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(records.data());
  bytes.insert(bytes.end(), raw, raw + section.size);
  return section;
}

// A pool of NUL-ended strings in which Add returns where each one starts. Adding "ab" and then "c"
// to an empty pool gives offsets 0 and 3. Equal texts are stored again, not shared.
class Texts {
 public:
  std::uint32_t Add(const std::string& text) {
    auto offset = static_cast<std::uint32_t>(pool_.size());
    pool_.insert(pool_.end(), text.begin(), text.end());
    pool_.push_back('\0');
    return offset;
  }
  const std::vector<std::uint8_t>& Pool() const { return pool_; }

 private:
  std::vector<std::uint8_t> pool_;
};

// The contact section's bytes: the supervisor's name and e-mail address as
// entered in the options, blanks at either end taken off; empty when
// neither is there. Only those two fields: nothing of the mail server.
std::vector<std::uint8_t> ContactSection(const OptionsRecord& options) {
  auto field = [](const char* text, std::size_t size) {
    // strnlen stops at size - 1, so a field without a NUL still yields at most size - 1 characters
    // before trimming.
    return std::string(platform::Trim(std::string(text, strnlen(text, size - 1))));
  };
  const std::string name = field(options.SupervisorName, sizeof options.SupervisorName);
  const std::string address = field(options.SupervisorAddress, sizeof options.SupervisorAddress);
  if (name.empty() && address.empty()) return {};
  ContactHeader header{};
  // Each text is cut to kMaxContactText bytes, and the header's two lengths are exactly what is
  // copied below, so the bytes after the header split by them.
  header.nameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), kMaxContactText));
  header.addressLength =
      static_cast<std::uint16_t>(std::min<std::size_t>(address.size(), kMaxContactText));
  std::vector<std::uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  bytes.insert(bytes.end(), name.begin(), name.begin() + header.nameLength);
  bytes.insert(bytes.end(), address.begin(), address.begin() + header.addressLength);
  return bytes;
}

// The schedule section's bytes: its header, then the transitions (one at
// offset 0 when there are none, or more than a section holds).
std::vector<std::uint8_t> ScheduleSection(const OptionsRecord& options,
                                          const ScheduleTable& schedule,
                                          std::vector<std::string>& problems) {
  ScheduleHeader header{};
  // The levels flag is set when any level's mask leaves out an hour, and the no-Internet flag when
  // that mask holds any hour. The default table sets neither.
  for (int level = 0; level < 3; ++level) {
    header.levelHours[level] = schedule.levels[level];
    if (!schedule.levels[level].Full()) header.flags |= kScheduleLevels;
  }
  header.noInternetHours = schedule.noInternet;
  if (!schedule.noInternet.Empty()) header.flags |= kScheduleNoInternet;
  if (options.EnableLogging != 0) header.flags |= kScheduleLogged;
  header.clockOffset = schedule.clockOffset;
  header.tableEnd = schedule.tableEnd;
  std::vector<ZoneTransition> transitions = schedule.transitions;
  // The table is kept only when it has at most kMaxZoneTransitions entries, every offset lies
  // within plus or minus kMaxZoneOffset, and start times rise strictly; starts of 100 then 100
  // fail the last test. The loop stops at the first failure.
  bool usable = transitions.size() <= kMaxZoneTransitions;
  for (std::size_t i = 0; i < transitions.size() && usable; ++i) {
    usable = transitions[i].offset <= kMaxZoneOffset && transitions[i].offset >= -kMaxZoneOffset &&
             (i == 0 || transitions[i].start > transitions[i - 1].start);
    // Zeroing reserved makes the copied bytes, and so the checksum, independent of whatever the
    // field held.
    transitions[i].reserved = 0;
  }
  if (!usable) {
    // A program refuses an image whose table is not one; better UTC than no
    // filter at all.
    problems.push_back(
        "The time zone's changes cannot be put in the filter image: "
        "schedules follow UTC");
    transitions.clear();
  }
  if (transitions.empty()) transitions.push_back(ZoneTransition{0, 0, 0});
  header.transitionCount = static_cast<std::uint32_t>(transitions.size());
  // The section is the header's bytes followed directly by transitionCount transitions, with no
  // padding between them.
  std::vector<std::uint8_t> section(sizeof header + transitions.size() * sizeof(ZoneTransition));
  std::memcpy(section.data(), &header, sizeof header);
  std::memcpy(section.data() + sizeof header, transitions.data(),
              transitions.size() * sizeof(ZoneTransition));
  return section;
}

// The records of an image, gathered list by list before they are laid out.
class ImageRecords {
 public:
  // Both are held by reference, so the options and the problems list must outlive the object;
  // every Add call reports into problems.
  ImageRecords(const OptionsRecord& options, std::vector<std::string>& problems)
      : options_(options), problems_(problems) {}

  void AddPhrases(const ScanList* phraseList);
  void AddHosts(const ScanList* domainList);
  void AddGroups(const ScanList* groupList);

  // LayOut copies flags into the header and lays out entries, phraseEntries, phraseBlob, hosts and
  // groups as sections in that order; host and group records point into entries by index.
  std::uint32_t flags = 0;
  std::vector<EntryRecord> entries;
  std::vector<std::uint16_t> phraseEntries;
  std::vector<std::uint8_t> phraseBlob;
  std::vector<HostRecord> hosts;
  std::vector<GroupRecord> groups;
  Texts texts;

 private:
  int AddEntry(std::uint8_t kind, int index, const ScanElement& element, const char* listName);

  const OptionsRecord& options_;
  std::vector<std::string>& problems_;
};

// Adds an entry of a list that is switched on, if its level does anything.
int ImageRecords::AddEntry(std::uint8_t kind, int index, const ScanElement& element,
                           const char* listName) {
  std::string text = EntryText(element);
  // Returns the new record's index in entries, or -1 when the entry is left out. A level outside
  // 1..3 is reported, with the text passed through SafeText with a limit of 127. A level with no
  // actions left is dropped silently.
  int level = element.Level;
  if (level < 1 || level > 3) {
    problems_.push_back(std::string(listName) + " entry " + std::to_string(index + 1) + " \"" +
                        platform::SafeText(text, 127) + "\" has no level 1, 2 or 3: not used");
    return -1;
  }
  std::uint16_t actions = ActionsOfLevel(options_, level);
  if (actions == 0) return -1;
  EntryRecord record{};
  record.kind = kind;
  record.level = static_cast<std::uint8_t>(level);
  record.actions = actions;
  record.index = static_cast<std::uint16_t>(index);
  // textLength excludes the NUL that Texts adds. index is the entry's place in its list counted
  // from 0, while reports count from 1.
  record.textLength = static_cast<std::uint16_t>(text.size());
  record.textOffset = texts.Add(text);
  entries.push_back(record);
  return static_cast<int>(entries.size() - 1);
}

void ImageRecords::AddPhrases(const ScanList* phraseList) {
  std::vector<std::string> patterns;
  std::vector<int> patternEntries;
  // Only entries that AddEntry keeps become patterns, so patterns[i] belongs to
  // entries[patternEntries[i]]. If list entries 0 and 2 are kept and are the first entries, they
  // map to entries 0 and 1.
  for (int i = 0; i < ListCount(phraseList); ++i) {
    int entry = AddEntry(kEntryPhrase, i, phraseList->Elements[i], "Phrase");
    if (entry < 0) continue;
    patterns.push_back(EntryText(phraseList->Elements[i]));
    patternEntries.push_back(entry);
  }
  if (patterns.empty()) return;
  // The compiler's problems are passed on as they are, and the mapping below is made regardless,
  // so phraseEntries has one item per pattern.
  CompiledPhrases compiled = CompilePhrases(patterns);
  for (const std::string& problem : compiled.problems) problems_.push_back(problem);
  // The automaton numbers patterns by their place in `patterns`; an entry
  // left out keeps its number but never matches.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    phraseEntries.push_back(static_cast<std::uint16_t>(patternEntries[i]));
  }
  // The image carries the compiled blob for matching; phrase texts reach it only through the entry
  // records' text pool.
  phraseBlob = std::move(compiled.blob);
  flags |= kImagePhrases;
}

void ImageRecords::AddHosts(const ScanList* domainList) {
  // kImageHostLists is set whenever domain scanning is on, even with no host entries, while
  // kImageHosts below needs at least one host record.
  flags |= kImageHostLists;
  for (int i = 0; i < ListCount(domainList); ++i) {
    const ScanElement& element = domainList->Elements[i];
    std::string name = NormaliseHostEntry(EntryText(element));
    // An entry that normalises to nothing is reported only when it would otherwise have been used,
    // that is, when its level is 1 to 3 and has an action. AddEntry is not reached for it, so a
    // bad level is not reported as well.
    if (name.empty()) {
      if (element.Level >= 1 && element.Level <= 3 &&
          ActionsOfLevel(options_, element.Level) != 0) {
        problems_.push_back("Domain entry " + std::to_string(i + 1) + " \"" +
                            platform::SafeText(EntryText(element), 127) +
                            "\" is not a host name or address: not used");
      }
      continue;
    }
    // The entry record keeps the text as typed; a name record also stores the normalised form in
    // the pool.
    int entry = AddEntry(kEntryHost, i, element, "Domain");
    if (entry < 0) continue;
    HostRecord host{};
    host.entry = static_cast<std::uint16_t>(entry);
    // IPv4 is tried before IPv6, and only text that parses as neither is stored as a name. Address
    // records keep the parsed bytes and no text of their own.
    if (ParseIPv4(name.data(), name.size(), host.address)) {
      host.type = kHostIPv4;
    } else if (ParseIPv6(name.data(), name.size(), host.address)) {
      host.type = kHostIPv6;
    } else {
      host.type = kHostName;
      host.nameLength = static_cast<std::uint16_t>(name.size());
      host.nameOffset = texts.Add(name);
    }
    hosts.push_back(host);
  }
  if (!hosts.empty()) flags |= kImageHosts;
}

void ImageRecords::AddGroups(const ScanList* groupList) {
  for (int i = 0; i < ListCount(groupList); ++i) {
    const ScanElement& element = groupList->Elements[i];
    // Group names are trimmed and lowered first, so blank entries are skipped without a report,
    // and the stored name can differ from the entry's text.
    std::string name = Lower(std::string(platform::Trim(EntryText(element))));
    if (name.empty()) continue;
    int entry = AddEntry(kEntryNewsGroup, i, element, "News group");
    if (entry < 0) continue;
    GroupRecord group{};
    group.entry = static_cast<std::uint16_t>(entry);
    group.nameLength = static_cast<std::uint16_t>(name.size());
    group.nameOffset = texts.Add(name);
    groups.push_back(group);
  }
  if (!groups.empty()) flags |= kImageNewsGroups;
}

// The image's bytes: its header, then each section in turn, aligned, and
// the checksum over all but the header.
std::vector<std::uint8_t> LayOut(const ImageRecords& records, const OptionsRecord& options,
                                 std::uint64_t generation, const ScheduleTable& schedule,
                                 std::uint16_t safeSearch, std::vector<std::string>& problems) {
  // A zeroed, header-sized block comes first so that section offsets count from the image's start;
  // the real header is copied over it last.
  std::vector<std::uint8_t> bytes(sizeof(ImageHeader), 0);
  ImageHeader header{};
  std::memcpy(header.magic, kImageMagic, sizeof kImageMagic);
  header.version = kImageVersion;
  header.headerSize = sizeof(ImageHeader);
  header.generation = generation;
  header.flags = records.flags;
  header.entryCount = static_cast<std::uint32_t>(records.entries.size());
  header.phraseCount = static_cast<std::uint32_t>(records.phraseEntries.size());
  header.hostCount = static_cast<std::uint32_t>(records.hosts.size());
  header.groupCount = static_cast<std::uint32_t>(records.groups.size());
  for (int level = 1; level <= 3; ++level) {
    header.levelActions[level - 1] = ActionsOfLevel(options, level);
  }
  // The safeSearch choice is kept only when filtering is on; otherwise the header holds 0.
  header.safeSearch = (records.flags & kImageFiltering) != 0 ? safeSearch : 0;
  header.entries = AppendRecords(bytes, records.entries);
  header.phraseEntries = AppendRecords(bytes, records.phraseEntries);
  header.phrases = AppendRecords(bytes, records.phraseBlob);
  header.hosts = AppendRecords(bytes, records.hosts);
  header.groups = AppendRecords(bytes, records.groups);
  header.texts = AppendRecords(bytes, records.texts.Pool());
  // ScheduleSection may add a problem line here. The schedule and contact sections are written
  // even when filtering is off.
  header.schedule = AppendRecords(bytes, ScheduleSection(options, schedule, problems));
  header.contact = AppendRecords(bytes, ContactSection(options));
  // A final pad makes the size a multiple of 8 even when the contact section is empty or of odd
  // length.
  Align(bytes);
  header.size = static_cast<std::uint32_t>(bytes.size());
  // The checksum covers only the bytes after the header, so copying the header in afterwards does
  // not change it.
  header.checksum =
      BlobChecksum(bytes.data() + sizeof(ImageHeader), bytes.size() - sizeof(ImageHeader));
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

}  // namespace

// Wraps the buffer overload: the result is the first `length` bytes the overload reports in a
// kHostEntrySize buffer.
std::string NormaliseHostEntry(const std::string& typed) {
  char name[kHostEntrySize];
  std::size_t length = NormaliseHostEntry(typed.data(), typed.size(), name, sizeof name);
  return std::string(name, length);
}

ImageBuild BuildImage(const OptionsRecord& options, const ScanList* phraseList,
                      const ScanList* domainList, const ScanList* groupList,
                      std::uint64_t generation, const ScheduleTable& schedule,
                      std::uint16_t safeSearch) {
  ImageBuild build;
  ImageRecords records(options, build.problems);
  // With EnableSystem off, nothing is gathered and kImageFiltering stays clear, so LayOut also
  // writes no safeSearch. Each list additionally needs its own switch.
  if (options.EnableSystem != 0) {
    records.flags |= kImageFiltering;
    if (options.EnablePhraseScanning != 0) records.AddPhrases(phraseList);
    if (options.EnableDomainScanning != 0) records.AddHosts(domainList);
    if (options.EnableNewsGroupsScanning != 0) records.AddGroups(groupList);
  }
  build.bytes = LayOut(records, options, generation, schedule, safeSearch, build.problems);
  // An image over kImageSizeLimit is replaced by the result of a call with value-initialised
  // options and null lists, carrying the same generation and schedule; that call's build is
  // returned in place of this one.
  if (build.bytes.size() > kImageSizeLimit) {
    // Cannot happen with 63 entries a list and the automaton's own cap; an
    // image a program would refuse must not be published.
    build.problems.push_back("The filter image is too large: nothing is filtered");
    return BuildImage(OptionsRecord{}, nullptr, nullptr, nullptr, generation, schedule);
  }
  return build;
}

}  // namespace lumarkin::filter
