// The pet's frames scaled to the window: exact weights, colour order, mirroring, the content box
// and agreement with Qt's own area-averaging scaler.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "matte/frame_scaler.h"

namespace moxie::pet_window {
namespace {

using clipveil::FrameScaler;
using clipveil::PixelBox;
using clipveil::PixelOrder;

// Tightly packed source image, four bytes a pixel with no row padding. It starts as all zero
// bytes, so a pixel no test sets is fully transparent.
struct Rgba {
  int width, height;
  std::vector<uint8_t> pixels;
  Rgba(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0) {}
  // Unchecked, so x and y must lie inside the image. In a 4-wide image, (1, 2) starts at byte (2 *
  // 4 + 1) * 4 = 36. The bytes are stored as given: for a valid premultiplied pixel the caller
  // keeps r, g and b no greater than a.
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

// Runs one scale into a fresh image. The default content box reaches far past any source, so it
// stands for the whole canvas and relies on the scaler cutting it down.
QImage scaled(FrameScaler& scaler, const Rgba& source, int width, int height,
              PixelBox content = {0, 0, INT32_MAX, INT32_MAX}, bool mirrored = false,
              PixelBox* drawn = nullptr, PixelOrder order = PixelOrder::rgba) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(0x12345678);  // whatever was there before must not show through
  const PixelBox box = scaler.scale(source.pixels.data(), source.width, source.height, content,
                                    reinterpret_cast<uint32_t*>(image.bits()), width, height,
                                    int(image.bytesPerLine()), mirrored, order);
  if (drawn) *drawn = box;
  return image;
}

// A premultiplied character-like image: soft-edged blobs on transparency, content inside `box`.
Rgba character(int width, int height, PixelBox box, unsigned seed) {
  // The box must lie within the image, since set() does not check. Pixels outside it stay
  // transparent, which the content box test depends on.
  Rgba image(width, height);
  std::mt19937 random(seed);
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      // Alpha is drawn first because it caps the colours: modulo a + 1 gives 0 to a, and alpha 0
      // forces all three to 0.
      const uint8_t a = uint8_t(random() % 256);
      image.set(x, y, uint8_t(random() % (a + 1)), uint8_t(random() % (a + 1)),
                uint8_t(random() % (a + 1)), a);
    }
  return image;
}

TEST(FrameScaler, UniformColoursStayExactAtEveryRatio) {
  // Weights that do not sum to exactly one would brighten or darken the whole pet.
  const struct {
    int from, to;
  } sizes[] = {{960, 360}, {960, 361}, {960, 959}, {720, 480}, {960, 960},
               {100, 333}, {7, 3},     {960, 32},  {960, 10},  {300, 1}};
  // One scaler serves every size, so anything it keeps from one ratio would show up as a wrong
  // colour at the next.
  FrameScaler scaler;
  for (const auto& size : sizes) {
    Rgba source(size.from, size.from);
    for (int y = 0; y < size.from; ++y)
      for (int x = 0; x < size.from; ++x) source.set(x, y, 200, 100, 50, 255);
    const QImage image = scaled(scaler, source, size.to, size.to);
    for (int y = 0; y < size.to; ++y)
      for (int x = 0; x < size.to; ++x)
        ASSERT_EQ(image.pixel(x, y), qRgba(200, 100, 50, 255))
            << size.from << " → " << size.to << " at " << x << ", " << y;
  }
}

TEST(FrameScaler, ConvertsTheColourOrderAndMirrors) {
  Rgba source(4, 1);
  // At 4 to 4 the values must carry over unblended. As a 0xAARRGGBB word, 10, 20, 30, 40 becomes
  // 28 0A 14 1E in hex.
  source.set(0, 0, 10, 20, 30, 40);
  FrameScaler scaler;
  const QImage plain = scaled(scaler, source, 4, 1);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(plain.constBits())[0], 0x280A141Eu);
  EXPECT_EQ(plain.pixel(3, 0), 0u);
  const QImage mirrored = scaled(scaler, source, 4, 1, {0, 0, 4, 1}, true);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(mirrored.constBits())[3], 0x280A141Eu);
  EXPECT_EQ(mirrored.pixel(0, 0), 0u);
  // The same bytes read as B, G, R, A.
  const QImage bgra = scaled(scaler, source, 4, 1, {0, 0, 4, 1}, false, nullptr, PixelOrder::bgra);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(bgra.constBits())[0], 0x281E140Au);
}

