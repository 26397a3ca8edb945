#include "services/api_base.h"

#include <QString>

namespace moxie::services {

std::string defaultApiBase() {
  return MOXIE_DEFAULT_API_BASE;
}

std::string apiBaseFrom(const EnvironmentLookup& lookup) {
  const auto value = lookup("MOXIE_API_BASE");
  // Trimmed as text, so Unicode white space goes too.
  std::string base = value ? QString::fromStdString(*value).trimmed().toStdString() : std::string();
  if (base.empty()) base = defaultApiBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace moxie::services
