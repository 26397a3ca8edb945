#pragma once

#include <cstdint>
#include <vector>

#include "moxie/engine/texture_registrar.h"

namespace clipveil {

struct PixelBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

using moxie::engine::PixelOrder;

// Resamples premultiplied frames (R, G, B, A or B, G, R, A bytes) into premultiplied ARGB32 words
// (what a window's backing store holds), optionally mirrored. Each channel is weighed alike in
// either order, so both orders of one frame give the same words. Shrinking averages the covered
// area, so the pet keeps its fine lines at any window size; enlarging is bilinear. Only the part of
// the source that has content is read. One thread, no allocation once the sizes settle: the pet
// draws 24 frames a second for as long as it stands.
class FrameScaler {
 public:
  // Writes every destination pixel (`destinationStride` bytes per row); those outside what
  // `content` (the source box outside which all is transparent) reaches become transparent.
  // Returns the destination box that may be non-transparent.
  PixelBox scale(const uint8_t* source, int sourceWidth, int sourceHeight, PixelBox content,
                 uint32_t* destination, int destinationWidth, int destinationHeight,
                 int destinationStride, bool mirrored, PixelOrder order = PixelOrder::rgba);

 private:
  // For each destination index along one axis: the first of `span` consecutive source indices and
  // their weights, which sum to 256 (zero weights pad every index to the same span).
  struct Axis {
    int source = 0, destination = 0;
    int span = 1;
    std::vector<int> first;
    std::vector<uint16_t> weights;  // destination × span
    void prepare(int source, int destination);
    // The destination indices whose taps reach [begin, end) of the source.
    void reaching(int begin, int end, int& from, int& to) const;
  };

  Axis m_columns;
  Axis m_rows;
  std::vector<uint16_t> m_sums;  // one row of vertically weighted source pixels
};

}  // namespace clipveil
