#include "services/account.h"

#include <filesystem>

#include "services/detached.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

std::optional<Account> Account::fromLogin(const ApiJson& object) {
  if (!object.is_object()) return std::nullopt;
  const auto token = object.find("token");
  const auto user = object.find("user");
  if (token == object.end() || !token->is_string() || token->get<std::string>().empty())
    return std::nullopt;
  if (user == object.end() || !user->is_object()) return std::nullopt;
  const auto id = user->find("id");
  const auto name = user->find("name");
  const auto phone = user->find("phone_masked");
  if (id == user->end() || !id->is_number_integer() || name == user->end() || !name->is_string() ||
      phone == user->end() || !phone->is_string())
    return std::nullopt;
  return Account{token->get<std::string>(),
                 {id->get<int64_t>(), name->get<std::string>(), phone->get<std::string>()}};
}

std::optional<Account> AccountStore::load() const {
  try {
    const auto document = readJsonDocument(m_file);
    if (!document) return std::nullopt;
    if (!document->is_object() || document->value("schema", Json()) != 1)
      throw FormatError("bad schema");
    auto account = Account::fromLogin(*document);
    if (!account) throw FormatError("bad account");
    return account;
  } catch (const ReadError& error) {
    log::line(log::account(), std::string("account.json unreadable (") + error.what() + ")");
  } catch (const std::exception& error) {
    quarantine(m_file, log::account(), error.what());
  }
  return std::nullopt;
}

void AccountStore::save(const Account& account) const {
  writeJsonAtomic(m_file, Json{{"schema", 1},
                               {"token", account.token},
                               {"user",
                                {{"id", account.user.id},
                                 {"name", account.user.name},
                                 {"phone_masked", account.user.phoneMasked}}}});
}

void AccountStore::clear() const {
  std::error_code error;
  std::filesystem::remove(m_file, error);
  if (error) throw std::runtime_error("cannot delete account.json: " + error.message());
}

