// The engine's end of the violation reports on its own: reports as real
// programs send them (a connection each, from this process and from
// processes it forks) and as the TLS gateway sends them (its own sender, on
// the receiver's channel), read by the engine's own images and host sets;
// what is lost, counted per uid; connections held open or flooded in keep
// nobody out.
#include "engine/reports/receiver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/lists/compiler.h"
#include "engine/lists/host_set_file.h"
#include "engine/lists/lines.h"
#include "engine/publish/image_writer.h"
#include "engine/reports/log_writer.h"
#include "format/report.h"
#include "gateway/violations.h"

namespace lumarkin::filter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loss lines' words for each kind of loss.
constexpr char kNamedNothing[] = "were malformed or named no entry of the filter";
constexpr char kOverRate[] = "came beyond the rate a program may send";
constexpr char kUnsent[] = "could not reach the filter engine";
constexpr char kGatewayOverRate[] = "came beyond the rate an account may send through the TLS gateway";
constexpr char kGatewayNoRoom[] = "came faster than the engine could take them from the TLS gateway";

// An image of one phrase (level 1: censor, log) and one host (level 2: log,
// e-mail), stamped with `generation`; `hostLevel3` puts the host at level 3
// (disconnect only) instead.
std::shared_ptr<const std::vector<std::uint8_t>> TwoEntries(std::uint64_t generation,
                                                            bool hostLevel3 = false) {
  OptionsRecord record{};
  ScanList phrases{}, domains{}, groups{};
  record.EnableSystem = record.EnablePhraseScanning = record.EnableDomainScanning = 1;
  record.EnableLogging = record.EnableNotification = 1;
  record.Levels[0] = {1, 1, 0, 0};
  record.Levels[1] = {0, 1, 1, 0};
  record.Levels[2] = {0, 0, 0, 1};
  phrases.Elements[phrases.Count].Level = 1;
  std::strcpy(phrases.Elements[phrases.Count++].Text, "[fuck][you]");
  domains.Elements[domains.Count].Level = hostLevel3 ? 3 : 2;
  std::strcpy(domains.Elements[domains.Count++].Text, "blocked.test");
  return std::make_shared<const std::vector<std::uint8_t>>(
      BuildImage(record, &phrases, &domains, &groups, generation).bytes);
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (std::filesystem::temp_directory_path() / "lumarkin-receiver-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
  }
  void TearDown() override {
    receiver_.Close();
    std::filesystem::remove_all(folder_);
  }

  void Open(const ReceiverLimits& limits) {
    ASSERT_TRUE(receiver_.Open(
        folder_, [](uid_t sender) { return sender == geteuid(); }, false, limits));
    receiver_.AddImage(TwoEntries(5));
  }

  // A connection to the report socket, as the sockets module makes one.
  int Connect() const {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folder_ + "/" + kReportSocketName;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  bool Send(const Report& report) const {
    int fd = Connect();
    if (fd < 0) return false;
    bool sent = send(fd, &report, sizeof report, MSG_NOSIGNAL) == sizeof report;
    close(fd);
    return sent;
  }
  static Report Make(std::uint64_t generation, std::uint32_t entry, std::uint8_t kind,
                     const char* seen = "fuck you", std::uint32_t dropped = 0) {
    Report report{};
    report.magic = kReportMagic;
    report.version = kReportVersion;
    report.generation = generation;
    report.entry = entry;
    report.kind = kind;
    report.dropped = dropped;
    std::strcpy(report.program, "tester");
    std::strncpy(report.seen, seen, sizeof report.seen - 1);
    return report;
  }

  // Drains until `until` holds of what came, or the time is up.
  bool DrainUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout = 10s) {
    Clock::time_point deadline = Clock::now() + timeout;
    do {
      receiver_.Drain([this](const Violation& violation) { violations_.push_back(violation); },
                      [this](const std::string& line) { lines_.push_back(line); });
      if (until()) return true;
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return false;
  }
  // What the loss lines told of one kind of loss, summed over them: each
  // drain tells what was lost since the last line, so the same losses come
  // in one line or in several, as the reports happen to be read.
  std::uint64_t Told(const std::string& what) const {
    std::uint64_t count = 0;
    for (const std::string& line : lines_) {
      std::size_t at = line.find(" " + what);
      if (at == std::string::npos || at == 0) continue;
      std::size_t start = line.rfind(' ', at - 1) + 1;
      count += std::stoull(line.substr(start, at - start));
    }
    return count;
  }
  bool LineSays(const std::string& part) const {
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Two lists at level 2 (log, e-mail) in a host set stamped `generation`,
  // mapped from the folder as the engine maps the one it publishes and
  // handed to the receiver.
  void AddHostSet(std::uint64_t generation) {
    std::vector<lists::CompileList> inputs(2);
    const std::vector<std::vector<std::string>> names = {{"listed.test"}, {"second.test"}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      inputs[i].name = i == 0 ? "Family" : "Other";
      inputs[i].level = 2;
      inputs[i].read = [&names, i](lists::NameSink& sink) {
        for (const std::string& name : names[i]) lists::ReadListLine(name, sink);
        return true;
      };
    }
    lists::CompileResult compiled = lists::CompileHostSet(inputs, {});
    ASSERT_TRUE(compiled.ok) << compiled.problem;
    lists::RestampHostSet(compiled.bytes, generation);
    std::string path = folder_ + "/filter.hosts." + std::to_string(generation);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(compiled.bytes.data()),
               static_cast<std::streamsize>(compiled.bytes.size()));
    std::shared_ptr<const lists::MappedHostSet> set = lists::MappedHostSet::Map(path);
    ASSERT_NE(set, nullptr);
    receiver_.AddHostSet(std::shared_ptr<const HostSetView>(set, &set->View()));
  }

  std::string folder_;
  ReportReceiver receiver_;
  std::vector<Violation> violations_;
  std::vector<std::string> lines_;
};

TEST_F(ReceiverTest, AReportIsReadByTheImageItNamesAndAnyOtherIsCounted) {
  ReceiverLimits limits;
  limits.lossSummaryInterval = 0ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  receiver_.AddImage(TwoEntries(6, true));
  // What the images say of their entries: phrase 0, host 1. The phrase seen
  // on a host whose name came from outside.
  Report phraseReport = Make(5, 0, kEntryPhrase, "fuck\r\nyou\xe2\x80\xae");
  std::strcpy(phraseReport.where, "news.test\r\n");
  ASSERT_TRUE(Send(phraseReport));
  ASSERT_TRUE(Send(Make(5, 1, kEntryHost, "blocked.test")));
  // A module loaded before `where` was added sends the record's first part,
  // under its own version: taken, on no host; its version on a whole
  // record, or this one's on the first part, is malformed.
  Report before = Make(5, 0, kEntryPhrase, "fuck you");
  before.version = kReportVersionWithoutWhere;
  std::strcpy(before.where, "ignored.test");
  int beforeFd = Connect();
  ASSERT_GE(beforeFd, 0);
  ASSERT_EQ(send(beforeFd, &before, kReportV3Size, MSG_NOSIGNAL),
            static_cast<ssize_t>(kReportV3Size));
  close(beforeFd);
  ASSERT_TRUE(Send(before));
  Report cut = Make(5, 0, kEntryPhrase);
  int cutFd = Connect();
  ASSERT_GE(cutFd, 0);
  ASSERT_EQ(send(cutFd, &cut, kReportV3Size, MSG_NOSIGNAL), static_cast<ssize_t>(kReportV3Size));
  close(cutFd);
  // Reports of no entry: an unknown image, an entry beyond, the wrong kind,
  // an entry that neither logs nor mails (level 3 in image 6), another
  // version, a short report.
  ASSERT_TRUE(Send(Make(4, 0, kEntryPhrase)));
  ASSERT_TRUE(Send(Make(5, 7, kEntryPhrase)));
  ASSERT_TRUE(Send(Make(5, 0, kEntryHost)));
  ASSERT_TRUE(Send(Make(6, 1, kEntryHost)));
  Report old = Make(5, 0, kEntryPhrase);
  old.version = 1;
  ASSERT_TRUE(Send(old));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, &old, 40, MSG_NOSIGNAL), 40);
  close(fd);
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 3 && Told(kNamedNothing) >= 8; }))
      << violations_.size() << " violations, " << lines_.size() << " lines";
  ASSERT_EQ(violations_.size(), 3u);
  const Violation& phrase = violations_[0];
  EXPECT_EQ(phrase.kind, ViolationKind::kPhrase);
  EXPECT_EQ(phrase.level, 1);
  EXPECT_EQ(phrase.actions, kActionCensor | kActionLog);
  EXPECT_EQ(phrase.entry, "[fuck][you]");
  EXPECT_EQ(phrase.seen, "fuck??you?");
  EXPECT_EQ(phrase.where, "news.test??");
  EXPECT_EQ(phrase.program, "tester");
  EXPECT_EQ(phrase.pid, getpid());
  EXPECT_EQ(phrase.uid, geteuid());
  const Violation& host = violations_[1];
  EXPECT_EQ(host.kind, ViolationKind::kHost);
  EXPECT_EQ(host.level, 2);
  EXPECT_EQ(host.actions, kActionLog | kActionEmail);
  EXPECT_EQ(host.entry, "blocked.test");
  const Violation& older = violations_[2];
  EXPECT_EQ(older.seen, "fuck you");
  EXPECT_EQ(older.where, "");
  EXPECT_EQ(Told(kNamedNothing), 8u) << lines_[0];
  EXPECT_TRUE(LineSays("uid " + std::to_string(geteuid()) + ": violation reports not logged: "))
      << lines_[0];
}

