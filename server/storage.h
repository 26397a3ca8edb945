#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// Codes sent in a window, and when the first of them was.
struct SentCount {
  int count = 0;
  int64_t firstAtMs = 0;
};

// What a decision to send a code counts: the codes sent at or after `sinceMs`, and the address
// asking, with which the send is logged.
struct SmsSending {
  int64_t sinceMs = 0;
  std::string address;
};

// A phone's code as one decision sees it; when sending, the codes sent since the time asked: to
// the phone, from the address and by every server sharing the storage.
struct SmsState {
  std::optional<SmsCode> code;
  SentCount toPhone;
  SentCount fromAddress;
  SentCount overall;
};

// What a decision does with the phone's code.
struct SmsChange {
  enum class Kind {
    keep,
    send,    // stores `code` in place of the old one and logs one more code sent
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

// A usage event as a device sent it: its id and its JSON text.
struct Event {
  std::string uid;
  std::string json;
};

// Why a new made-to-order request was not stored.
enum class RequestRefusal {
  photoNotUploaded,  // a key the user did not upload
  photoUsed,         // a key another request took
  tooManyOpen,
};

// Why a request could not be confirmed.
enum class ConfirmRefusal {
  notFound,   // none of the user's requests has that id
  otherPlan,  // confirmed already, with another plan
};

// What has outlived its time: rows from before each bound are deleted (0 deletes none).
struct SweepBefore {
  int64_t eventsMs = 0;  // events received, and devices last greeting
  int64_t sendsMs = 0;   // the log of codes sent
  int64_t codesMs = 0;   // codes that expired
};

struct Swept {
  int64_t events = 0;
  int64_t devices = 0;
  int64_t sends = 0;
  int64_t codes = 0;
};

// Everything the server keeps. Every operation is one transaction; callable from any thread.
// Failures throw std::runtime_error.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual void putDevice(const std::string& deviceId, const std::string& os,
                         const std::string& appVersion, int64_t nowMs) = 0;

  // Runs `decide` on the phone's code and stores the change it returns, as one step: decisions on
  // the same phone, from any server sharing this storage, take their turns, and so do all
  // decisions to send, which see the codes sent as `sending` asks. When `decide` throws, nothing
  // changes.
  virtual void decideSmsCode(const std::string& phone, const std::optional<SmsSending>& sending,
                             const std::function<SmsChange(const SmsState&)>& decide) = 0;

  // The user of this phone, created on first sign-in.
  virtual User userForPhone(const std::string& phone, int64_t nowMs) = 0;
  // A new token, used at `nowMs`.
  virtual void putToken(const std::string& tokenHash, int64_t userId, const std::string& deviceId,
                        int64_t nowMs) = 0;
  // The user of a token; none when it is unknown, revoked, or its recorded last use is before
  // `unusedBeforeMs`. Its use at `nowMs` is recorded only when the recorded one is more than
  // kTokenUseStepMs older, so a token costs one write a day at most, not one per request.
  virtual std::optional<User> userForToken(const std::string& tokenHash, int64_t nowMs,
                                           int64_t unusedBeforeMs) = 0;
  virtual void revokeToken(const std::string& tokenHash) = 0;

  // The user's synchronised document and its version; none before the first.
  virtual std::optional<std::pair<int64_t, std::string>> syncDoc(int64_t userId) = 0;
  // Stores the document as `version` only when the stored version is still `expected` (0: none
  // stored); false when another writer came first.
  virtual bool putSyncDoc(int64_t userId, int64_t expected, int64_t version,
                          const std::string& doc) = 0;

  // Keeps the events of a device it does not hold yet (by uid), as one step, unless that takes the
  // device's events received at or after `sinceMs` past `limit` (0: no limit). How many were
  // kept; none when the limit refused them, and then nothing was.
  virtual std::optional<int64_t> putEvents(const std::string& deviceId,
                                           const std::vector<Event>& events, int64_t nowMs,
                                           int64_t sinceMs, int64_t limit) = 0;
  // A device's events as sent, oldest first.
  virtual std::vector<std::string> events(const std::string& deviceId) = 0;

  // A photo uploaded under a ticket's key; false when the key was used already.
  virtual bool putUpload(const std::string& key, int64_t userId, int64_t bytes, int64_t nowMs) = 0;
  // The user who uploaded the key; none when nobody did.
  virtual std::optional<int64_t> uploader(const std::string& key) = 0;

  // Stores a new request (its id is given by the storage) and returns it, as one step with taking
  // its photos: each must be one its user uploaded and no other request took, and the user may
  // have fewer than `openLimit` requests open (neither delivered nor failed; 0: no limit). Its
  // first step is due at once. A draft first drops the user's earlier drafts, freeing their
  // photos: only the draft the user is choosing a plan for is kept, however often they went back.
  virtual std::variant<CustomRequest, RequestRefusal> putRequest(CustomRequest request,
                                                                 int64_t openLimit) = 0;
  // The user's draft `id` confirmed with a plan: paid, its first step due at once. Confirming it
  // again with the same plan gives it as it is.
  virtual std::variant<CustomRequest, ConfirmRefusal> confirmRequest(int64_t id, int64_t userId,
                                                                     const std::string& planCode,
                                                                     int64_t nowMs) = 0;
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

  // Deletes what is older than its bound, in batches that keep other writers waiting briefly.
  virtual Swept sweep(const SweepBefore& before) = 0;
};

// SQLite in WAL mode, every statement parameterised. Creates the file (owner-only, as SQLite then
// makes its -wal and -shm) and its tables.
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
inline constexpr int kSchemaVersion = 4;

// How far apart the recorded uses of a token are at least: its last use may be this much later
// than the recorded one.
inline constexpr int64_t kTokenUseStepMs = 24 * 60 * 60 * 1000;

}  // namespace moxie::server