TEST(FrameScaler, AgreesWithQtsSmoothScaling) {
  const Rgba source = character(960, 960, {0, 0, 960, 960}, 7);
  FrameScaler scaler;
  const QImage ours = scaled(scaler, source, 360, 360);
  // This QImage wraps the source bytes without copying them, so `source` has to outlive it.
  // Converting before scaling makes Qt average premultiplied values too.
  const QImage reference =
      QImage(source.pixels.data(), 960, 960, 960 * 4, QImage::Format_RGBA8888_Premultiplied)
          .convertToFormat(QImage::Format_ARGB32_Premultiplied)
          .scaled(360, 360, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Largest difference in any channel of any pixel; one step is allowed for rounding.
  int worst = 0;
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 360; ++x) {
      const QRgb a = ours.pixel(x, y), b = reference.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      // Premultiplied stays valid.
      ASSERT_LE(qRed(a), qAlpha(a));
    }
  EXPECT_LE(worst, 1);
}

// Each source is transparent outside its content box, so skipping that area must give the same
// image as scaling the full canvas. The box is in source coordinates even when mirrored, while
// `drawn` is in output coordinates: source column 959 lands in output column 0.
TEST(FrameScaler, TheContentBoxChangesNothingButTheWork) {
  const struct {
    PixelBox content;
    int to;
    bool mirrored;
  } cases[] = {
      {{200, 150, 500, 700}, 360, false}, {{200, 150, 500, 700}, 360, true},
      {{0, 0, 1, 1}, 360, false},         {{959, 959, 1, 1}, 360, true},
      {{300, 10, 37, 900}, 1200, false},  {{0, 400, 960, 3}, 359, true},
  };
  // Separate scalers, so nothing kept from the full-canvas run can help the boxed one.
  FrameScaler whole, boxed;
  for (const auto& c : cases) {
    const Rgba source = character(960, 960, c.content, 11);
    const QImage expected = scaled(whole, source, c.to, c.to, {0, 0, 960, 960}, c.mirrored);
    PixelBox drawn;
    const QImage image = scaled(boxed, source, c.to, c.to, c.content, c.mirrored, &drawn);
    ASSERT_EQ(image, expected) << c.content.x << ", " << c.content.y << " → " << c.to;
    // Nothing non-transparent lies outside the box it reports.
    for (int y = 0; y < c.to; ++y)
      for (int x = 0; x < c.to; ++x)
        if (image.pixel(x, y) != 0)
          ASSERT_TRUE(x >= drawn.x && x < drawn.x + drawn.width && y >= drawn.y &&
                      y < drawn.y + drawn.height)
              << x << ", " << y;
  }
}

TEST(FrameScaler, HostileOrEmptyBoxesClearTheFrame) {
  Rgba source(64, 64);
  // Every source pixel is non-zero, so reading even one by mistake would leave a mark in the
  // output.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) source.set(x, y, 9, 9, 9, 9);
  FrameScaler scaler;
  // Starts non-empty, so the empty() check passes only if the scaler really reports an empty box.
  PixelBox drawn{1, 1, 1, 1};
  // In turn: no size, starting just past the last column and row (63), ending at -30 before the
  // origin, and a negative width.
  for (const PixelBox box : {PixelBox{0, 0, 0, 0}, PixelBox{64, 64, 10, 10},
                             PixelBox{-50, -50, 20, 20}, PixelBox{10, 10, -5, 4}}) {
    const QImage image = scaled(scaler, source, 32, 32, box, false, &drawn);
    EXPECT_TRUE(drawn.empty());
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(image.pixel(x, y), 0u);
  }
  // A box beyond the canvas is cut to it.
  const QImage image =
      scaled(scaler, source, 32, 32, {10, 10, INT32_MAX, INT32_MAX}, false, &drawn);
  // Adding 10 to INT32_MAX would overflow an int, so the far edge cannot be found by a plain sum.
  // At 64 to 32 the box starts at output pixel 5, which leaves (0, 0) clear although the source is
  // filled there.
  EXPECT_EQ(image.pixel(31, 31), qRgba(9, 9, 9, 9));
  EXPECT_EQ(drawn.x + drawn.width, 32);
  EXPECT_EQ(image.pixel(0, 0), 0u);
}

}  // namespace
}  // namespace moxie::pet_window
