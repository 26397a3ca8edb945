/*
 * Shrinks a canvas to a coarse grid of alpha samples and answers point queries from that grid
 * alone. A rebuild resizes and zeroes the grid, then copies alpha only for cells sampled inside
 * the drawn rectangle. A hit scales the point to cell units and scans the few cells around it, so
 * its cost follows the radius and not the canvas size.
 */
#include "plugin/hit_mask.h"

#include <algorithm>
#include <cmath>

namespace clipveil {

void HitMask::rebuild(const uint8_t* canvas, uint32_t width, uint32_t height, uint32_t drawnX,
                      uint32_t drawnY, uint32_t drawnWidth, uint32_t drawnHeight) {
  if (width == 0 || height == 0) {
    m_cells.clear();
    m_width = m_height = 0;
    return;
  }
  // Rounded up so a partial cell at the edge still counts: a width of 10 gives 3 cells, sampling
  // pixels 0, 4 and 8.
  m_width = (width + kCell - 1) / kCell;
  m_height = (height + kCell - 1) / kCell;
  m_cells.assign(size_t(m_width) * m_height, 0);
  // The cells whose sample pixel lies in the drawn region; all others sample zero.
  const auto firstCell = [](uint32_t from) { return (from + kCell - 1) / kCell; };
  const uint32_t rowEnd = std::min(height, drawnY + drawnHeight);
  const uint32_t columnEnd = std::min(width, drawnX + drawnWidth);
  for (uint32_t i = firstCell(drawnY); i * kCell < rowEnd; ++i) {
    const uint8_t* row = canvas + size_t(i) * kCell * width * 4;
    uint8_t* cells = m_cells.data() + size_t(i) * m_width;
    for (uint32_t j = firstCell(drawnX); j * kCell < columnEnd; ++j)
      cells[j] = row[size_t(j) * kCell * 4 + 3];
  }
}

bool HitMask::hit(double u, double v, double radius, uint8_t threshold) const {
  if (m_cells.empty()) return false;
  // Written as a negated range so that NaN coordinates fail too.
  if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0)) return false;
  const double width = m_width, height = m_height;
  const double r = std::max(radius, 0.0) * width;
  // Keeps u = 1 inside the last column; floor(width) would be one past it.
  const double cx = std::min(width - 0.000001, width * u);
  const double cy = std::min(height - 0.000001, height * v);
  const auto first = [](double value) { return std::max(0.0, std::floor(value)); };
  const auto last = [](double value, double limit) {
    return std::min(limit - 1, std::floor(value));
  };
  const auto column0 = static_cast<int64_t>(first(cx - r));
  const auto column1 = static_cast<int64_t>(last(cx + r, width));
  const auto row0 = static_cast<int64_t>(first(cy - r));
  const auto row1 = static_cast<int64_t>(last(cy + r, height));
  // The 0.5 is the squared distance from a cell's centre to its corner, so even at radius 0 the
  // cell holding the point is within reach.
  const double reach = r * r + 0.5;
  for (int64_t i = row0; i <= row1; ++i) {
    const double dy = double(i) + 0.5 - cy;
    const uint8_t* cells = m_cells.data() + size_t(i) * m_width;
    for (int64_t j = column0; j <= column1; ++j) {
      const double dx = double(j) + 0.5 - cx;
      if (cells[j] >= threshold && dx * dx + dy * dy <= reach) return true;
    }
  }
  return false;
}

}  // namespace clipveil
