#pragma once

#include <cstdint>
#include <filesystem>

#include "matte/outcome.h"

namespace clipveil {

inline constexpr const char* kScaleRevision = "moxie-area-scale-1";

// Makes an edge × edge copy of a matte file, its frames resampled as the pet window shows them (the
// area average when shrinking, bilinear when enlarging) and kept in the file's own B, G, R, A
// order, so that playing it at that size is a decompression and nothing else. Timing, frame count
// and box rules are the source's; the same source and edge always give the same bytes.
Outcome ScaleMatte(const std::filesystem::path& source, const std::filesystem::path& destination,
                   uint32_t edge);

}  // namespace clipveil
