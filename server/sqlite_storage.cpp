/*
 * Keeps the server's state in one SQLite file, through one connection that its methods share under
 * one mutex. The constructor opens the file, switches it to WAL and upgrades its schema before a
 * caller can reach it. A public method then locks, runs short-lived prepared statements, copies
 * the results out and unlocks. Where a decision depends on rows just read, the method also opens
 * an immediate transaction, which keeps other processes on the same file from writing in between.
 * Leaving such a method early, by return or exception, undoes what it wrote.
 */
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "server/storage.h"
#include "server/storage_sql.h"

namespace moxie::server {
namespace {

// Owns one prepared statement for the length of a scope or of a single chained expression.
// Parameters count from 1 and result columns from 0, and columns may be read only after `step`
// returned true. Copying is off because two owners would finalize the same handle.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : m_db(db) {
    // When preparing fails, SQLite leaves the handle null, so nothing leaks although the
    // destructor does not run after a throwing constructor.
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(m_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Returns the statement so that binds and `step` chain even on a temporary, which is finalized
  // at the end of that full expression.
  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. `bindRequest` depends on this: it binds
    // a JSON string that is gone before the statement runs.
    check(sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(m_statement, index, value));
    return *this;
  }
  // True while there is a row.
  bool step() {
    // A plain INSERT, UPDATE or DELETE runs to its end in one call and gives false. A result other
    // than a row or done throws, a lock still held after the busy timeout included.
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(m_db));
  }
  // Ready to run again with new values.
  Statement& reset() {
    // The reset has to come first: SQLite refuses binds on a statement that has been stepped and
    // not reset. Clearing then turns old values into NULL, so a forgotten bind cannot reuse one
    // from the previous run.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    return *this;
  }
  int64_t integer(int column) { return sqlite3_column_int64(m_statement, column); }
  bool isNull(int column) { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
  std::string text(int column) {
    // The text is fetched before its length, since fetching may convert the value and
    // `sqlite3_column_bytes` must count the converted form. NULL comes back as an empty string;
    // `isNull` tells the two apart.
    const auto* bytes = sqlite3_column_text(m_statement, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<size_t>(sqlite3_column_bytes(m_statement, column)))
                 : std::string();
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(m_db));
  }
  // Borrowed from the storage, and used for error messages only.
  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

// The mutex orders threads of this process and SQLite's file lock orders processes. The mutex is
// not recursive, so a method holding it must not call another that locks. `sqlite3_changes` and
// `sqlite3_last_insert_rowid` report on the connection as a whole, so they must be read under the
// same lock as the write they describe.
class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(const std::filesystem::path& file) {
    // SQLite makes a new file, and always its -wal and -shm, with the umask's permissions: a new
    // file is made here first, owner-only, and those take its permissions.
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A negative result is no error here: O_EXCL fails for a file that already exists, and that
    // file keeps its permissions. Whether the file can be used is left to the open below.
    if (made >= 0) {
      ::fchmod(made, 0600);
      ::close(made);
    }
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite usually hands back a connection even when opening fails, and the message belongs to
      // it. The text is therefore copied before the close, which does nothing on null.
      const std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
      sqlite3_close(m_db);
      throw std::runtime_error("cannot open " + file.string() + ": " + error);
    }
    // A file that cannot be used (a newer schema, a damaged file) is closed again: the destructor
    // does not run when the constructor throws.
    try {
      sqlite3_busy_timeout(m_db, kBusyMs);
      // Switching a new file to WAL turns a read lock into a write lock, for which SQLite calls no
      // busy handler: servers opening the file together would fail at once, so this waits as one.
      int result = SQLITE_BUSY;
      // Counts 0, 10, ... 5000, so up to 501 tries with about five seconds of sleep between them.
      // An outcome other than SQLITE_BUSY ends the wait at once.
      for (int waited = 0; waited <= kBusyMs; waited += 10) {
        result = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (result != SQLITE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (result != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
      // In WAL mode, commits survive the process being killed; only a power cut may lose the last.
      execute("PRAGMA synchronous=NORMAL");
      // SQLite keeps this setting per connection and ignores a change inside a transaction, so it
      // is made at each open and before `migrate` begins one. The REFERENCES clauses on tokens and
      // sync_docs depend on it.
      execute("PRAGMA foreign_keys=ON");
      migrate();
    } catch (...) {
      sqlite3_close_v2(m_db);
      throw;
    }
  }
  // Statements live only inside methods, so none is left open here to make the close fail.
  ~SqliteStorage() override { sqlite3_close(m_db); }

  // How long a statement waits for another connection's lock.
  static constexpr int kBusyMs = 5000;

  // Keeps one row per device, overwritten by the latest call. `seen_at` is what `sweep` later
  // judges the device by.
  void putDevice(const std::string& deviceId, const std::string& os, const std::string& appVersion,
                 int64_t nowMs) override {
    std::lock_guard lock(m_mutex);
    Statement(m_db,
              "INSERT INTO devices (id, os, app_version, seen_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(id) DO UPDATE SET os = ?2, app_version = ?3, seen_at = ?4")
        .bind(1, deviceId)
        .bind(2, os)
        .bind(3, appVersion)
        .bind(4, nowMs)
        .step();
  }

  // Reads the state of a phone, lets `decide` choose and stores the choice as one unit, so two
  // sign-in attempts cannot both act on the same counts. `decide` runs with the mutex and the
  // file's write lock held: it must be quick and must not call this storage. If it throws, nothing
  // is stored.
  void decideSmsCode(const std::string& phone, const std::optional<SmsSending>& sending,
                     const std::function<SmsChange(const SmsState&)>& decide) override {
    std::lock_guard lock(m_mutex);
    // BEGIN IMMEDIATE also keeps other processes on the file out until the decision is stored.
    Transaction transaction(*this);
    SmsState state;
    {
      Statement select(m_db,
                       "SELECT code_hash, sent_at, expires_at, failures FROM sms_codes "
                       "WHERE phone = ?1");
      // A phone without a stored code leaves `state.code` at its default.
      select.bind(1, phone);
      if (select.step())
        state.code = SmsCode{select.text(0), select.integer(1), select.integer(2),
                             static_cast<int>(select.integer(3))};
    }
    if (sending) {
      const auto counted = [this, since = sending->sinceMs](const char* where,
                                                            const std::string& value) {
        // `where` goes in front of the time condition, so "phone = ?2 AND " gives "WHERE phone =
        // ?2 AND sent_at >= ?1". With an empty `where` there is no ?2, and binding one would
        // throw, hence the check on `value`.
        Statement count(m_db, (std::string("SELECT COUNT(*), MIN(sent_at) FROM sms_sent WHERE ") +
                               where + "sent_at >= ?1")
                                  .c_str());
        count.bind(1, since);
        if (!value.empty()) count.bind(2, value);
        count.step();
        // MIN over no rows is NULL and reads as 0, so the time means something only when the count
        // is above zero.
        return SentCount{static_cast<int>(count.integer(0)), count.integer(1)};
      };
      state.toPhone = counted("phone = ?2 AND ", phone);
      // Sends without a known address are stored with an empty one. They count for the phone and
      // overall, not for an address.
      if (!sending->address.empty())
        state.fromAddress = counted("address = ?2 AND ", sending->address);
      state.overall = counted("", {});
    }
    const SmsChange change = decide(state);
    switch (change.kind) {
      case SmsChange::Kind::keep:
        // Returning without a commit rolls back, which here only releases the file, as nothing was
        // written.
        return;
      case SmsChange::Kind::send:
        // The log of sends is separate from the code: removing or replacing a code leaves these
        // rows, so the counts above still see the send. A send must store its code too, hence the
        // fall through.
        Statement(m_db, "INSERT INTO sms_sent (phone, sent_at, address) VALUES (?1, ?2, ?3)")
            .bind(1, phone)
            .bind(2, change.code.sentAtMs)
            .bind(3, sending ? sending->address : std::string())
            .step();
        [[fallthrough]];
      case SmsChange::Kind::update:
        // The phone is the primary key, so a new code replaces the previous one together with its
        // failure count.
        Statement(m_db,
                  "INSERT INTO sms_codes (phone, code_hash, sent_at, expires_at, failures) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(phone) DO UPDATE SET code_hash = ?2, "
                  "sent_at = ?3, expires_at = ?4, failures = ?5")
            .bind(1, phone)
            .bind(2, change.code.codeHash)
            .bind(3, change.code.sentAtMs)
            .bind(4, change.code.expiresAtMs)
            .bind(5, int64_t{change.code.failures})
            .step();
        break;
      case SmsChange::Kind::remove:
        Statement(m_db, "DELETE FROM sms_codes WHERE phone = ?1").bind(1, phone).step();
        break;
    }
    transaction.commit();
  }

  // Inserts if absent, then reads, so a new and a known phone take the same path. A known user
  // keeps their name and creation time, as the conflict clause changes nothing.
  User userForPhone(const std::string& phone, int64_t nowMs) override {
    std::lock_guard lock(m_mutex);
    // A friendly default name from the last four digits; the user is kept by phone.
    const std::string name = "萌友" + (phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone);
    Statement(m_db,
              "INSERT INTO users (phone, name, created_at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(phone) DO NOTHING")
        .bind(1, phone)
        .bind(2, name)
        .bind(3, nowMs)
        .step();
    Statement select(m_db, "SELECT id, phone, name FROM users WHERE phone = ?1");
    select.bind(1, phone);
    if (!select.step()) throw std::runtime_error("user vanished");
    return User{select.integer(0), select.text(1), select.text(2)};
  }

  // A new token counts as used at its creation, since ?4 fills both times; otherwise
  // `userForToken` would take it for long unused. A hash already stored or a user that does not
  // exist breaks a constraint and throws.
  void putToken(const std::string& tokenHash, int64_t userId, const std::string& deviceId,
                int64_t nowMs) override {
    std::lock_guard lock(m_mutex);
    Statement(m_db,
              "INSERT INTO tokens (hash, user_id, device_id, created_at, last_used) "
              "VALUES (?1, ?2, ?3, ?4, ?4)")
        .bind(1, tokenHash)
        .bind(2, userId)
        .bind(3, deviceId)
        .bind(4, nowMs)
        .step();
  }

  // An unknown, a revoked and a lapsed token all give the same empty answer. A token last used
  // exactly at `unusedBeforeMs` still counts.
  std::optional<User> userForToken(const std::string& tokenHash, int64_t nowMs,
                                   int64_t unusedBeforeMs) override {
    std::lock_guard lock(m_mutex);
    Statement select(m_db,
                     "SELECT users.id, users.phone, users.name, tokens.last_used FROM tokens "
                     "JOIN users ON users.id = tokens.user_id WHERE tokens.hash = ?1 AND "
                     "tokens.revoked = 0 AND tokens.last_used >= ?2");
    select.bind(1, tokenHash).bind(2, unusedBeforeMs);
    if (!select.step()) return std::nullopt;
    // The last use is recorded only once the stored time is more than `kTokenUseStepMs` old, so a
    // token in steady use does not cost a write on every request. The stored time may lag behind
    // by that much.
    User user{select.integer(0), select.text(1), select.text(2)};
    // Another server may have recorded it meanwhile: the condition makes that one write.
    if (select.integer(3) < nowMs - kTokenUseStepMs)
      Statement(m_db,
                "UPDATE tokens SET last_used = ?2 WHERE hash = ?1 AND last_used < ?3 AND "
                "last_used >= ?4")
          .bind(1, tokenHash)
          .bind(2, nowMs)
          .bind(3, nowMs - kTokenUseStepMs)
          .bind(4, unusedBeforeMs)
          .step();
    return user;
  }

  // The row stays and is only marked, and `userForToken` skips marked rows. An unknown hash
  // changes nothing and raises no error.
  void revokeToken(const std::string& tokenHash) override {
    std::lock_guard lock(m_mutex);
    Statement(m_db, "UPDATE tokens SET revoked = 1 WHERE hash = ?1").bind(1, tokenHash).step();
  }

  // The version returned with the document is the one `putSyncDoc` compares with `expected`.
  std::optional<std::pair<int64_t, std::string>> syncDoc(int64_t userId) override {
    std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT version, doc FROM sync_docs WHERE user_id = ?1");
    select.bind(1, userId);
    if (!select.step()) return std::nullopt;
    return std::pair(select.integer(0), select.text(1));
  }

  // Stores the document only if nobody changed it since the caller read it; `expected` 0 means
  // there was none. With version 3 stored, a call expecting 3 and writing 4 succeeds, and a second
  // one still expecting 3 matches no row and gets false.
  bool putSyncDoc(int64_t userId, int64_t expected, int64_t version,
                  const std::string& doc) override {
    std::lock_guard lock(m_mutex);
    if (expected == 0) {
      Statement insert(m_db,
                       "INSERT INTO sync_docs (user_id, version, doc) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(user_id) DO NOTHING");
      insert.bind(1, userId).bind(2, version).bind(3, doc).step();
    } else {
      Statement update(m_db,
                       "UPDATE sync_docs SET version = ?2, doc = ?3 WHERE user_id = ?1 AND "
                       "version = ?4");
      update.bind(1, userId).bind(2, version).bind(3, doc).bind(4, expected).step();
    }
    // Both branches report a lost race as zero changed rows: the insert through DO NOTHING, the
    // update through its version condition.
    return sqlite3_changes(m_db) == 1;
  }

  // Returns how many events were new, or nothing when they would take the device over `limit`
  // within the window from `sinceMs`; then the whole batch is dropped. A limit of 0 or less means
  // no limit.
  std::optional<int64_t> putEvents(const std::string& deviceId, const std::vector<Event>& events,
                                   int64_t nowMs, int64_t sinceMs, int64_t limit) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction(*this);
    int64_t kept = 0;
    Statement insert(m_db,
                     "INSERT INTO events (device_id, uid, event, received_at) VALUES (?1, ?2, ?3, "
                     "?4) ON CONFLICT(device_id, uid) DO NOTHING");
    for (const auto& event : events) {
      insert.reset().bind(1, deviceId).bind(2, event.uid).bind(3, event.json).bind(4, nowMs).step();
      // An event whose uid this device already sent changes no row and adds 0, so sending a batch
      // again is harmless.
      kept += sqlite3_changes(m_db);
    }
    // The count includes the rows just inserted. With a limit of 100 and 98 recent events, five
    // events of which two are known make 101 and are refused; with three known they make 100 and
    // stay. A batch with nothing new skips the check, so a repeat is never refused.
    if (limit > 0 && kept > 0) {
      Statement count(m_db,
                      "SELECT COUNT(*) FROM events WHERE device_id = ?1 AND received_at >= ?2");
      count.bind(1, deviceId).bind(2, sinceMs).step();
      if (count.integer(0) > limit) return std::nullopt;  // rolled back
    }
    transaction.commit();
    return kept;
  }

  std::vector<std::string> events(const std::string& deviceId) override {
    std::lock_guard lock(m_mutex);
    // `seq` grows with each insert, so events come back in the order they were stored, whatever
    // times they carry.
    Statement select(m_db, "SELECT event FROM events WHERE device_id = ?1 ORDER BY seq");
    select.bind(1, deviceId);
    std::vector<std::string> result;
    while (select.step()) result.push_back(select.text(0));
    return result;
  }

  // False means the key was taken; the first uploader and size stay. The new row has no
  // `request_id`, which marks the photo as free for `putRequest`.
  bool putUpload(const std::string& key, int64_t userId, int64_t bytes, int64_t nowMs) override {
    std::lock_guard lock(m_mutex);
    Statement(m_db,
              "INSERT INTO uploads (key, user_id, bytes, created_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(key) DO NOTHING")
        .bind(1, key)
        .bind(2, userId)
        .bind(3, bytes)
        .bind(4, nowMs)
        .step();
    return sqlite3_changes(m_db) == 1;
  }

  std::optional<int64_t> uploader(const std::string& key) override {
    std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT user_id FROM uploads WHERE key = ?1");
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return select.integer(0);
  }

  // Stores a new request and ties its photos to it. Each refusal returns before the commit, so it
  // also brings back the old draft deleted on the way.
  std::variant<CustomRequest, RequestRefusal> putRequest(CustomRequest request,
                                                         int64_t openLimit) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction(*this);
    if (request.status == "draft") {
      // A user has one draft at a time. Its photos are freed first, while the subquery can still
      // find the draft, so that the new draft may use them again. Deleting it before the count
      // below keeps it from using up the limit.
      Statement(m_db,
                "UPDATE uploads SET request_id = NULL WHERE request_id IN (SELECT id FROM "
                "requests WHERE user_id = ?1 AND status = 'draft')")
          .bind(1, request.userId)
          .step();
      Statement(m_db, "DELETE FROM requests WHERE user_id = ?1 AND status = 'draft'")
          .bind(1, request.userId)
          .step();
    }
    for (const auto& key : request.photoKeys) {
      Statement photo(m_db, "SELECT user_id, request_id FROM uploads WHERE key = ?1");
      // A photo that was never uploaded and one uploaded by another user get the same refusal.
      photo.bind(1, key);
      if (!photo.step() || photo.integer(0) != request.userId)
        return RequestRefusal::photoNotUploaded;
      if (!photo.isNull(1)) return RequestRefusal::photoUsed;
    }
    if (openLimit > 0) {
      // Drafts count as open, since only delivered and failed requests are left out. With a limit
      // of 3, two open requests let this one in and three refuse it.
      Statement open(m_db,
                     "SELECT COUNT(*) FROM requests WHERE user_id = ?1 AND status NOT IN "
                     "('delivered', 'failed')");
      open.bind(1, request.userId).step();
      if (open.integer(0) >= openLimit) return RequestRefusal::tooManyOpen;
    }
    Statement insert(m_db,
                     "INSERT INTO requests (user_id, name, species, status, plan_code, photo_keys, "
                     "stage, stage_done, stage_total, pet_id, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // The id passed in is ignored and replaced by the new row's. The columns not named here keep
    // their defaults of 0 and '', so a request that is not a draft is due for `claimRequest` at
    // once.
    bindRequest(insert, request).step();
    request.id = sqlite3_last_insert_rowid(m_db);
    for (const auto& key : request.photoKeys) {
      // The check above ran before any photo was tied, so it cannot notice a key listed twice.
      // Here the second round finds `request_id` already set and changes no row.
      Statement(m_db, "UPDATE uploads SET request_id = ?2 WHERE key = ?1 AND request_id IS NULL")
          .bind(1, key)
          .bind(2, request.id)
          .step();
      // The same key twice in one request.
      if (sqlite3_changes(m_db) != 1) return RequestRefusal::photoUsed;
    }
    transaction.commit();
    return request;
  }

  // Turns a draft into a paid request. Confirming again with the same plan returns the stored
  // request unchanged, so a repeated call is harmless; another plan is refused. A request of
  // another user looks like one that does not exist.
  std::variant<CustomRequest, ConfirmRefusal> confirmRequest(int64_t id, int64_t userId,
                                                             const std::string& planCode,
                                                             int64_t nowMs) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction(*this);
    Statement select(
        m_db, "SELECT " MOXIE_REQUEST_COLUMNS " FROM requests WHERE id = ?1 AND user_id = ?2");
    select.bind(1, id).bind(2, userId);
    if (!select.step()) return ConfirmRefusal::notFound;
    CustomRequest request = readRequest(select);
    if (request.status != "draft")
      return request.planCode == planCode ? std::variant<CustomRequest, ConfirmRefusal>(request)
                                          : ConfirmRefusal::otherPlan;
    // A due time of 0 lets `claimRequest` pick the request up straight away.
    Statement(m_db,
              "UPDATE requests SET status = 'paid', plan_code = ?2, updated_at = ?3, "
              "next_step_at = 0 WHERE id = ?1")
        .bind(1, id)
        .bind(2, planCode)
        .bind(3, nowMs)
        .step();
    transaction.commit();
    // The copy read earlier is brought in line with the row by hand, which saves a second read. A
    // column added to the UPDATE needs its line here too.
    request.status = "paid";
    request.planCode = planCode;
    request.updatedAtMs = nowMs;
    return request;
  }

