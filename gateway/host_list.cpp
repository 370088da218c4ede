/*
 * Collects host names into a set and answers whether a name falls under one of them. AddFile reads
 * a whole file and hands it to AddText, which cuts the text into lines, strips comments, blanks
 * and a leading "*.", and keeps each line the filter's normaliser accepts. Matches normalises the
 * asked name the same way, then looks up it and each parent.
 */
#include "gateway/host_list.h"

#include <fstream>
#include <sstream>

#include "format/host_name.h"

namespace lumarkin::gateway {
namespace {

// `name` as the filter reads a host name (format/host_name.h), or empty.
std::string Normal(std::string_view name) {
  filter::HostName normal;
  // A name the normaliser refuses comes back empty: AddText then keeps nothing, and Matches finds
  // nothing.
  if (!filter::NormaliseHostName(name.data(), name.size(), normal)) return {};
  return std::string(normal.text, normal.length);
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
    // "*.example.org" is kept as "example.org", which Matches already applies to every name below
    // it.
    if (line.substr(0, 2) == "*.") line.remove_prefix(2);
    std::string name = Normal(line);
    if (!name.empty()) names_.insert(name);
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
  std::string normal = Normal(name);
  // The name and each of its parents, as the filter matches host entries.
  std::string_view rest = normal;
  // For "a.b.example.org" the lookups are "a.b.example.org", "b.example.org", "example.org" and
  // "org", stopping at the first hit.
  while (!rest.empty()) {
    if (names_.count(std::string(rest)) != 0) return true;
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace lumarkin::gateway
