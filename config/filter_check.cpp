#include "config/filter_check.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "config/filter_status.h"
#include "format/host_entry.h"
#include "format/host_rule.h"
#include "format/image.h"
#include "phrase/compiler.h"
#include "platform/kernel.h"

namespace lumarkin::config {

namespace {

constexpr char kFetcherName[] = "winfetch";
constexpr char kModuleName[] = "winsock.dll";
// How long the test program may take, and how long the check waits for a
// waking engine to publish its rules.
constexpr int kFetchTimeoutMs = 20'000;
constexpr int kRulesPollMs = 200;
constexpr int kRulesPolls = 75;
constexpr int kRequestLimit = 8192;

const QByteArray kPageStart = "Lumarkin filter test: [";
const QByteArray kPageEnd = "]\n";

// A file of the Windows directory, else beside this program; empty when
// neither has it.
QString FindFile(const QString& windowsDirectory, const char* name) {
  for (const QString& folder :
       {windowsDirectory, QString::fromLocal8Bit(platform::ProgramDirectory().c_str())}) {
    const QString path = folder + "/" + name;
    if (!folder.isEmpty() && QFileInfo(path).isFile()) return path;
  }
  return {};
}

QString Quoted(const QByteArray& text) { return "\"" + QString::fromUtf8(text) + "\""; }

// Whether the image's matcher finds entry `entry` in `text`.
bool FindsEntry(const filter::ImageView& view, std::uint32_t entry, const QByteArray& text) {
  const filter::PhraseMatcher& matcher = view.Phrases();
  bool found = false;
  auto onMatch = [&](std::uint32_t pattern, std::size_t = 0) {
    if (view.PhraseEntryIndex(pattern) == entry) found = true;
  };
  std::uint32_t state =
      matcher.Scan(matcher.Start(), reinterpret_cast<const std::uint8_t*>(text.constData()),
                   static_cast<std::size_t>(text.size()), onMatch);
  matcher.Pending(state, onMatch);
  return found;
}

// The entries of one kind in the order of their list as the supervisor
// stored it (the image keeps each entry's place in its list), so that the
// test takes the supervisor's own entries first, as they see them listed.
std::vector<std::uint32_t> EntriesInListOrder(const filter::ImageView& view, std::uint8_t kind) {
  std::vector<std::uint32_t> entries;
  for (std::uint32_t i = 0; i < view.EntryCount(); ++i) {
    if (view.Entry(i).kind == kind) entries.push_back(i);
  }
  std::stable_sort(entries.begin(), entries.end(), [&view](std::uint32_t a, std::uint32_t b) {
    return view.Entry(a).index < view.Entry(b).index;
  });
  return entries;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The first entry of the Domain Names list, as stored, whose host the rules
// in force refuse now, found as the resolver and the sockets module find
// it: what the test says of it, empty when there is none.
QString FirstRefusedHost(const filter::ImageView& view) {
  if (!view.ScansHosts()) return {};
  for (std::uint32_t i : EntriesInListOrder(view, filter::kEntryHost)) {
    const filter::EntryRecord& record = view.Entry(i);
    const QByteArray typed(view.EntryText(record), record.textLength);
    char name[filter::kHostEntrySize];
    const std::size_t length =
        filter::NormaliseHostEntry(typed.constData(), typed.size(), name, sizeof name);
    if (length == 0) continue;
    const filter::HostVerdict verdict = filter::JudgeHost(view, nullptr, name, length, Now);
    if (!verdict.refused || verdict.entry != static_cast<int>(i)) continue;
    return QString("a look-up of %1 is refused (domain entry %2)")
        .arg(Quoted(QByteArray(name, static_cast<qsizetype>(length))))
        .arg(record.index + 1);
  }
  return {};
}

}  // namespace

bool CheckServiceRules(const std::string& runtimeFolder, QString& verdict) {
  filter::Published<filter::ImageView> image;
  if (runtimeFolder.empty() || !AttachImageInForce(runtimeFolder, image)) {
    verdict =
        "The service's rules in force cannot be read here: the service publishes none, "
        "or this account is not one of its supervisors (group lumarkin).";
    return false;
  }
  const filter::ImageView& view = image.View();
  if (!view.Filtering()) {
    verdict =
        "The filter is switched off (Options page: Enable entire scanning system): the "
        "supervised accounts are not filtered.";
    return false;
  }
  QStringList found;
  QStringList missing;
  // A phrase: the first of the list as stored that censors, else that
  // disconnects, in force this hour.
  QString phrase;
  const std::vector<std::uint32_t> phrases =
      view.ScansPhrases() ? EntriesInListOrder(view, filter::kEntryPhrase)
                          : std::vector<std::uint32_t>();
  for (int pass = 0; pass < 2 && phrase.isEmpty(); ++pass) {
    for (std::uint32_t i : phrases) {
      const filter::EntryRecord& record = view.Entry(i);
      if (!view.EntryInForce(record, Now)) continue;
      const bool censors = (record.actions & filter::kActionCensor) != 0;
      if (pass == 0 ? !censors : (record.actions & filter::kActionDisconnect) == 0) continue;
      const QByteArray pattern(view.EntryText(record), record.textLength);
      const QByteArray sample = SampleOfPhrase(pattern).toUtf8();
      if (sample.isEmpty() || !FindsEntry(view, i, kPageStart + sample + kPageEnd)) continue;
      phrase = censors ? QString("the text %1 comes masked as %2 (phrase %3)")
                             .arg(Quoted(sample), Quoted(QByteArray(sample.size(), '*')),
                                  Quoted(pattern))
                       : QString("a connection carrying %1 is shut (phrase %2)")
                             .arg(Quoted(sample), Quoted(pattern));
      break;
    }
  }
  if (phrase.isEmpty()) {
    missing << "no phrase in force this hour censors or disconnects";
  } else {
    found << phrase;
  }
  if (const QString host = FirstRefusedHost(view); host.isEmpty()) {
    missing << "no host in force this hour is refused";
  } else {
    found << host;
  }
  verdict = QString("For the supervised accounts, by the service's rules in force (image %1): ")
                .arg(view.Generation());
  if (!found.isEmpty()) verdict += found.join("; ") + ".";
  if (!missing.isEmpty()) verdict += " Not tested: " + missing.join("; ") + ".";
  verdict +=
      " Checked here against the service's own rules; its resolver answers only its "
      "accounts.";
  return !found.isEmpty();
}

QString SampleOfPhrase(const QByteArray& pattern) {
  const filter::PhrasePattern parsed =
      filter::ParsePhrase(std::string_view(pattern.constData(), pattern.size()));
  auto firstWord = [](const std::vector<std::string>& group) {
    auto chosen = std::find_if(group.begin(), group.end(),
                               [](const std::string& alternative) { return !alternative.empty(); });
    return chosen != group.end() ? QString::fromStdString(*chosen) : QString();
  };
  auto optional = [](const std::vector<std::string>& group) {
    return std::find(group.begin(), group.end(), std::string()) != group.end();
  };
  QStringList words;
  for (const std::vector<std::string>& group : parsed.groups) {
    if (!optional(group)) words << firstWord(group);
  }
  // A match is never empty: of groups that are all optional, the first.
  if (words.isEmpty() && !parsed.groups.empty()) words << firstWord(parsed.groups.front());
  return words.join(' ');
}

FilterCheck::FilterCheck(QObject* parent) : QObject(parent) {}

FilterCheck::~FilterCheck() {
  // The programs still running end with their QProcess, a child of this.
  for (QProcess* process : findChildren<QProcess*>()) {
    process->disconnect(this);
    process->kill();
    process->waitForFinished(1000);
  }
}

void FilterCheck::Start(Done done) {
  if (Running()) return;
  done_ = std::move(done);
  const QString windows = QString::fromLocal8Bit(platform::WindowsDirectory().c_str());
  module_ = FindFile(windows, kModuleName);
  fetcher_ = FindFile(windows, kFetcherName);
  if (module_.isEmpty() || fetcher_.isEmpty()) {
    Finish(false, QString("The test needs %1 in the Windows directory %2; it is not installed "
                          "there (scripts/run.sh installs it).")
                      .arg(module_.isEmpty() ? "the sockets module winsock.dll"
                                             : "its test program winfetch",
                           windows));
    return;
  }
  const FilterStatus status = ReadFilterStatus();
  if (!status.launcherRunning) {
    Finish(false,
           "The launcher is not running, so nothing is filtered. Press Start the Launcher, then "
           "test again.");
    return;
  }
  if (!Serve()) {
    Finish(false, "The test page cannot be served on this machine (no loopback port).");
    return;
  }
  if (status.engineLoaded && status.rules == FilterStatus::Rules::kPublished &&
      status.rulesEngineAlive) {
    TestWithRules();
    return;
  }
  // The engine starts once a program uses the module: a fetch that keeps
  // it in use until the rules are there.
  Fetch(Step::kWaking, "/wake");
  waits_ = 0;
  if (timer_ == nullptr) {
    timer_ = new QTimer(this);
    timer_->setInterval(kRulesPollMs);
    connect(timer_, &QTimer::timeout, this, &FilterCheck::WaitForRules);
  }
  timer_->start();
}

// Lets go of the test program of the last fetch: ended, if it still runs
// (a waking fetch lingers), and deleted once it has.
void FilterCheck::LetGoOfFetch() {
  if (process_ == nullptr) return;
  QProcess* process = std::exchange(process_, nullptr);
  process->disconnect(this);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->kill();
}

void FilterCheck::Finish(bool passed, const QString& verdict) {
  if (timer_ != nullptr) timer_->stop();
  LetGoOfFetch();
  if (server_ != nullptr) {
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
  }
  Done done = std::move(done_);
  done_ = nullptr;
  // Told from the event loop, also when the check ends at once.
  QTimer::singleShot(0, this, [done, passed, verdict] {
    if (done) done(passed, verdict);
  });
}

bool FilterCheck::Serve() {
  server_ = new QTcpServer(this);
  connect(server_, &QTcpServer::newConnection, this, &FilterCheck::ServeConnection);
  return server_->listen(QHostAddress::LocalHost, 0);
}

// One request, one answer: the test page for /test, a word for anything else.
void FilterCheck::ServeConnection() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
      QByteArray request = socket->property("request").toByteArray() + socket->readAll();
      socket->setProperty("request", request);
      if (!request.contains("\r\n\r\n") && request.size() < kRequestLimit) return;
      const QByteArray body = request.startsWith("GET /test ") ? page_ : QByteArray("ready\n");
      socket->write(
          "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: " +
          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      socket->disconnectFromHost();
    });
  }
}

