// Host names of the shape real subscribed lists have, made up from a seed
// (the same seed gives the same names): registrable names under a spread of
// top-level domains (com, net, org, de, co.uk, com.br...), about half of them
// as they are, the rest with "www.", a service label or two in front
// ("cdn3.", "img.static."), and a tenth under a few hosting services with
// very many names each (blogspot.com, tumblr.com...), whose runs of keys are
// the longest a look-up meets. Also names that are on no list.
#pragma once

#include <cstdint>
#include <string>

namespace bench_names {

class NameMaker {
 public:
  explicit NameMaker(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}

  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t Below(std::uint64_t limit) { return Next() % limit; }

  // A label of 3..14 letters and digits, now and then with a hyphen.
  std::string Label() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzaeiouaeioenrst0123456789";
    std::size_t length = 3 + Below(12);
    std::string label;
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0 && i + 1 < length && Below(20) == 0) {
        label += '-';
      } else {
        label += kLetters[Below(i == 0 ? 40 : sizeof kLetters - 1)];
      }
    }
    return label;
  }

  std::string TopLevel() {
    static constexpr struct {
      const char* name;
      int weight;
    } kTops[] = {{"com", 440},  {"net", 70},    {"org", 50},    {"de", 50},     {"ru", 40},
                 {"co.uk", 30}, {"info", 30},   {"fr", 20},     {"nl", 20},     {"it", 20},
                 {"pl", 20},    {"com.br", 20}, {"xyz", 20},    {"top", 20},    {"es", 15},
                 {"co.jp", 10}, {"ne.jp", 5},   {"com.au", 10}, {"online", 10}, {"io", 10},
                 {"me", 10},    {"tv", 10},     {"cz", 10},     {"in", 10},     {"ca", 10},
                 {"be", 10},    {"ch", 10},     {"se", 10}};
    int total = 0;
    for (const auto& top : kTops) total += top.weight;
    int pick = static_cast<int>(Below(static_cast<std::uint64_t>(total)));
    for (const auto& top : kTops) {
      if (pick < top.weight) return top.name;
      pick -= top.weight;
    }
    return "com";
  }

  // A name as lists hold them.
  std::string ListedName() {
    static constexpr const char* kHosts[] = {"blogspot.com", "tumblr.com", "wordpress.com",
                                             "github.io", "herokuapp.com"};
    static constexpr const char* kServices[] = {"www", "m",   "cdn",  "img",   "static",
                                                "ads", "api", "mail", "media", "video"};
    std::uint64_t shape = Below(100);
    if (shape < 10) return Label() + "." + kHosts[Below(5)];
    std::string name = Label() + "." + TopLevel();
    if (shape < 55) return name;
    if (shape < 80) return "www." + name;
    if (shape < 92) return kServices[Below(10)] + std::to_string(Below(10)) + "." + name;
    return Label() + "." + kServices[Below(10)] + "." + name;
  }

 private:
  std::uint64_t state_;
};

}  // namespace bench_names
