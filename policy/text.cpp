// The policy files' text: the options record's exact text and the other
// parts' files, written and read (policy.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/safe_text.h"
#include "platform/textio.h"
#include "policy/policy.h"

namespace lumarkin::policy {
namespace {

// Section names of the three scan lists, in the order of copy.lists and of the PhraseList,
// DomainList and NewsGroupList pointers.
constexpr const char* kListSections[3] = {"Phrases", "Domains", "NewsGroups"};
constexpr const char* kLevelActionKeys[4] = {"Censor", "Log", "Email", "Disconnect"};
// Flags(record)[i] is the i-th uint16_t counted from EnableSystem, so these keys have to follow
// the record's field order.
constexpr const char* kFlagKeys[6] = {"EnableSystem",         "EnableLogging",
                                      "EnableNotification",   "EnablePhraseScanning",
                                      "EnableDomainScanning", "EnableNewsGroupsScanning"};
// Indexes 0 to 2 go to schedules.levels and index 3 goes to noInternet, both when reading and when
// writing.
constexpr const char* kScheduleKeys[4] = {"Level1", "Level2", "Level3", "NoInternet"};
// YouTube, at index 1, takes 0 to 2; every other key takes 0 or 1 (ParseSafeSearch).
constexpr const char* kSafeSearchKeys[5] = {"Google", "YouTube", "Bing", "DuckDuckGo", "Brave"};
// As the settings file has always read them (settings_file.cpp).
constexpr std::size_t kListValueLimit = 4095;

// These read consecutive uint16_t fields as an array: six starting at EnableSystem, and four
// starting at Censor for Actions.
uint16_t* Flags(OptionsRecord& record) { return &record.EnableSystem; }
const uint16_t* Flags(const OptionsRecord& record) { return &record.EnableSystem; }
uint16_t* Actions(LevelActions& level) { return &level.Censor; }
const uint16_t* Actions(const LevelActions& level) { return &level.Censor; }

// A field's text as the options file writes it.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto hex = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    // Only the first and last bytes count as edges, because Reader::Parse trims blanks and tabs
    // from both ends of each value.
    bool edge = at == 0 || at + 1 == text.size();
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == ' ' && edge) {
      hex(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else if (std::size_t length = byte >= 0x80 ? platform::Utf8SequenceLength(text, at) : 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    } else {
      hex(byte);
    }
    ++at;
  }
  return out;
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- The files' lines --------------------------------------------------------------

struct Entry {
  std::string key;
  std::string value;
  int line = 0;
};

// A [section] together with its entries in file order and the line of its header.
struct Section {
  std::string name;
  int line = 0;
  std::vector<Entry> entries;
};

// Compares whole names without regard to case; used for both section names and keys.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The file's reader: its sections with their keys, and the one message
// that says where it went wrong.
class Reader {
 public:
  // name_ starts every problem message.
  explicit Reader(const std::string& name) : name_(name) {}

  // Splits text into sections and entries and stops at the first bad line. Blank lines and lines
  // starting with # or ; are skipped, a CR before the newline is dropped, and section names must
  // be unique regardless of case. Repeated keys are accepted here; Value refuses them later.
  bool Parse(std::string_view text) {
    if (!text.empty() && text.back() != '\n') {
      int lines = 1;
      for (char c : text) lines += c == '\n';
      return Fail(lines, "the last line has no line end: the file seems cut short");
    }
    int number = 0;
    while (!text.empty()) {
      std::string_view line = platform::TakeLine(text);
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view trimmed = platform::Trim(line, " \t");
      if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
      if (trimmed.find('\0') != std::string_view::npos) return Fail(number, "a NUL byte");
      if (trimmed[0] == '[') {
        if (trimmed.back() != ']') return Fail(number, "a section's name has no closing ']'");
        // The name is the text between the brackets, trimmed, so [ Level 1 ] names Level 1.
        std::string name(platform::Trim(trimmed.substr(1, trimmed.size() - 2), " \t"));
        for (const Section& section : sections_) {
          if (SameName(section.name, name)) {
            return Fail(number, "[" + name + "] again (first on line " +
                                    std::to_string(section.line) + ")");
          }
        }
        sections_.push_back({name, number, {}});
        continue;
      }
      // The line is split at the first '=', so a value may itself contain '='.
      std::size_t equals = trimmed.find('=');
      if (equals == std::string_view::npos) {
        return Fail(number, "neither a [section], a Key=Value nor a comment");
      }
      std::string key(platform::Trim(trimmed.substr(0, equals), " \t"));
      if (key.empty()) return Fail(number, "a value without a key");
      if (sections_.empty()) return Fail(number, "\"" + key + "\" before any [section]");
      sections_.back().entries.push_back(
          {key, std::string(platform::Trim(trimmed.substr(equals + 1), " \t")), number});
    }
    return true;
  }

  const std::vector<Section>& Sections() const { return sections_; }
  // Returns the first section whose name matches regardless of case. The pointer stays valid
  // because sections_ no longer changes after Parse.
  Section* Find(std::string_view name) {
    for (Section& section : sections_)
      if (SameName(section.name, name)) return &section;
    return nullptr;
  }

  // Every section must be one of `known`.
  bool OnlySections(std::initializer_list<std::string_view> known) {
    for (const Section& section : sections_) {
      bool found = false;
      for (std::string_view name : known) found = found || SameName(section.name, name);
      if (!found) return Fail(section.line, "unknown section [" + section.name + "]");
    }
    return true;
  }

  // The section, which must be there.
  Section* Need(std::string_view name) {
    Section* section = Find(name);
    if (section == nullptr) {
      // A missing section is reported at the file's last used line, which is 1 when the file has
      // none.
      Fail(LastLine(), "no [" + std::string(name) + "] section");
      return nullptr;
    }
    return section;
  }

  // The one value of `key` in `section`; false (said) when missing or twice.
  bool Value(Section& section, std::string_view key, Entry*& entry) {
    entry = nullptr;
    for (Entry& candidate : section.entries) {
      if (!SameName(candidate.key, key)) continue;
      // A second match fails even when both values are the same.
      if (entry != nullptr) {
        return Fail(candidate.line, std::string(key) + " again in [" + section.name +
                                        "] (first on line " + std::to_string(entry->line) + ")");
      }
      entry = &candidate;
    }
    if (entry == nullptr) {
      return Fail(section.line, "[" + section.name + "] has no " + std::string(key));
    }
    return true;
  }

  // Every key of the section is one of `known` (said before a missing
  // one: a misspelt key is both).
  template <typename Keys>
  bool OnlyKeys(const Section& section, const Keys& known) {
    for (const Entry& entry : section.entries) {
      bool found = false;
      for (std::string_view key : known) found = found || SameName(entry.key, key);
      if (!found) {
        return Fail(entry.line, "unknown key \"" + entry.key + "\" in [" + section.name + "]");
      }
    }
    return true;
  }

  // A decimal number within [low, high].
  bool Number(Entry& entry, long long low, long long high, long long& number) {
    const std::string& text = entry.value;
    char* end = nullptr;
    errno = 0;
    number = std::strtoll(text.c_str(), &end, 10);
    bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                    (text[0] == '-' && text.size() > 1));
    if (!digits || errno != 0 || *end != '\0' || number < low || number > high) {
      return Fail(entry.line, entry.key + "=" + text + " is not a number from " +
                                  std::to_string(low) + " to " + std::to_string(high));
    }
    return true;
  }

  // An escaped text of at most `limit` bytes, without a NUL.
  bool Text(const Entry& entry, std::string_view escaped, std::size_t limit, std::string& text) {
    text.clear();
    for (std::size_t at = 0; at < escaped.size(); ++at) {
      char c = escaped[at];
      if (c != '\\') {
        text += c;
        continue;
      }
      if (at + 1 < escaped.size() && escaped[at + 1] == '\\') {
        text += '\\';
        ++at;
        continue;
      }
      // Both digits must be present before the end; otherwise hex is false and the error path
      // runs.
      bool hex = at + 3 < escaped.size() && escaped[at + 1] == 'x';
      int high = hex ? HexDigit(escaped[at + 2]) : -1;
      int low = hex ? HexDigit(escaped[at + 3]) : -1;
      if (high < 0 || low < 0) {
        return Fail(entry.line, entry.key + ": a '\\' that is neither \"\\\\\" nor \"\\xHH\"");
      }
      if (high == 0 && low == 0) return Fail(entry.line, entry.key + ": \\x00 would end the text");
      text += static_cast<char>(high * 16 + low);
      at += 3;
    }
    if (text.size() > limit) {
      return Fail(entry.line, entry.key + " is longer than " + std::to_string(limit) + " bytes");
    }
    return true;
  }

  // Keeps only the latest message. Each check returns this false, so callers stop at the first
  // problem and Problem() reports that one.
  bool Fail(int line, const std::string& why) {
    problem_ = name_ + ", line " + std::to_string(line) + ": " + why;
    return false;
  }
  const std::string& Problem() const { return problem_; }

 private:
  // The greatest line number held by a section header or an entry; blank and comment lines after
  // them do not count.
  int LastLine() const {
    int last = 1;
    for (const Section& section : sections_) {
      last = std::max(last, section.line);
      for (const Entry& entry : section.entries) last = std::max(last, entry.line);
    }
    return last;
  }

  std::string name_;
  std::vector<Section> sections_;
  std::string problem_;
};

// ---- Each part ----------------------------------------------------------------------

bool FieldText(Reader& reader, Section& section, const char* key, char* field, std::size_t size) {
  Entry* entry = nullptr;
  std::string text;
  if (!reader.Value(section, key, entry) || !reader.Text(*entry, entry->value, size - 1, text))
    return false;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Requires [Options], [Level 1] to [Level 3] and the three list sections, and allows no other
// section. [Options] and each level must hold every one of their known keys exactly once. List
// sections hold only Entry lines, each with a level of 0 to 65535 and an escaped text.
bool ParseOptions(Reader& reader, OptionsCopy& copy) {
  std::initializer_list<std::string_view> known = {
      "Options", "Level 1", "Level 2", "Level 3", "Phrases", "Domains", "NewsGroups"};
  if (!reader.OnlySections(known)) return false;
  OptionsRecord& record = copy.record;
  Section* options = reader.Need("Options");
  if (options == nullptr) return false;
  std::vector<std::string_view> optionKeys(std::begin(kFlagKeys), std::end(kFlagKeys));
  optionKeys.insert(optionKeys.end(), {"SupervisorName", "SupervisorAddress", "MailHost",
                                       "MailPort", "PasswordVerifier"});
  if (!reader.OnlyKeys(*options, optionKeys)) return false;
  Entry* entry = nullptr;
  long long number = 0;
  for (int flag = 0; flag < 6; ++flag) {
    if (!reader.Value(*options, kFlagKeys[flag], entry) || !reader.Number(*entry, 0, 65535, number))
      return false;
    Flags(record)[flag] = static_cast<uint16_t>(number);
  }
  if (!FieldText(reader, *options, "SupervisorName", record.SupervisorName,
                 sizeof record.SupervisorName) ||
      !FieldText(reader, *options, "SupervisorAddress", record.SupervisorAddress,
                 sizeof record.SupervisorAddress) ||
      !FieldText(reader, *options, "MailHost", record.MailHost, sizeof record.MailHost) ||
      !FieldText(reader, *options, "PasswordVerifier", record.Password, sizeof record.Password)) {
    return false;
  }
  // MailPort accepts the full int32_t range, since it is stored as int32_t.
  if (!reader.Value(*options, "MailPort", entry) ||
      !reader.Number(*entry, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), number)) {
    return false;
  }
  record.MailPort = static_cast<int32_t>(number);
  for (int level = 0; level < 3; ++level) {
    Section* section = reader.Need("Level " + std::to_string(level + 1));
    if (section == nullptr || !reader.OnlyKeys(*section, kLevelActionKeys)) return false;
    for (int action = 0; action < 4; ++action) {
      if (!reader.Value(*section, kLevelActionKeys[action], entry) ||
          !reader.Number(*entry, 0, 65535, number))
        return false;
      Actions(record.Levels[level])[action] = static_cast<uint16_t>(number);
    }
  }
  for (int list = 0; list < 3; ++list) {
    Section* section = reader.Need(kListSections[list]);
    if (section == nullptr) return false;
    ScanList& scan = copy.lists[list];
    // Zeroing the list first leaves elements past Count, and the bytes after each text, at zero;
    // operator== compares these with memcmp.
    std::memset(&scan, 0, sizeof scan);
    for (Entry& item : section->entries) {
      if (!SameName(item.key, "Entry")) {
        return reader.Fail(item.line,
                           "unknown key \"" + item.key + "\" in [" + section->name + "]");
      }
      if (scan.Count >= VARNOSK_MAX_ELEMENTS) {
        return reader.Fail(item.line, "more than " + std::to_string(VARNOSK_MAX_ELEMENTS) +
                                          " entries in [" + section->name + "]");
      }
      // "<level> <text>": the text after the one blank that ends the level.
      std::size_t blank = item.value.find(' ');
      // With no blank, the whole value is the level and the text is empty. Example: Entry=2 bad
      // word gives level 2 and the text bad word.
      std::string levelText = item.value.substr(0, blank);
      Entry level{item.key, levelText, item.line};
      std::string text;
      // A temporary Entry lets the message name this line and show only the level text.
      if (!reader.Number(level, 0, 65535, number)) return false;
      std::string_view escaped =
          blank == std::string::npos ? std::string_view() : std::string_view(item.value).substr(blank + 1);
      // The limit leaves one byte of Text free, so the zeroed element always keeps an ending NUL.
      if (!reader.Text(item, escaped, sizeof scan.Elements[0].Text - 1, text)) return false;
      ScanElement& element = scan.Elements[scan.Count];
      element.Level = static_cast<uint16_t>(number);
      std::memcpy(element.Text, text.data(), text.size());
      ++scan.Count;
    }
  }
  return true;
}

// Sections must be [List 1], [List 2] and so on in file order, with no gap and at most
// kMaxHostLists of them. Name, Source and Level are required and Categories is optional. Values
// are taken raw, without Escape's decoding, which matches ListsText.
bool ParseLists(Reader& reader, std::vector<settings::HostListSetting>& lists) {
  lists.clear();
  for (const Section& section : reader.Sections()) {
    std::string expected = "List " + std::to_string(lists.size() + 1);
    if (!SameName(section.name, expected)) {
      return reader.Fail(section.line, "[" + section.name + "] where [" + expected +
                                           "] comes (the lists go [List 1], [List 2], ...)");
    }
    if (lists.size() >= static_cast<std::size_t>(settings::kMaxHostLists)) {
      return reader.Fail(section.line,
                         "more than " + std::to_string(settings::kMaxHostLists) + " lists");
    }
    // Find returns the same section in mutable form for Value; Parse has already made names
    // unique, so it cannot be a different section.
    Section& own = *reader.Find(section.name);
    static constexpr const char* kListKeys[] = {"Name", "Source", "Level", "Categories"};
    if (!reader.OnlyKeys(own, kListKeys)) return false;
    settings::HostListSetting list;
    Entry* entry = nullptr;
    long long level = 0;
    if (!reader.Value(own, "Name", entry)) return false;
    list.name = entry->value;
    if (list.name.size() > settings::kMaxListName) {
      return reader.Fail(entry->line, "Name is longer than " +
                                          std::to_string(settings::kMaxListName) + " bytes");
    }
    if (!reader.Value(own, "Source", entry)) return false;
    list.source = entry->value;
    if (list.source.empty() || list.source.size() > kListValueLimit) {
      return reader.Fail(entry->line, "Source is empty or longer than " +
                                          std::to_string(kListValueLimit) + " bytes");
    }
    // Level is limited to 1 to 3.
    if (!reader.Value(own, "Level", entry) || !reader.Number(*entry, 1, 3, level)) return false;
    list.level = static_cast<int>(level);
    // The loop only checks whether Categories is present at all. Value then finds it and refuses a
    // second one.
    for (Entry& candidate : own.entries) {
      if (!SameName(candidate.key, "Categories")) continue;
      if (!reader.Value(own, "Categories", entry)) return false;
      list.categories = entry->value;
      if (list.categories.size() > kListValueLimit) {
        return reader.Fail(entry->line, "Categories is longer than " +
                                            std::to_string(kListValueLimit) + " bytes");
      }
      break;
    }
    lists.push_back(std::move(list));
  }
  return true;
}

bool ParseSafeSearch(Reader& reader, settings::SafeSearchSettings& safe) {
  if (!reader.OnlySections({"SafeSearch"})) return false;
  Section* section = reader.Need("SafeSearch");
  if (section == nullptr || !reader.OnlyKeys(*section, kSafeSearchKeys)) return false;
  long long values[5] = {};
  for (int key = 0; key < 5; ++key) {
    Entry* entry = nullptr;
    if (!reader.Value(*section, kSafeSearchKeys[key], entry) ||
        !reader.Number(*entry, 0, key == 1 ? 2 : 1, values[key]))
      return false;
  }
  safe.google = values[0] != 0;
  // The 0 to 2 range checked above is cast straight to YouTubeRestriction.
  safe.youtube = static_cast<settings::YouTubeRestriction>(values[1]);
  safe.bing = values[2] != 0;
  safe.duckDuckGo = values[3] != 0;
  safe.brave = values[4] != 0;
  return true;
}

bool ParseSchedules(Reader& reader, schedule::ScheduleSettings& schedules) {
  if (!reader.OnlySections({"Schedules"})) return false;
  Section* section = reader.Need("Schedules");
  if (section == nullptr || !reader.OnlyKeys(*section, kScheduleKeys)) return false;
  for (int key = 0; key < 4; ++key) {
    Entry* entry = nullptr;
    if (!reader.Value(*section, kScheduleKeys[key], entry)) return false;
    // The message's 42 digits are the seven days of six hexadecimal digits each that SchedulesText
    // describes.
    std::optional<schedule::HourMask> mask = schedule::ParseMaskText(entry->value);
    if (!mask) {
      return reader.Fail(entry->line, std::string(kScheduleKeys[key]) +
                                          " is not the week's hours in 42 hexadecimal digits");
    }
    (key < 3 ? schedules.levels[key] : schedules.noInternet) = *mask;
  }
  return true;
}

// The text of a field of `size` bytes; nothing when it has no end there.
std::optional<std::string_view> FieldOf(const char* field, std::size_t size) {
  const void* end = std::memchr(field, '\0', size);
  if (end == nullptr) return std::nullopt;
  return std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(end) - field));
}

}  // namespace

