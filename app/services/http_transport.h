#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <QNetworkAccessManager>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

namespace moxie::services {

// One HTTP exchange's answer: the status and the whole body, which is valid UTF-8.
struct HttpReply {
  int status = 0;
  std::string body;
};

// The exchange did not complete: no connection, a time-out, a body that is too large or not
// UTF-8. The text says which; it never carries the request's headers or body.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends one JSON request and gives the whole reply.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // `method` is "GET", "POST" or "PUT"; throws TransportError.
  virtual QCoro::Task<HttpReply> send(std::string method, std::string uri,
                                      std::optional<std::string> body,
                                      std::map<std::string, std::string> headers) = 0;
};

// The transport over Qt's network access: every exchange (connecting, sending, reading) ends
// within its limit, and the connection must be made within the connect limit. Redirects are not
// followed, so a request and its bearer token go only where they were addressed. Replies larger
// than `maxBody` are refused as they arrive. Awaits only in its window's scope.
class QtHttpTransport final : public HttpTransport {
 public:
  static constexpr size_t kMaxBody = 16 * 1024 * 1024;

  QtHttpTransport(platform::Scope& scope, platform::Millis requestLimit,
                  platform::Millis connectLimit, size_t maxBody = kMaxBody);

  QCoro::Task<HttpReply> send(std::string method, std::string uri, std::optional<std::string> body,
                              std::map<std::string, std::string> headers) override;

 private:
  platform::Scope& m_scope;
  platform::Millis m_requestLimit;
  platform::Millis m_connectLimit;
  size_t m_maxBody;
  QNetworkAccessManager m_network;
};

// Whether `bytes` are well-formed UTF-8.
bool isUtf8(std::string_view bytes);

}  // namespace moxie::services