std::optional<std::string> AccountStore::readToken() const {
  try {
    const auto document = readJsonDocument(m_file);
    if (!document || !document->is_object()) return std::nullopt;
    const auto token = document->find("token");
    if (token == document->end() || !token->is_string() || token->get<std::string>().empty())
      return std::nullopt;
    return token->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QCoro::Task<ApiResult> NoSync::syncNow() {
  co_return ApiError{-1, "同步失败，请稍后再试", nullptr};
}

AccountKeeper::AccountKeeper(Deps deps) : m_deps(std::move(deps)), m_account(m_deps.store.load()) {}

AccountKeeper::~AccountKeeper() {
  *m_alive = false;
}

std::optional<std::string> AccountKeeper::token() const {
  if (!m_account) return std::nullopt;
  return m_account->token;
}

domain::AccountView AccountKeeper::view() const {
  if (!m_account) return {};
  return {.phoneMasked = m_account->user.phoneMasked,
          .name = m_account->user.name,
          .lastSyncAt = m_deps.sync.lastSyncAt(),
          .syncing = m_deps.sync.syncing()};
}

void AccountKeeper::publish() {
  if (m_deps.onView) m_deps.onView(view());
}

AccountReply AccountKeeper::refusalOf(const ApiResult& result) {
  if (const auto* error = std::get_if<ApiError>(&result)) {
    std::optional<int64_t> after;
    if (error->data.is_object() && error->data.contains("retry_after") &&
        error->data["retry_after"].is_number_integer())
      after = error->data["retry_after"].get<int64_t>();
    return AccountReply{.ok = false, .message = error->message(), .retryAfter = after};
  }
  return AccountReply{.ok = false, .message = messageOf(result)};
}

void AccountKeeper::launch(QCoro::Task<> task, const char* what) {
  detached(std::move(task), log::account(), what);
}

void AccountKeeper::start() {
  if (!m_account) return;
  launch([](AccountKeeper& keeper) -> QCoro::Task<> { co_await keeper.syncNow(); }(*this),
         "sync at start");
}

QCoro::Task<AccountReply> AccountKeeper::sendSms(std::string phone) {
  const auto result = co_await m_deps.api.sendSms(phone);
  if (const auto* ok = std::get_if<ApiOk>(&result)) {
    const auto retry = ok->data.is_object() ? ok->data.find("retry_after") : ok->data.end();
    const int64_t after =
        retry != ok->data.end() && retry->is_number_integer() ? retry->get<int64_t>() : 60;
    co_return AccountReply{.ok = true, .message = "", .retryAfter = after};
  }
  co_return refusalOf(result);
}

QCoro::Task<AccountReply> AccountKeeper::login(std::string phone, std::string code) {
  const std::weak_ptr<bool> alive = m_alive;
  const auto result = co_await m_deps.api.login(phone, code, m_deps.deviceId, m_deps.deviceName);
  if (alive.expired()) co_return AccountReply{.ok = false, .message = kFailedMessage};
  const auto* ok = std::get_if<ApiOk>(&result);
  // A refused code may come with the time before another can be asked for (none left when the
  // server dropped it).
  if (!ok) co_return refusalOf(result);
  auto account = Account::fromLogin(ok->data);
  if (!account) co_return AccountReply{.ok = false, .message = "登录失败，请稍后再试"};
  m_account = std::move(account);
  try {
    m_deps.store.save(*m_account);
  } catch (const std::exception& error) {
    log::line(log::account(), std::string("account save failed: ") + error.what());
  }
  if (m_deps.track) m_deps.track("login");
  publish();
  launch([](AccountKeeper& keeper) -> QCoro::Task<> { co_await keeper.syncNow(); }(*this),
         "sync after sign-in");
  co_return AccountReply{.ok = true, .message = ""};
}

QCoro::Task<> AccountKeeper::logout() {
  if (!m_account) co_return;
  auto told = m_deps.api.logout();
  if (m_deps.track) m_deps.track("logout");
  forget();
  co_await std::move(told);
}

void AccountKeeper::forget() {
  m_account.reset();
  try {
    m_deps.store.clear();
  } catch (const std::exception& error) {
    log::line(log::account(), std::string("account clear failed: ") + error.what());
  }
  m_deps.sync.signedOut();
  publish();
}

void AccountKeeper::expired(const std::string& token) {
  if (!m_account || m_account->token != token) return;
  log::line(log::account(), std::string("token refused; signed out"));
  forget();
}

QCoro::Task<AccountReply> AccountKeeper::syncNow() {
  const std::weak_ptr<bool> alive = m_alive;
  if (!m_account) co_return AccountReply{.ok = false, .message = "请先登录"};
  auto running = m_deps.sync.syncNow();
  publish();
  const ApiResult result = co_await std::move(running);
  if (alive.expired()) co_return AccountReply{.ok = false, .message = kFailedMessage};
  publish();
  if (m_deps.afterSync) m_deps.afterSync();
  co_return AccountReply{.ok = std::holds_alternative<ApiOk>(result), .message = messageOf(result)};
}

QCoro::Task<> AccountKeeper::tick() {
  const std::weak_ptr<bool> alive = m_alive;
  const auto before = m_deps.sync.lastSyncAt();
  co_await m_deps.sync.maybeSync();
  if (alive.expired()) co_return;
  if (m_deps.sync.lastSyncAt() != before) {
    publish();
    if (m_deps.afterSync) m_deps.afterSync();
  }
}

QCoro::Task<AccountReply> AccountKeeper::request(std::string method, Json argument) {
  const auto text = [&](const char* key) {
    const auto it = argument.find(key);
    return it != argument.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (method == "sendSms") co_return co_await sendSms(text("phone"));
  if (method == "login") co_return co_await login(text("phone"), text("code"));
  if (method == "logout") {
    co_await logout();
    co_return AccountReply{.ok = true, .message = ""};
  }
  if (method == "syncNow") co_return co_await syncNow();
  throw std::invalid_argument("unknown account request " + method);
}

}  // namespace moxie::services
