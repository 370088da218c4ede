// "Test the Filter" on the Status page, without widgets: fetches a test page
// through the filter as any program of the session would, and says whether
// the filter masked it, or what is wrong.
//
// The configuration program serves the page itself, on 127.0.0.1 (it is
// never filtered), and runs winfetch (config/winfetch.cpp), a plain HTTP
// client of ours, with the sockets module of the Windows directory
// preloaded. The page holds a text made from the first phrase of the
// supervisor's list, as stored, whose level censors (or disconnects), taken
// from the filter image itself and checked against its matcher; the filter
// must mask it, or shut the connection. The first domain entry whose level
// refuses is looked up in the same image.
// When the launcher runs but its engine has not started yet (it starts at
// the first program that uses the module), a first fetch wakes it, and the
// check waits for the rules before the real one.
//
// Both programs are found in the Windows directory, where the install puts
// them, else beside this program (a build folder).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QProcess;
class QTcpServer;
class QTimer;

namespace lumarkin::config {

// A short text that the phrase pattern `pattern` finds: the first
// alternative of each group that is not optional, the groups apart by one
// blank; of a pattern whose groups are all optional, the first group's
// first word. Empty when the pattern has nothing to find.
QString SampleOfPhrase(const QByteArray& pattern);

// Test the Filter for the machine-wide service's accounts, in this process:
// what an account of the service gets by the rules in force that the
// service published in `runtimeFolder` (its image, read here read-only):
// the first phrase of the list as stored, in force, whose level censors,
// run through the image's matcher, and the first host entry whose level
// refuses, looked up in the image as the resolver and the sockets module
// look it up. Nothing is run as the
// service's accounts and nothing is installed for this user: the service's
// resolver answers only the supervised accounts (and root), and this
// user's own programs are not the ones filtered. `passed` and a few
// sentences.
bool CheckServiceRules(const std::string& runtimeFolder, QString& verdict);

class FilterCheck : public QObject {
 public:
  // `passed` and a few sentences for the supervisor.
  using Done = std::function<void(bool passed, const QString& verdict)>;

  explicit FilterCheck(QObject* parent = nullptr);
  ~FilterCheck() override;

  // Begins a check; `done` is called once, from the event loop, when it
  // ends. A check already running goes on and the call is ignored.
  void Start(Done done);
  bool Running() const { return done_ != nullptr; }

 private:
  enum class Step { kWaking, kTesting };

  void Finish(bool passed, const QString& verdict);
  void LetGoOfFetch();
  bool Serve();
  void ServeConnection();
  void Fetch(Step step, const QString& path);
  void Fetched();
  void WaitForRules();
  void TestWithRules();

  Done done_;
  QString module_;
  QString fetcher_;
  QTcpServer* server_ = nullptr;
  QProcess* process_ = nullptr;
  QTimer* timer_ = nullptr;
  Step step_ = Step::kWaking;
  int waits_ = 0;
  QByteArray page_;    // the test page's body
  QByteArray sample_;  // the text in it that must come masked
  QByteArray entry_;   // the phrase entry it comes from
  QString host_;       // what the rules say of the first refused host entry
  bool disconnects_ = false;
  bool logs_ = false;
};

}  // namespace lumarkin::config