  std::vector<CustomRequest> requests(int64_t userId) override {
    std::lock_guard lock(m_mutex);
    Statement select(
        m_db, "SELECT " MOXIE_REQUEST_COLUMNS " FROM requests WHERE user_id = ?1 ORDER BY id DESC");
    select.bind(1, userId);
    std::vector<CustomRequest> result;
    while (select.step()) result.push_back(readRequest(select));
    return result;
  }

  // Looks up by id alone, unlike `confirmRequest`; `userId` in the result tells whose request it
  // is.
  std::optional<CustomRequest> request(int64_t id) override {
    std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT " MOXIE_REQUEST_COLUMNS " FROM requests WHERE id = ?1");
    select.bind(1, id);
    if (!select.step()) return std::nullopt;
    return readRequest(select);
  }

  // Hands out the due request with the lowest id and leases it. Claimed at 1,000,000 with a lease
  // of 120,000, it is held until 1,120,000; from that moment another claim may take it, which is
  // how work of a server that died gets picked up.
  std::optional<CustomRequest> claimRequest(const std::string& claim, int64_t nowMs,
                                            int64_t leaseMs) override {
    std::lock_guard lock(m_mutex);
    // One statement: a writer holds the whole file, so no other server claims in between.
    Statement update(m_db,
                     "UPDATE requests SET claim = ?1, lease_until = ?2 + ?3 WHERE id = "
                     "(SELECT id FROM requests WHERE status NOT IN ('delivered', 'failed') "
                     "AND status <> 'draft' AND next_step_at <= ?2 AND lease_until <= ?2 "
                     "ORDER BY id LIMIT 1) "
                     "RETURNING " MOXIE_REQUEST_COLUMNS);
    update.bind(1, claim).bind(2, nowMs).bind(3, leaseMs);
    if (!update.step()) return std::nullopt;
    auto request = readRequest(update);
    // Runs the statement to its end, so that an error while it completes and commits is thrown by
    // `step` instead of being lost when it is finalized.
    while (update.step()) {
    }
    return request;
  }

