// One configuration window per user and Windows directory: a second start of
// the program brings the first one's window to the front and ends.
//
// Which start is the first is decided by a lock that the kernel drops when
// its holder ends (flock on "<runtime folder>/QUELDAR.instance", the file the
// platform layer's instance lock would use for the module QUELDAR), never by
// a file that a crash leaves behind. The first start listens on a local
// socket beside it, "QUELDAR.show"; a later start connects, writes "show"
// and waits for "shown". The runtime folder is the user's own (mode 0700),
// so no other user can reach the socket.
//
// The platform layer's window messages (FindWindow, PostMessage) are served
// only from inside its own GetMessage loop, which this program, running Qt's
// loop, never enters; Qt's local socket wakes that loop itself.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace lumarkin::config {

class SingleInstance : public QObject {
 public:
  // Tries to become the first start: takes the lock when it is free.
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this start holds the lock, or when no lock can be had at all
  // (no runtime folder): then every start opens its own window, as before.
  bool IsFirst() const { return lockFd_ >= 0 || !lockUsable_; }

  // The first start: from now on, each "show" from a later start calls
  // `show`, which brings the window to the front. False when the socket
  // cannot be made; later starts then wait for it in vain and end.
  bool ServeShowRequests(std::function<void()> show);

  // A later start: asks the first start to show its window and waits at
  // most `timeoutMs` for its answer. Should the first start end meanwhile,
  // this one takes the lock and becomes the first (IsFirst() then tells).
  // True when the window was shown or this start is now the first.
  bool AskFirstToShow(int timeoutMs);

 private:
  bool TakeLock();
  void ServeConnection();

  QString folder_;
  int lockFd_ = -1;
  bool lockUsable_ = false;
  QLocalServer* server_ = nullptr;
  std::function<void()> show_;
};

}  // namespace lumarkin::config
