#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>

#include <qcoro/qcorotask.h>

#include "domain/custom_request.h"
#include "domain/pet.h"
#include "moxie/platform/scope.h"
#include "services/address_rule.h"
#include "services/api_client.h"

namespace moxie::services {

// The signed-in user's made-to-order requests on the server. Throws CustomFailure.
class CustomService {
 public:
  CustomService(ApiClient& api, std::function<void()> onExpired = {})
      : m_api(api), m_onExpired(std::move(onExpired)) {}
  QCoro::Task<std::vector<domain::CustomRequestInfo>> list();
  // Exactly `count` tickets, or "服务暂时不可用，请稍后再试".
  QCoro::Task<std::vector<domain::UploadTicket>> tickets(int count);
  QCoro::Task<domain::CustomRequestInfo> create(std::string name,
                                                std::vector<std::string> photoKeys,
                                                domain::Species species);
  QCoro::Task<std::vector<domain::CustomPlan>> plans();
  // The request as made, once its plan is confirmed: nothing is produced before.
  QCoro::Task<domain::CustomRequestInfo> confirm(int64_t id, std::string planCode);

 private:
  ApiClient& m_api;
  std::function<void()> m_onExpired;
};

// A form upload's status, or -1 when it did not complete.
class OssUploadFailed : public std::runtime_error {
 public:
  explicit OssUploadFailed(int status)
      : std::runtime_error("OssUploadFailed(" + std::to_string(status) + ")"), m_status(status) {}
  int status() const { return m_status; }

 private:
  int m_status;
};

// Posts one file with form fields as multipart/form-data.
class MultipartTransport {
 public:
  virtual ~MultipartTransport() = default;
  // The reply's status; throws InsecureAddress, before anything is sent, for an address its rule
  // refuses, and std::exception when the exchange did not complete.
  virtual QCoro::Task<int> post(std::string uri,
                                std::vector<std::pair<std::string, std::string>> fields,
                                std::string bytes, std::string fileName) = 0;
};

// Over Qt's network access: the whole exchange within 60 s, the connection within 10 s. Sends
// nothing but the form (no credentials of the app's own) and follows no redirect, so the photo
// goes only to the address of its ticket, and only when the rule allows that address. The reply's
// body is read and dropped.
class IoMultipartTransport final : public MultipartTransport {
 public:
  static constexpr platform::Millis kExchangeLimit{60'000};
  static constexpr platform::Millis kConnectLimit{10'000};

  IoMultipartTransport(platform::Scope& scope, AddressRule rule,
                       platform::Millis exchangeLimit = kExchangeLimit,
                       platform::Millis connectLimit = kConnectLimit);
  QCoro::Task<int> post(std::string uri, std::vector<std::pair<std::string, std::string>> fields,
                        std::string bytes, std::string fileName) override;

 private:
  platform::Scope& m_scope;
  AddressRule m_rule;
  platform::Millis m_exchangeLimit;
  platform::Millis m_connectLimit;
  QNetworkAccessManager m_network;
};

// What the form says when a ticket's address is refused: asking again gets the same address.
inline constexpr char kInsecureUploadMessage[] = "上传地址不安全，已停止上传";

// Uploads prepared photos to object storage with their tickets.
class OssUploader {
 public:
  explicit OssUploader(MultipartTransport& transport) : m_transport(transport) {}
  // Returns for 200..299; throws OssUploadFailed(status) for anything else,
  // OssUploadFailed(-1) when the upload did not complete and InsecureAddress when the ticket's
  // address may not be used (nothing sent).
  QCoro::Task<> upload(domain::UploadTicket ticket, std::string jpeg);

 private:
  MultipartTransport& m_transport;
};

}  // namespace moxie::services