void FilterCheck::Fetch(Step step, const QString& path) {
  step_ = step;
  LetGoOfFetch();
  process_ = new QProcess(this);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("LD_PRELOAD", module_);
  environment.insert("WINDIR", QString::fromLocal8Bit(platform::WindowsDirectory().c_str()));
  // A test program built with the address sanitizer would refuse a library
  // loaded ahead of its run time.
  QString sanitizer = environment.value("ASAN_OPTIONS");
  environment.insert("ASAN_OPTIONS",
                     (sanitizer.isEmpty() ? "" : sanitizer + ":") + "verify_asan_link_order=0");
  process_->setProcessEnvironment(environment);
  connect(process_, &QProcess::finished, this, &FilterCheck::Fetched);
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      Finish(false, "The test program " + fetcher_ + " could not be started.");
  });
  const QString url = QString("http://127.0.0.1:%1%2").arg(server_->serverPort()).arg(path);
  process_->start(
      fetcher_,
      step == Step::kWaking
          ? QStringList{"--linger", QString::number(kRulesPollMs * kRulesPolls / 1000), url}
          : QStringList{url});
  QTimer::singleShot(kFetchTimeoutMs, process_, [process = process_] { process->kill(); });
}

void FilterCheck::Fetched() {
  // The waking fetch ends when it has lingered; the rules are waited for
  // meanwhile.
  if (!Running() || step_ == Step::kWaking) return;
  const QByteArray out = process_->readAllStandardOutput();
  const QByteArray errors = process_->readAllStandardError().trimmed();
  const bool crashed = process_->exitStatus() != QProcess::NormalExit;
  const int code = crashed ? -1 : process_->exitCode();
  const QByteArray masked = kPageStart + QByteArray(sample_.size(), '*') + kPageEnd;
  QString logged = logs_ ? " The test is in the Access Log as a violation of winfetch." : "";
  // The host is judged from the same rules, not fetched: its name would need
  // a resolver, and the page is served on loopback.
  if (!host_.isEmpty()) logged += " By the same rules, " + host_ + ".";
  if (out.contains(masked)) {
    Finish(true,
           QString("The filter works: the test page's %1 (phrase %2) came through as %3.")
                   .arg(Quoted(sample_), Quoted(entry_), Quoted(QByteArray(sample_.size(), '*'))) +
               logged);
  } else if (out.contains(page_)) {
    Finish(false, QString("The filter did not act: the test page's %1 (phrase %2) came through "
                          "unmasked to a program with the sockets module %3.")
                      .arg(Quoted(sample_), Quoted(entry_), module_));
  } else if (disconnects_ && code != 0 && !out.contains(sample_)) {
    Finish(true, QString("The filter works: it shut the connection when the test page showed "
                         "%1 (phrase %2, whose level disconnects).")
                         .arg(Quoted(sample_), Quoted(entry_)) +
                     logged);
  } else {
    Finish(false, "The test program could not fetch the test page" +
                      (errors.isEmpty() ? QString(".") : ": " + QString::fromLocal8Bit(errors)));
  }
}

