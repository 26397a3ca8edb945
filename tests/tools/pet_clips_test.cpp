// The shipped clips as users see them, against the generator's own frames (drawn here on a
// transparent canvas, so every pixel's true alpha is known): standing and walking pets stand on the
// clip's bottom edge instead of floating above it, nothing is cut by the frame, and what keying
// leaves semi-transparent has the colour the generator drew there.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "matte/build_matte.h"
#include "matte/matte_file.h"
#include "paint_kit.h"
#include "pets.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Shipped {
  petgen::PetDefinition pet;
  fs::path folder;
};

std::vector<Shipped> shippedPets() {
  std::vector<Shipped> pets;
  for (auto& pet : petgen::definitions())
    pets.push_back({pet, fs::path(MOXIE_BUILTIN_PETS) / pet.id});
  for (auto& pet : petgen::catalogDefinitions())
    pets.push_back({pet, fs::path(MOXIE_CATALOG) / pet.code});
  return pets;
}

QImage generatorFrame(const petgen::ClipSpec& clip, int k) {
  QImage frame(petgen::kEdge, petgen::kEdge, QImage::Format_ARGB32);
  frame.fill(Qt::transparent);
  QPainter painter(&frame);
  painter.setRenderHint(QPainter::Antialiasing);
  clip.draw(painter, double(k) / clip.frames);
  return frame;
}

// The highest and lowest rows with an opaque pixel, and the edges (l, r, b) any pixel touches; a
// hand may reach in from above.
struct Extent {
  int top = -1;
  int bottom = -1;
  std::string edges;
};

Extent extentOf(const QImage& frame) {
  Extent extent;
  const int last = frame.width() - 1;
  for (int y = 0; y < frame.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
    for (int x = 0; x < frame.width(); ++x) {
      const int alpha = qAlpha(row[x]);
      if (alpha > 0) {
        for (const auto& [at, edge] : {std::pair{x == 0, 'l'}, {x == last, 'r'}, {y == last, 'b'}})
          if (at && extent.edges.find(edge) == std::string::npos) extent.edges += edge;
      }
      if (alpha < 128) continue;
      if (extent.top < 0) extent.top = y;
      extent.bottom = y;
    }
  }
  return extent;
}

TEST(PetClips, StandingAndWalkingOnTheBottomEdgeAndNothingCutByTheFrame) {
  const int lowest = int(std::ceil(petgen::kEdge * 0.97)) - 1;
  for (const auto& [pet, folder] : shippedPets()) {
    for (const auto& clip : pet.clips) {
      const bool onFeet = clip.action == "stand" || clip.action == "walk";
      int highestFoot = petgen::kEdge;
      for (int k = 0; k < clip.frames; ++k) {
        const Extent extent = extentOf(generatorFrame(clip, k));
        EXPECT_EQ(extent.edges, "")
            << pet.id << " " << clip.action << " frame " << k << " is cut by the frame";
        if (onFeet) highestFoot = std::min(highestFoot, extent.bottom);
      }
      if (onFeet)
        EXPECT_GE(highestFoot, lowest)
            << pet.id << " " << clip.action << ": a frame's lowest opaque row is " << highestFoot;
    }
  }
}

int distance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b))});
}

// Marks the pixels of a drawn frame that have, within `radius`, a pixel for which `test` holds.
template <typename Test>
std::vector<uint8_t> near(const QImage& drawn, int radius, Test test) {
  const int n = drawn.width();
  std::vector<uint8_t> rows(size_t(n) * n), mask(size_t(n) * n);
  for (int y = 0; y < n; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
    for (int x = 0; x < n; ++x) {
      bool found = false;
      for (int dx = -radius; dx <= radius && !found; ++dx)
        found = test(qAlpha(line[std::clamp(x + dx, 0, n - 1)]));
      rows[size_t(y) * n + x] = found;
    }
  }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      bool found = false;
      for (int dy = -radius; dy <= radius && !found; ++dy)
        found = rows[size_t(std::clamp(y + dy, 0, n - 1)) * n + x];
      mask[size_t(y) * n + x] = found;
    }
  return mask;
}

// Keying cannot tell a colour drawn part transparent over the green from a greenish colour drawn
// whole: hearts and "z" marks that faded by opacity came out olive and teal. Every shipped clip,
// keyed as the app keys it, against the frames it was made from:
// - where the generator drew part transparent over the backdrop (an area, not the one-pixel ramp
//   of a smoothed edge), the keyed colour is what was drawn;
// - what keying leaves semi-transparent away from every edge (where the video's compression and
//   the despill change colours whatever is drawn) has about the colour that was drawn.
TEST(PetClips, EffectsSurviveKeying) {
  constexpr int kEdgeBand = 10;
  constexpr int kClose = 64;
  const auto part = [](int alpha) { return alpha >= 24 && alpha <= 231; };
  const moxie::testing::TempFolder work;
  for (const auto& [pet, folder] : shippedPets()) {
    for (const auto& clip : pet.clips) {
      const fs::path matte = work / "clip.moxmat";
      const auto outcome = clipveil::BuildMatte(folder / (clip.action + ".mp4"), matte, 720);
      ASSERT_EQ(outcome.code, 0) << pet.id << " " << clip.action << ": " << outcome.message;
      clipveil::MatteReader reader;
      ASSERT_TRUE(reader.open(matte));
      ASSERT_EQ(int(reader.header().frameCount), clip.frames);
      std::vector<uint8_t> canvas(size_t(720) * 720 * 4), scratch;
      int off = 0, worst = 0, worstFrame = -1;
      QPoint worstAt;
      // Every other frame: an effect shows for many.
      for (int k = 0; k < clip.frames; k += 2) {
        ASSERT_TRUE(clipveil::renderFrame(reader, uint32_t(k), scratch, canvas.data()));
        const QImage keyed =
            QImage(canvas.data(), 720, 720, 720 * 4, QImage::Format_RGBA8888_Premultiplied)
                .convertToFormat(QImage::Format_ARGB32);
        const QImage drawn = generatorFrame(clip, k);
        const auto edge = near(drawn, kEdgeBand, [](int alpha) { return alpha < 250; });
        const auto whole = near(drawn, 1, [&part](int alpha) { return !part(alpha); });
        for (int y = 0; y < 720; ++y) {
          const auto* got = reinterpret_cast<const QRgb*>(keyed.constScanLine(y));
          const auto* want = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
          for (int x = 0; x < 720; ++x) {
            const size_t at = size_t(y) * 720 + x;
            // Drawn part transparent and keyed away entirely is an effect fading out: fine.
            const bool drawnPart = !whole[at] && qAlpha(got[x]) >= 24;
            const bool keyedPart = part(qAlpha(got[x])) && !edge[at];
            if (!drawnPart && !keyedPart) continue;
            const int d = distance(got[x], want[x]);
            if (d <= kClose) continue;
            ++off;
            if (d > worst) worst = d, worstFrame = k, worstAt = QPoint(x, y);
          }
        }
      }
      EXPECT_EQ(off, 0) << pet.id << " " << clip.action << ": the worst is " << worst << " off at ("
                        << worstAt.x() << ", " << worstAt.y() << ") in frame " << worstFrame;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
