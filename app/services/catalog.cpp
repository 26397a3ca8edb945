/*
 * Fetches the character catalog and file lists from the server, keeps the catalog and its card
 * pictures on disk, and installs characters on request. A download enters through download, which
 * either joins the one running for the same code or starts run; run gets the file list from
 * CharacterService, passes it to the installer and reports through the callbacks in Deps. Callers
 * of one code meet in m_running, which holds the shared outcome and the list of those who still
 * want it.
 */
#include "services/catalog.h"

#include <algorithm>

#include "moxie/platform/async.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace fs = std::filesystem;

QCoro::Task<std::vector<domain::CatalogCharacter>> CharacterService::catalog() {
  const auto result = co_await m_api.characters();
  co_return domain::readCatalog(dataOrThrow(result, m_onExpired));
}

QCoro::Task<domain::CustomAssets> CharacterService::assets(std::string code) {
  const auto result = co_await m_api.characterAssets(code);
  auto assets = domain::readCustomAssets(dataOrThrow(result, m_onExpired));
  // Refusals and offline results have already been thrown by dataOrThrow; this covers an ok answer
  // whose data cannot be read as a file list.
  if (!assets) throw CustomFailure("服务暂时不可用，请稍后再试");
  co_return std::move(*assets);
}

std::optional<std::vector<domain::CatalogCharacter>> CatalogStore::load() const {
  try {
    const auto document = readJsonDocument(m_folder / "catalog.json");
    if (!document) return std::nullopt;
    return domain::readCatalog(*document);
  } catch (const std::exception& error) {
    log::line(log::catalog(),
              std::string("catalog.json unreadable (") + error.what() + "); nothing cached");
    return std::nullopt;
  }
}

void CatalogStore::save(const std::vector<domain::CatalogCharacter>& catalog) const {
  writeJsonAtomic(m_folder / "catalog.json", domain::catalogToJson(catalog));
}

fs::path CatalogStore::cardFile(const std::string& code) const {
  return m_folder / "cards" / (code + ".jpg");
}

QCoro::Task<> CatalogStore::cacheCard(domain::CatalogCharacter character,
                                      DownloadTransport& transport) const {
  if (!character.cardUrl) co_return;
  const fs::path card = cardFile(character.code);
  std::error_code error;
  // symlink_status does not follow links, so a symlink in the card's place does not count as
  // cached. A failing file_size returns the largest possible value, which passes the > 0 test, so
  // the error is tested after it.
  if (fs::is_regular_file(fs::symlink_status(card, error)) && fs::file_size(card, error) > 0 &&
      !error)
    co_return;
  fs::path partPath = card;
  partPath += ".part";
  try {
    createPrivateFolders(card.parent_path());
    fs::remove(partPath);
    PartialFile part(partPath);
    // A card is a picture: anything past 16 MiB is not one.
    co_await transport.download(*character.cardUrl, part.path(), int64_t(16) * 1024 * 1024);
    // The card gets its final name only after the download returned without throwing, so the check
    // above never takes a half-written picture for a cached one.
    renameIntoPlace(part.path(), card);
    part.keep();
  } catch (const std::exception& failure) {
    log::line(log::catalog(), "card " + character.code + " not cached (" + failure.what() + ")");
  }
}

QCoro::Task<domain::CharacterDownload> CatalogDownloader::download(std::string code,
                                                                   std::function<bool()> wanted) {
  // Calling an empty std::function throws, and run's check calls each entry of the list.
  if (!wanted) wanted = [] { return true; };
  if (auto running = m_running.find(code); running != m_running.end()) {
    // The running download holds the same list through its shared_ptr, so this wish counts from
    // its next check: if the first caller now answers false and this one true, the download goes
    // on.
    running->second.wanters->push_back(std::move(wanted));
    // Copied out of the map because the call that started the download may erase the entry while
    // this one waits.
    const auto shared = running->second.outcome;
    co_return co_await shared;
  }
  auto wanters = std::make_shared<Wanters>(Wanters{std::move(wanted)});
  auto future = platform::toFuture(m_deps.scope, run(code, wanters));
  // A download that ended without ever waiting is over already: nothing to share.
  if (future.isSettled()) co_return future.result();
  m_running.emplace(code, Running{future, wanters});
  auto outcome = co_await future;
  // Only the entry this call made goes; a later download of the code may have its own.
  if (auto it = m_running.find(code);
      it != m_running.end() && it->second.outcome.state() == future.state())
    m_running.erase(it);
  co_return outcome;
}

QCoro::Task<domain::CharacterDownload> CatalogDownloader::run(std::string code,
                                                              std::shared_ptr<Wanters> wanters) {
  domain::CharacterDownload outcome;
  if (m_deps.onProgress) m_deps.onProgress(code, 0, 0);
  try {
    const auto assets = co_await m_deps.characters.assets(code);
    // For code "fox" the list must name "paid-fox". On a mismatch nothing is installed and the
    // outcome carries no notice, but the end is still announced below.
    if (assets.petId != "paid-" + code) {
      log::line(log::catalog(), code + ": the server delivered " + assets.petId);
    } else {
      const auto installed = co_await m_deps.installer.install(
          assets,
          [wanters] {
            return std::any_of(wanters->begin(), wanters->end(),
                               [](const auto& wanted) { return wanted(); });
          },
          domain::PetOrigin::paid,
          [this, code](int done, int total) {
            if (m_deps.onProgress) m_deps.onProgress(code, done, total);
          });
      outcome.installed = installed.installed;
      if (installed.refused) outcome.notice = domain::noticeOf(*installed.refused);
    }
  } catch (const std::exception& error) {
    log::line(log::catalog(), code + ": download failed (" + error.what() + ")");
  }
  // Has its own try because the pet is already installed here: a failing callback is logged and
  // the outcome still says installed.
  if (outcome.installed && m_deps.onInstalled) {
    try {
      co_await m_deps.onInstalled(code);
    } catch (const std::exception& error) {
      log::line(log::catalog(), code + ": after install: " + error.what());
    }
  }
  // Runs after onInstalled has finished, and also after the failures caught above, so a listener
  // that saw the 0 of 0 start hears the end too.
  if (m_deps.onEnded) m_deps.onEnded(code, outcome.installed);
  co_return outcome;
}

}  // namespace moxie::services
