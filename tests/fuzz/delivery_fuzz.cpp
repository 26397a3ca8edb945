// The delivered file list on arbitrary bytes, as the server's reply reaches the installer, and the
// path rule on arbitrary paths: whatever is accepted can only name files inside the pet folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/custom_assets.h"
#include "domain/json_limits.h"

namespace {

bool staysInside(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const auto segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (moxie::domain::isSafeAssetPath(text) && !staysInside(text)) __builtin_trap();
  if (moxie::domain::nestsDeeperThan(text)) return 0;
  const auto reply = nlohmann::ordered_json::parse(text, nullptr, false);
  if (reply.is_discarded()) return 0;
  if (const auto delivery = moxie::domain::readCustomAssets(reply)) {
    if (delivery->files.empty()) __builtin_trap();
    for (const auto& file : delivery->files) {
      if (!staysInside(file.path) || file.bytes < 0 || file.sha256.size() != 64) __builtin_trap();
      (void)moxie::domain::keptNamesOf(file.path);
    }
  }
  return 0;
}
