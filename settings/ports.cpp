// The supervised profile's open ports in the settings file (ports.h).
#include "settings/ports.h"

#include <algorithm>

#include "settings/settings_file.h"

namespace lumarkin::settings {

std::vector<std::uint16_t> DefaultOpenPorts() { return {25, 110, 143, 465, 587, 993, 995}; }

std::vector<std::uint16_t> ParsePortsText(std::string_view text,
                                          std::vector<std::string>* problems) {
  std::vector<std::uint16_t> ports;
  std::size_t at = 0;
  while (at < text.size()) {
    // Blanks, tabs and commas separate words; repeated separators make empty words, which are
    // skipped, so "25,,110" gives 25 and 110.
    std::size_t end = text.find_first_of(" \t,", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    long value = 0;
    // Five digits at most keep value from overflowing before the range check; "-1" and "+25" fail
    // as non-digits, while "0" and "70000" fail the range.
    bool digits = word.size() <= 5 && std::all_of(word.begin(), word.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      for (char c : word) value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
      if (problems != nullptr) {
        problems->push_back(std::string(kSettingsFileName) + ": [" + kSupervisedSection + "] " +
                            kOpenPortsKey + ": \"" + std::string(word) +
                            "\" is not a port (1 to 65535): left out");
      }
      continue;
    }
    ports.push_back(static_cast<std::uint16_t>(value));
  }
  // Sorting and then removing duplicates turns "993 25 25" into 25 993.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::string PortsText(const std::vector<std::uint16_t>& ports) {
  std::string text;
  // Ports are joined by single spaces with no trailing blank, the form ParsePortsText reads back.
  for (std::uint16_t port : ports) text += (text.empty() ? "" : " ") + std::to_string(port);
  return text;
}

}  // namespace lumarkin::settings