// A refusal for "no Internet" names no entry: it is taken by an image with
// hours with no Internet and its refusals logged, and counted as naming
// nothing by any other (so a program cannot have it logged at will).
TEST_F(ReceiverTest, ANoInternetReportCountsOnlyByAnImageThatLogsSuchHours) {
  ReceiverLimits limits;
  limits.lossSummaryInterval = 0ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  auto noInternetImage = [](std::uint64_t generation, bool logging) {
    OptionsRecord record{};
    record.EnableSystem = 1;
    record.EnableLogging = logging ? 1 : 0;
    ScheduleTable schedule;
    schedule.noInternet = HourMask::Every();
    return std::make_shared<const std::vector<std::uint8_t>>(
        BuildImage(record, nullptr, nullptr, nullptr, generation, schedule).bytes);
  };
  receiver_.AddImage(noInternetImage(7, true));
  receiver_.AddImage(noInternetImage(8, false));
  const char* seen = "connection to 192.0.2.1 port 80 refused";
  ASSERT_TRUE(Send(Make(7, 0, kReportNoInternet, seen)));
  ASSERT_TRUE(Send(Make(5, 0, kReportNoInternet, seen)));
  ASSERT_TRUE(Send(Make(8, 0, kReportNoInternet, seen)));
  ASSERT_TRUE(DrainUntil([&] { return !violations_.empty() && Told(kNamedNothing) >= 2; }))
      << violations_.size() << " violations, " << Told(kNamedNothing) << " naming nothing";
  ASSERT_EQ(violations_.size(), 1u);
  EXPECT_EQ(violations_[0].kind, ViolationKind::kNoInternet);
  EXPECT_EQ(violations_[0].actions, kActionLog);
  EXPECT_EQ(violations_[0].entry, "");
  EXPECT_EQ(violations_[0].seen, seen);
  EXPECT_EQ(Told(kNamedNothing), 2u);
}

