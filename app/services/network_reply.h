#pragma once

#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

namespace moxie::services {

// Holds a reply of Qt's network access manager for one exchange. The manager owns its replies
// and deletes them when it goes, so the reply is only ever touched through a guard taken while it
// was alive; when the exchange ends early, the reply is aborted and deleted after the event.
class ReplyHolder {
 public:
  explicit ReplyHolder(QNetworkReply* reply) : m_reply(reply) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder() {
    if (!m_reply) return;
    m_reply->disconnect();
    m_reply->abort();
    m_reply->deleteLater();
  }
  QNetworkReply* get() const { return m_reply.data(); }

 private:
  QPointer<QNetworkReply> m_reply;
};

// An address the transports fetch: http or https with a host.
inline bool isHttpAddress(const QUrl& url) {
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
         !url.host().isEmpty();
}

}  // namespace moxie::services
