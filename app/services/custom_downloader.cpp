/*
 * Keeps finished custom pets in step with the disk. run() starts loop() or flags another round,
 * and concurrent callers wait on the same shared future. A pass lists the deliveries, skips pets
 * already complete on disk, installs the others one after another, and reports the new ones
 * together at the end.
 */
#include "services/custom_downloader.h"

#include "domain/custom_assets.h"
#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::services {

QCoro::Task<> CustomDownloader::run() {
  if (m_looping) {
    m_again = true;
  } else {
    m_looping = true;
    m_running = platform::toFuture(m_deps.scope, loop());
  }
  // Copied out of the member: once this loop ends, a later run() may replace m_running while this
  // caller is still suspended.
  auto running = *m_running;
  co_await running;
}

QCoro::Task<> CustomDownloader::loop() {
  do {
    // Cleared before the pass, not after, so a request made while pass() is suspended survives
    // until the check below.
    m_again = false;
    try {
      co_await pass();
    } catch (const std::exception& error) {
      log::line(log::custom(), std::string("pass failed: ") + error.what());
    }
  } while (m_again);
  // No wait between the last look at the flag and here: a request cannot slip through.
  m_looping = false;
}

QCoro::Task<> CustomDownloader::pass() {
  if (!m_deps.signedIn()) co_return;
  const auto listed = co_await m_deps.api.customDeliveries();
  const auto* ok = std::get_if<ApiOk>(&listed);
  if (!ok) {
    log::line(log::custom(), "deliveries: " + messageOf(listed));
    co_return;
  }
  std::vector<domain::CustomDelivery> installed;
  for (const auto& delivery : domain::readCustomDeliveries(ok->data)) {
    // The user may sign out during an await. Breaking instead of returning still reports the pets
    // installed so far.
    if (!m_deps.signedIn()) break;
    if (PetInstaller::isComplete(m_deps.userRoot / delivery.petId, delivery.petId,
                                 domain::PetOrigin::custom))
      continue;
    const auto reply = co_await m_deps.api.customAssets(delivery.id);
    const auto* assetsOk = std::get_if<ApiOk>(&reply);
    if (!assetsOk) {
      log::line(log::custom(), delivery.petId + " assets: " + messageOf(reply));
      continue;
    }
    auto assets = domain::readCustomAssets(assetsOk->data);
    if (!assets || assets->petId != delivery.petId) {
      log::line(log::custom(), delivery.petId + ": unusable assets reply");
      continue;
    }
    const auto result = co_await m_deps.installer.install(std::move(*assets), m_deps.signedIn,
                                                          domain::PetOrigin::custom);
    if (result.installed) installed.push_back(delivery);
  }
  if (!installed.empty() && m_deps.onDelivered) co_await m_deps.onDelivered(std::move(installed));
}

}  // namespace moxie::services