// Zeroes the record and the lists, so padding and unused bytes compare equal under memcmp.
OptionsCopy::OptionsCopy() {
  std::memset(&record, 0, sizeof record);
  std::memset(lists, 0, sizeof lists);
}

// Compares byte by byte, so two copies are equal only when every byte matches, padding and unused
// elements included.
bool OptionsCopy::operator==(const OptionsCopy& other) const {
  return std::memcmp(&record, &other.record, sizeof record) == 0 &&
         std::memcmp(lists, other.lists, sizeof lists) == 0;
}

// Takes a checked copy of a live record. The fields before PhraseList are copied with memcpy, then
// each list is read through its resolved far pointer. Every text field must end in a NUL within
// its size, and every count must lie within 0 to VARNOSK_MAX_ELEMENTS. copy changes only on
// success; problem, when given, receives the reason.
bool CopyOptions(const OptionsRecord& record, OptionsCopy& copy, std::string* problem) {
  auto fail = [problem](const std::string& why) {
    if (problem != nullptr) *problem = why;
    return false;
  };
  OptionsCopy made;
  // PhraseList and the bytes after it are not copied and stay zero in made.
  std::memcpy(&made.record, &record, offsetof(OptionsRecord, PhraseList));
  const struct {
    const char* field;
    std::size_t size;
    const char* name;
  } texts[] = {{record.SupervisorName, sizeof record.SupervisorName, "SupervisorName"},
               {record.SupervisorAddress, sizeof record.SupervisorAddress, "SupervisorAddress"},
               {record.MailHost, sizeof record.MailHost, "MailHost"},
               {record.Password, sizeof record.Password, "PasswordVerifier"}};
  for (const auto& text : texts) {
    if (!FieldOf(text.field, text.size)) return fail(std::string(text.name) + " has no end");
  }
  const uint32_t pointers[3] = {record.PhraseList, record.DomainList, record.NewsGroupList};
  for (int list = 0; list < 3; ++list) {
    const auto* scan = static_cast<const ScanList*>(VARNOSK_ResolveFarPointer(pointers[list]));
    // A list whose pointer does not resolve stays empty in the copy.
    if (scan == nullptr) continue;
    if (scan->Count < 0 || scan->Count > VARNOSK_MAX_ELEMENTS) {
      return fail(std::string(kListSections[list]) + ": a count of " +
                  std::to_string(scan->Count));
    }
    made.lists[list].Count = scan->Count;
    for (int at = 0; at < scan->Count; ++at) {
      const ScanElement& element = scan->Elements[at];
      std::optional<std::string_view> text = FieldOf(element.Text, sizeof element.Text);
      if (!text) return fail(std::string(kListSections[list]) + ": an entry has no end");
      made.lists[list].Elements[at].Level = element.Level;
      // Only the text up to its NUL is copied, so the bytes after it stay zero.
      std::memcpy(made.lists[list].Elements[at].Text, text->data(), text->size());
    }
  }
  copy = made;
  return true;
}