  // Stores the result of a step and frees the request, which is not due again before `nextStepMs`.
  // The claim must still match: if the lease ran out and another server claimed the request, this
  // changes nothing and returns false. A lease that ran out with no new claim still lets the
  // result in.
  bool finishRequest(const CustomRequest& request, const std::string& claim,
                     int64_t nextStepMs) override {
    std::lock_guard lock(m_mutex);
    Statement update(m_db,
                     "UPDATE requests SET user_id = ?1, name = ?2, species = ?3, status = ?4, "
                     "plan_code = ?5, photo_keys = ?6, stage = ?7, stage_done = ?8, "
                     "stage_total = ?9, pet_id = ?10, updated_at = ?11, next_step_at = ?13, "
                     "claim = '', lease_until = 0 WHERE id = ?12 AND claim = ?14");
    // `bindRequest` fills ?1 to ?11, which is why the id, the due time and the claim are numbered
    // from 12 in the SQL.
    bindRequest(update, request).bind(12, request.id).bind(13, nextStepMs).bind(14, claim).step();
    return sqlite3_changes(m_db) == 1;
  }

  // Takes no lock itself, because `deleting` locks for each statement and the mutex cannot be
  // taken twice. The tables are therefore not cleaned as one unit, and a failure keeps what was
  // deleted before it.
  Swept sweep(const SweepBefore& before) override {
    Swept swept;
    // Events may be many: in batches, each its own transaction, so writers wait briefly.
    constexpr int64_t kBatch = 5000;
    // `deleted` starts at a full batch only to enter the loop, and a short batch ends it. 12,000
    // old events go as 5000, 5000 and 2000. `kBatch` must equal the LIMIT in the SQL, or the loop
    // stops too early.
    for (int64_t deleted = kBatch; deleted == kBatch; swept.events += deleted)
      deleted = deleting(
          "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE received_at < ?1 "
          "LIMIT 5000)",
          before.eventsMs);
    swept.devices = deleting("DELETE FROM devices WHERE seen_at < ?1", before.eventsMs);
    swept.sends = deleting("DELETE FROM sms_sent WHERE sent_at < ?1", before.sendsMs);
    swept.codes = deleting("DELETE FROM sms_codes WHERE expires_at < ?1", before.codesMs);
    return swept;
  }

