// The resolver's rules: which queries it answers itself (NXDOMAIN for the
// canary domain and for the DNS-over-HTTPS services; the block page's
// address for every other name in the image's hours with no Internet, and
// for a name the image in force or the subscribed lists' host set refuses
// at this hour; no records for HTTPS and SVCB queries), which upstream
// answers it turns into NXDOMAIN (one that leads to a refused name or
// address through its CNAME and DNAME records), and the image and host set
// it takes the refused hosts from.
#include <cstring>
#include <ctime>
#include <string_view>

#include "engine/dns/loop.h"
#include "engine/dns/resolver.h"
#include "engine/lists/host_set_file.h"
#include "format/host_name.h"
#include "format/host_rule.h"
#include "format/image.h"
#include "platform/textio.h"

namespace lumarkin::filter {

// engine/dns/data/doh-hosts.txt, built in (cmake/embed_file.cmake).
extern const unsigned char kDohHostsText[];
extern const std::size_t kDohHostsTextSize;

namespace {

constexpr std::string_view kCanaryDomain = "use-application-dns.net";

// `name` normalised (format/host_name.h), or empty.
std::string NormalName(std::string_view name) {
  HostName normal;
  if (!NormaliseHostName(name.data(), name.size(), normal)) return {};
  return std::string(normal.text, normal.length);
}

const std::vector<std::string>& DohHosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    std::string_view text(reinterpret_cast<const char*>(kDohHostsText), kDohHostsTextSize);
    while (!text.empty()) {
      std::string_view line = platform::TakeLine(text);
      line = platform::Trim(line.substr(0, line.find('#')));
      if (!line.empty()) list.push_back(NormalName(line));
    }
    return list;
  }();
  return hosts;
}

// The engine's clock, by which a level's hours are told (format/schedule.h).
std::int64_t EngineClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool IsAlwaysRefusedName(std::string_view name) {
  HostName normal;
  if (!NormaliseHostName(name.data(), name.size(), normal)) return false;
  auto atOrBelow = [&normal](std::string_view parent) {
    return IsAtOrBelow(normal.text, normal.length, parent.data(), parent.size());
  };
  if (atOrBelow(kCanaryDomain)) return true;
  for (const std::string& host : DohHosts()) {
    if (atOrBelow(host)) return true;
  }
  return false;
}

bool RefusesName(const Resolver::Hosts* hosts, const lists::MappedHostSet* set,
                 std::string_view name) {
  if (IsAlwaysRefusedName(name)) return true;
  if (hosts == nullptr) return false;
  // At the levels' hours only (format/schedule.h), by the engine's clock.
  return JudgeHost(hosts->view, set != nullptr ? &set->View() : nullptr, name.data(), name.size(),
                   EngineClock)
      .refused;
}

bool RefusesAddress(const Resolver::Hosts& hosts, const std::uint8_t* address,
                    std::size_t length) {
  if (length != 4 && length != 16) return false;
  return JudgeAddress(hosts.view, length == 4 ? 4 : 6, address, EngineClock).refused;
}

std::optional<std::uint8_t> Resolver::Loop::OwnAnswer(const dns::Query& query) const {
  // The image and set in force when the query is read, so that every query
  // read after SetImage or SetHostSet returns is judged by the new ones.
  std::shared_ptr<const Hosts> hosts = owner.CurrentHosts();
  std::shared_ptr<const lists::MappedHostSet> set = owner.CurrentHostSet();
  const std::string_view name(query.name, query.nameLength);
  // The canary domain and the DNS-over-HTTPS services stay no such name at
  // every hour (Firefox keeps its DNS over HTTPS off by the first).
  if (IsAlwaysRefusedName(name)) return dns::kNameError;
  // In the hours with no Internet nothing goes upstream: a query's name is
  // itself data a program can send out (a tunnel over DNS). Every name
  // leads to the block page's address instead, for A queries (no records
  // for any other type): the network rules let the supervised accounts
  // reach that address in those hours on the ports of the web only, and
  // only to the gateway, which connects nowhere then and shows the page
  // that says the Internet is off until when (every other address and port
  // stays refused). The answer's short time to live (kBlockPageTtl) lets
  // names work again soon after the hours end. The same hours as the
  // sockets module's (winsock/schedules.cpp), of the same image.
  if (hosts != nullptr && hosts->view.NoInternetNow(EngineClock)) return dns::kBlockPageAnswer;
  // A listed name leads to the block page's address, which the network
  // rules send to the gateway on the ports of the web (where it shows the
  // page by the name the browser asks for) and nowhere else; the listed
  // host itself is never found.
  if (RefusesName(hosts.get(), set.get(), name)) return dns::kBlockPageAnswer;
  if (query.type == dns::kTypeHttps || query.type == dns::kTypeSvcb) return dns::kNoError;
  return std::nullopt;
}

std::optional<std::uint8_t> Resolver::Loop::AnswerVerdict(const std::uint8_t* data,
                                                          std::size_t size) const {
  std::shared_ptr<const Hosts> hosts = owner.CurrentHosts();
  std::shared_ptr<const lists::MappedHostSet> set = owner.CurrentHostSet();
  dns::AnswerReader reader(data, size);
  dns::AnswerRecord record;
  while (reader.Next(record)) {
    if (RefusesName(hosts.get(), set.get(), std::string_view(record.owner, record.ownerLength)) ||
        (record.targetLength > 0 &&
         RefusesName(hosts.get(), set.get(),
                     std::string_view(record.target, record.targetLength))) ||
        (hosts != nullptr && record.addressLength > 0 &&
         RefusesAddress(*hosts, record.address, record.addressLength))) {
      return dns::kNameError;
    }
  }
  // An answer that cannot be read to its end cannot be judged; but one cut
  // short over UDP (TC) goes on as it is, since the client asks again over
  // TCP and that answer is judged whole.
  bool truncated = size > 2 && (data[2] & 0x02) != 0;
  if (reader.Broken() && !truncated) return dns::kServerFailure;
  return std::nullopt;
}

std::shared_ptr<const Resolver::Hosts> Resolver::CurrentHosts() const {
  std::lock_guard lock(hostsMutex_);
  return hosts_;
}

std::shared_ptr<const lists::MappedHostSet> Resolver::CurrentHostSet() const {
  std::lock_guard lock(hostsMutex_);
  return hostSet_;
}

void Resolver::SetHostSet(std::shared_ptr<const lists::MappedHostSet> set) {
  std::lock_guard lock(hostsMutex_);
  hostSet_ = std::move(set);
}

void Resolver::SetImage(std::shared_ptr<const std::vector<std::uint8_t>> image) {
  std::shared_ptr<Hosts> hosts;
  if (image != nullptr && !image->empty()) {
    hosts = std::make_shared<Hosts>();
    hosts->storage.resize((image->size() + 7) / 8);
    std::memcpy(hosts->storage.data(), image->data(), image->size());
    if (!hosts->view.Attach(hosts->storage.data(), image->size())) hosts.reset();
  }
  std::lock_guard lock(hostsMutex_);
  hosts_ = std::move(hosts);
}

}  // namespace lumarkin::filter