// Writes a copy back into a live record. The fields before PhraseList come first, then each list
// is written over the one its pointer resolves to. The record's own list pointers survive because
// the copy stops before PhraseList.
void PutOptions(const OptionsCopy& copy, OptionsRecord& record) {
  std::memcpy(&record, &copy.record, offsetof(OptionsRecord, PhraseList));
  const uint32_t pointers[3] = {record.PhraseList, record.DomainList, record.NewsGroupList};
  for (int list = 0; list < 3; ++list) {
    auto* scan = static_cast<ScanList*>(VARNOSK_ResolveFarPointer(pointers[list]));
    if (scan != nullptr) std::memcpy(scan, &copy.lists[list], sizeof *scan);
  }
}

// Writes every section and key in the layout ParseOptions requires, with texts escaped. A text
// field without a NUL is written as its first size - 1 bytes, which also fits the reader's limit.
std::string OptionsText(const OptionsCopy& copy) {
  const OptionsRecord& record = copy.record;
  auto field = [](const char* text, std::size_t size) {
    return Escape(FieldOf(text, size).value_or(std::string_view(text, size - 1)));
  };
  std::string text =
      "# Lumarkin policy: the filter's options, every one of them (lumarkin-policy(1)).\n"
      "[Options]\n";
  for (int flag = 0; flag < 6; ++flag) {
    text += std::string(kFlagKeys[flag]) + "=" + std::to_string(Flags(record)[flag]) + "\n";
  }
  text += "SupervisorName=" + field(record.SupervisorName, sizeof record.SupervisorName) + "\n";
  text += "SupervisorAddress=" + field(record.SupervisorAddress, sizeof record.SupervisorAddress) +
          "\n";
  text += "MailHost=" + field(record.MailHost, sizeof record.MailHost) + "\n";
  text += "MailPort=" + std::to_string(record.MailPort) + "\n";
  text += "PasswordVerifier=" + field(record.Password, sizeof record.Password) + "\n";
  for (int level = 0; level < 3; ++level) {
    text += "\n[Level " + std::to_string(level + 1) + "]\n";
    for (int action = 0; action < 4; ++action) {
      text += std::string(kLevelActionKeys[action]) + "=" +
              std::to_string(Actions(record.Levels[level])[action]) + "\n";
    }
  }
  for (int list = 0; list < 3; ++list) {
    text += "\n[" + std::string(kListSections[list]) + "]\n";
    const ScanList& scan = copy.lists[list];
    // The loop also stops at VARNOSK_MAX_ELEMENTS, whatever Count holds.
    for (int at = 0; at < scan.Count && at < VARNOSK_MAX_ELEMENTS; ++at) {
      const ScanElement& element = scan.Elements[at];
      text += "Entry=" + std::to_string(element.Level) + " " +
              field(element.Text, sizeof element.Text) + "\n";
    }
  }
  return text;
}