void FilterCheck::WaitForRules() {
  const FilterStatus status = ReadFilterStatus();
  if (status.engineLoaded && status.rules == FilterStatus::Rules::kPublished &&
      status.rulesEngineAlive) {
    timer_->stop();
    LetGoOfFetch();
    TestWithRules();
    return;
  }
  if (++waits_ < kRulesPolls) return;
  Finish(false,
         "The launcher runs, but its filter engine did not start (or published no rules): the "
         "Access Log tells why.");
}

void FilterCheck::TestWithRules() {
  filter::Published<filter::ImageView> image;
  if (!AttachImageInForce(platform::RuntimeDirectory(), image)) {
    Finish(false, "The rules in force cannot be read.");
    return;
  }
  const filter::ImageView& view = image.View();
  if (!view.Filtering()) {
    Finish(false,
           "The filter is switched off (Options page: Enable entire scanning system), so "
           "nothing is filtered.");
    return;
  }
  // The first phrase of the list as stored whose level censors or
  // disconnects: the supervisor's own entry, not whichever costs least.
  for (std::uint32_t i : view.ScansPhrases() ? EntriesInListOrder(view, filter::kEntryPhrase)
                                             : std::vector<std::uint32_t>()) {
    const filter::EntryRecord& record = view.Entry(i);
    if ((record.actions & (filter::kActionCensor | filter::kActionDisconnect)) == 0) continue;
    const QByteArray pattern(view.EntryText(record), record.textLength);
    const QByteArray sample = SampleOfPhrase(pattern).toUtf8();
    if (sample.isEmpty() || !FindsEntry(view, i, kPageStart + sample + kPageEnd)) continue;
    sample_ = sample;
    entry_ = pattern;
    page_ = kPageStart + sample + kPageEnd;
    disconnects_ = (record.actions & filter::kActionDisconnect) != 0;
    logs_ = (record.actions & filter::kActionLog) != 0;
    host_ = FirstRefusedHost(view);
    Fetch(Step::kTesting, "/test");
    return;
  }
  Finish(false,
         "No phrase in force censors or disconnects, so the test has nothing to show: give a "
         "phrase a level that censors (Phrases and Violation Levels pages), save, and test "
         "again.");
}

}  // namespace lumarkin::config
