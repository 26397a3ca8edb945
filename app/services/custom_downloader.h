#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "domain/custom_request.h"
#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "services/api_client.h"
#include "services/pet_installer.h"

namespace moxie::services {

// Fetches the account's finished made-to-order pets into the user pets root. Passes run one at a
// time on the pet window's loop; requests during a pass fold into one more pass. Nothing is shown
// to the user: a delivery that cannot be fetched or installed is logged and tried again next pass.
class CustomDownloader {
 public:
  struct Deps {
    platform::Scope& scope;
    ApiClient& api;
    PetInstaller& installer;
    std::filesystem::path userRoot;
    std::function<bool()> signedIn;
    // Hears the deliveries a pass installed, when there were any.
    std::function<QCoro::Task<>(std::vector<domain::CustomDelivery>)> onDelivered;
  };
  explicit CustomDownloader(Deps deps) : m_deps(std::move(deps)) {}

  // Starts the pass loop, or asks the running one for one more pass; ends with the loop.
  QCoro::Task<> run();

 private:
  QCoro::Task<> loop();
  QCoro::Task<> pass();

  Deps m_deps;
  bool m_looping = false;
  bool m_again = false;
  std::optional<platform::Future<void>> m_running;
};

}  // namespace moxie::services
