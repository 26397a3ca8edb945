#pragma once

#include <cstdint>
#include <vector>

namespace clipveil {

// One alpha byte per cell of a canvas, for cheap "is this point opaque" questions: cell (j, i) is
// the alpha of canvas pixel (cell × j, cell × i).
class HitMask {
 public:
  static constexpr uint32_t kCell = 4;

  // Builds the mask of a width × height canvas of R, G, B, A pixels; a zero size empties it. Only
  // the pixels inside `drawn` (x, y, w, h) are read: the canvas must be all zero outside it.
  void rebuild(const uint8_t* canvas, uint32_t width, uint32_t height, uint32_t drawnX,
               uint32_t drawnY, uint32_t drawnWidth, uint32_t drawnHeight);
  void rebuild(const uint8_t* canvas, uint32_t width, uint32_t height) {
    rebuild(canvas, width, height, 0, 0, width, height);
  }
  bool empty() const { return m_cells.empty(); }
  uint32_t width() const { return m_width; }
  uint32_t height() const { return m_height; }

  // Whether a cell within `radius` (a fraction of the mask's width) of the point (u, v) (fractions
  // of the width and height) has an alpha of at least `threshold`. False outside [0, 1] and for an
  // empty mask. All in double precision.
  bool hit(double u, double v, double radius, uint8_t threshold = 32) const;

 private:
  std::vector<uint8_t> m_cells;
  uint32_t m_width = 0;
  uint32_t m_height = 0;
};

}  // namespace clipveil
