#include "services/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace fs = std::filesystem;

constexpr int kClientLimit = 2000;  // ms

namespace {

// The lock file opened for flock, which needs no write access: a lock file left read-only (by a run
// as another user) or a read-only data folder still lock.
int openLockFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// 1: locked, 0: held by another process, -1: this file cannot be locked (errno tells why).
int lockFile(const fs::path& file, int& fd) {
  fd = openLockFile(file);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
  const int error = errno;
  ::close(fd);
  fd = -1;
  errno = error;
  return error == EWOULDBLOCK ? 0 : -1;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const fs::path& appData) {
  try {
    createPrivateFolders(appData);
  } catch (const std::exception&) {
    // An existing read-only folder still holds a lock file; otherwise the runtime folder's serves.
  }
  int fd = -1;
  int locked = lockFile(appData / "instance.lock", fd);
  if (locked < 0) {
    const std::string first = std::strerror(errno);
    // Where the data folder cannot hold a lock (no file, a file system without flock): one
    // beside the socket, named after the same folder.
    locked = lockFile(instanceSocketName(appData) + ".lock", fd);
    if (locked < 0)
      throw std::runtime_error("instance.lock: " + first + "; " + std::strerror(errno));
  }
  if (locked == 0) return nullptr;
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  ::close(m_fd);
}

std::string instanceSocketName(const fs::path& appData) {
  std::error_code ignored;
  const fs::path folder = fs::weakly_canonical(appData, ignored);
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(folder.string()),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(16);
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  return (runtime + QStringLiteral("/moxie-") + QString::fromLatin1(digest) +
          QStringLiteral(".sock"))
      .toStdString();
}

InstanceServer::InstanceServer(const fs::path& appData, const InstanceLock* lock,
                               std::function<bool()> onOpen)
    : m_onOpen(std::move(onOpen)) {
  // Only the lock's holder may take the name: another process's socket is never removed.
  if (!lock) return;
  const QString name = QString::fromStdString(instanceSocketName(appData));
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  // Whoever listened here before has ended: this process holds the data folder's lock.
  QLocalServer::removeServer(name);
  if (!m_server.listen(name)) {
    log::line(log::petWindow(), "second starts cannot reach this copy: " + m_server.errorString());
    return;
  }
  QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
    while (QLocalSocket* client = m_server.nextPendingConnection()) {
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      // A client that says nothing is not kept waiting on for ever.
      QTimer::singleShot(kClientLimit, client, [client] { client->abort(); });
      QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
        // A request is one short line; anything longer is not one.
        if (!client->canReadLine()) {
          if (client->bytesAvailable() > 64) client->abort();
          return;
        }
        const QByteArray line = client->readLine(64).trimmed();
        if (line == "open") {
          // A copy that is quitting says so: the one asking then takes its place.
          client->write(m_onOpen() ? "ok\n" : "ending\n");
          client->flush();
        }
        client->disconnectFromServer();
      });
    }
  });
}

QCoro::Task<bool> askRunningCopyToOpen(const fs::path& appData, platform::Scope& scope,
                                       std::function<bool()> holderGone) {
  const QString name = QString::fromStdString(instanceSocketName(appData));
  // The running copy may still be starting: it listens a moment after taking the lock. Or it is
  // ending: once its lock is free, this copy is the one to run.
  for (int attempt = 0; attempt < 25; ++attempt) {
    if (attempt > 0 && holderGone()) co_return false;
    auto socket = std::make_unique<QLocalSocket>();
    platform::Promise<bool> answered(scope);
    const QPointer<QLocalSocket> guard(socket.get());
    QObject::connect(socket.get(), &QLocalSocket::connected, socket.get(),
                     [raw = socket.get()] { raw->write("open\n"); });
    QObject::connect(socket.get(), &QLocalSocket::readyRead, socket.get(),
                     [raw = socket.get(), answered] {
                       if (raw->canReadLine())
                         answered.resolve(raw->readLine(16).trimmed() == "ok");
                     });
    QObject::connect(socket.get(), &QLocalSocket::errorOccurred, socket.get(),
                     [answered](QLocalSocket::LocalSocketError) { answered.resolve(false); });
    QObject::connect(socket.get(), &QLocalSocket::disconnected, socket.get(),
                     [answered] { answered.resolve(false); });
    const platform::TimerHandle limit =
        scope.schedule(platform::Millis(3000), [answered] { answered.resolve(false); });
    socket->connectToServer(name);
    if (co_await answered.future()) co_return true;
    co_await platform::sleepFor(scope, platform::Millis(200));
  }
  co_return false;
}

}  // namespace moxie::services
