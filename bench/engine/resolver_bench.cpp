// Benchmarks of the filter's DNS resolver, on loopback, against a stand-in
// upstream the benchmark starts (tests/engine/dns/dns_fixture.h): the time from
// a client's UDP query to the resolver's answer (median and 99th percentile,
// microseconds)
//  - for a name a host entry refuses (answered by the resolver itself);
//  - for a name forwarded to the upstream (two loopback round trips, the
//    resolver's socket for the upstream included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/dns/resolver.h"
#include "tests/engine/dns/dns_fixture.h"

namespace {

using namespace lumarkin::filter;
using namespace dns_test;
using Clock = std::chrono::steady_clock;

void MeasureAnswers(benchmark::State& state, const std::string& name) {
  StandIn upstream("127.0.0.1", 0, "192.0.2.7");
  if (!upstream.started()) {
    state.SkipWithError("the stand-in upstream did not start");
    return;
  }
  Resolver resolver;
  resolver.SetImage(HostImage({"blocked.example"}));
  ResolverSettings settings;
  settings.port = 0;
  settings.upstreams = {upstream.Upstream()};
  if (!resolver.Start(settings)) {
    state.SkipWithError("the resolver did not start");
    return;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(resolver.Port()));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);

  std::vector<double> microseconds;
  std::uint8_t answer[1500];
  std::uint16_t id = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> query = MakeQuery(++id, name, 1);
    auto start = Clock::now();
    send(fd, query.data(), query.size(), 0);
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1 || recv(fd, answer, sizeof answer, 0) < 12) {
      state.SkipWithError("no answer");
      break;
    }
    auto elapsed = Clock::now() - start;
    microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  close(fd);
  resolver.Stop();
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void BM_RefusedName(benchmark::State& state) { MeasureAnswers(state, "www.blocked.example"); }
BENCHMARK(BM_RefusedName)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ForwardedName(benchmark::State& state) { MeasureAnswers(state, "www.example.org"); }
BENCHMARK(BM_ForwardedName)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
