#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace moxie::services
