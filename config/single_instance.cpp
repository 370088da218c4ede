#include "config/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <utility>

#include "platform/kernel.h"

namespace lumarkin::config {

namespace {

constexpr char kLockName[] = "/QUELDAR.instance";
constexpr char kSocketName[] = "/QUELDAR.show";
constexpr QByteArrayView kShow = "show\n";
constexpr QByteArrayView kShown = "shown\n";
// How long a later start waits between two tries to reach the first one.
constexpr int kRetryMs = 100;

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  folder_ = QString::fromStdString(platform::RuntimeDirectory());
  if (!folder_.isEmpty()) TakeLock();
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();  // removes the socket file
  if (lockFd_ >= 0) close(lockFd_);
}

bool SingleInstance::TakeLock() {
  const QByteArray path = (folder_ + kLockName).toLocal8Bit();
  int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  lockUsable_ = true;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK: another start holds it. Anything else: the lock cannot
    // be used here, and this start goes on alone.
    lockUsable_ = errno == EWOULDBLOCK;
    close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

bool SingleInstance::ServeShowRequests(std::function<void()> show) {
  show_ = std::move(show);
  if (lockFd_ < 0) return false;
  const QString path = folder_ + kSocketName;
  // Holding the lock, this start owns the name: a socket file there is left
  // over from a start that ended without removing it.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::ServeConnection);
  return server_->listen(path);
}

void SingleInstance::ServeConnection() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > 64) peer->abort();  // not a request of ours
        return;
      }
      if (peer->readLine() != kShow) {
        peer->abort();
        return;
      }
      if (show_) show_();
      peer->write(kShown.data(), kShown.size());
      peer->disconnectFromServer();
    });
  }
}

bool SingleInstance::AskFirstToShow(int timeoutMs) {
  if (lockFd_ >= 0) return true;
  const QString path = folder_ + kSocketName;
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    QLocalSocket first;
    first.connectToServer(path);
    if (first.waitForConnected(kRetryMs)) {
      first.write(kShow.data(), kShow.size());
      QByteArray answer;
      while (!answer.endsWith('\n') && !deadline.hasExpired() &&
             first.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
        answer += first.readAll();
      if (answer == kShown) return true;
    }
    // The first start may be ending, or not listening yet.
    if (TakeLock()) return true;
    QThread::msleep(kRetryMs);
  }
  return false;
}

}  // namespace lumarkin::config
