#pragma once

#include <filesystem>
#include <optional>

#include "domain/local_time.h"
#include "services/json_document.h"

namespace moxie::services {

// needs.json: the moment of the last feeding, shared by all pets. Failures are logged on
// "moxie.needs", never thrown.
class NeedsStore {
 public:
  explicit NeedsStore(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return m_file; }
  // None when the file is missing, cannot be read or holds no integer "lastServedAt".
  std::optional<domain::TimePoint> lastServed() const;
  // Records a feeding; a failed write is logged and the caller carries on with its own copy.
  void served(domain::TimePoint t) const;

 private:
  std::filesystem::path m_file;
};

}  // namespace moxie::services
