#include "services/api_client.h"

#include <regex>

#include <QHostAddress>
#include <QUrl>

#include "domain/json_limits.h"
#include "services/log.h"

namespace moxie::services {

namespace {

std::string withoutTrailingSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

namespace {

std::string failureText(const std::string& message, const std::optional<int64_t>& code,
                        const std::optional<std::string>& field) {
  return "CustomFailure(" + (code ? std::to_string(*code) : std::string("null")) + ", " +
         field.value_or("null") + ", " + message + ")";
}

}  // namespace

CustomFailure::CustomFailure(std::string message, std::optional<int64_t> code,
                             std::optional<std::string> field)
    : std::runtime_error(failureText(message, code, field)),
      m_message(std::move(message)),
      m_code(code),
      m_field(std::move(field)) {}

ApiJson dataOrThrow(const ApiResult& result, const std::function<void()>& onExpired) {
  if (const auto* ok = std::get_if<ApiOk>(&result)) return ok->data;
  if (const auto* error = std::get_if<ApiError>(&result)) {
    if (error->code == 1003 && onExpired) onExpired();
    std::optional<std::string> field;
    if (error->data.is_object() && error->data.contains("field") &&
        error->data["field"].is_string())
      field = error->data["field"].get<std::string>();
    throw CustomFailure(error->text, error->code, field);
  }
  throw CustomFailure(std::get<ApiOffline>(result).message());
}

std::string ApiOffline::message() const {
  return reason.starts_with("HTTP ") ? "服务器暂时出错，请稍后再试" : "网络连接失败，请稍后再试";
}

std::string messageOf(const ApiResult& result) {
  return std::visit([](const auto& r) { return std::string(r.message()); }, result);
}

ApiClient::ApiClient(HttpTransport& transport, std::string base, TokenSource token,
                     Refused onUnauthorized)
    : m_transport(transport),
      m_base(withoutTrailingSlashes(std::move(base))),
      m_token(std::move(token)),
      m_onUnauthorized(std::move(onUnauthorized)) {}

QCoro::Task<ApiResult> ApiClient::call(std::string method, std::string path,
                                       std::optional<ApiJson> body) {
  std::optional<std::string> token;
  HttpReply reply;
  try {
    if (m_token) token = m_token();
    // Uncompressed, so that the body's length and bytes can be checked as they came.
    std::map<std::string, std::string> headers{{"Accept", "application/json"},
                                               {"Accept-Encoding", "identity"}};
    if (body) headers["Content-Type"] = "application/json; charset=utf-8";
    if (token && !token->empty()) headers["Authorization"] = "Bearer " + *token;
    std::optional<std::string> text;
    if (body) text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    reply = co_await m_transport.send(method, m_base + path, std::move(text), std::move(headers));
  } catch (const std::exception& error) {
    log::line(log::api(), method + " " + path + " failed: " + error.what());
    co_return ApiOffline{error.what()};
  }

  std::optional<ApiJson> envelope;
  try {
    // Nesting is bounded before parsing: a small hostile reply must not exhaust the stack.
    if (domain::nestsDeeperThan(reply.body)) throw std::invalid_argument("nested too deeply");
    auto decoded = ApiJson::parse(reply.body);
    if (decoded.is_object() && decoded.contains("code") && decoded["code"].is_number_integer())
      envelope = std::move(decoded);
  } catch (const std::exception&) {
  }

  if (reply.status == 401) {
    if (token && !token->empty() && m_onUnauthorized) m_onUnauthorized(*token);
    co_return ApiError{envelope ? (*envelope)["code"].get<int64_t>() : 1003,
                       "登录已过期，请重新登录", nullptr, 401};
  }
  // The data says when to come back (retry_after).
  if (reply.status == 429)
    co_return ApiError{429, "操作太频繁，请稍后再试",
                       envelope && envelope->contains("data") ? (*envelope)["data"] : ApiJson(),
                       429};
  if (!envelope || reply.status >= 500) {
    log::line(log::api(),
              method + " " + path + ": HTTP " + std::to_string(reply.status) + ", no envelope");
    co_return ApiOffline{"HTTP " + std::to_string(reply.status)};
  }
  const int64_t code = (*envelope)["code"].get<int64_t>();
  ApiJson data = envelope->contains("data") ? std::move((*envelope)["data"]) : ApiJson(nullptr);
  if (code != 0) {
    const auto message = envelope->find("message");
    std::string text = message != envelope->end() && message->is_string()
                           ? message->get<std::string>()
                           : std::string();
    if (text.empty()) text = "请求失败（" + std::to_string(code) + "）";
    co_return ApiError{code, std::move(text), std::move(data), reply.status};
  }
  co_return ApiOk{std::move(data)};
}

QCoro::Task<ApiResult> ApiClient::hello(std::string deviceId, std::string os) {
  return call("POST", "/api/moxie/device/hello",
              ApiJson{{"device_id", deviceId}, {"os", os}, {"app_version", kAppVersion}});
}

QCoro::Task<ApiResult> ApiClient::sendSms(std::string phone) {
  return call("POST", "/api/moxie/sms/send", ApiJson{{"phone", phone}});
}

QCoro::Task<ApiResult> ApiClient::login(std::string phone, std::string code, std::string deviceId,
                                        std::string deviceName) {
  return call(
      "POST", "/api/moxie/auth/login",
      ApiJson{
          {"phone", phone}, {"code", code}, {"device_id", deviceId}, {"device_name", deviceName}});
}

QCoro::Task<ApiResult> ApiClient::logout() {
  return call("POST", "/api/moxie/auth/logout", ApiJson::object());
}

QCoro::Task<ApiResult> ApiClient::characters() {
  return call("GET", "/api/moxie/characters");
}

QCoro::Task<ApiResult> ApiClient::characterAssets(std::string code) {
  return call("GET", "/api/moxie/characters/" + code + "/assets");
}

QCoro::Task<ApiResult> ApiClient::uploadTickets(int count) {
  return call("POST", "/api/moxie/custom/upload-tickets", ApiJson{{"count", count}});
}

QCoro::Task<ApiResult> ApiClient::createCustomRequest(std::string name,
                                                      std::vector<std::string> photoKeys,
                                                      std::string species) {
  return call("POST", "/api/moxie/custom/requests",
              ApiJson{{"name", name}, {"species", species}, {"photo_keys", photoKeys}});
}

QCoro::Task<ApiResult> ApiClient::customRequests() {
  return call("GET", "/api/moxie/custom/requests");
}

QCoro::Task<ApiResult> ApiClient::confirmCustomRequest(int64_t id, std::string planCode) {
  return call("POST", "/api/moxie/custom/requests/" + std::to_string(id) + "/confirm",
              ApiJson{{"plan_code", planCode}});
}

QCoro::Task<ApiResult> ApiClient::customPlans() {
  return call("GET", "/api/moxie/custom/plans");
}

QCoro::Task<ApiResult> ApiClient::customDeliveries() {
  return call("GET", "/api/moxie/custom/deliveries");
}

QCoro::Task<ApiResult> ApiClient::customAssets(int64_t requestId) {
  return call("GET", "/api/moxie/custom/requests/" + std::to_string(requestId) + "/assets");
}

QCoro::Task<ApiResult> ApiClient::putSync(int64_t baseVersion, ApiJson document) {
  return call("PUT", "/api/moxie/sync", ApiJson{{"base_version", baseVersion}, {"data", document}});
}

QCoro::Task<ApiResult> ApiClient::events(std::string deviceId, ApiJson events) {
  return call("POST", "/api/moxie/events", ApiJson{{"device_id", deviceId}, {"events", events}});
}

bool isInsecureRemoteBase(const std::string& base) {
  const QUrl url(QString::fromStdString(base));
  if (url.scheme() != "http") return false;
  const QString host = url.host();
  if (host == "localhost") return false;
  const QHostAddress address(host);
  return address.isNull() || !address.isLoopback();
}

}  // namespace moxie::services
