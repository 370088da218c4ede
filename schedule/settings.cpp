// The schedules' masks as text (settings.h).
#include "schedule/settings.h"

#include "format/address.h"

namespace lumarkin::schedule {
namespace {

// Each hexadecimal digit carries four hours of the week, so the week's 168 hours give 42 digits.
constexpr int kDigits = filter::kHoursPerWeek / 4;

}  // namespace

std::string MaskText(const HourMask& mask) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int digit = 0; digit < kDigits; ++digit) {
    if (digit > 0 && digit % 6 == 0) text += ' ';
    int value = 0;
    // The first of a digit's four hours goes to its highest bit, so a digit with only its last
    // hour set reads 1.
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
    // 8 >> bit takes the highest bit first, mirroring MaskText.
    for (int bit = 0; bit < 4; ++bit) mask.Set(digit * 4 + bit, (value & (8 >> bit)) != 0);
    ++digit;
  }
  if (digit != kDigits) return std::nullopt;
  return mask;
}

}  // namespace lumarkin::schedule
