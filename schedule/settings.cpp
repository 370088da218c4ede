// The schedules in the settings file (settings.h).
#include "schedule/settings.h"

#include <cerrno>
#include <cstdlib>

#include "format/address.h"

namespace lumarkin::schedule {
namespace {

constexpr const char* kLevelKeys[3] = {"Level1", "Level2", "Level3"};
constexpr char kNoInternetKey[] = "NoInternet";
constexpr char kTestClockKey[] = "TestClockOffset";
constexpr int kDigits = filter::kHoursPerWeek / 4;
// Fifty years either way: far more than a test needs, far less than a
// reader's clock could overflow with.
constexpr std::int64_t kClockOffsetLimit = 50LL * 366 * 86400;

}  // namespace

std::string MaskText(const HourMask& mask) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int digit = 0; digit < kDigits; ++digit) {
    if (digit > 0 && digit % 6 == 0) text += ' ';
    int value = 0;
    for (int bit = 0; bit < 4; ++bit) value = value << 1 | (mask.Has(digit * 4 + bit) ? 1 : 0);
    text += kHex[value];
  }
  return text;
}

std::optional<HourMask> ParseMaskText(std::string_view text) {
  HourMask mask = HourMask::None();
  int digit = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int value = filter::HexValue(c);
    if (value < 0 || digit == kDigits) return std::nullopt;
    for (int bit = 0; bit < 4; ++bit) mask.Set(digit * 4 + bit, (value & (8 >> bit)) != 0);
    ++digit;
  }
  if (digit != kDigits) return std::nullopt;
  return mask;
}

ScheduleSettings ReadSchedules(std::vector<std::string>* problems) {
  ScheduleSettings settings;
  auto note = [problems](const std::string& line) {
    if (problems != nullptr) problems->push_back(line);
  };
  auto readMask = [&](const char* key, HourMask& mask, const char* instead) {
    std::optional<std::string> text = ReadSetting(kSchedulesSection, key);
    if (!text) return;
    if (std::optional<HourMask> parsed = ParseMaskText(*text)) {
      mask = *parsed;
    } else {
      note(std::string(kSettingsFileName) + ": [" + kSchedulesSection + "] " + key +
           " is not 42 hexadecimal digits: " + instead);
    }
  };
  for (int level = 0; level < 3; ++level) {
    readMask(kLevelKeys[level], settings.levels[level], "the level applies at every hour");
  }
  readMask(kNoInternetKey, settings.noInternet, "no hours without Internet");
  if (std::optional<std::string> text = ReadSetting(kSchedulesSection, kTestClockKey)) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || *end != '\0' || value > kClockOffsetLimit ||
        value < -kClockOffsetLimit) {
      note(std::string(kSettingsFileName) + ": [" + kSchedulesSection + "] " + kTestClockKey +
           " is not a number of seconds within fifty years: not used");
    } else {
      settings.testClockOffset = value;
    }
  }
  return settings;
}

bool WriteSchedules(const ScheduleSettings& settings) {
  bool written = true;
  for (int level = 0; level < 3; ++level) {
    written =
        WriteSetting(kSchedulesSection, kLevelKeys[level], MaskText(settings.levels[level])) &&
        written;
  }
  return WriteSetting(kSchedulesSection, kNoInternetKey, MaskText(settings.noInternet)) && written;
}

}  // namespace lumarkin::schedule
