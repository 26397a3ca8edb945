#pragma once

#include <filesystem>

namespace bench {

inline constexpr int kClipEdge = 720;
inline constexpr int kClipFrames = 72;

// Writes a 720 × 720, 72-frame H.264 (High profile, 4:2:0) clip shot as a real green-screen clip
// looks: a furry, shaded character that bobs and breathes over an unevenly lit, noisy green
// backdrop, with green spill on its rim. Deterministic.
void makeCharacterClip(const std::filesystem::path& file);

}  // namespace bench