// Lists are numbered from 1 in vector order, as ParseLists expects. Values are written without
// escaping, and Categories is left out when it is empty.
std::string ListsText(const std::vector<settings::HostListSetting>& lists) {
  std::string text = "# Lumarkin policy: the subscribed host lists (lumarkin-policy(1)).\n";
  int number = 0;
  for (const settings::HostListSetting& list : lists) {
    text += "\n[List " + std::to_string(++number) + "]\n";
    text += "Name=" + list.name + "\n";
    text += "Source=" + list.source + "\n";
    text += "Level=" + std::to_string(list.level) + "\n";
    if (!list.categories.empty()) text += "Categories=" + list.categories + "\n";
  }
  return text;
}

// YouTube is written as its number; the other engines are written as 1 or 0.
std::string SafeSearchText(const settings::SafeSearchSettings& safe) {
  auto flag = [](bool on) { return on ? "1" : "0"; };
  return std::string("# Lumarkin policy: SafeSearch (lumarkin-policy(1)).\n[SafeSearch]\n") +
         "Google=" + flag(safe.google) + "\n" +
         "YouTube=" + std::to_string(static_cast<int>(safe.youtube)) + "\n" +
         "Bing=" + flag(safe.bing) + "\n" + "DuckDuckGo=" + flag(safe.duckDuckGo) + "\n" +
         "Brave=" + flag(safe.brave) + "\n";
}

