#include "bench_clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "video_encoder.h"

namespace bench {
namespace {

float smooth(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

uint8_t byte(float v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

void makeCharacterClip(const std::filesystem::path& file) {
  constexpr int edge = kClipEdge;
  videokit::VideoEncoder encoder(file, {.width = edge, .height = edge, .crf = 18});
  std::vector<uint8_t> frame(size_t(edge) * edge * 4);
  std::mt19937 random(5);
  // Fur: a fixed texture that moves with the character.
  std::vector<float> fur(size_t(edge) * edge);
  for (auto& f : fur) f = std::uniform_real_distribution<float>(0.55f, 1.0f)(random);
  std::normal_distribution<float> sensor(0.0f, 3.0f);
  for (int k = 0; k < kClipFrames; ++k) {
    const float phase = float(k) / kClipFrames * 6.2831853f;
    const float bob = 12 * std::sin(phase);
    const float breathe = 1 + 0.03f * std::sin(2 * phase);
    const int shift = static_cast<int>(std::lround(bob));
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const float bx = (x - 360.0f) / (170 * breathe), by = (y - 470.0f - bob) / 140;
        const float hx = (x - 360.0f) / 115, hy = (y - 260.0f - bob) / 105;
        const float body = 1 - smooth(0.9f, 1.04f, std::sqrt(bx * bx + by * by));
        const float head = 1 - smooth(0.9f, 1.05f, std::sqrt(hx * hx + hy * hy));
        const float ear = (std::abs(x - 360.0f) > 40 && std::abs(x - 360.0f) < 110 &&
                           y > 120 + bob && y < 200 + bob)
                              ? 0.9f
                              : 0.0f;
        float cover = std::max({body, head, ear});
        const float texture = fur[size_t(std::clamp(y - shift, 0, edge - 1)) * edge + x];
        if (cover > 0 && cover < 1) cover *= texture;  // wispy edges
        // Shaded from the top left, textured throughout.
        const float light = 0.75f + 0.25f * (1 - (x + y) / (2.0f * edge));
        const float spill = cover > 0 && cover < 0.9f ? 40 : 0;
        const float r = 235 * light * texture, g = (170 + spill) * light * texture,
                    b = 120 * light * texture;
        // The backdrop: brighter in the middle, darker at the corners, with sensor noise.
        const float dx = (x - 360.0f) / 360, dy = (y - 360.0f) / 360;
        const float lit = 1 - 0.25f * (dx * dx + dy * dy);
        const float noise = sensor(random);
        uint8_t* p = &frame[(size_t(y) * edge + x) * 4];
        p[0] = byte(b * cover + (18 + noise) * (1 - cover));
        p[1] = byte(g * cover + (235 * lit + noise) * (1 - cover));
        p[2] = byte(r * cover + (30 + noise) * (1 - cover));
        p[3] = 255;
      }
    encoder.addFrame(frame.data(), edge * 4);
  }
  encoder.finish();
}

}  // namespace bench