 private:
  // Runs a DELETE whose one parameter is a time; the rows it deleted.
  int64_t deleting(const char* sql, int64_t beforeMs) {
    std::lock_guard lock(m_mutex);
    Statement(m_db, sql).bind(1, beforeMs).step();
    return sqlite3_changes(m_db);
  }

  // Binds the fields that the INSERT in `putRequest` and the UPDATE in `finishRequest` share, so
  // both must number their parameters in this order. The photo keys become one JSON array in a
  // text column.
  static Statement& bindRequest(Statement& statement, const CustomRequest& request) {
    return statement.bind(1, request.userId)
        .bind(2, request.name)
        .bind(3, request.species)
        .bind(4, request.status)
        .bind(5, request.planCode)
        .bind(6, nlohmann::json(request.photoKeys).dump())
        .bind(7, request.stage)
        .bind(8, request.stageDone)
        .bind(9, request.stageTotal)
        .bind(10, request.petId)
        .bind(11, request.updatedAtMs);
  }

  // The column numbers must follow the order of MOXIE_REQUEST_COLUMNS, which the callers select.
  // Text in `photo_keys` that is not a JSON array of strings throws.
  static CustomRequest readRequest(Statement& row) {
    CustomRequest request;
    request.id = row.integer(0);
    request.userId = row.integer(1);
    request.name = row.text(2);
    request.species = row.text(3);
    request.status = row.text(4);
    request.planCode = row.text(5);
    request.photoKeys = nlohmann::json::parse(row.text(6)).get<std::vector<std::string>>();
    request.stage = row.text(7);
    request.stageDone = row.integer(8);
    request.stageTotal = row.integer(9);
    request.petId = row.text(10);
    request.updatedAtMs = row.integer(11);
    return request;
  }

