#pragma once

#include <filesystem>

namespace petgen {

// The application pictures: tray icon (multi-size .ico), logo tile and the two library banners.
void writeArtwork(const std::filesystem::path& assets);

}  // namespace petgen
