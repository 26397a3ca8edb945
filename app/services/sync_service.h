#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "domain/sync_doc.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/account.h"
#include "services/api_client.h"

namespace moxie::services {

// The library choices, statistics and voices as synchronisation reads and replaces them.
class SyncLocal {
 public:
  virtual ~SyncLocal() = default;
  virtual domain::SyncSettings settings() const = 0;
  virtual QCoro::Task<> applySettings(domain::SyncSettings settings) = 0;
  virtual domain::StatsMap stats() const = 0;
  // Throws std::exception when the records cannot be kept.
  virtual void applyStats(const domain::StatsMap& stats) = 0;
  virtual domain::SyncVoices voices() const = 0;
  // Throws std::exception when the choices cannot be saved.
  virtual void applyVoices(domain::SyncVoices voices) = 0;
};

// Keeps the signed-in account's copy of the library, the statistics and the voices on the server:
// sends the local document with the version last seen and applies the merged answer where it is
// at least as new. One sync at a time; its own changes while applying are not taken for the
// user's. State that outlives the process is in sync_meta.json. Pet window thread only.
class SyncService final : public SyncPort {
 public:
  // Automatic syncs are at least this far apart.
  static constexpr int64_t kSpacingMs = 300'000;

  struct Deps {
    std::filesystem::path appData;
    ApiClient& api;
    SyncLocal& local;
    // Their modification times stand for the first change times when there is no sync_meta.json.
    std::filesystem::path settingsFile;
    std::filesystem::path voiceFile;
    std::function<bool()> signedIn;
    platform::Scope& scope;
    const platform::Clock& clock;
  };

  explicit SyncService(Deps deps);

  // Joins the running sync, else starts one.
  QCoro::Task<ApiResult> syncNow() override;
  // Syncs when signed in, something changed and the last attempt began 300 s ago or more.
  QCoro::Task<> maybeSync() override;
  // The next account gets the local state as a new document.
  void signedOut() override;
  std::optional<int64_t> lastSyncAt() const override { return m_meta.lastSyncAt; }
  bool syncing() const override { return m_syncing; }

  void settingsChanged();
  void voiceChanged();
  void statsChanged();

  // The account's companion, while the server's library choices wait for it to be on this
  // computer; none when there is no such wait, or a local choice has come since.
  std::optional<std::string> wantedCurrentPetId() const;
  // Applies the waiting library choices again (their pet may be installed now); they are taken
  // once their pet is the current one. Nothing while a sync runs: it brings them itself.
  QCoro::Task<> settle();
  // Returns once no sync is on its way.
  QCoro::Task<> idle();

  const domain::SyncMeta& meta() const { return m_meta; }
  bool dirty() const { return m_dirty; }

 private:
  void load();
  void save();
  void changed(int64_t* stamp);
  QCoro::Task<ApiResult> run();
  QCoro::Task<> apply(const ApiJson& data);
  // Applies the server's settings block as `settings` (none: nothing differs) and takes it when
  // its pet is the current one, unless `account` signed out meanwhile.
  QCoro::Task<> applySettings(domain::SyncSettings block, int64_t updatedAt,
                              std::optional<domain::SyncSettings> settings, uint64_t account);

  Deps m_deps;
  std::filesystem::path m_file;
  domain::SyncMeta m_meta;
  std::optional<int64_t> m_lastAttemptAt;
  bool m_dirty = false;
  int64_t m_changeCount = 0;
  // Applying the answer's statistics and voices; the library's choices have their own count, since
  // applying them waits (and a settle may overlap a sync's).
  bool m_applying = false;
  int m_applyingSettings = 0;
  // The server's library choices not taken yet: their current pet is not on this computer (or
  // could not be shown). Their time is not this computer's until it is.
  struct Unsettled {
    domain::SyncSettings block;
    int64_t updatedAt = 0;
    // This computer's choices as the block left them: only a change of these ends the wait.
    domain::SyncSettings left;
  };
  std::optional<Unsettled> m_unsettled;
  bool m_syncing = false;
  // sync_meta.json could not be read at all: it is not written over.
  bool m_unreadable = false;
  // Counts sign-outs: an answer for an earlier account is dropped.
  uint64_t m_account = 0;
  uint64_t m_runningAccount = 0;
  // The running sync, which a second request joins.
  std::optional<platform::Future<ApiResult>> m_running;
};

}  // namespace moxie::services
