#include "services/download_transport.h"

#include <memory>

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "services/network_reply.h"

namespace moxie::services {

namespace {

// The download's state, shared by the reply's handlers; the handlers go with the reply.
struct Sink {
  QFile file;
  QCryptographicHash hash{QCryptographicHash::Sha256};
  int64_t written = 0;
  std::optional<int64_t> limit;
  std::string failure;
  // The minimum rate's check, once the head is in: what was written when the window began.
  platform::TimerHandle pace;
  int64_t windowStart = 0;
};

constexpr qint64 kReadBuffer = 1024 * 1024;

}  // namespace

QtDownloadTransport::QtDownloadTransport(platform::Scope& scope, AddressRule rule,
                                         platform::Millis transferLimit,
                                         platform::Millis connectLimit, int64_t minRate)
    : m_scope(scope),
      m_rule(rule),
      m_transferLimit(transferLimit),
      m_connectLimit(connectLimit),
      m_minRate(minRate) {
  m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QCoro::Task<Downloaded> QtDownloadTransport::download(std::string url, std::filesystem::path file,
                                                      std::optional<int64_t> limit) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!isHttpAddress(address)) throw DownloadFailed("not an http or https address");
  if (!m_rule.allows(url)) throw DownloadFailed(InsecureAddress().what());
  auto sink = std::make_shared<Sink>();
  sink->limit = limit;
  // Written through a descriptor of our own: never through a link planted at the name.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !sink->file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    if (fd >= 0) ::close(fd);
    throw DownloadFailed("cannot write " + file.filename().string());
  }

  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(int(m_transferLimit.count()));
  // Uncompressed: the bytes on disk are the bytes whose length and digest are checked.
  request.setRawHeader("Accept-Encoding", "identity");
  const ReplyHolder reply(m_network.get(request));
  QNetworkReply* raw = reply.get();
  const QPointer<QNetworkReply> guard(raw);
  // Qt's network thread stops reading from the socket once this much waits unread: the body never
  // piles up in memory, however large it is or however slowly the disk takes it.
  raw->setReadBufferSize(kReadBuffer);
  platform::Promise<void> finished(m_scope);
  platform::Promise<void> connected(m_scope);
  // The rate's check ends with this call however it ends; the sink lives on with the reply until
  // the reply is deleted.
  const auto stopPace = qScopeGuard([sink] { sink->pace.cancel(); });
  QObject::connect(raw, &QNetworkReply::requestSent, raw, [connected] { connected.resolve(); });
  // Anything but 200 is a refusal: its body is not waited for, however long it would go on.
  QObject::connect(
      raw, &QNetworkReply::metaDataChanged, raw,
      [raw, sink, &scope = m_scope, window = m_transferLimit,
       perWindow = m_minRate * m_transferLimit.count() / 1000] {
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200) {
          sink->failure = "HTTP " + std::to_string(status.toInt());
          raw->abort();
          return;
        }
        // A body declared longer than expected fails before a byte of it is written.
        const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
        if (sink->limit && declared.isValid() && declared.toLongLong() > *sink->limit) {
          sink->failure = "long body";
          raw->abort();
          return;
        }
        // The head is in: the minimum rate counts from here. The check holds the sink weakly,
        // since the sink holds the check's timer.
        if (!status.isValid() || sink->pace.isActive()) return;
        sink->windowStart = sink->written;
        sink->pace = scope.scheduleEvery(window, [weak = std::weak_ptr<Sink>(sink),
                                                  guard = QPointer<QNetworkReply>(raw), perWindow] {
          const auto state = weak.lock();
          if (!state || !guard || guard->isFinished() || !state->failure.empty()) return;
          if (state->written - state->windowStart < perWindow) {
            state->failure = "too slow";
            guard->abort();
            return;
          }
          state->windowStart = state->written;
        });
      });
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, sink] {
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 || !sink->failure.empty()) {
      raw->readAll();  // discarded
      return;
    }
    const QByteArray piece = raw->readAll();
    if (sink->limit && sink->written + piece.size() > *sink->limit) {
      sink->failure = "long body";
      raw->abort();
      return;
    }
    if (sink->file.write(piece) != piece.size()) {
      sink->failure = "cannot write: " + sink->file.errorString().toStdString();
      raw->abort();
      return;
    }
    sink->hash.addData(piece);
    sink->written += piece.size();
  });
  QObject::connect(raw, &QNetworkReply::finished, raw, [finished, connected] {
    connected.resolve();
    finished.resolve();
  });
  co_await platform::withTimeout(
      m_connectLimit, connected.future(),
      "no connection within " + std::to_string(m_connectLimit.count() / 1000) + " s",
      [raw] { raw->abort(); });
  co_await finished.future();
  sink->file.close();
  if (!sink->failure.empty()) throw DownloadFailed(sink->failure);
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw DownloadFailed(raw->errorString().toStdString());
  if (status.toInt() != 200) throw DownloadFailed("HTTP " + std::to_string(status.toInt()));
  const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
  if (raw->error() != QNetworkReply::NoError) {
    // A body that broke off is short when its length was declared.
    if (declared.isValid() && declared.toLongLong() != sink->written)
      throw DownloadFailed("short body");
    throw DownloadFailed(raw->errorString().toStdString());
  }
  if (declared.isValid() && declared.toLongLong() != sink->written)
    throw DownloadFailed("short body");
  co_return Downloaded{sink->written, sink->hash.result().toHex().toStdString()};
}

PartialFile::~PartialFile() {
  if (m_kept) return;
  std::error_code ignored;
  std::filesystem::remove(m_path, ignored);
}

}  // namespace moxie::services
