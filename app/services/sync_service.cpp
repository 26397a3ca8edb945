#include "services/sync_service.h"

#include <chrono>

#include "moxie/platform/async.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace fs = std::filesystem;

namespace {

// A file's modification time in ms, 0 when it is missing or cannot be examined.
int64_t modifiedMs(const fs::path& file) {
  std::error_code error;
  const auto time = fs::last_write_time(file, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace

SyncService::SyncService(Deps deps)
    : m_deps(std::move(deps)), m_file(m_deps.appData / "sync_meta.json") {
  load();
}

void SyncService::load() {
  // Without a usable record, the files' own ages say when the choices last changed: a choice
  // never counts as unchanged for ever, which would let any server copy replace it.
  const auto fromFiles = [this] {
    if (m_meta.settingsUpdatedAt == 0) m_meta.settingsUpdatedAt = modifiedMs(m_deps.settingsFile);
    if (m_meta.voiceUpdatedAt == 0) m_meta.voiceUpdatedAt = modifiedMs(m_deps.voiceFile);
  };
  std::optional<Json> document;
  try {
    document = readJsonDocument(m_file);
  } catch (const FormatError& error) {
    quarantine(m_file, log::sync(), error.what());
    fromFiles();
    return;
  } catch (const std::exception& error) {
    // Left as it is, and never written over while it cannot be read.
    log::line(log::sync(), std::string("sync_meta.json unreadable: ") + error.what());
    m_unreadable = true;
    fromFiles();
    return;
  }
  if (!document) return fromFiles();
  auto read = domain::readSyncMeta(*document);
  m_meta = read.meta;
  if (read.error) {
    quarantine(m_file, log::sync(), *read.error);
    fromFiles();
  }
}

void SyncService::save() {
  if (m_unreadable) return;
  try {
    writeJsonAtomic(m_file, domain::syncMetaToJson(m_meta));
  } catch (const std::exception& error) {
    log::line(log::sync(), std::string("sync_meta.json save failed: ") + error.what());
  }
}

QCoro::Task<ApiResult> SyncService::syncNow() {
  // A sync still running for an account signed out meanwhile answers nobody now: wait it out.
  while (m_syncing && m_runningAccount != m_account) {
    auto stale = *m_running;
    co_await stale;
  }
  if (!m_syncing) {
    if (!m_deps.signedIn()) co_return ApiError{.code = -1, .text = "请先登录"};
    m_runningAccount = m_account;
    m_running = platform::toFuture(m_deps.scope, run());
  }
  auto running = *m_running;
  co_return co_await running;
}

QCoro::Task<ApiResult> SyncService::run() {
  // Set for exactly as long as this sync runs, however it ends.
  struct Running {
    bool& flag;
    explicit Running(bool& flag) : flag(flag) { flag = true; }
    ~Running() { flag = false; }
  } running(m_syncing);
  m_lastAttemptAt = m_deps.clock.nowMs();
  const int64_t changesBefore = m_changeCount;
  const auto document =
      domain::syncDocument(m_meta.settingsUpdatedAt, m_deps.local.settings(), m_deps.local.stats(),
                           m_meta.voiceUpdatedAt, m_deps.local.voices());
  const uint64_t account = m_account;
  ApiResult result = co_await m_deps.api.putSync(m_meta.version, document);
  // Signed out meanwhile: the answer belongs to an account that is gone.
  if (account != m_account) co_return ApiError{.code = -1, .text = "请先登录"};
  const auto* ok = std::get_if<ApiOk>(&result);
  if (!ok) {
    m_dirty = true;
    log::line(log::sync(), "sync failed: " + messageOf(result));
    co_return result;
  }
  const auto version = ok->data.is_object() ? ok->data.find("version") : ok->data.end();
  const auto data = ok->data.is_object() ? ok->data.find("data") : ok->data.end();
  if (version == ok->data.end() || !version->is_number_integer() || data == ok->data.end() ||
      !data->is_object()) {
    m_dirty = true;
    log::line(log::sync(), "sync reply malformed: " + ok->data.dump().substr(0, 200));
    co_return ApiError{.code = -1, .text = "同步失败，请稍后再试"};
  }
  m_meta.version = version->get<int64_t>();
  const ApiJson merged = *data;
  try {
    co_await apply(merged);
  } catch (const std::exception& error) {
    m_applying = false;
    log::line(log::sync(), std::string("applying the synced doc failed: ") + error.what());
  }
  if (account != m_account) co_return ApiError{.code = -1, .text = "请先登录"};
  m_meta.lastSyncAt = m_deps.clock.nowMs();
  m_dirty = m_changeCount != changesBefore;
  save();
  co_return result;
}

QCoro::Task<> SyncService::apply(const ApiJson& data) {
  auto plan = domain::planSyncApply(data, m_deps.local.settings(), m_meta.settingsUpdatedAt,
                                    m_deps.local.stats(), m_deps.local.voices(),
                                    m_meta.voiceUpdatedAt, m_deps.clock.nowMs());
  // Statistics and voices first, in one step with nothing awaited: what the user does while the
  // library's choices are applied (an adoption may take a while) is not written over.
  m_applying = true;
  if (!plan.stats.empty()) m_deps.local.applyStats(plan.stats);
  if (plan.voiceUpdatedAt) {
    if (plan.voices) m_deps.local.applyVoices(std::move(*plan.voices));
    m_meta.voiceUpdatedAt = *plan.voiceUpdatedAt;
  }
  m_applying = false;
  if (!plan.settingsUpdatedAt) co_return;
  co_await applySettings(std::move(*plan.settingsBlock), *plan.settingsUpdatedAt,
                         std::move(plan.settings), m_account);
}

QCoro::Task<> SyncService::applySettings(domain::SyncSettings block, int64_t updatedAt,
                                         std::optional<domain::SyncSettings> settings,
                                         uint64_t account) {
  if (settings) {
    struct Applying {
      int& count;
      explicit Applying(int& count) : count(count) { ++count; }
      ~Applying() { --count; }
    } applying(m_applyingSettings);
    co_await m_deps.local.applySettings(std::move(*settings));
  }
  // Signed out meanwhile: these choices belong to an account that is gone.
  if (account != m_account) co_return;
  const auto local = m_deps.local.settings();
  if (!domain::settingsTaken(block, local)) {
    // Taking the time now would make this computer's pet as new as the account's choice, and the
    // next sync would send it back over that choice.
    if (!m_unsettled || m_unsettled->updatedAt != updatedAt)
      log::line(log::sync(), "the account's pet " + block.currentPetId.value_or("") +
                                 " is not shown here yet; its choice waits for it");
    m_unsettled = Unsettled{std::move(block), updatedAt, local};
    co_return;
  }
  m_unsettled.reset();
  m_meta.settingsUpdatedAt = updatedAt;
  // A notice seen here that the account does not know of yet goes with the next sync.
  if (domain::seesMore(local, block)) changed(&m_meta.settingsUpdatedAt);
}

std::optional<std::string> SyncService::wantedCurrentPetId() const {
  if (!m_unsettled || m_unsettled->updatedAt < m_meta.settingsUpdatedAt) return std::nullopt;
  return m_unsettled->block.currentPetId;
}

QCoro::Task<> SyncService::settle() {
  if (!m_unsettled || m_syncing || !m_deps.signedIn()) co_return;
  // A local choice came since: it is newer than the account's and goes with the next sync.
  if (m_unsettled->updatedAt < m_meta.settingsUpdatedAt) {
    m_unsettled.reset();
    co_return;
  }
  const Unsettled waiting = *m_unsettled;
  const uint64_t account = m_account;
  auto settings = domain::withLocalSeen(waiting.block, m_deps.local.settings());
  co_await applySettings(waiting.block, waiting.updatedAt, std::move(settings), account);
  if (account != m_account) co_return;
  save();
}

QCoro::Task<> SyncService::idle() {
  while (m_syncing && m_running) {
    auto running = *m_running;
    co_await running;
  }
}

QCoro::Task<> SyncService::maybeSync() {
  if (!m_deps.signedIn() || !m_dirty || m_syncing) co_return;
  if (m_lastAttemptAt && m_deps.clock.nowMs() - *m_lastAttemptAt < kSpacingMs) co_return;
  co_await syncNow();
}

void SyncService::signedOut() {
  ++m_account;
  m_unsettled.reset();
  m_meta.version = 0;
  m_meta.lastSyncAt.reset();
  m_lastAttemptAt.reset();
  save();
}

void SyncService::changed(int64_t* stamp) {
  if (m_applying) return;
  if (stamp) *stamp = m_deps.clock.nowMs();
  m_dirty = true;
  ++m_changeCount;
  if (stamp) save();
}

void SyncService::settingsChanged() {
  if (m_applyingSettings) return;
  // While the account's choice waits for its pet, a notice seen here is no choice of this
  // computer's: dating the block for it would send this computer's pet over the account's. The
  // notice goes once the choice is taken.
  if (m_unsettled && m_unsettled->updatedAt >= m_meta.settingsUpdatedAt) {
    const auto local = m_deps.local.settings();
    if (local.currentPetId == m_unsettled->left.currentPetId &&
        local.adoptedPetIds == m_unsettled->left.adoptedPetIds)
      return;
  }
  changed(&m_meta.settingsUpdatedAt);
}

void SyncService::voiceChanged() {
  changed(&m_meta.voiceUpdatedAt);
}

void SyncService::statsChanged() {
  changed(nullptr);
}

}  // namespace moxie::services