// Writes the four keys in kScheduleKeys order, each taking MaskText of its mask.
std::string SchedulesText(const schedule::ScheduleSettings& schedules) {
  std::string text =
      "# Lumarkin policy: the schedules, Monday to Sunday, six hexadecimal digits a day\n"
      "# (lumarkin-policy(1)).\n[Schedules]\n";
  for (int key = 0; key < 4; ++key) {
    const schedule::HourMask& mask = key < 3 ? schedules.levels[key] : schedules.noInternet;
    text += std::string(kScheduleKeys[key]) + "=" + schedule::MaskText(mask) + "\n";
  }
  return text;
}

// Parses one part's file into policy. The matching field of policy changes only when the whole
// file is valid. problem is set only on failure, to the first error, prefixed with name and the
// line.
bool ParsePart(Part part, std::string_view text, const std::string& name, Policy& policy,
               std::string& problem) {
  Reader reader(name);
  bool ok = reader.Parse(text);
  if (ok) {
    switch (part) {
      case Part::kOptions: {
        OptionsCopy copy;
        ok = ParseOptions(reader, copy);
        if (ok) policy.options = copy;
        break;
      }
      case Part::kLists: {
        std::vector<settings::HostListSetting> lists;
        ok = ParseLists(reader, lists);
        if (ok) policy.lists = std::move(lists);
        break;
      }
      case Part::kSafeSearch: {
        settings::SafeSearchSettings safe;
        ok = ParseSafeSearch(reader, safe);
        if (ok) policy.safeSearch = safe;
        break;
      }
      case Part::kSchedules: {
        schedule::ScheduleSettings schedules;
        ok = ParseSchedules(reader, schedules);
        if (ok) policy.schedules = schedules;
        break;
      }
    }
  }
  if (!ok) problem = reader.Problem();
  return ok;
}

}  // namespace lumarkin::policy
