#pragma once

#include <filesystem>

namespace bench {

inline constexpr int kClipEdge = 720;
inline constexpr int kClipFrames = 72;

// Writes a 720 × 720, 72-frame H.264 (High profile, 4:2:0) clip shot as a real green-screen clip
// looks: a furry, shaded character that bobs and breathes over an unevenly lit, noisy green
// backdrop, with green spill on its rim. Deterministic.
void makeCharacterClip(const std::filesystem::path& file);

// The same size and length, harder to key: heavy sensor noise, a backdrop whose brightness drifts
// over the clip, a character that sweeps across the frame with motion blur, and hundreds of fine
// hair-like strands around it, each a pixel wide and partly transparent. Deterministic.
void makeHardClip(const std::filesystem::path& file);

}  // namespace bench
