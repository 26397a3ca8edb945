#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxie::server {

struct User {
  int64_t id = 0;
  std::string phone;
  std::string name;
};

// A code texted to a phone: only its hash is kept.
struct SmsCode {
  std::string codeHash;
  int64_t sentAtMs = 0;
  int64_t expiresAtMs = 0;
  int failures = 0;
};

// A phone's code as one decision sees it.
struct SmsState {
  std::optional<SmsCode> code;
  int sentSince = 0;  // codes sent to the phone at or after the time asked for
};

// What a decision does with the phone's code.
struct SmsChange {
  enum class Kind {
    keep,
    send,    // stores `code` in place of the old one and counts one more code sent
    update,  // stores `code` in place of the old one
    remove,
  };
  Kind kind = Kind::keep;
  SmsCode code;
};

// A made-to-order pet as the user asked for it and as production moves it along.
struct CustomRequest {
  int64_t id = 0;
  int64_t userId = 0;
  std::string name;
  std::string species;
  std::string status;  // paid, generating, review, delivered, failed
  std::string planCode;
  std::vector<std::string> photoKeys;
  std::string stage;  // refs or video while generating
  int64_t stageDone = 0;
  int64_t stageTotal = 0;
  std::string petId;  // once delivered
  int64_t updatedAtMs = 0;
};

// Everything the server keeps. Every operation is one transaction; callable from any thread.
// Failures throw std::runtime_error.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual void putDevice(const std::string& deviceId, const std::string& os,
                         const std::string& appVersion, int64_t nowMs) = 0;

  // Runs `decide` on the phone's code and stores the change it returns, as one step: decisions on
  // the same phone, from any server sharing this storage, take their turns. When `decide` throws,
  // nothing changes.
  virtual void decideSmsCode(const std::string& phone, int64_t sentSinceMs,
                             const std::function<SmsChange(const SmsState&)>& decide) = 0;

  // The user of this phone, created on first sign-in.
  virtual User userForPhone(const std::string& phone, int64_t nowMs) = 0;
  virtual void putToken(const std::string& tokenHash, int64_t userId, const std::string& deviceId,
                        int64_t nowMs) = 0;
  // None for an unknown or revoked token.
  virtual std::optional<User> userForToken(const std::string& tokenHash) = 0;
  virtual void revokeToken(const std::string& tokenHash) = 0;

  // The user's synchronised document and its version; none before the first.
  virtual std::optional<std::pair<int64_t, std::string>> syncDoc(int64_t userId) = 0;
  // Stores the document as `version` only when the stored version is still `expected` (0: none
  // stored); false when another writer came first.
  virtual bool putSyncDoc(int64_t userId, int64_t expected, int64_t version,
                          const std::string& doc) = 0;

  // Keeps an event of a device once, however often it is sent; true when it was new.
  virtual bool putEvent(const std::string& deviceId, const std::string& uid,
                        const std::string& event, int64_t nowMs) = 0;
  // A device's events as sent, oldest first.
  virtual std::vector<std::string> events(const std::string& deviceId) = 0;

  // A photo uploaded under a ticket's key; false when the key was used already.
  virtual bool putUpload(const std::string& key, int64_t userId, int64_t bytes, int64_t nowMs) = 0;
  // The user who uploaded the key; none when nobody did.
  virtual std::optional<int64_t> uploader(const std::string& key) = 0;

  // Stores a new request (its id is given by the storage) and returns it. Its first step is due
  // at once.
  virtual CustomRequest putRequest(CustomRequest request) = 0;
  // A user's requests, newest first.
  virtual std::vector<CustomRequest> requests(int64_t userId) = 0;
  virtual std::optional<CustomRequest> request(int64_t id) = 0;

  // Production. Claims the oldest unfinished request whose next step is due at `nowMs` and that
  // no claim holds, or whose claim's lease has run out (its holder died), for `leaseMs` under
  // `claim`; none when there is none. Two servers never hold the same request.
  virtual std::optional<CustomRequest> claimRequest(const std::string& claim, int64_t nowMs,
                                                    int64_t leaseMs) = 0;
  // Stores the step made under `claim`, due again at `nextStepMs`, and lets the claim go; false
  // (nothing stored) when another server has claimed the request since.
  virtual bool finishRequest(const CustomRequest& request, const std::string& claim,
                             int64_t nextStepMs) = 0;
};

// SQLite in WAL mode, every statement parameterised. Creates the file and its tables.
std::unique_ptr<Storage> openSqliteStorage(const std::filesystem::path& file);

// PostgreSQL at `uri` (postgresql://user@host:port/database; the password from libpq's own
// sources, such as PGPASSFILE, never from the command line), through a pool of at most
// `connections`. Brings the schema up to date first, one server at a time.
std::unique_ptr<Storage> openPostgresStorage(const std::string& uri, int connections = 16);
// What the log may say of a PostgreSQL address: "PostgreSQL database D on H:P". Throws
// std::invalid_argument for an address that is not postgresql://, cannot be read or holds a
// password.
std::string postgresLabel(const std::string& uri);

// The schema version this server creates and upgrades to.
inline constexpr int kSchemaVersion = 2;

}  // namespace moxie::server
