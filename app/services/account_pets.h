#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/custom_request.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "services/api_client.h"
#include "services/catalog.h"
#include "services/pet_installer.h"

namespace moxie::services {

// Brings the signed-in account's pets to this computer: the catalog characters it adopted and the
// made-to-order pets delivered to it, whichever are missing, the account's companion first; then
// its waiting choice of companion is taken up. Catalog characters go through the catalog's
// downloads, so a download the user starts of the same character is the same one; made-to-order
// pets are installed here, one pass at a time. Requests during a pass fold into one more pass.
// Everything runs in the pet window's scope and stops between files once signed out; nothing is
// switched in half-way. Pet window thread only.
class AccountPets {
 public:
  struct Deps {
    platform::Scope& scope;
    ApiClient& api;
    CharacterService& characters;
    CatalogDownloader& catalog;
    PetInstaller& installer;
    std::function<bool()> signedIn;
    // Complete on this computer, built-in pets included.
    std::function<bool(const std::string& petId)> installed;
    std::function<std::vector<std::string>()> adopted;
    // The account's companion while this computer does not show it.
    std::function<std::optional<std::string>()> wantedCurrent;
    // Made-to-order pets whose notice was seen, here or elsewhere.
    std::function<std::vector<std::string>()> seen;
    // Returns once no sync is on its way: a pass looks at what the account has after it.
    std::function<QCoro::Task<>()> synced;
    // A made-to-order pet's download: when it starts (0 of 0), after each file, and its end.
    std::function<void(const std::string& petId, int done, int total, bool ended)> onProgress;
    // A made-to-order pet is in: the library is to see it.
    std::function<QCoro::Task<>(domain::CustomDelivery)> onDelivered;
    // Takes up the account's waiting choice of companion, its pet being in now perhaps.
    std::function<QCoro::Task<>()> settle;
    // Made-to-order pets to announce as made (never adopted, never seen).
    std::function<QCoro::Task<>(std::vector<domain::CustomDelivery>)> announce;
  };
  explicit AccountPets(Deps deps) : m_deps(std::move(deps)) {}

  // Starts the pass loop, or asks the running one for one more pass; ends with the loop.
  QCoro::Task<> run();

 private:
  QCoro::Task<> loop();
  QCoro::Task<> pass();
  QCoro::Task<bool> installDelivery(domain::CustomDelivery delivery);
  QCoro::Task<bool> fetchDelivery(domain::CustomDelivery delivery,
                                  std::function<void(int done, int total, bool ended)> progress);

  Deps m_deps;
  bool m_looping = false;
  bool m_again = false;
  std::optional<platform::Future<void>> m_running;
  // Pets already reported as no longer offered: once a run of the app is enough.
  std::set<std::string> m_reported;
};

}  // namespace moxie::services
