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

#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace fs = std::filesystem;

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const fs::path& appData) {
  createPrivateFolders(appData);
  const fs::path file = appData / "instance.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("instance.lock: " + std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw std::runtime_error("instance.lock: " + std::string(std::strerror(error)));
  }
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

InstanceServer::InstanceServer(const fs::path& appData, std::function<void()> onOpen)
    : m_onOpen(std::move(onOpen)) {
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
      QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
        // A request is one short line; anything longer is not one.
        if (!client->canReadLine()) {
          if (client->bytesAvailable() > 64) client->abort();
          return;
        }
        const QByteArray line = client->readLine(64).trimmed();
        if (line == "open") {
          client->write("ok\n");
          client->flush();
          m_onOpen();
        }
        client->disconnectFromServer();
      });
    }
  });
}

QCoro::Task<bool> askRunningCopyToOpen(const fs::path& appData, platform::Scope& scope) {
  const QString name = QString::fromStdString(instanceSocketName(appData));
  // The running copy may still be starting: it listens a moment after taking the lock.
  for (int attempt = 0; attempt < 25; ++attempt) {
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
