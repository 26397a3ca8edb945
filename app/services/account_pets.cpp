#include "services/account_pets.h"

#include "domain/custom_assets.h"
#include "domain/missing_pets.h"
#include "moxie/platform/async.h"
#include "services/log.h"

namespace moxie::services {

QCoro::Task<> AccountPets::run() {
  if (m_looping) {
    m_again = true;
  } else {
    m_looping = true;
    m_running = platform::toFuture(m_deps.scope, loop());
  }
  auto running = *m_running;
  co_await running;
}

QCoro::Task<> AccountPets::loop() {
  do {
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

QCoro::Task<> AccountPets::pass() {
  if (!m_deps.signedIn()) co_return;
  // A sync on its way brings the account's choices and the notices it has seen.
  if (m_deps.synced) co_await m_deps.synced();
  if (!m_deps.signedIn()) co_return;

  domain::MissingPetsInputs inputs{.wantedCurrent = m_deps.wantedCurrent(),
                                   .adopted = m_deps.adopted()};
  const auto listed = co_await m_deps.api.customDeliveries();
  if (const auto* ok = std::get_if<ApiOk>(&listed))
    inputs.deliveries = domain::readCustomDeliveries(ok->data);
  else
    log::line(log::custom(), "deliveries: " + messageOf(listed));

  std::vector<std::string> candidates = inputs.adopted;
  if (inputs.wantedCurrent) candidates.push_back(*inputs.wantedCurrent);
  if (inputs.deliveries)
    for (const auto& delivery : *inputs.deliveries) candidates.push_back(delivery.petId);
  bool catalogMissing = false;
  for (const auto& id : candidates) {
    if (!m_deps.installed(id))
      catalogMissing = catalogMissing || id.starts_with("paid-");
    else
      inputs.installed.insert(id);
  }
  // The catalog is asked only when an adopted character is missing: it says which are offered.
  if (catalogMissing) {
    try {
      std::set<std::string> codes;
      for (const auto& character : co_await m_deps.characters.catalog())
        codes.insert(character.code);
      inputs.catalogCodes = std::move(codes);
    } catch (const std::exception& error) {
      log::line(log::catalog(), std::string("catalog not fetched (") + error.what() +
                                    "); adopted characters wait for the next sync");
    }
  }

  const auto plan = domain::planMissingPets(inputs);
  for (const auto& id : plan.notOffered)
    if (m_reported.insert(id).second)
      log::line(log::install(), id + ": adopted on this account but no longer offered; skipped");

  std::vector<domain::CustomDelivery> delivered;
  for (const auto& pet : plan.fetch) {
    if (!m_deps.signedIn()) co_return;
    bool installed = false;
    if (pet.code) {
      installed = (co_await m_deps.catalog.download(*pet.code, m_deps.signedIn)).installed;
    } else if (pet.delivery) {
      installed = co_await installDelivery(*pet.delivery);
      if (installed) {
        delivered.push_back(*pet.delivery);
        if (m_deps.onDelivered) co_await m_deps.onDelivered(*pet.delivery);
      }
    }
    // The companion shows as soon as it is in, not once every other pet is.
    if (installed && pet.petId == inputs.wantedCurrent && m_deps.settle) co_await m_deps.settle();
  }
  // Also when nothing came: a companion that could not be shown before may be now.
  if (inputs.wantedCurrent && m_deps.settle) co_await m_deps.settle();
  if (!m_deps.signedIn()) co_return;
  auto ready = domain::readyToAnnounce(delivered, m_deps.adopted(), m_deps.seen());
  if (!ready.empty() && m_deps.announce) co_await m_deps.announce(std::move(ready));
}

QCoro::Task<bool> AccountPets::installDelivery(domain::CustomDelivery delivery) {
  const auto progress = [this, id = delivery.petId](int done, int total, bool ended) {
    if (m_deps.onProgress) m_deps.onProgress(id, done, total, ended);
  };
  progress(0, 0, false);
  bool installed = false;
  try {
    installed = co_await fetchDelivery(delivery, progress);
  } catch (const std::exception&) {
    progress(0, 0, true);
    throw;
  }
  // Not when the window goes (ScopeClosed): nothing is told after that.
  progress(0, 0, true);
  co_return installed;
}

QCoro::Task<bool> AccountPets::fetchDelivery(domain::CustomDelivery delivery,
                                             std::function<void(int, int, bool)> progress) {
  const auto reply = co_await m_deps.api.customAssets(delivery.id);
  const auto* ok = std::get_if<ApiOk>(&reply);
  if (!ok) {
    log::line(log::custom(), delivery.petId + " assets: " + messageOf(reply));
    co_return false;
  }
  auto assets = domain::readCustomAssets(ok->data);
  if (!assets || assets->petId != delivery.petId) {
    log::line(log::custom(), delivery.petId + ": unusable assets reply");
    co_return false;
  }
  const auto result = co_await m_deps.installer.install(
      std::move(*assets), m_deps.signedIn, domain::PetOrigin::custom,
      [progress](int done, int total) { progress(done, total, false); });
  co_return result.installed;
}

}  // namespace moxie::services
