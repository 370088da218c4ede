// Benchmarks of the supervisor's mail, against a local SMTP sink (Python's
// aiosmtpd, a real process on 127.0.0.1):
//  - a violation to a message the sink has taken, with the default timings
//    (the batching window included), the first of a burst (target: at most
//    5 s);
//  - Mailer::Poll while the worker waits on a server that never answers
//    (target: median at most 50 µs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/mail/mail.h"
#include "tests/engine/mail/mail_fixture.h"

namespace {

using namespace lumarkin::filter;
using namespace mail_test;
using Clock = std::chrono::steady_clock;

MailSettings DefaultTimings(const TemporaryWindows& windows, int port) {
  MailSettings settings;
  settings.enabled = true;
  settings.supervisorName = "Pat Supervisor";
  settings.supervisorAddress = "supervisor@example.com";
  settings.mailHost = "127.0.0.1";
  settings.mailPort = port;
  settings.spoolPath = windows.File("MAIL.SPL");
  settings.machineName = "desk-1";
  return settings;
}

void BM_ViolationToAcceptedMessage(benchmark::State& state) {
  TemporaryWindows windows;
  SmtpSink sink(windows.path(), SmtpSink::Mode::kAccept);
  if (!sink.started()) {
    state.SkipWithError("the SMTP sink did not start (is python3-aiosmtpd installed?)");
    return;
  }
  MailSettings settings = DefaultTimings(windows, sink.port());
  std::size_t received = 0;
  for (auto _ : state) {
    // Each round is a fresh start with no message sent lately, as after a
    // quiet while.
    std::remove(settings.spoolPath.c_str());
    LoggingMailer mail;
    mail.mailer.Start(settings);
    auto start = Clock::now();
    mail.mailer.Submit(MailedViolation("curl", "timed"));
    for (int i = 0; i < 9; ++i) mail.mailer.Submit(MailedViolation("curl", "burst"));
    bool arrived = mail.PollUntil([&] { return sink.Messages().size() > received; }, 30s);
    auto elapsed = Clock::now() - start;
    mail.mailer.Stop();
    if (!arrived) {
      state.SkipWithError("no message reached the sink");
      return;
    }
    ++received;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_ViolationToAcceptedMessage)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_PollWhileTheServerStalls(benchmark::State& state) {
  TemporaryWindows windows;
  SmtpSink stalled(windows.path(), SmtpSink::Mode::kStall);
  if (!stalled.started()) {
    state.SkipWithError("the SMTP sink did not start (is python3-aiosmtpd installed?)");
    return;
  }
  MailSettings settings = DefaultTimings(windows, stalled.port());
  settings.batchWindow = 0ms;
  LoggingMailer mail;
  mail.mailer.Start(settings);
  mail.mailer.Submit(MailedViolation("curl", "into the stall"));
  if (!mail.PollUntil([&] { return stalled.Arrivals() > 0; }, 10s)) {
    state.SkipWithError("the worker never reached the server");
    return;
  }
  std::vector<double> microseconds;
  for (auto _ : state) {
    auto start = Clock::now();
    mail.mailer.Poll();
    auto elapsed = Clock::now() - start;
    microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["max_us"] = microseconds.back();
  mail.mailer.Stop();
}
// One run of fixed length: each run starts a sink and waits out Stop's second.
BENCHMARK(BM_PollWhileTheServerStalls)
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