// A host list's hit names no entry: the engine looks the name seen up
// again in the set the report names, and takes the list, the listed name
// and the level from there.
TEST_F(ReceiverTest, AHostListHitIsReadByTheSetItNamesAndAnyOtherIsCounted) {
  ReceiverLimits limits;
  limits.lossSummaryInterval = 0ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  // Two lists at level 2 (log, e-mail) of image 5.
  std::vector<lists::CompileList> inputs(2);
  const std::vector<std::vector<std::string>> names = {{"listed.test", "@@||ok.listed.test^"},
                                                       {"second.test"}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].name = i == 0 ? "Family" : "Other";
    inputs[i].level = 2;
    inputs[i].read = [&names, i](lists::NameSink& sink) {
      for (const std::string& name : names[i]) lists::ReadListLine(name, sink);
      return true;
    };
  }
  lists::CompileResult compiled = lists::CompileHostSet(inputs, {});
  ASSERT_TRUE(compiled.ok) << compiled.problem;
  lists::RestampHostSet(compiled.bytes, 9);
  std::string path = folder_ + "/filter.hosts";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(compiled.bytes.data()),
             static_cast<std::streamsize>(compiled.bytes.size()));
  std::shared_ptr<const lists::MappedHostSet> set = lists::MappedHostSet::Map(path);
  ASSERT_NE(set, nullptr);
  receiver_.AddHostSet(std::shared_ptr<const HostSetView>(set, &set->View()));

  auto hit = [](std::uint64_t hostSet, std::uint32_t list, const char* name) {
    Report report = Make(5, list, kEntryHostList, name);
    report.hostSet = hostSet;
    return report;
  };
  ASSERT_TRUE(Send(hit(9, 0, "WWW.Listed.test.")));
  // Reports that name nothing listed: a name of no list, another list than
  // the one that lists it, an exception, an unknown set, an unknown image.
  ASSERT_TRUE(Send(hit(9, 0, "unlisted.test")));
  ASSERT_TRUE(Send(hit(9, 1, "www.listed.test")));
  ASSERT_TRUE(Send(hit(9, 0, "a.ok.listed.test")));
  ASSERT_TRUE(Send(hit(8, 0, "www.listed.test")));
  Report otherImage = hit(9, 0, "www.listed.test");
  otherImage.generation = 4;
  ASSERT_TRUE(Send(otherImage));
  ASSERT_TRUE(Send(hit(9, 1, "second.test")));
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 2 && Told(kNamedNothing) >= 5; }))
      << violations_.size() << " violations, " << lines_.size() << " lines";
  ASSERT_EQ(violations_.size(), 2u);
  const Violation& first = violations_[0];
  EXPECT_EQ(first.kind, ViolationKind::kHostList);
  EXPECT_EQ(first.level, 2);
  EXPECT_EQ(first.actions, kActionLog | kActionEmail);
  EXPECT_EQ(first.entry, "Family: listed.test");
  EXPECT_EQ(first.seen, "WWW.Listed.test.");
  EXPECT_EQ(violations_[1].entry, "Other: second.test");
  EXPECT_EQ(Told(kNamedNothing), 5u) << lines_[0];
}