  // Brings the file's schema up to this server's version, each step with its version in one
  // transaction; refuses a file a newer server has upgraded.
  void migrate() {
    // The entry at index n takes a file from version n to n + 1. Files record only how many steps
    // they have had, so a change to the schema belongs in a new entry at the end; editing an old
    // one would not reach files already past it.
    static const std::vector<std::vector<const char*>> steps = {
        {"CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, os TEXT NOT NULL, "
         "app_version TEXT NOT NULL, seen_at INTEGER NOT NULL)",
         "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "phone TEXT NOT NULL UNIQUE, name TEXT NOT NULL, created_at INTEGER NOT NULL)",
         "CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
         "REFERENCES users(id), device_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
         "revoked INTEGER NOT NULL DEFAULT 0)",
         "CREATE TABLE IF NOT EXISTS sms_codes (phone TEXT PRIMARY KEY, code_hash TEXT NOT NULL, "
         "sent_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, failures INTEGER NOT NULL)",
         "CREATE TABLE IF NOT EXISTS sms_sent (phone TEXT NOT NULL, sent_at INTEGER NOT NULL)",
         "CREATE INDEX IF NOT EXISTS sms_sent_by_phone ON sms_sent (phone, sent_at)",
         "CREATE TABLE IF NOT EXISTS sync_docs (user_id INTEGER PRIMARY KEY REFERENCES "
         "users(id), version INTEGER NOT NULL, doc TEXT NOT NULL)",
         "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
         "device_id TEXT NOT NULL, uid TEXT NOT NULL, event TEXT NOT NULL, "
         "received_at INTEGER NOT NULL, UNIQUE (device_id, uid))",
         "CREATE TABLE IF NOT EXISTS uploads (key TEXT PRIMARY KEY, user_id INTEGER NOT NULL, "
         "bytes INTEGER NOT NULL, created_at INTEGER NOT NULL)",
         "CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "user_id INTEGER NOT NULL, name TEXT NOT NULL, species TEXT NOT NULL, "
         "status TEXT NOT NULL, plan_code TEXT NOT NULL, photo_keys TEXT NOT NULL, "
         "stage TEXT NOT NULL, stage_done INTEGER NOT NULL, stage_total INTEGER NOT NULL, "
         "pet_id TEXT NOT NULL, updated_at INTEGER NOT NULL)"},
        // Production claimed by one server at a time, with a lease.
        {"ALTER TABLE requests ADD COLUMN next_step_at INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE requests ADD COLUMN claim TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE requests ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0",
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
         "ALTER TABLE uploads ADD COLUMN request_id INTEGER",
         "UPDATE uploads SET request_id = (SELECT MIN(requests.id) FROM requests, "
         "json_each(requests.photo_keys) AS photo WHERE photo.value = uploads.key)",
         "CREATE INDEX IF NOT EXISTS requests_by_user ON requests (user_id, id)"},
        // Tokens lapse when unused. Those from before count as used at the upgrade, so that it
        // signs nobody out.
        {"ALTER TABLE tokens ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0",
         "UPDATE tokens SET last_used = CAST(ROUND((julianday('now') - 2440587.5) * 86400000) "
         "AS INTEGER)"},
    };
    // Stops the build when the shared constant changes, as a reminder that the list above has to
    // change with it.
    static_assert(kSchemaVersion == 4);
    std::lock_guard lock(m_mutex);
    // The write lock is taken before the version is read. Of two servers starting together, the
    // second waits, then reads the new version and finds no steps left.
    Transaction transaction(*this);
    // The lambda finalizes the reading statement before the schema is changed. A new file reads as
    // version 0.
    const auto version = [this] {
      Statement read(m_db, "PRAGMA user_version");
      read.step();
      return read.integer(0);
    }();
    if (version > static_cast<int64_t>(steps.size()))
      throw std::runtime_error("the database has schema version " + std::to_string(version) +
                               ", newer than this server's " + std::to_string(steps.size()));
    // A file at version 2 runs the entries at index 2 and 3 and is then marked 4; one already at 4
    // runs none.
    for (auto step = static_cast<size_t>(version); step < steps.size(); ++step)
      for (const char* sql : steps[step]) execute(sql);
    execute(("PRAGMA user_version = " + std::to_string(steps.size())).c_str());
    transaction.commit();
  }

  // Held with the mutex; rolls back unless committed.
  class Transaction {
   public:
    // IMMEDIATE takes the write lock up front, so a lock conflict shows here, before anything was
    // read or decided. If it throws, the destructor does not run and there is nothing to roll
    // back.
    explicit Transaction(SqliteStorage& storage) : m_storage(storage) {
      m_storage.execute("BEGIN IMMEDIATE");
    }
    ~Transaction() {
      // The result is ignored, as a destructor must not throw. Declared after the lock guard, the
      // transaction ends while the mutex is still held.
      if (!m_done) sqlite3_exec(m_storage.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
      m_storage.execute("COMMIT");
      // Set only after COMMIT succeeded; a failed one throws and leaves the rollback to the
      // destructor.
      m_done = true;
    }

   private:
    SqliteStorage& m_storage;
    bool m_done = false;
  };

  // For SQL without parameters or wanted rows. It does not lock: the caller holds the mutex, or is
  // the constructor, when no other thread has the object yet.
  void execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // SQLite allocated the message, so it is copied before being freed and only then thrown.
      const std::string text = error ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error(std::string("sqlite: ") + text);
    }
  }

  std::mutex m_mutex;
  sqlite3* m_db = nullptr;
};

}  // namespace

// The class sits in an unnamed namespace, so other files can create it only through this function
// and use it as a `Storage`. Failures to open or upgrade the file come out as exceptions.
std::unique_ptr<Storage> openSqliteStorage(const std::filesystem::path& file) {
  return std::make_unique<SqliteStorage>(file);
}

}  // namespace moxie::server
