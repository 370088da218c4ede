// The supervised accounts' list, /etc/lumarkin/supervised.conf, which root
// writes (scripts/supervise.sh). This is its one reader: the sockets
// module's system copy reads it at load, the engine as the machine-wide
// service reads it at start, and the scripts ask lumarkin-supervised
// (scripts/supervised/supervised_tool.cpp). Freestanding: the module reads
// it in its constructor, before the program's own code runs.
//
// A line is one of
//   uid N        a supervised account, in the shared profile
//   uid N NAME   a supervised account, in the profile NAME
//   service N    the account the filter's service runs as (user lumarkin)
// where N is a uid in decimal: 1 to 10 digits, at most 4294967294 ((uid_t)-1
// is no uid), and NAME a profile's name: 1 to 32 of a-z, 0-9, "_" and "-",
// a letter first (so that "uid 1001 1002" stays a mistake).
// A profile is a Windows directory of its own with a service of its own
// (scripts/supervise.sh); the shared profile is the one there was before
// profiles. A uid's first line decides its profile. Words are separated by spaces or tabs (a CR
// counts as a blank, for a list saved with CRLF line ends); "#" starts a comment that runs to the
// end of its line; a line of blanks and comment says nothing.
//
// A line is a mistake when it does not have two words (three for a uid
// line with a profile), when its number is no uid, when its profile's name
// is no name, when its first word is neither keyword, when it lists
// root (uid 0) or the service's own account as supervised, or when it is a
// second "service" line. A list without a "service" line supervises nobody:
// without the service's account, nothing the service publishes can be
// trusted. What to do about a mistake is the caller's: the scripts refuse
// the whole list and name the line; the module and the service, which
// cannot refuse to start, go by the lines that are right.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarkin::filter {

inline constexpr char kSupervisedListPath[] = "/etc/lumarkin/supervised.conf";

enum class SupervisedLineKind : std::uint8_t { kUid, kService, kMistake };

enum class SupervisedMistake : std::uint8_t {
  kNone,
  kNotTwoWords,     // not "uid N", "uid N NAME" or "service N"
  kNotAProfile,     // `word` is no profile's name
  kNotAUid,         // `word` is no uid
  kUnknownKeyword,  // `word` is neither "uid" nor "service"
  kRoot,            // "uid 0"
  kServiceAccount,  // "uid N" with N the service's own account
  kSecondService,   // a "service" line after the first
};

struct SupervisedLine {
  std::size_t number = 0;  // counted from 1
  SupervisedLineKind kind = SupervisedLineKind::kMistake;
  SupervisedMistake mistake = SupervisedMistake::kNone;
  std::uint32_t value = 0;     // the uid the line names, once its number is read
  const char* word = nullptr;  // kNotAUid, kUnknownKeyword, kNotAProfile: the word
  std::size_t wordLength = 0;
  const char* profile = nullptr;  // kUid: the profile's name, in the text; none
  std::size_t profileLength = 0;  // for the shared profile
};

inline constexpr std::size_t kProfileNameMax = 32;