// The gateway's records, as its own sender writes them on the receiver's
// channel: the program and account are the gateway's word, the level, the
// actions and the entry's text the image's, whatever the gateway held of
// them; what it dropped of an account's is told in that account's line.
TEST_F(ReceiverTest, AGatewayRecordIsReadByTheImageWhateverTheGatewaySaysOfTheEntry) {
  ReceiverLimits limits;
  limits.lossSummaryInterval = 0ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  gateway::ChannelViolationSink gateway(receiver_.GatewayChannel());
  // What a gateway with a forged image would say of the entries.
  gateway::Violation host;
  host.kind = kEntryHost;
  host.generation = 5;
  host.index = 1;
  host.seen = "blocked.test";
  host.pid = 4242;
  host.program = "firefox";
  host.uid = 1234;
  host.level = 3;
  host.actions = kActionDisconnect;
  host.entry = "harmless.test";
  gateway::Violation phrase = host;
  phrase.kind = kEntryPhrase;
  phrase.index = 0;
  phrase.seen = "fuck\r\nyou";
  phrase.pid = 0;
  phrase.program.clear();
  phrase.uid = 1235;
  phrase.entry = "[nothing]";
  phrase.serverName = "news.test";
  // An entry of another kind than the record says.
  gateway::Violation wrongKind = host;
  wrongKind.kind = kEntryPhrase;
  ASSERT_TRUE(gateway.Report(host));
  ASSERT_TRUE(gateway.Report(phrase));
  ASSERT_TRUE(gateway.Report(wrongKind));
  ASSERT_TRUE(gateway.Losses(1234, 7, 2));
  ASSERT_TRUE(DrainUntil([&] {
    return violations_.size() >= 2 && Told(kNamedNothing) >= 1 && Told(kGatewayNoRoom) >= 2;
  })) << violations_.size() << " violations, " << lines_.size() << " lines";
  ASSERT_EQ(violations_.size(), 2u);
  const Violation& first = violations_[0];
  EXPECT_EQ(first.kind, ViolationKind::kHost);
  EXPECT_EQ(first.level, 2);
  EXPECT_EQ(first.actions, kActionLog | kActionEmail);
  EXPECT_EQ(first.entry, "blocked.test");
  EXPECT_EQ(first.pid, 4242);
  EXPECT_EQ(first.uid, 1234u);
  EXPECT_EQ(first.program, "firefox");
  const Violation& second = violations_[1];
  EXPECT_EQ(second.kind, ViolationKind::kPhrase);
  EXPECT_EQ(second.level, 1);
  EXPECT_EQ(second.actions, kActionCensor | kActionLog);
  EXPECT_EQ(second.entry, "[fuck][you]");
  EXPECT_EQ(second.seen, "fuck??you");
  EXPECT_EQ(second.where, "news.test");
  EXPECT_EQ(second.pid, 0);
  EXPECT_EQ(second.uid, 1235u);
  EXPECT_EQ(second.program, "a program through the TLS gateway");
  EXPECT_EQ(Told(kNamedNothing), 1u);
  EXPECT_EQ(Told(kGatewayOverRate), 7u);
  EXPECT_EQ(Told(kGatewayNoRoom), 2u);
  EXPECT_TRUE(LineSays("uid 1234: violation reports not logged: "));
}

