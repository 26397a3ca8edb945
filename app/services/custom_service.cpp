/*
 * Talks to the server about custom requests and sends their photos to storage. The CustomService
 * calls await an API reply, unwrap it through dataOrThrow and parse the data. Uploading is a
 * separate path: a ticket from tickets() supplies the address and form fields,
 * OssUploader::upload() passes them to a transport, and IoMultipartTransport::post() runs the
 * exchange, using one promise for the connection and one for the end. upload() then turns the
 * status or exception into what its caller sees.
 */
#include "services/custom_service.h"

#include <chrono>
#include <memory>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include "domain/custom_form.h"
#include "moxie/platform/async.h"
#include "moxie/platform/future.h"
#include "services/log.h"
#include "services/network_reply.h"

namespace moxie::services {

namespace {
constexpr char kUnavailable[] = "服务暂时不可用，请稍后再试";
}  // namespace

QCoro::Task<std::vector<domain::CustomRequestInfo>> CustomService::list() {
  const auto result = co_await m_api.customRequests();
  co_return domain::readCustomRequests(dataOrThrow(result, m_onExpired));
}

QCoro::Task<std::vector<domain::UploadTicket>> CustomService::tickets(int count) {
  const auto result = co_await m_api.uploadTickets(count);
  auto tickets = domain::readUploadTickets(dataOrThrow(result, m_onExpired));
  // A partial set is refused whole: asking for 3 and reading 2 throws, so a caller never has to
  // match photos against missing tickets.
  if (tickets.size() != size_t(count)) throw CustomFailure(kUnavailable);
  co_return tickets;
}

QCoro::Task<domain::CustomRequestInfo> CustomService::create(std::string name,
                                                             std::vector<std::string> photoKeys,
                                                             domain::Species species) {
  const auto result = co_await m_api.createCustomRequest(std::move(name), std::move(photoKeys),
                                                         std::string(domain::nameOf(species)));
  auto request = domain::readCustomRequest(dataOrThrow(result, m_onExpired));
  // A successful reply can still hold no readable request; the caller then gets the same message
  // as for a short set of tickets.
  if (!request) throw CustomFailure(kUnavailable);
  co_return std::move(*request);
}

QCoro::Task<domain::CustomRequestInfo> CustomService::confirm(int64_t id, std::string planCode) {
  const auto result = co_await m_api.confirmCustomRequest(id, std::move(planCode));
  auto request = domain::readCustomRequest(dataOrThrow(result, m_onExpired));
  if (!request) throw CustomFailure(kUnavailable);
  co_return std::move(*request);
}

QCoro::Task<std::vector<domain::CustomPlan>> CustomService::plans() {
  const auto result = co_await m_api.customPlans();
  co_return domain::readCustomPlans(dataOrThrow(result, m_onExpired));
}

IoMultipartTransport::IoMultipartTransport(platform::Scope& scope, AddressRule rule,
                                           platform::Millis exchangeLimit,
                                           platform::Millis connectLimit)
    : m_scope(scope), m_rule(rule), m_exchangeLimit(exchangeLimit), m_connectLimit(connectLimit) {
  m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QCoro::Task<int> IoMultipartTransport::post(std::string uri,
                                            std::vector<std::pair<std::string, std::string>> fields,
                                            std::string bytes, std::string fileName) {
  (void)fileName;  // the part is always named "photo.jpg"
  // Strict parsing rejects a malformed address instead of repairing it. This and the two checks
  // below come before the request is built, so a refusal sends nothing.
  const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
  if (!isHttpAddress(url)) throw std::runtime_error("not an http or https address");
  if (!m_rule.allows(uri)) throw InsecureAddress();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string boundary =
      domain::multipartBoundary(QRandomGenerator::system()->generate(), micros);
  const QByteArray body = QByteArray::fromStdString(domain::multipartBody(boundary, fields, bytes));

  QNetworkRequest request(url);
  // A redirect therefore ends the exchange with its own status: a 302 is returned as 302, and
  // upload() reports it as OssUploadFailed(302).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  // Nothing of the app's own goes with the photo, not even a cookie an earlier upload was given.
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArray::fromStdString("multipart/form-data; boundary=" + boundary));
  // The length covers the whole form, with boundaries and fields, not just the photo.
  request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  const ReplyHolder reply(m_network.post(request, body));
  QNetworkReply* raw = reply.get();
  // The signal handlers go away with the reply, but the two timeout callbacks are not tied to it.
  // They test this pointer, which becomes null when the reply is deleted.
  const QPointer<QNetworkReply> guard(raw);
  platform::Promise<void> finished(m_scope);
  platform::Promise<void> connected(m_scope);
  // The store's answer is only its status: whatever it says beyond is dropped as it comes.
  QObject::connect(raw, &QNetworkReply::readyRead, raw,
                   [raw] { raw->skip(raw->bytesAvailable()); });
  // Several signals resolve the same promise, whichever comes first, so this code relies on a
  // repeated resolve being harmless.
  QObject::connect(raw, &QNetworkReply::requestSent, raw, [connected] { connected.resolve(); });
  // The body going out means connected: a slow link must not count against the connect limit.
  QObject::connect(raw, &QNetworkReply::uploadProgress, raw, [connected](qint64 sent, qint64) {
    if (sent > 0) connected.resolve();
  });
  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [connected] { connected.resolve(); });
  QObject::connect(raw, &QNetworkReply::finished, raw, [finished, connected] {
    // A refused connection finishes without any of the earlier signals. Without this line the wait
    // below would run to the connect limit and hide the real error.
    connected.resolve();
    finished.resolve();
  });
  auto timedOut = std::make_shared<bool>(false);
  // Scheduled before the connect wait, so the limits overlap: with the defaults, 10 s spent
  // connecting leaves 50 s for the rest.
  const platform::TimerHandle deadline = m_scope.schedule(m_exchangeLimit, [guard, timedOut] {
    if (!guard || guard->isFinished()) return;
    *timedOut = true;
    // abort() makes the reply emit finished, which releases the wait on that promise. The flag is
    // set first so that the code after the wait can tell a timeout from another failure.
    guard->abort();
  });
  co_await platform::withTimeout(m_connectLimit, connected.future(), "no connection", [guard] {
    if (guard) guard->abort();
  });
  co_await finished.future();
  // Tested before the status, because an aborted reply may already carry one, and its error text
  // would speak of a cancelled operation and not of the time limit.
  if (*timedOut) throw std::runtime_error("no reply in time");
  if (!guard) throw std::runtime_error("the transport went away");
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means no HTTP answer arrived. A 403 also sets the reply's error, but it has a status
  // and is returned for the caller to judge.
  if (!status.isValid()) throw std::runtime_error(raw->errorString().toStdString());
  co_return status.toInt();
}

QCoro::Task<> OssUploader::upload(domain::UploadTicket ticket, std::string jpeg) {
  int status = -1;
  try {
    status = co_await m_transport.post(ticket.url, ticket.fields, std::move(jpeg), "photo.jpg");
  } catch (const InsecureAddress& refused) {
    log::line(log::custom(),
              std::string("upload not sent: the ticket's address is ") + refused.what());
    // Rethrown with its type intact; the handler below would flatten it to -1, and the caller
    // could not tell a refused address from a broken upload.
    throw;
  } catch (const std::exception& error) {
    log::line(log::custom(), std::string("upload failed: ") + error.what());
    throw OssUploadFailed(-1);
  }
  // 204 passes; 199, 302 and 403 throw with their own number, unlike the -1 of an exchange that
  // broke off.
  if (status < 200 || status > 299) throw OssUploadFailed(status);
}

}  // namespace moxie::services