// Whether `text` is a profile's name: 1 to 32 of a-z, 0-9, "_" and "-", a
// letter first (so that it is safe as a file name, in a unit's name and in
// a rule, and no uid).
inline bool IsProfileName(const char* text, std::size_t length) {
  if (length == 0 || length > kProfileNameMax || text[0] < 'a' || text[0] > 'z') return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Reads a uid written in decimal (the whole of `text`); false for anything
// else.
inline bool ReadUid(const char* text, std::size_t length, std::uint32_t* uid) {
  if (length == 0 || length > 10) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (value > 0xFFFFFFFEULL) return false;
  *uid = static_cast<std::uint32_t>(value);
  return true;
}

// What keeps `uid` from being a supervised account: root, or the service's
// own account when the service is known; kNone when nothing does.
inline SupervisedMistake SupervisedUidMistake(std::uint32_t uid, bool serviceKnown,
                                              std::uint32_t service) {
  if (uid == 0) return SupervisedMistake::kRoot;
  if (serviceKnown && uid == service) return SupervisedMistake::kServiceAccount;
  return SupervisedMistake::kNone;
}

class SupervisedList {
 public:
  // Reads the list's text (not copied: it must outlive the reader).
  SupervisedList(const char* text, std::size_t length) : text_(text), length_(length) {
    Lines([this](std::size_t number, const Words& words) {
      SupervisedLine line = Classify(number, words, /*serviceFound=*/false);
      if (line.kind != SupervisedLineKind::kService) return true;
      hasService_ = true;
      service_ = line.value;
      serviceLine_ = number;
      return false;
    });
  }

  bool HasService() const { return hasService_; }
  // The service's account (the first "service" line), 0 without one.
  std::uint32_t Service() const { return service_; }
  // The number of that line, 0 without one.
  std::size_t ServiceLine() const { return serviceLine_; }

  // Calls visit(const SupervisedLine&) for every line that says something,
  // in order.
  template <class Visit>
  void ForEachLine(Visit&& visit) const {
    Lines([&](std::size_t number, const Words& words) {
      visit(Classify(number, words, hasService_));
      return true;
    });
  }

  // Calls found(uid) for each supervised uid, in the list's order (a uid
  // listed twice comes twice); none when the list names no service.
  template <class Found>
  void ForEachSupervised(Found&& found) const {
    if (!hasService_) return;
    ForEachLine([&](const SupervisedLine& line) {
      if (line.kind == SupervisedLineKind::kUid) found(line.value);
    });
  }

  bool Supervises(std::uint32_t uid) const { return Find(uid); }

  // The profile of a supervised `uid` (its first line): true, with the
  // name in `name` and `length` (none, 0, for the shared profile); false
  // when the uid is not supervised.
  bool ProfileOf(std::uint32_t uid, const char** name, std::size_t* length) const {
    SupervisedLine line;
    if (!Find(uid, &line)) return false;
    *name = line.profile;
    *length = line.profileLength;
    return true;
  }

  // Calls found(uid, name, length) for each supervised uid as
  // ForEachSupervised does, with its line's profile (none, 0: the shared
  // profile).
  template <class Found>
  void ForEachSupervisedProfile(Found&& found) const {
    ForEachSupervisedLine(
        [&](const SupervisedLine& line) { found(line.value, line.profile, line.profileLength); });
  }

 private:
  struct Words {
    int count = 0;  // 0 to 3, or 4 for "more than three"
    const char* first[3] = {};
    std::size_t length[3] = {};
  };

  // The first line of a supervised `uid`, copied to `found` when given;
  // false when there is none.
  bool Find(std::uint32_t uid, SupervisedLine* found = nullptr) const {
    bool seen = false;
    ForEachSupervisedLine([&](const SupervisedLine& line) {
      if (seen || line.value != uid) return;
      seen = true;
      if (found != nullptr) *found = line;
    });
    return seen;
  }

  template <class Visit>
  void ForEachSupervisedLine(Visit&& visit) const {
    if (!hasService_) return;
    ForEachLine([&](const SupervisedLine& line) {
      if (line.kind == SupervisedLineKind::kUid) visit(line);
    });
  }

  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  // Calls line(number, words) for each line with words, until it returns
  // false.
  template <class Line>
  void Lines(Line&& line) const {
    std::size_t at = 0;
    std::size_t number = 0;
    while (at < length_) {
      ++number;
      std::size_t end = at;
      while (end < length_ && text_[end] != '\n') ++end;
      std::size_t contentEnd = at;
      while (contentEnd < end && text_[contentEnd] != '#') ++contentEnd;
      Words words;
      std::size_t word = at;
      while (word < contentEnd) {
        while (word < contentEnd && IsBlank(text_[word])) ++word;
        if (word == contentEnd) break;
        std::size_t wordEnd = word;
        while (wordEnd < contentEnd && !IsBlank(text_[wordEnd])) ++wordEnd;
        if (words.count == 3) {
          words.count = 4;
          break;
        }
        words.first[words.count] = text_ + word;
        words.length[words.count] = wordEnd - word;
        ++words.count;
        word = wordEnd;
      }
      if (words.count > 0 && !line(number, words)) return;
      at = end + 1;
    }
  }

  static bool Is(const char* word, std::size_t length, const char* keyword) {
    std::size_t i = 0;
    for (; i < length && keyword[i] != '\0'; ++i) {
      if (word[i] != keyword[i]) return false;
    }
    return i == length && keyword[i] == '\0';
  }

  // What a line with words is. The first "service" line is a service line
  // whatever comes before it, so that a uid line is checked against the
  // service's account wherever the two stand.
  SupervisedLine Classify(std::size_t number, const Words& words, bool serviceFound) const {
    SupervisedLine line;
    line.number = number;
    bool uidLine = Is(words.first[0], words.length[0], "uid");
    if (words.count != 2 && !(words.count == 3 && uidLine)) {
      line.mistake = SupervisedMistake::kNotTwoWords;
      return line;
    }
    if (!ReadUid(words.first[1], words.length[1], &line.value)) {
      line.mistake = SupervisedMistake::kNotAUid;
      line.word = words.first[1];
      line.wordLength = words.length[1];
      return line;
    }
    if (Is(words.first[0], words.length[0], "service")) {
      if (serviceFound && number != serviceLine_) {
        line.mistake = SupervisedMistake::kSecondService;
      } else {
        line.kind = SupervisedLineKind::kService;
      }
      return line;
    }
    if (!uidLine) {
      line.mistake = SupervisedMistake::kUnknownKeyword;
      line.word = words.first[0];
      line.wordLength = words.length[0];
      return line;
    }
    if (words.count == 3) {
      if (!IsProfileName(words.first[2], words.length[2])) {
        line.mistake = SupervisedMistake::kNotAProfile;
        line.word = words.first[2];
        line.wordLength = words.length[2];
        return line;
      }
      line.profile = words.first[2];
      line.profileLength = words.length[2];
    }
    line.mistake = SupervisedUidMistake(line.value, serviceFound, service_);
    if (line.mistake == SupervisedMistake::kNone) {
      line.kind = SupervisedLineKind::kUid;
    } else {
      line.profile = nullptr;
      line.profileLength = 0;
    }
    return line;
  }

  const char* text_;
  std::size_t length_;
  bool hasService_ = false;
  std::uint32_t service_ = 0;
  std::size_t serviceLine_ = 0;
};

}  // namespace lumarkin::filter