// Only the gateway's account may write on its channel, and only the
// channel's records name a program: one of them on the programs' socket is
// no report.
TEST_F(ReceiverTest, TheGatewaysChannelTakesTheGatewaysAccountAlone) {
  ReceiverLimits limits;
  limits.lossSummaryInterval = 0ms;
  limits.gatewayUid = geteuid() + 1;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  gateway::Violation violation;
  violation.kind = kEntryPhrase;
  violation.generation = 5;
  violation.index = 0;
  violation.seen = "fuck you";
  violation.pid = 1;
  violation.program = "init";
  const uid_t claimed = geteuid() + 7;
  violation.uid = claimed;
  gateway::ChannelViolationSink gateway(receiver_.GatewayChannel());
  ASSERT_TRUE(gateway.Report(violation));
  ASSERT_TRUE(gateway.Losses(claimed, 5, 5));
  GatewayReport record{};
  record.report = Make(5, 0, kEntryPhrase);
  record.pid = 1;
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, &record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  close(fd);
  const std::string me = "uid " + std::to_string(geteuid());
  ASSERT_TRUE(DrainUntil([&] {
    return LineSays(me + " may not report violations: 2 record(s) on the TLS gateway's channel "
                         "refused") &&
           Told(kNamedNothing) >= 1;
  })) << (lines_.empty() ? "no line" : lines_[0]);
  EXPECT_TRUE(violations_.empty());
  EXPECT_EQ(Told(kNamedNothing), 1u);
  EXPECT_FALSE(LineSays("uid " + std::to_string(claimed)));
}

// One list hit, reported by a program and by the gateway for the same
// program, is one violation: the same line, folded into one in the log,
// the listed name as the list has it however the name seen was spelled.
TEST_F(ReceiverTest, AListHitLogsTheSameLineThroughTheGatewayAsThroughAProgram) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  ASSERT_NO_FATAL_FAILURE(AddHostSet(9));
  const std::string name = "WWW.Listed.test.";
  // As the sockets module puts it in its report.
  Report report = Make(5, 0, kEntryHostList, "");
  report.hostSet = 9;
  ASSERT_TRUE(SetHostListSeen(report, name.data(), name.size()));
  ASSERT_TRUE(Send(report));
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 1; }));
  gateway::Violation hit;
  hit.kind = kEntryHostList;
  hit.generation = 5;
  hit.index = 0;
  hit.hostSet = 9;
  hit.seen = name;
  hit.pid = static_cast<std::uint32_t>(getpid());
  hit.program = "tester";
  hit.uid = geteuid();
  hit.level = 2;
  hit.actions = kActionLog | kActionEmail;
  hit.entry = "Family: WWW.Listed.test";  // as the gateway once spelled it
  gateway::ChannelViolationSink gateway(receiver_.GatewayChannel());
  ASSERT_TRUE(gateway.Report(hit));
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 2; }));
  ASSERT_EQ(violations_.size(), 2u);
  EXPECT_EQ(violations_[0].entry, "Family: listed.test");
  EXPECT_EQ(LogLine(violations_[1]), LogLine(violations_[0]));
  std::vector<std::string> logged;
  LogWriter log([&](const std::string& line) { logged.push_back(line); });
  for (const Violation& violation : violations_) log.Add(violation);
  log.Finish();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("host list \"Family: listed.test\" level 2, seen \"WWW.Listed.test\", "
                           "log+e-mail (2 times)"),
            std::string::npos)
      << logged[0];
}

