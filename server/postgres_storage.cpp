/*
 * Keeps the service's devices, sign-ins, synced documents, events, uploads and pet requests in
 * PostgreSQL through libpq. Each call borrows a connection from a small pool, runs its statements
 * through one helper that turns failures into exceptions, and gives the connection back when its
 * scope ends. Where a limit or a check must hold across several servers, the call opens a
 * transaction and takes an advisory or row lock before it reads, so the decision and the write
 * form one step. The constructor upgrades the schema before the storage can be used. A separate
 * function checks a database address and turns it into a label without secrets.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include <libpq-fe.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include "server/storage.h"
#include "server/storage_sql.h"

namespace moxie::server {
namespace {

// Lets unique_ptr end the session through libpq. PQfinish is also needed for a connection that
// failed to open, because libpq still allocates an object for it.
struct ConnectionClose {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

// Advisory lock keys: the schema's upgrades, decisions to send a code, and classes of keys for
// phones and devices.
constexpr int64_t kMigrationLock = 0x6d6f786965'0001;
// Taken by its single 64-bit key. PostgreSQL keeps such keys apart from pairs of 32-bit keys, so
// this lock cannot collide with the phone and device locks below.
constexpr int64_t kSendLock = 0x6d6f786965'0002;
// First half of a two-part key whose second half is a hash of the phone. Two phones with the same
// hash merely wait for each other; the class number keeps a phone from waiting on a device that
// hashes alike.
constexpr int kPhoneLocks = 0x6d6f7869;
constexpr int kDeviceLocks = 0x6d6f786a;

// A statement's parameter: text, or a number sent as its text.
using Param = std::variant<std::string, int64_t>;

// One statement's rows; text values, parsed as asked.
class Rows {
 public:
  // Takes ownership of the result, so the values stay readable as long as this object lives.
  explicit Rows(PGresult* result) : m_result(result) {}
  int count() const { return PQntuples(m_result.get()); }
  // Rows a command touched.
  int64_t affected() const { return std::strtoll(PQcmdTuples(m_result.get()), nullptr, 10); }
  // An SQL NULL reads as an empty string here, so a caller that must tell the two apart has to ask
  // for it in the SQL.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(m_result.get(), row, column),
                       static_cast<size_t>(PQgetlength(m_result.get(), row, column)));
  }
  // Parses leading digits only: NULL gives 0, and so does a boolean, which arrives as "t" or "f"
  // and must be read with text() instead.
  int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(m_result.get(), row, column), nullptr, 10);
  }

 private:
  std::unique_ptr<PGresult, ResultClear> m_result;
};

// The pool is shared by all threads, while a leased connection belongs to one call at a time. A
// call that holds a lease must not take a second one: with a limit of one connection it would wait
// for itself.
class PostgresStorage final : public Storage {
 public:
  // Asks for at least one connection, since a limit of zero would leave take() waiting forever.
  // Connecting and migrating here means that an unreachable or too new database makes construction
  // throw.
  PostgresStorage(std::string uri, int connections)
      : m_uri(std::move(uri)), m_limit(std::max(1, connections)) {
    auto lease = take();
    migrate(lease.get());
  }

  // Inserts the device or overwrites its row, so there is one row for each id. The seen_at written
  // here is what sweep() later compares to drop devices that stopped calling.
  void putDevice(const std::string& deviceId, const std::string& os, const std::string& appVersion,
                 int64_t nowMs) override {
    auto lease = take();
    exec(lease.get(),
         "INSERT INTO devices (id, os, app_version, seen_at) VALUES ($1, $2, $3, $4) "
         "ON CONFLICT (id) DO UPDATE SET os = EXCLUDED.os, app_version = EXCLUDED.app_version, "
         "seen_at = EXCLUDED.seen_at",
         {deviceId, os, appVersion, nowMs});
  }

  // Reads the state, lets `decide` choose, and writes the choice, all in one transaction under
  // locks held to its end. The callback runs while the connection is leased and others may be
  // waiting, so it should be quick and must not call back into this storage. If it throws, the
  // transaction rolls back.
  void decideSmsCode(const std::string& phone, const std::optional<SmsSending>& sending,
                     const std::function<SmsChange(const SmsState&)>& decide) override {
    auto lease = take();
    PGconn* db = lease.get();
    Transaction transaction(*this, db);
    // Every server's decisions to send wait here for the one in progress, so the counts of the
    // address and of the deployment hold; then those on this phone for one another.
    if (sending) exec(db, "SELECT pg_advisory_xact_lock($1)", {kSendLock});
    exec(db, "SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
         {int64_t{kPhoneLocks}, phone});
    // Without a `sending` the counts keep their defaults, so `decide` can rely on them only when
    // it was given one.
    SmsState state;
    const Rows code = exec(db,
                           "SELECT code_hash, sent_at, expires_at, failures FROM sms_codes "
                           "WHERE phone = $1",
                           {phone});
    if (code.count() == 1)
      state.code = SmsCode{code.text(0, 0), code.integer(0, 1), code.integer(0, 2),
                           static_cast<int>(code.integer(0, 3))};
    if (sending) {
      // Turns a row into how many sends fall in the window and when the oldest was. With sinceMs
      // 1000 and sends at 900, 1200 and 1500 the result is 2 and 1200; with none it is 0 and 0,
      // thanks to the COALESCE.
      const auto counted = [](const Rows& rows) {
        return SentCount{static_cast<int>(rows.integer(0, 0)), rows.integer(0, 1)};
      };
      state.toPhone = counted(exec(db,
                                   "SELECT COUNT(*), COALESCE(MIN(sent_at), 0) FROM sms_sent "
                                   "WHERE phone = $1 AND sent_at >= $2",
                                   {phone, sending->sinceMs}));
      // Sends without a known address are left uncounted; otherwise they would all share one limit
      // as if they came from a single place.
      if (!sending->address.empty())
        state.fromAddress = counted(exec(db,
                                         "SELECT COUNT(*), COALESCE(MIN(sent_at), 0) FROM "
                                         "sms_sent WHERE address = $1 AND sent_at >= $2",
                                         {sending->address, sending->sinceMs}));
      state.overall = counted(exec(db,
                                   "SELECT COUNT(*), COALESCE(MIN(sent_at), 0) FROM sms_sent "
                                   "WHERE sent_at >= $1",
                                   {sending->sinceMs}));
    }
    const SmsChange change = decide(state);
    switch (change.kind) {
      case SmsChange::Kind::keep:
        // Leaves without a commit: the transaction's destructor rolls back, which changes nothing
        // and releases the locks.
        return;
      case SmsChange::Kind::send:
        // Logs the send for later counts, then falls through so that the new code replaces the
        // phone's stored one in the same transaction.
        exec(db, "INSERT INTO sms_sent (phone, sent_at, address) VALUES ($1, $2, $3)",
             {phone, change.code.sentAtMs, sending ? sending->address : std::string()});
        [[fallthrough]];
      case SmsChange::Kind::update:
        exec(db,
             "INSERT INTO sms_codes (phone, code_hash, sent_at, expires_at, failures) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (phone) DO UPDATE SET "
             "code_hash = EXCLUDED.code_hash, sent_at = EXCLUDED.sent_at, "
             "expires_at = EXCLUDED.expires_at, failures = EXCLUDED.failures",
             {phone, change.code.codeHash, change.code.sentAtMs, change.code.expiresAtMs,
              int64_t{change.code.failures}});
        break;
      case SmsChange::Kind::remove:
        exec(db, "DELETE FROM sms_codes WHERE phone = $1", {phone});
        break;
    }
    // The commit also releases the advisory locks, so the next decision in line reads its counts
    // with this send included.
    transaction.commit();
  }

  User userForPhone(const std::string& phone, int64_t nowMs) override {
    auto lease = take();
    // A friendly default name from the last four digits; the user is kept by phone.
    const std::string name = "萌友" + (phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone);
    // The update on conflict changes nothing, but it makes RETURNING yield the existing row, which
    // DO NOTHING would not. An existing user keeps the stored name; the default one is used only
    // on the first insert. For a phone ending in 5678 that is "萌友5678".
    const Rows user = exec(lease.get(),
                           "INSERT INTO users (phone, name, created_at) VALUES ($1, $2, $3) "
                           "ON CONFLICT (phone) DO UPDATE SET phone = EXCLUDED.phone "
                           "RETURNING id, phone, name",
                           {phone, name, nowMs});
    return User{user.integer(0, 0), user.text(0, 1), user.text(0, 2)};
  }

  // The same time goes into created_at and last_used, so a new token does not count as long
  // unused. A hash that is already stored breaks the primary key and throws.
  void putToken(const std::string& tokenHash, int64_t userId, const std::string& deviceId,
                int64_t nowMs) override {
    auto lease = take();
    exec(lease.get(),
         "INSERT INTO tokens (hash, user_id, device_id, created_at, last_used) "
         "VALUES ($1, $2, $3, $4, $4)",
         {tokenHash, userId, deviceId, nowMs});
  }

  // An unknown, revoked or lapsed token gives the same empty answer. To spare a write on each
  // request, last_used moves only once it lags by more than kTokenUseStepMs. If that step were
  // 60000 and last_used 100000, a call at 150000 would write nothing and one at 160001 would. The
  // stored time can therefore trail the real last use by up to a step, and unusedBeforeMs should
  // allow for that.
  std::optional<User> userForToken(const std::string& tokenHash, int64_t nowMs,
                                   int64_t unusedBeforeMs) override {
    auto lease = take();
    const Rows user = exec(lease.get(),
                           "SELECT users.id, users.phone, users.name, tokens.last_used FROM "
                           "tokens JOIN users ON users.id = tokens.user_id WHERE tokens.hash = $1 "
                           "AND NOT tokens.revoked AND tokens.last_used >= $2",
                           {tokenHash, unusedBeforeMs});
    if (user.count() == 0) return std::nullopt;
    // Another server may have recorded it meanwhile: the condition makes that one write.
    if (user.integer(0, 3) < nowMs - kTokenUseStepMs)
      exec(lease.get(),
           "UPDATE tokens SET last_used = $2 WHERE hash = $1 AND last_used < $3 AND "
           "last_used >= $4",
           {tokenHash, nowMs, nowMs - kTokenUseStepMs, unusedBeforeMs});
    return User{user.integer(0, 0), user.text(0, 1), user.text(0, 2)};
  }

  // Marks the row and keeps it. Revoking twice, or revoking an unknown hash, changes nothing and
  // does not throw.
  void revokeToken(const std::string& tokenHash) override {
    auto lease = take();
    exec(lease.get(), "UPDATE tokens SET revoked = true WHERE hash = $1", {tokenHash});
  }

  // The version returned is the one to hand to putSyncDoc() as `expected`; no document corresponds
  // to an expected version of 0.
  std::optional<std::pair<int64_t, std::string>> syncDoc(int64_t userId) override {
    auto lease = take();
    const Rows doc =
        exec(lease.get(), "SELECT version, doc FROM sync_docs WHERE user_id = $1", {userId});
    if (doc.count() == 0) return std::nullopt;
    return std::pair(doc.integer(0, 0), doc.text(0, 1));
  }

  // Returns false when the stored version is not the expected one, and the caller must then read
  // again. With version 3 stored, two writers both expecting 3 and writing 4 are serialized on the
  // row: the first changes it, the second no longer finds version 3. `version` must differ from
  // `expected`, or the second would match as well, and must not be 0, which stands for no
  // document.
  bool putSyncDoc(int64_t userId, int64_t expected, int64_t version,
                  const std::string& doc) override {
    auto lease = take();
    // Compare and set in one statement: of two writers at one version, one changes the row.
    return (expected == 0
                ? exec(lease.get(),
                       "INSERT INTO sync_docs (user_id, version, doc) VALUES ($1, $2, $3) "
                       "ON CONFLICT (user_id) DO NOTHING",
                       {userId, version, doc})
                : exec(lease.get(),
                       "UPDATE sync_docs SET version = $2, doc = $3 WHERE user_id = $1 AND "
                       "version = $4",
                       {userId, version, doc, expected}))
               .affected() == 1;
  }

  // Returns how many events were new, or nothing when the device went over its limit, in which
  // case none of the batch is kept. A limit of zero or less turns both the lock and the count off.
  std::optional<int64_t> putEvents(const std::string& deviceId, const std::vector<Event>& events,
                                   int64_t nowMs, int64_t sinceMs, int64_t limit) override {
    auto lease = take();
    PGconn* db = lease.get();
    Transaction transaction(*this, db);
    // A device's batches take turns on every server, so its count holds.
    if (limit > 0)
      exec(db, "SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
           {int64_t{kDeviceLocks}, deviceId});
    // The whole batch in one statement, as a JSON list of {uid, event}.
    nlohmann::json batch = nlohmann::json::array();
    for (const auto& event : events) batch.push_back({{"uid", event.uid}, {"event", event.json}});
    // An event whose uid is already stored for this device, or that comes twice in the batch, is
    // skipped, so a client can resend a batch after a lost answer. `kept` counts only the rows
    // really inserted.
    const int64_t kept = exec(db,
                              "INSERT INTO events (device_id, uid, event, received_at) "
                              "SELECT $1::text, item->>'uid', item->>'event', $3::bigint FROM "
                              "jsonb_array_elements($2::jsonb) AS item "
                              "ON CONFLICT (device_id, uid) DO NOTHING",
                              {deviceId, batch.dump(), nowMs})
                             .affected();
    // The count runs after the insert and so includes this batch. With a limit of 100 and 98
    // events in the window, 2 new ones make 100 and stay, while 5 make 103 and are all rolled
    // back. A batch of pure repeats has `kept` at 0 and is accepted even by a device at its limit.
    if (limit > 0 && kept > 0 &&
        exec(db, "SELECT COUNT(*) FROM events WHERE device_id = $1 AND received_at >= $2",
             {deviceId, sinceMs})
                .integer(0, 0) > limit)
      return std::nullopt;  // rolled back
    transaction.commit();
    return kept;
  }

  // Sorted by seq, which is assigned at insertion, because events of one batch share the same
  // received_at.
  std::vector<std::string> events(const std::string& deviceId) override {
    auto lease = take();
    const Rows rows =
        exec(lease.get(), "SELECT event FROM events WHERE device_id = $1 ORDER BY seq", {deviceId});
    std::vector<std::string> result;
    for (int i = 0; i < rows.count(); ++i) result.push_back(rows.text(i, 0));
    return result;
  }

  // Returns false when the key is taken; the first upload's owner and size then stay as they were.
  bool putUpload(const std::string& key, int64_t userId, int64_t bytes, int64_t nowMs) override {
    auto lease = take();
    return exec(lease.get(),
                "INSERT INTO uploads (key, user_id, bytes, created_at) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (key) DO NOTHING",
                {key, userId, bytes, nowMs})
               .affected() == 1;
  }

  std::optional<int64_t> uploader(const std::string& key) override {
    auto lease = take();
    const Rows rows = exec(lease.get(), "SELECT user_id FROM uploads WHERE key = $1", {key});
    if (rows.count() == 0) return std::nullopt;
    return rows.integer(0, 0);
  }

  // Refusals are plain returns before the commit, so the rollback undoes whatever was done up to
  // then. A refused new draft therefore leaves the old draft and its photos in place.
  std::variant<CustomRequest, RequestRefusal> putRequest(CustomRequest request,
                                                         int64_t openLimit) override {
    auto lease = take();
    PGconn* db = lease.get();
    Transaction transaction(*this, db);
    // The user's new requests take turns on every server, so the count of open ones holds.
    exec(db, "SELECT id FROM users WHERE id = $1 FOR UPDATE", {request.userId});
    // A user has one draft at a time, and a new one replaces it. Its photos are freed first, since
    // the subquery finds them through the draft's row, which the next statement deletes. Once
    // freed, they can be used again by the new draft below.
    if (request.status == "draft") {
      exec(db,
           "UPDATE uploads SET request_id = NULL WHERE request_id IN (SELECT id FROM requests "
           "WHERE user_id = $1 AND status = 'draft')",
           {request.userId});
      exec(db, "DELETE FROM requests WHERE user_id = $1 AND status = 'draft'", {request.userId});
    }
    for (const auto& key : request.photoKeys) {
      const Rows photo =
          exec(db, "SELECT user_id, request_id IS NOT NULL FROM uploads WHERE key = $1", {key});
      // A key that was never uploaded and one that belongs to another user get the same answer.
      if (photo.count() == 0 || photo.integer(0, 0) != request.userId)
        return RequestRefusal::photoNotUploaded;
      // PostgreSQL sends a true boolean as the text "t".
      if (photo.text(0, 1) == "t") return RequestRefusal::photoUsed;
    }
    // Drafts count as open too, but a replaced draft is already gone at this point. With a limit
    // of 3, two paid requests and an old draft, a new draft finds 2 open and passes; with three
    // paid requests it is refused.
    if (openLimit > 0 && exec(db,
                              "SELECT COUNT(*) FROM requests WHERE user_id = $1 AND status NOT IN "
                              "('delivered', 'failed')",
                              {request.userId})
                                 .integer(0, 0) >= openLimit)
      return RequestRefusal::tooManyOpen;
    // `request` is the method's own copy, so the database's new id can be filled in and the same
    // object returned to the caller.
    request.id = exec(db,
                      "INSERT INTO requests (user_id, name, species, status, plan_code, "
                      "photo_keys, stage, stage_done, stage_total, pet_id, updated_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
                      {request.userId, request.name, request.species, request.status,
                       request.planCode, nlohmann::json(request.photoKeys).dump(), request.stage,
                       request.stageDone, request.stageTotal, request.petId, request.updatedAtMs})
                     .integer(0, 0);
    // Ties each photo to the new request. For the keys a, a both pass the check above, but the
    // second update finds request_id already set, changes no row, and the whole request is refused
    // and rolled back.
    for (const auto& key : request.photoKeys)
      // The same key twice in one request takes it once.
      if (exec(db, "UPDATE uploads SET request_id = $2 WHERE key = $1 AND request_id IS NULL",
               {key, request.id})
              .affected() != 1)
        return RequestRefusal::photoUsed;
    transaction.commit();
    return request;
  }

  // Turns a draft into a paid request once. The user's row is locked before the request's, the
  // same order as in putRequest(), so the two cannot deadlock on each other.
  std::variant<CustomRequest, ConfirmRefusal> confirmRequest(int64_t id, int64_t userId,
                                                             const std::string& planCode,
                                                             int64_t nowMs) override {
    auto lease = take();
    PGconn* db = lease.get();
    Transaction transaction(*this, db);
    // In turn with the user's new drafts: one replacing this draft frees its photos on what it
    // read before the confirm, so the confirm waits for it (and then finds the draft gone).
    exec(db, "SELECT id FROM users WHERE id = $1 FOR UPDATE", {userId});
    // Matching the user as well makes someone else's request look the same as one that does not
    // exist.
    const Rows rows = exec(db,
                           "SELECT " MOXIE_REQUEST_COLUMNS
                           " FROM requests WHERE id = $1 AND user_id = $2 FOR UPDATE",
                           {id, userId});
    if (rows.count() == 0) return ConfirmRefusal::notFound;
    CustomRequest request = readRequest(rows, 0);
    // Makes a repeated confirm harmless: the same plan returns the request as it now stands,
    // however far production has come, and another plan is refused.
    if (request.status != "draft")
      return request.planCode == planCode ? std::variant<CustomRequest, ConfirmRefusal>(request)
                                          : ConfirmRefusal::otherPlan;
    // A next_step_at of 0 makes the request due at once for claimRequest().
    exec(db,
         "UPDATE requests SET status = 'paid', plan_code = $2, updated_at = $3, next_step_at = 0 "
         "WHERE id = $1",
         {id, planCode, nowMs});
    transaction.commit();
    // Repeats the update on the copy read earlier, which saves a second query; a column added to
    // the statement above has to be set here too.
    request.status = "paid";
    request.planCode = planCode;
    request.updatedAtMs = nowMs;
    return request;
  }

  std::vector<CustomRequest> requests(int64_t userId) override {
    auto lease = take();
    const Rows rows =
        exec(lease.get(),
             "SELECT " MOXIE_REQUEST_COLUMNS " FROM requests WHERE user_id = $1 ORDER BY id DESC",
             {userId});
    std::vector<CustomRequest> result;
    for (int i = 0; i < rows.count(); ++i) result.push_back(readRequest(rows, i));
    return result;
  }

  std::optional<CustomRequest> request(int64_t id) override {
    auto lease = take();
    const Rows rows =
        exec(lease.get(), "SELECT " MOXIE_REQUEST_COLUMNS " FROM requests WHERE id = $1", {id});
    if (rows.count() == 0) return std::nullopt;
    return readRequest(rows, 0);
  }

  // Hands out the due request with the lowest id and marks it with the claim in the same
  // statement. With nowMs 1000 and leaseMs 500 the lease runs to 1500: a call at 1499 passes over
  // the request, one at 1500 may take it. That is how work left by a stopped server is picked up
  // again. Claims need distinct texts, because finishRequest() recognizes the holder by nothing
  // else.
  std::optional<CustomRequest> claimRequest(const std::string& claim, int64_t nowMs,
                                            int64_t leaseMs) override {
    auto lease = take();
    // A request another server is claiming right now is skipped, not waited for.
    const Rows rows = exec(lease.get(),
                           "UPDATE requests SET claim = $1, lease_until = $2::bigint + $3::bigint "
                           "WHERE id = (SELECT id FROM requests WHERE status NOT IN ('delivered', "
                           "'failed') AND status <> 'draft' AND next_step_at <= $2::bigint AND "
                           "lease_until <= "
                           "$2::bigint ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                           "RETURNING " MOXIE_REQUEST_COLUMNS,
                           {claim, nowMs, leaseMs});
    if (rows.count() == 0) return std::nullopt;
    return readRequest(rows, 0);
  }

  // Saves the progress only while the claim is still the caller's. If the lease ran out and
  // another server claimed the request, no row matches and the result is false, so late work
  // cannot overwrite the new holder's. Clearing the claim and the lease lets the next step be
  // claimed from nextStepMs on.
  bool finishRequest(const CustomRequest& request, const std::string& claim,
                     int64_t nextStepMs) override {
    auto lease = take();
    return exec(lease.get(),
                "UPDATE requests SET status = $2, stage = $3, stage_done = $4, stage_total = $5, "
                "pet_id = $6, updated_at = $7, next_step_at = $8, claim = '', lease_until = 0 "
                "WHERE id = $1 AND claim = $9",
                {request.id, request.status, request.stage, request.stageDone, request.stageTotal,
                 request.petId, request.updatedAtMs, nextStepMs, claim})
               .affected() == 1;
  }

  Swept sweep(const SweepBefore& before) override {
    auto lease = take();
    PGconn* db = lease.get();
    // Each statement passed in takes the cut-off as its only parameter and, outside a transaction,
    // commits on its own.
    const auto deleting = [&](const char* sql, int64_t beforeMs) {
      return exec(db, sql, {beforeMs}).affected();
    };
    Swept swept;
    // Events may be many: in batches, each its own transaction, so writers wait briefly.
    constexpr int64_t kBatch = 5000;
    // Starts at a full batch to enter the loop and goes on while batches come back full. 12000 old
    // events go as 5000, 5000 and 2000. The LIMIT in the SQL must equal kBatch: with a smaller one
    // the first pass would look like the last.
    for (int64_t deleted = kBatch; deleted == kBatch; swept.events += deleted)
      deleted = deleting(
          "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE received_at < $1 "
          "LIMIT 5000)",
          before.eventsMs);
    // Devices use the events' cut-off; there is no separate one for them.
    swept.devices = deleting("DELETE FROM devices WHERE seen_at < $1", before.eventsMs);
    swept.sends = deleting("DELETE FROM sms_sent WHERE sent_at < $1", before.sendsMs);
    swept.codes = deleting("DELETE FROM sms_codes WHERE expires_at < $1", before.codesMs);
    return swept;
  }

 private:
  // A connection of the pool, given back when the lease ends; dropped instead when it broke or
  // was left inside a transaction that cannot be rolled back.
  class Lease {
   public:
    Lease(PostgresStorage& storage, Connection connection)
        : m_storage(&storage), m_connection(std::move(connection)) {}
    // The moved-from lease gets a null storage, so only one of the two gives the connection back.
    Lease(Lease&& other) noexcept
        : m_storage(std::exchange(other.m_storage, nullptr)),
          m_connection(std::move(other.m_connection)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (m_storage) m_storage->giveBack(std::move(m_connection));
    }
    PGconn* get() const { return m_connection.get(); }

   private:
    // Points back at the pool, so each lease has to end before the storage is destroyed.
    PostgresStorage* m_storage;
    Connection m_connection;
  };

  // Rolls back unless committed.
  class Transaction {
   public:
    // Must be declared after the lease it works on: locals are destroyed in reverse, so the
    // rollback runs before the connection returns to the pool.
    Transaction(PostgresStorage& storage, PGconn* db) : m_storage(storage), m_db(db) {
      m_storage.exec(m_db, "BEGIN");
    }
    ~Transaction() {
      // Calls libpq directly because exec() throws, which a destructor must not do. If the
      // rollback fails, the connection is not idle and giveBack() drops it.
      if (!m_done) PQclear(PQexec(m_db, "ROLLBACK"));
    }
    void commit() {
      m_storage.exec(m_db, "COMMIT");
      // Set only after COMMIT succeeded; if it throws, the destructor still sends a ROLLBACK.
      m_done = true;
    }

   private:
    PostgresStorage& m_storage;
    PGconn* m_db;
    bool m_done = false;
  };

  // Gives out an idle connection, or a new one while fewer than m_limit exist, and otherwise waits
  // without a time limit for a lease to end.
  Lease take() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_free.wait(lock, [this] { return !m_idle.empty() || m_open < m_limit; });
      if (m_idle.empty()) break;
      Connection connection = std::move(m_idle.back());
      m_idle.pop_back();
      if (stillOpen(connection.get())) return Lease(*this, std::move(connection));
      // Frees the dead connection's slot and looks again: the next round takes another idle
      // connection or, finding none, opens a new one.
      --m_open;  // closed by the database while idle: it restarted, or the session was ended
    }
    // The slot is counted before the mutex is released, so connecting, which may take seconds,
    // does not block other threads and the limit still holds. With a limit of 4 and 3 open, the
    // first thread raises the count to 4 and a second one waits.
    ++m_open;
    lock.unlock();
    try {
      return Lease(*this, connect());
    } catch (...) {
      // A failed connect returns its slot and wakes a waiter, which could otherwise sleep on
      // although there is room again.
      lock.lock();
      --m_open;
      m_free.notify_one();
      throw;
    }
  }

  // An idle connection has nothing to read: anything there is the database closing it.
  static bool stillOpen(PGconn* db) {
    // This status only reflects what libpq has noticed so far; a close that came in while the
    // connection sat idle shows up in the poll below.
    if (PQstatus(db) != CONNECTION_OK) return false;
    pollfd socket{PQsocket(db), POLLIN, 0};
    // The zero timeout makes this return at once. Data, a hang-up or a failed poll all give a
    // nonzero result and count as closed, at worst costing a reconnect.
    return ::poll(&socket, 1, 0) == 0;
  }

  void giveBack(Connection connection) {
    // Anything but an idle session could carry an open transaction or its locks into the next
    // caller's work. Closing it happens before the mutex is taken.
    if (connection && PQtransactionStatus(connection.get()) != PQTRANS_IDLE)
      connection.reset();  // broken, or still in a transaction
    std::lock_guard lock(m_mutex);
    if (connection)
      m_idle.push_back(std::move(connection));
    else
      --m_open;
    // Either way one waiter can go on, with the idle connection or with the freed slot.
    m_free.notify_one();
  }

  Connection connect() const {
    // The address's own settings win over these defaults.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "moxie-server", m_uri.c_str(), nullptr};
    // The last argument lets libpq expand the address given as dbname. Later entries win over
    // earlier ones, so dbname has to stay last for the address to override the defaults.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) throw std::runtime_error("postgres: out of memory");
    // A failed attempt still yields a connection object. Its message is copied out, because the
    // object is freed when the exception leaves this function.
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      std::string message = PQerrorMessage(connection.get());
      while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
      throw std::runtime_error("postgres: cannot connect: " + message);
    }
    // The server's notices ("already exists, skipping") are not the log's business.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    // No statement waits forever on a lock.
    exec(connection.get(), "SET statement_timeout = '30s'");
    return connection;
  }

  // Runs one statement with its values sent apart from the SQL, so they need no quoting. Anything
  // other than success throws, and callers therefore never check a status.
  Rows exec(PGconn* db, const char* sql, std::initializer_list<Param> params = {}) const {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const auto& param : params)
      texts.push_back(std::holds_alternative<std::string>(param)
                          ? std::get<std::string>(param)
                          : std::to_string(std::get<int64_t>(param)));
    std::vector<const char*> values;
    std::vector<int> lengths;
    // A second loop, because the pointers refer into `texts`: if that vector still grew, they
    // could be left dangling.
    for (const auto& text : texts) {
      values.push_back(text.c_str());
      lengths.push_back(static_cast<int>(text.size()));
    }
    const std::vector<int> formats(texts.size(), 0);
    // The null parameter types leave PostgreSQL to infer them from the statement, and the final 0
    // asks for text results, which is what Rows parses.
    PGresult* result = PQexecParams(db, sql, static_cast<int>(texts.size()), nullptr, values.data(),
                                    lengths.data(), formats.data(), 0);
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(result);
    std::string message;
    // Prefers the primary message alone. PostgreSQL puts row values, such as a duplicate key, in a
    // separate detail field, which PQerrorMessage would normally include.
    if (const char* primary =
            result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr)
      message = primary;
    else
      message = PQerrorMessage(db);
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    PQclear(result);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    throw std::runtime_error("postgres: " + message +
                             (state ? std::string(" (") + state + ")" : std::string()));
  }

  // Brings the schema up to this server's version, each step with its version in one
  // transaction. Servers starting together take turns on an advisory lock; a database a newer
  // server upgraded is refused.
  void migrate(PGconn* db) {
    // The entry at index i takes the schema from version i to i + 1. Databases that have already
    // run an entry do not run it again, so changes belong in a new entry at the end.
    static const std::vector<std::vector<const char*>> steps = {
        {"CREATE TABLE devices (id TEXT PRIMARY KEY, os TEXT NOT NULL, "
         "app_version TEXT NOT NULL, seen_at BIGINT NOT NULL)",
         "CREATE TABLE users (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
         "phone TEXT NOT NULL UNIQUE, name TEXT NOT NULL, created_at BIGINT NOT NULL)",
         "CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES "
         "users(id), device_id TEXT NOT NULL, created_at BIGINT NOT NULL, "
         "revoked BOOLEAN NOT NULL DEFAULT false)",
         "CREATE TABLE sms_codes (phone TEXT PRIMARY KEY, code_hash TEXT NOT NULL, "
         "sent_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, failures INTEGER NOT NULL)",
         "CREATE TABLE sms_sent (phone TEXT NOT NULL, sent_at BIGINT NOT NULL)",
         "CREATE INDEX sms_sent_by_phone ON sms_sent (phone, sent_at)",
         "CREATE TABLE sync_docs (user_id BIGINT PRIMARY KEY REFERENCES users(id), "
         "version BIGINT NOT NULL, doc TEXT NOT NULL)",
         "CREATE TABLE events (seq BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
         "device_id TEXT NOT NULL, uid TEXT NOT NULL, event TEXT NOT NULL, "
         "received_at BIGINT NOT NULL, UNIQUE (device_id, uid))",
         "CREATE TABLE uploads (key TEXT PRIMARY KEY, user_id BIGINT NOT NULL, "
         "bytes BIGINT NOT NULL, created_at BIGINT NOT NULL)",
         "CREATE TABLE requests (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
         "user_id BIGINT NOT NULL, name TEXT NOT NULL, species TEXT NOT NULL, "
         "status TEXT NOT NULL, plan_code TEXT NOT NULL, photo_keys TEXT NOT NULL, "
         "stage TEXT NOT NULL, stage_done BIGINT NOT NULL, stage_total BIGINT NOT NULL, "
         "pet_id TEXT NOT NULL, updated_at BIGINT NOT NULL)",
         "CREATE INDEX requests_by_user ON requests (user_id, id)"},
        // Production claimed by one server at a time, with a lease.
        {"ALTER TABLE requests ADD COLUMN next_step_at BIGINT NOT NULL DEFAULT 0",
         "ALTER TABLE requests ADD COLUMN claim TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE requests ADD COLUMN lease_until BIGINT NOT NULL DEFAULT 0",
         "CREATE INDEX requests_open ON requests (id) WHERE status NOT IN ('delivered', "
         "'failed')"},
        // Limits per address, per device and per user, and what expires.
        {"ALTER TABLE sms_sent ADD COLUMN address TEXT NOT NULL DEFAULT ''",
         "CREATE INDEX sms_sent_by_address ON sms_sent (address, sent_at)",
         "CREATE INDEX sms_sent_by_time ON sms_sent (sent_at)",
         // Codes are now kept under the server's secret: old ones could not be checked.
         "DELETE FROM sms_codes",
         "CREATE INDEX events_by_device_time ON events (device_id, received_at)",
         "CREATE INDEX events_by_time ON events (received_at)",
         "CREATE INDEX devices_by_time ON devices (seen_at)",
         "ALTER TABLE uploads ADD COLUMN request_id BIGINT",
         "UPDATE uploads SET request_id = used.id FROM (SELECT photo.key, MIN(requests.id) AS id "
         "FROM requests, jsonb_array_elements_text(requests.photo_keys::jsonb) AS photo(key) "
         "GROUP BY photo.key) AS used WHERE uploads.key = used.key"},
        // Tokens lapse when unused. Those from before count as used at the upgrade, so that it
        // signs nobody out.
        {"ALTER TABLE tokens ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0",
         "UPDATE tokens SET last_used = (EXTRACT(EPOCH FROM now()) * 1000)::bigint"},
    };
    // A reminder to raise kSchemaVersion together with the list; at run time the list's length is
    // what counts.
    static_assert(kSchemaVersion == 4);
    // A session lock, not a transaction one, because it has to span the separate transactions of
    // all the steps. The connection's statement timeout applies to this wait too, so a server kept
    // waiting longer than that fails to start.
    exec(db, "SELECT pg_advisory_lock($1)", {kMigrationLock});
    // Releases the lock on the way out, also when a step throws; by then the step's own
    // transaction has been rolled back.
    struct Unlock {
      const PostgresStorage& storage;
      PGconn* db;
      ~Unlock() {
        try {
          storage.exec(db, "SELECT pg_advisory_unlock($1)", {kMigrationLock});
        } catch (const std::exception&) {
          // The lock ends with the session anyway.
        }
      }
    } unlock{*this, db};
    exec(db,
         "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
         "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
    // A new database has an empty table and counts as version 0, so it runs all the steps.
    const int64_t version =
        exec(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").integer(0, 0);
    if (version > static_cast<int64_t>(steps.size()))
      throw std::runtime_error("the database has schema version " + std::to_string(version) +
                               ", newer than this server's " + std::to_string(steps.size()));
    // A database at version 2 runs the entries at index 2 and 3 and records versions 3 and 4.
    for (auto step = static_cast<size_t>(version); step < steps.size(); ++step) {
      Transaction transaction(*this, db);
      for (const char* sql : steps[step]) exec(db, sql);
      // PostgreSQL rolls back schema changes like any others, so a step that fails leaves neither
      // half its tables nor its version behind, and the next start tries it again.
      exec(db, "INSERT INTO schema_migrations (version) VALUES ($1)",
           {static_cast<int64_t>(step + 1)});
      transaction.commit();
    }
  }

  // Reads columns by position, so MOXIE_REQUEST_COLUMNS must keep this exact order and number.
  static CustomRequest readRequest(const Rows& rows, int row) {
    CustomRequest request;
    request.id = rows.integer(row, 0);
    request.userId = rows.integer(row, 1);
    request.name = rows.text(row, 2);
    request.species = rows.text(row, 3);
    request.status = rows.text(row, 4);
    request.planCode = rows.text(row, 5);
    // The keys are stored as a JSON list in a text column, as putRequest() writes them; text that
    // is not such a list throws.
    request.photoKeys = nlohmann::json::parse(rows.text(row, 6)).get<std::vector<std::string>>();
    request.stage = rows.text(row, 7);
    request.stageDone = rows.integer(row, 8);
    request.stageTotal = rows.integer(row, 9);
    request.petId = rows.text(row, 10);
    request.updatedAtMs = rows.integer(row, 11);
    return request;
  }

  const std::string m_uri;
  const int m_limit;
  // Guards m_idle and m_open, which change together so that m_open stays between 0 and m_limit.
  std::mutex m_mutex;
  std::condition_variable m_free;
  // Used as a stack: the connection given back last is lent first, and the others stay idle.
  std::vector<Connection> m_idle;
  int m_open = 0;  // connections made and not dropped, idle or lent
};

}  // namespace

// Describes the database by name, host and port only, so the result can be shown where the address
// itself should not be. Throws invalid_argument for an address it does not accept.
std::string postgresLabel(const std::string& uri) {
  if (uri.rfind("postgresql://", 0) != 0 && uri.rfind("postgres://", 0) != 0)
    throw std::invalid_argument("the database must be a postgresql:// address");
  // Parse errors may quote the address, so they are not passed on.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(uri.c_str(), nullptr), &PQconninfoFree);
  if (!options) throw std::invalid_argument("the database address cannot be read");
  std::string host = "localhost", port = "5432", database, user;
  // libpq ends the array with an entry whose keyword is null. Settings missing from the address
  // have no value and are skipped, which leaves the defaults above.
  for (auto* option = options.get(); option->keyword; ++option) {
    if (!option->val || !*option->val) continue;
    const std::string keyword = option->keyword;
    // The client key's passphrase is as secret as the password.
    if (keyword == "password" || keyword == "sslpassword")
      throw std::invalid_argument(
          "the database address holds a password: give it through PGPASSFILE or a service file "
          "instead");
    if (keyword == "host") host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") database = option->val;
    if (keyword == "user") user = option->val;
  }
  // Follows libpq, which uses the user's name when no database is given: user app on host db1
  // gives "PostgreSQL database app on db1:5432".
  if (database.empty()) database = user;
  return "PostgreSQL database " + database + " on " + host + ":" + port;
}

// Connects and upgrades the schema before it returns, so it can take a while and throws when
// either fails.
std::unique_ptr<Storage> openPostgresStorage(const std::string& uri, int connections) {
  return std::make_unique<PostgresStorage>(uri, connections);
}

}  // namespace moxie::server
