#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "services/http_transport.h"

namespace moxie::services {

using ApiJson = nlohmann::ordered_json;

inline constexpr char kAppVersion[] = "1.0.7";

// The server answered with code 0: its data (null when it sent none).
struct ApiOk {
  ApiJson data;
  std::string message() const { return {}; }
};

// The server refused, or the client refuses on its behalf (401, 429, code -1).
struct ApiError {
  int64_t code = 0;
  std::string text;
  ApiJson data;
  // The HTTP status of the refusal; 0 when the client refused on its own.
  int status = 0;
  const std::string& message() const { return text; }
};

// No usable answer: the exchange failed (`reason` is the transport's text) or the server failed
// ("HTTP " + status).
struct ApiOffline {
  std::string reason;
  std::string message() const;
};

using ApiResult = std::variant<ApiOk, ApiError, ApiOffline>;

// The text a result shows the user (empty for ApiOk).
std::string messageOf(const ApiResult& result);

// A non-ok result as the services throw it: the text shown to the user, the server's code when
// there was one and the form field it blamed.
class CustomFailure : public std::runtime_error {
 public:
  CustomFailure(std::string message, std::optional<int64_t> code = std::nullopt,
                std::optional<std::string> field = std::nullopt);
  const std::string& message() const { return m_message; }
  const std::optional<int64_t>& code() const { return m_code; }
  const std::optional<std::string>& field() const { return m_field; }

 private:
  std::string m_message;
  std::optional<int64_t> m_code;
  std::optional<std::string> m_field;
};

// The data of an ok result; anything else thrown as a CustomFailure, after `onExpired` when the
// sign-in has lapsed (code 1003).
ApiJson dataOrThrow(const ApiResult& result, const std::function<void()>& onExpired = {});

// Every exchange with the server's JSON API, folded into ok, error or offline; nothing thrown.
// Builds each request from the base address and a fixed path, so requests and the bearer token
// go only to the API base. Keeps no state between calls.
class ApiClient {
 public:
  using TokenSource = std::function<std::optional<std::string>()>;

  // `onUnauthorized` hears which token the server refused: an answer to an older sign-in must not
  // end a newer one.
  using Refused = std::function<void(const std::string& token)>;

  ApiClient(HttpTransport& transport, std::string base, TokenSource token,
            Refused onUnauthorized = {});

  const std::string& base() const { return m_base; }

  QCoro::Task<ApiResult> call(std::string method, std::string path,
                              std::optional<ApiJson> body = std::nullopt);

  QCoro::Task<ApiResult> hello(std::string deviceId, std::string os);
  QCoro::Task<ApiResult> sendSms(std::string phone);
  QCoro::Task<ApiResult> login(std::string phone, std::string code, std::string deviceId,
                               std::string deviceName);
  QCoro::Task<ApiResult> logout();
  QCoro::Task<ApiResult> characters();
  QCoro::Task<ApiResult> characterAssets(std::string code);
  QCoro::Task<ApiResult> uploadTickets(int count);
  QCoro::Task<ApiResult> createCustomRequest(std::string name, std::vector<std::string> photoKeys,
                                             std::string species);
  QCoro::Task<ApiResult> customRequests();
  QCoro::Task<ApiResult> customPlans();
  QCoro::Task<ApiResult> confirmCustomRequest(int64_t id, std::string planCode);
  QCoro::Task<ApiResult> customDeliveries();
  QCoro::Task<ApiResult> customAssets(int64_t requestId);
  QCoro::Task<ApiResult> putSync(int64_t baseVersion, ApiJson document);
  QCoro::Task<ApiResult> events(std::string deviceId, ApiJson events);

 private:
  HttpTransport& m_transport;
  std::string m_base;
  TokenSource m_token;
  Refused m_onUnauthorized;
};

// Whether the base sends the token in the clear to another machine: plain http to a host that is
// not this one.
bool isInsecureRemoteBase(const std::string& base);

}  // namespace moxie::services