// A phrase the module reads in a program and the gateway reads again on
// the same connection (a supervised account's Firefox) is one violation,
// whichever comes first, and it names the program. Another account, or a
// hit on no known host, is a violation of its own.
TEST_F(ReceiverTest, OneHitReportedByTheModuleAndTheGatewayIsOneViolation) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  gateway::ChannelViolationSink gateway(receiver_.GatewayChannel());
  auto gatewayHit = [](const char* where, uid_t uid) {
    gateway::Violation hit;
    hit.kind = kEntryPhrase;
    hit.generation = 5;
    hit.index = 0;
    hit.seen = "fuck you";
    hit.uid = uid;
    hit.serverName = where;
    return hit;
  };
  auto moduleHit = [](const char* where) {
    Report report = Make(5, 0, kEntryPhrase);
    std::strcpy(report.where, where);
    return report;
  };
  // The module's first, then the gateway's, for one page; and the other
  // way round for another host.
  ASSERT_TRUE(Send(moduleHit("first.test/page")));
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 1; }));
  ASSERT_TRUE(gateway.Report(gatewayHit("first.test", geteuid())));
  ASSERT_TRUE(gateway.Report(gatewayHit("second.test", geteuid())));
  ASSERT_TRUE(DrainUntil([&] { return violations_.size() >= 2; }));
  ASSERT_TRUE(Send(moduleHit("second.test/")));
  // Never folded: another account's, and hits on no host.
  ASSERT_TRUE(gateway.Report(gatewayHit("first.test", geteuid() + 7)));
  ASSERT_TRUE(gateway.Report(gatewayHit("", geteuid())));
  ASSERT_TRUE(Send(moduleHit("")));
  // What comes last on each channel: a host entry, seen on no host.
  gateway::Violation gatewayEnd = gatewayHit("", geteuid());
  gatewayEnd.kind = kEntryHost;
  gatewayEnd.index = 1;
  ASSERT_TRUE(gateway.Report(gatewayEnd));
  ASSERT_TRUE(Send(Make(5, 1, kEntryHost, "blocked.test")));
  auto count = [&](ViolationKind kind) {
    return std::count_if(violations_.begin(), violations_.end(),
                         [&](const Violation& violation) { return violation.kind == kind; });
  };
  ASSERT_TRUE(DrainUntil([&] { return count(ViolationKind::kHost) >= 2; }));
  ASSERT_EQ(count(ViolationKind::kPhrase), 5) << violations_.size();
  EXPECT_EQ(violations_[0].where, "first.test/page");
  EXPECT_EQ(violations_[0].pid, getpid());
  EXPECT_EQ(violations_[1].where, "second.test");
  int otherAccount = 0;
  int nowhere = 0;
  for (const Violation& violation : violations_) {
    if (violation.uid == geteuid() + 7) ++otherAccount;
    if (violation.kind == ViolationKind::kPhrase && violation.where.empty()) ++nowhere;
  }
  EXPECT_EQ(otherAccount, 1);
  EXPECT_EQ(nowhere, 2);
}

TEST_F(ReceiverTest, EachProgramHasItsOwnRateAndWhatItLostIsTold) {
  ReceiverLimits limits;
  limits.reportsPerSecond = 0.01;
  limits.burst = 5;
  limits.lossSummaryInterval = 0ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(Make(5, 0, kEntryPhrase, "", i == 9 ? 3 : 0)));
  // Another program of the same user, beyond this one's rate: its report
  // is logged all the same.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Send(Make(5, 1, kEntryHost, "other program")) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(DrainUntil([&] {
    return violations_.size() >= 6 && Told(kOverRate) >= 5 && Told(kUnsent) >= 3;
  })) << violations_.size();
  EXPECT_EQ(violations_.size(), 6u);
  EXPECT_EQ(violations_.back().seen, "other program");
  EXPECT_EQ(violations_.back().pid, child);
  EXPECT_EQ(Told(kUnsent), 3u) << lines_[0];
  EXPECT_EQ(Told(kOverRate), 5u) << lines_[0];
}

TEST_F(ReceiverTest, ConnectionsHeldOpenOrPouredInKeepNoReportOut) {
  ReceiverLimits limits;
  limits.connectionsPerUser = 8;
  limits.connectionIdle = 300ms;
  ASSERT_NO_FATAL_FAILURE(Open(limits));
  // More connections than a user may hold, each sending nothing.
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // And a program that pours connections in, each with junk.
  pid_t pourer = fork();
  ASSERT_GE(pourer, 0);
  if (pourer == 0) {
    char junk[144];
    std::memset(junk, 0xFF, sizeof junk);
    for (int i = 0; i < 20000; ++i) {
      int fd = Connect();
      if (fd >= 0) {
        send(fd, junk, sizeof junk, MSG_NOSIGNAL);
        close(fd);
      }
    }
    _exit(0);
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Send(Make(5, 0, kEntryPhrase, ("report " + std::to_string(i)).c_str())));
  }
  bool allTen = DrainUntil([&] { return violations_.size() >= 10; });
  kill(pourer, SIGKILL);
  waitpid(pourer, nullptr, 0);
  EXPECT_TRUE(allTen) << violations_.size() << " of 10";
  // The ones held open are closed: by the user's limit, or once idle.
  for (int fd : held) {
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 5000), 1);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "still open";
    close(fd);
  }
}

}  // namespace
}  // namespace lumarkin::filter
