#pragma once

#include <cstdint>
#include <filesystem>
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

  virtual std::optional<SmsCode> smsCode(const std::string& phone) = 0;
  // Replaces the phone's code and counts one more code sent to it.
  virtual void putSmsCode(const std::string& phone, const SmsCode& code) = 0;
  // Codes sent to the phone at or after `sinceMs`.
  virtual int smsSentSince(const std::string& phone, int64_t sinceMs) = 0;
  // One more wrong guess; returns how many there were.
  virtual int addSmsFailure(const std::string& phone) = 0;
  virtual void deleteSmsCode(const std::string& phone) = 0;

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

  // Stores a new request (its id is given by the storage) and returns it.
  virtual CustomRequest putRequest(CustomRequest request) = 0;
  virtual void updateRequest(const CustomRequest& request) = 0;
  // A user's requests, newest first; with no user, every request not finished yet.
  virtual std::vector<CustomRequest> requests(std::optional<int64_t> userId) = 0;
  virtual std::optional<CustomRequest> request(int64_t id) = 0;
};

// SQLite in WAL mode, every statement parameterised. Creates the file and its tables.
std::unique_ptr<Storage> openSqliteStorage(const std::filesystem::path& file);

}  // namespace moxie::server
