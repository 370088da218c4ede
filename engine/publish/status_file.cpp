// The engine's state for the Status page (status_file.h).
#include "engine/publish/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/safe_text.h"
#include "platform/textio.h"

namespace lumarkin::filter {

namespace {

// ReadFilterStatusFile rejects any file whose first line differs from this one.
constexpr char kFirstLine[] = "lumarkin-filter-status 1";
// At most this many bytes of the file are read.
constexpr std::size_t kFileLimit = 64 * 1024;
constexpr std::size_t kTextLimit = 200;

template <class Number>
bool ReadNumber(std::string_view text, Number& number) {
  // Blanks around the number are trimmed first, and an empty value fails. from_chars reads from
  // the start, so "12 x" still gives 12.
  text = platform::Trim(text);
  return !text.empty() &&
         std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc();
}

// The first word of `text` (up to a blank), taken off it.
std::string_view TakeWord(std::string_view& text) {
  // Blanks at both ends go first. "a  b" gives "a" and leaves " b", whose blank the next call
  // trims. With no blank left, the whole text is the word and text becomes empty.
  text = platform::Trim(text, " ");
  std::size_t blank = text.find(' ');
  std::string_view word = text.substr(0, blank);
  text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  return word;
}

}  // namespace

// Each line is a key, a blank and its value. Flags are written as 1 or 0, and free text goes
// through SafeText, capped at kTextLimit, or four times that for runtime.
std::string FilterStatusText(const FilterStatusFile& status) {
  std::ostringstream text;
  text << kFirstLine << "\n";
  text << "service " << (status.service ? 1 : 0) << "\n";
  if (!status.profile.empty()) text << "profile " << platform::SafeText(status.profile, kTextLimit) << "\n";
  text << "pid " << status.pid << "\n";
  text << "started " << status.started << "\n";
  text << "since " << status.since << "\n";
  text << "runtime " << platform::SafeText(status.runtime, 4 * kTextLimit) << "\n";
  text << "generation " << status.generation << "\n";
  text << "filtering " << (status.filtering ? 1 : 0) << "\n";
  text << "entries " << status.phrases << " " << status.hosts << " " << status.groups << "\n";
  text << "safesearch " << status.safeSearch << "\n";
  text << "hour " << status.hour << "\n";
  text << "nointernet " << (status.noInternet ? 1 : 0) << "\n";
  text << "levels " << status.levels[0] << " " << status.levels[1] << " " << status.levels[2]
       << "\n";
  for (const FilterStatusFile::List& list : status.lists)
    text << "list " << list.names << " " << platform::SafeText(list.name, kTextLimit) << "\n";
  for (const FilterStatusFile::Account& account : status.accounts)
    text << "account " << account.uid << " " << platform::SafeText(account.name, kTextLimit) << "\n";
  return text.str();
}

bool WriteFilterStatus(const std::string& path, const FilterStatusFile& status) {
  if (path.empty()) return false;
  const std::string text = FilterStatusText(status);
  return platform::ReplaceFileWhole(path, text, 0644);
}

std::optional<FilterStatusFile> ReadFilterStatusFile(const std::string& path) {
  std::string text;
  if (!platform::ReadFileStart(path, kFileLimit, text)) return std::nullopt;
  std::string_view rest = text;
  if (platform::TakeLine(rest) != kFirstLine) return std::nullopt;
  FilterStatusFile status;
  // Only the pid line is required. Unknown keys are ignored and missing ones keep
  // FilterStatusFile's defaults, so extra lines do not stop the read.
  bool hasPid = false;
  while (!rest.empty()) {
    std::string_view value = platform::TakeLine(rest);
    const std::string_view key = TakeWord(value);
    if (key == "service") {
      status.service = value == "1";
    } else if (key == "profile") {
      status.profile = std::string(value);
    } else if (key == "pid") {
      // A later pid line overrides an earlier one, and an unparsable last one makes the whole read
      // fail.
      hasPid = ReadNumber(value, status.pid);
    } else if (key == "started") {
      ReadNumber(value, status.started);
    } else if (key == "since") {
      ReadNumber(value, status.since);
    } else if (key == "runtime") {
      status.runtime = std::string(value);
    } else if (key == "generation") {
      ReadNumber(value, status.generation);
    } else if (key == "filtering") {
      status.filtering = value == "1";
    } else if (key == "entries") {
      ReadNumber(TakeWord(value), status.phrases);
      ReadNumber(TakeWord(value), status.hosts);
      ReadNumber(TakeWord(value), status.groups);
    } else if (key == "safesearch") {
      ReadNumber(value, status.safeSearch);
    } else if (key == "hour") {
      ReadNumber(value, status.hour);
    } else if (key == "nointernet") {
      status.noInternet = value == "1";
    } else if (key == "levels") {
      // Each of the three levels is true unless its word is exactly 0, so a missing word reads as
      // empty and therefore as true.
      for (bool& level : status.levels) level = TakeWord(value) != "0";
    } else if (key == "list") {
      FilterStatusFile::List list;
      // A line whose number does not parse is dropped. The rest of the line, blanks included, is
      // the name.
      if (ReadNumber(TakeWord(value), list.names)) {
        list.name = std::string(value);
        status.lists.push_back(list);
      }
    } else if (key == "account") {
      FilterStatusFile::Account account;
      if (ReadNumber(TakeWord(value), account.uid)) {
        account.name = std::string(value);
        status.accounts.push_back(account);
      }
    }
  }
  if (!hasPid) return std::nullopt;
  return status;
}

std::uint64_t ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::string stat;
  if (!file || !std::getline(file, stat)) return 0;
  // The fields after the command's name: the state is the third field, the
  // start time the 22nd.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Fields 3 through 21 are dropped, 19 words in all, so the next word read is field 22.
  for (int field = 3; field < 22; ++field) TakeWord(rest);
  std::uint64_t ticks = 0;
  return ReadNumber(TakeWord(rest), ticks) ? ticks : 0;
}

// A matching pid alone could belong to a later process that reused it. Comparing the recorded
// start ticks with the pid's current ones tells the two apart, and a started of 0 never counts.
bool EngineRuns(const FilterStatusFile& status) {
  return status.pid > 0 && status.started != 0 &&
         ProcessStartTicks(static_cast<pid_t>(status.pid)) == status.started;
}

}  // namespace lumarkin::filter
