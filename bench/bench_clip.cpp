/*
 * Synthesises test clips pixel by pixel and passes each frame to a video encoder as rows of blue,
 * green, red and alpha bytes. Both generators work alike: random textures are made once, each
 * frame gets a coverage value per pixel for the character, and that value mixes the character's
 * colour with a noisy green backdrop. The random engines have fixed seeds and are read in a fixed
 * order, so adding, removing or moving a draw changes everything after it. The movements run
 * through whole sine periods over the clip, so the last frame's pose leads back to the first.
 */
#include "bench_clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "video_encoder.h"

namespace bench {
namespace {

// An S-shaped step from 0 at `edge0` to 1 at `edge1`, flat at both ends: with edges 0.9 and 1.04,
// an `x` of 0.97 gives 0.5. The edges must differ, as their distance is the divisor.
float smooth(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

uint8_t byte(float v) {
  // Noise can push a channel below 0 or above 255, and converting such a float to a byte is
  // undefined, so it is limited first. The fraction is cut off.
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
    // One full turn over the clip. At frame 18 of 72 the phase is a quarter turn and the character
    // is 12 pixels lower, as y grows downwards.
    const float phase = float(k) / kClipFrames * 6.2831853f;
    const float bob = 12 * std::sin(phase);
    const float breathe = 1 + 0.03f * std::sin(2 * phase);
    // Rounded to whole pixels so the fur can be read straight from its table without blending
    // neighbours.
    const int shift = static_cast<int>(std::lround(bob));
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        // Distances are scaled so that 1 is the ellipse's outline. Coverage is full up to 0.9 of
        // the radius and gone at about 1.05, which makes a soft rim.
        const float bx = (x - 360.0f) / (170 * breathe), by = (y - 470.0f - bob) / 140;
        const float hx = (x - 360.0f) / 115, hy = (y - 260.0f - bob) / 105;
        const float body = 1 - smooth(0.9f, 1.04f, std::sqrt(bx * bx + by * by));
        const float head = 1 - smooth(0.9f, 1.05f, std::sqrt(hx * hx + hy * hy));
        const float ear = (std::abs(x - 360.0f) > 40 && std::abs(x - 360.0f) < 110 &&
                           y > 120 + bob && y < 200 + bob)
                              ? 0.9f
                              : 0.0f;
        float cover = std::max({body, head, ear});
        // Reading the row `shift` higher moves the fur with the character. The clamp repeats the
        // border rows where the shift would leave the table.
        const float texture = fur[size_t(std::clamp(y - shift, 0, edge - 1)) * edge + x];
        if (cover > 0 && cover < 1) cover *= texture;  // wispy edges
        // Shaded from the top left, textured throughout.
        const float light = 0.75f + 0.25f * (1 - (x + y) / (2.0f * edge));
        // Partly covered pixels get extra green, like light reflected from the backdrop onto the
        // rim.
        const float spill = cover > 0 && cover < 0.9f ? 40 : 0;
        const float r = 235 * light * texture, g = (170 + spill) * light * texture,
                    b = 120 * light * texture;
        // The backdrop: brighter in the middle, darker at the corners, with sensor noise.
        const float dx = (x - 360.0f) / 360, dy = (y - 360.0f) / 360;
        // Falls with the squared distance from the middle: 1 at the centre, and 1 - 0.25 * 2 = 0.5
        // in a corner.
        const float lit = 1 - 0.25f * (dx * dx + dy * dy);
        // One value serves all three channels, so this noise is grey. It is drawn for covered
        // pixels too, which keeps the number of draws independent of the shape.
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

void makeHardClip(const std::filesystem::path& file) {
  constexpr int edge = kClipEdge;
  constexpr int kShutter = 5;  // positions blended into each frame: the motion blur
  videokit::VideoEncoder encoder(file, {.width = edge, .height = edge, .crf = 18});
  std::vector<uint8_t> frame(size_t(edge) * edge * 4);
  // Body and strands are summed separately, because the strands are later laid into whatever the
  // body leaves uncovered.
  std::vector<float> cover(size_t(edge) * edge), strands(size_t(edge) * edge);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Strands rooted on the character's outline, in its own coordinates: angle, length, opacity.
  struct Strand {
    float angle, length, opacity, curl;
    bool onHead;
  };
  std::vector<Strand> hair(600);
  // Length is 15 to 60 pixels, opacity 0.25 to 0.85 and curl up to 0.4 radians either way. Braces
  // evaluate their values from left to right, which fixes the order of the random draws.
  for (auto& strand : hair)
    strand = {unit(random) * 6.2831853f, 15 + 45 * unit(random), 0.25f + 0.6f * unit(random),
              (unit(random) - 0.5f) * 0.8f, unit(random) < 0.5f};
  std::vector<float> fur(size_t(edge) * edge);
  for (auto& f : fur) f = 0.55f + 0.45f * unit(random);
  std::normal_distribution<float> sensor(0.0f, 9.0f);
  // Takes fractional frames, so the shutter positions can fall between two frames. At frame 18 the
  // centre is at 510, its rightmost point.
  const auto centre = [](float k) { return 360 + 150 * std::sin(k / kClipFrames * 6.2831853f); };
  for (int k = 0; k < kClipFrames; ++k) {
    std::fill(cover.begin(), cover.end(), 0.0f);
    std::fill(strands.begin(), strands.end(), 0.0f);
    for (int s = 0; s < kShutter; ++s) {
      // The shutter is open for the whole frame: positions from one frame to the next.
      const float cx = centre(k + float(s) / kShutter);
      // Uses the frame without the shutter offset, so the blur is purely horizontal.
      const float cy = 380 + 25 * std::sin(k / float(kClipFrames) * 12.566f);
      // Skips columns the character can't reach: the body's soft edge ends about 153 pixels from
      // its centre, well within 260.
      for (int y = 0; y < edge; ++y)
        for (int x = std::max(0, int(cx) - 260); x < std::min(edge, int(cx) + 260); ++x) {
          const float bx = (x - cx) / 150, by = (y - cy - 60) / 130;
          const float hx = (x - cx) / 100, hy = (y - cy + 130) / 95;
          const float body = 1 - smooth(0.92f, 1.02f, std::sqrt(bx * bx + by * by));
          const float head = 1 - smooth(0.92f, 1.03f, std::sqrt(hx * hx + hy * hy));
          // Each position adds a fifth, so a pixel covered in three of the five ends at 0.6.
          cover[size_t(y) * edge + x] += std::max(body, head) / kShutter;
        }
      for (const auto& strand : hair) {
        // Half of them on the head, half on the body, each drawn a pixel wide.
        const bool onHead = strand.onHead;
        // The radii and centres must match the ellipses above, or the strands would start away
        // from the outline.
        const float rx = onHead ? 100 : 150, ry = onHead ? 95 : 130;
        const float ox = cx, oy = onHead ? cy - 130 : cy + 60;
        float px = ox + rx * std::cos(strand.angle), py = oy + ry * std::sin(strand.angle);
        float direction = strand.angle;
        // Steps of 0.7 pixel leave no gaps in the line. The turn per step is scaled by the length,
        // so the whole strand bends by about `curl`.
        for (float step = 0; step < strand.length; step += 0.7f) {
          direction += strand.curl * 0.7f / strand.length;
          px += 0.7f * std::cos(direction);
          py += 0.7f * std::sin(direction);
          const int ix = int(px), iy = int(py);
          // The rest of a strand is dropped once it leaves the frame.
          if (ix < 0 || iy < 0 || ix >= edge || iy >= edge) break;
          // Fades evenly from the root's opacity to nothing at the tip.
          const float fade = strand.opacity * (1 - step / strand.length);
          float& at = strands[size_t(iy) * edge + ix];
          at = std::min(1.0f, at + fade / kShutter);
        }
      }
    }
    // The backdrop's light drifts over the clip, as a cloud or a dimmer would change it.
    const float drift = 0.9f + 0.1f * std::sin(k / float(kClipFrames) * 6.2831853f * 2);
    // The fur follows the first shutter position: a centre of 510 shifts it by 150 pixels.
    const int shift = int(centre(k)) - 360;
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const size_t at = size_t(y) * edge + x;
        const float body = std::min(1.0f, cover[at]);
        // Strands fill only the part the body leaves open: body 0.6 and strands 0.5 give 0.6 + 0.5
        // * 0.4 = 0.8.
        const float c = std::min(1.0f, body + strands[at] * (1 - body));
        const float texture = fur[size_t(y) * edge + size_t(std::clamp(x - shift, 0, edge - 1))];
        const float spill = c > 0 && c < 0.9f ? 45 : 0;
        const float r = 210 * texture, g = (150 + spill) * texture, b = 95 * texture;
        const float dx = (x - 300.0f) / 360, dy = (y - 420.0f) / 360;
        const float lit = drift * (1 - 0.25f * (dx * dx + dy * dy));
        uint8_t* p = &frame[at * 4];
        // Each channel draws its own noise, so the grain is coloured. The separate statements keep
        // the order of the draws fixed.
        p[0] = byte(b * c + (20 * lit + sensor(random)) * (1 - c));
        p[1] = byte(g * c + (240 * lit + sensor(random)) * (1 - c));
        p[2] = byte(r * c + (35 * lit + sensor(random)) * (1 - c));
        p[3] = 255;
      }
    encoder.addFrame(frame.data(), edge * 4);
  }
  encoder.finish();
}

}  // namespace bench
