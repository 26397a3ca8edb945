#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/api_client.h"

namespace moxie::services {

// A random version-4 UUID in lower case, 8-4-4-4-12. `fill` provides the 16 random bytes; by
// default the system's secure random source.
std::string uuidV4(const std::function<void(std::array<uint8_t, 16>&)>& fill = {});

// This installation's stable identifier, kept in device.json. The first read loads it (a damaged
// file is quarantined) or makes and saves a new one; later reads never touch the file.
class DeviceIdentity {
 public:
  explicit DeviceIdentity(std::filesystem::path appData) : m_appData(std::move(appData)) {}
  const std::string& id();

 private:
  std::filesystem::path m_appData;
  std::string m_id;
};

// How long a greeting that found no server waits before the next.
inline constexpr platform::Millis kGreetAgain{60'000};

// Tells the server of this device once per start: `hello` sends the greeting (ApiClient.hello with
// the identifier and the system's name). One that found no server, or a failing one, is sent again
// every kGreetAgain until the server answers; an answer, a refusal included, ends it, and so does
// the scope closing.
QCoro::Task<> greetServer(const platform::Scope& scope,
                          std::function<QCoro::Task<ApiResult>()> hello);

}  // namespace moxie::services
