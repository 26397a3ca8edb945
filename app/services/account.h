#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "domain/account_view.h"
#include "services/api_client.h"
#include "services/pet_bridges.h"

namespace moxie::services {

struct AccountUser {
  int64_t id = 0;
  std::string name;
  std::string phoneMasked;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// A signed-in account: the bearer token (a secret: never logged or shown) and its user.
struct Account {
  std::string token;
  AccountUser user;
  // From a sign-in reply or account.json; none unless the token is a non-empty text and the user
  // reads (an integer id, texts for name and phone_masked).
  static std::optional<Account> fromLogin(const ApiJson& object);
  friend bool operator==(const Account&, const Account&) = default;
};

// account.json in the application data folder, written atomically and readable by its owner only.
class AccountStore {
 public:
  explicit AccountStore(std::filesystem::path appData)
      : m_file(std::move(appData) / "account.json") {}

  // The stored account; none when there is none or it cannot be used (then quarantined).
  std::optional<Account> load() const;
  // Throws std::runtime_error.
  void save(const Account& account) const;
  // Throws std::runtime_error.
  void clear() const;
  // The token as stored, read afresh; none on any failure, without a word.
  std::optional<std::string> readToken() const;

 private:
  std::filesystem::path m_file;
};

// What the account keeper needs of synchronisation.
class SyncPort {
 public:
  virtual ~SyncPort() = default;
  virtual QCoro::Task<ApiResult> syncNow() = 0;
  // Syncs when one is due.
  virtual QCoro::Task<> maybeSync() = 0;
  virtual void signedOut() = 0;
  virtual std::optional<int64_t> lastSyncAt() const = 0;
  virtual bool syncing() const = 0;
};

// Until the app synchronises: a sync does nothing and says so.
class NoSync final : public SyncPort {
 public:
  QCoro::Task<ApiResult> syncNow() override;
  QCoro::Task<> maybeSync() override { co_return; }
  void signedOut() override {}
  std::optional<int64_t> lastSyncAt() const override { return std::nullopt; }
  bool syncing() const override { return false; }
};

// The pet window's account: sign-in by SMS code, sign-out that never depends on the server, the
// refused token, syncs on request. Publishes its view after every change. GUI thread only; its
// coroutines wait only on the window's scope.
class AccountKeeper {
 public:
  struct Deps {
    ApiClient& api;
    std::string deviceId;
    std::string deviceName;
    const AccountStore& store;
    SyncPort& sync;
    // Telemetry: an event name (may do nothing).
    std::function<void(const std::string& name)> track;
    std::function<void(const domain::AccountView&)> onView;
    std::function<void()> afterSync;
  };

  explicit AccountKeeper(Deps deps);
  AccountKeeper(const AccountKeeper&) = delete;
  AccountKeeper& operator=(const AccountKeeper&) = delete;
  ~AccountKeeper();

  bool signedIn() const { return m_account.has_value(); }
  std::optional<std::string> token() const;
  domain::AccountView view() const;

  void start();
  QCoro::Task<AccountReply> sendSms(std::string phone);
  QCoro::Task<AccountReply> login(std::string phone, std::string code);
  QCoro::Task<> logout();
  QCoro::Task<AccountReply> syncNow();
  QCoro::Task<> tick();
  // The server refused `token`: the sign-in ends if it is still that one.
  void expired(const std::string& token);

  // The main window's "sendSms", "login", "logout" and "syncNow" with their argument map.
  QCoro::Task<AccountReply> request(std::string method, Json argument);

 private:
  void forget();
  void publish();
  void launch(QCoro::Task<> task, const char* what);
  // The reply to a refused call: its message, and its retry_after when it has one.
  static AccountReply refusalOf(const ApiResult& result);

  Deps m_deps;
  std::optional<Account> m_account;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace moxie::services
