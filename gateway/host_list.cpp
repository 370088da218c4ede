#include "gateway/host_list.h"

#include <fstream>
#include <sstream>

namespace lumarkin::gateway {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

}  // namespace

void HostList::AddText(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.substr(0, 2) == "*.") line.remove_prefix(2);
    if (!line.empty() && line.back() == '.') line.remove_suffix(1);
    if (!line.empty()) names_.insert(Lower(line));
  }
}

bool HostList::AddFile(const std::string& path, std::string& problem) {
  std::ifstream file(path);
  if (!file) {
    problem = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  AddText(text.str());
  return true;
}

bool HostList::Matches(std::string_view name) const {
  if (names_.empty()) return false;
  std::string lower = Lower(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  std::string_view rest = lower;
  while (!rest.empty()) {
    if (names_.count(std::string(rest)) != 0) return true;
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace lumarkin::gateway
