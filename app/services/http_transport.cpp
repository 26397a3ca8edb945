/*
 * Runs an HTTP exchange as a coroutine over Qt's signals. Handlers on the reply gather the body
 * and resolve two promises, one for "connected" and one for "finished", which send() awaits in
 * that order. Limits are enforced by aborting the reply, and shared flags record which limit it
 * was. After the wait the flags, the status, Qt's error and the body are checked in turn, and a
 * failure becomes a TransportError.
 */
#include "services/http_transport.h"

#include <memory>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "services/network_reply.h"

namespace moxie::services {

namespace {

// 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
std::string spoken(platform::Millis limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool isUtf8(std::string_view bytes) {
  // Stateless makes a sequence cut off at the end an error instead of something kept for a next
  // call. The decoder works only when its result is converted to a QString, so hasError() has to
  // come after that.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  return !decoder.hasError();
}

QtHttpTransport::QtHttpTransport(platform::Scope& scope, platform::Millis requestLimit,
                                 platform::Millis connectLimit, size_t maxBody)
    : m_scope(scope),
      m_requestLimit(requestLimit),
      m_connectLimit(connectLimit),
      m_maxBody(maxBody) {
  m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QCoro::Task<HttpReply> QtHttpTransport::send(std::string method, std::string uri,
                                             std::optional<std::string> body,
                                             std::map<std::string, std::string> headers) {
  const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
  if (!isHttpAddress(url)) throw TransportError("not an http or https address");
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : headers)
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  const QByteArray payload = body ? QByteArray::fromStdString(*body) : QByteArray();
  if (body) request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());

  const ReplyHolder reply(
      method == "GET"
          ? m_network.get(request)
          : m_network.sendCustomRequest(request, QByteArray::fromStdString(method), payload));
  QNetworkReply* raw = reply.get();
  const QPointer<QNetworkReply> guard(raw);
  platform::Promise<void> finished(m_scope);
  platform::Promise<void> connected(m_scope);
  // Shared with the signal handlers, which therefore do not depend on this coroutine's frame.
  auto received = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  const size_t maxBody = m_maxBody;
  // Sent means connected: the connect limit ends there.
  QObject::connect(raw, &QNetworkReply::requestSent, raw, [connected] { connected.resolve(); });
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, received, tooLarge, maxBody] {
    received->append(raw->readAll());
    // A body of exactly maxBody bytes passes. The flag is set before abort(), because abort()
    // emits finished right away.
    if (size_t(received->size()) > maxBody) {
      *tooLarge = true;
      raw->abort();
    }
  });
  // A refused connection never sends its request, so finished resolves the connect wait too;
  // otherwise that wait would run to its limit.
  QObject::connect(raw, &QNetworkReply::finished, raw, [finished, connected] {
    connected.resolve();
    finished.resolve();
  });
  // One deadline for the whole exchange; it goes (cancelled) before the reply does.
  auto timedOut = std::make_shared<bool>(false);
  // Scheduled before the connect wait, so time spent connecting counts towards the request limit.
  const platform::TimerHandle deadline = m_scope.schedule(m_requestLimit, [guard, timedOut] {
    // A reply that finished just before its deadline stays a reply.
    if (!guard || guard->isFinished()) return;
    *timedOut = true;
    guard->abort();
  });
  co_await platform::withTimeout(m_connectLimit, connected.future(),
                                 "no connection within " + spoken(m_connectLimit), [guard] {
                                   if (guard) guard->abort();
                                 });
  co_await finished.future();
  // Our own reasons come first: an aborted reply also carries Qt's cancelled error, whose text
  // would hide them. The guard is checked before raw is used again.
  if (*timedOut) throw TransportError("no reply within " + spoken(m_requestLimit));
  if (*tooLarge) throw TransportError("reply larger than " + std::to_string(maxBody) + " bytes");
  if (!guard) throw TransportError("the transport went away");
  received->append(raw->readAll());
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status no HTTP answer arrived, as when a host name does not resolve. A 404 or 500
  // has one and is returned as a reply.
  if (!status.isValid()) throw TransportError(raw->errorString().toStdString());
  // A reply cut short is no reply.
  if (raw->error() == QNetworkReply::RemoteHostClosedError ||
      raw->error() == QNetworkReply::OperationCanceledError ||
      raw->error() == QNetworkReply::UnknownNetworkError)
    throw TransportError(raw->errorString().toStdString());
  // Qt keeps only the first error of a reply, so a body that broke off after an error status
  // would pass unnoticed: its declared length says.
  const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
  // With 1000 bytes declared and 600 received, the reply is refused.
  if (declared.isValid() && declared.toLongLong() != received->size())
    throw TransportError("short body");
  std::string text = received->toStdString();
  if (!isUtf8(text)) throw TransportError("reply body is not UTF-8");
  co_return HttpReply{status.toInt(), std::move(text)};
}

}  // namespace moxie::services
