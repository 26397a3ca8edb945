/*
 * Scales a 4-channel image in two weighted passes, vertical then horizontal, one destination row
 * at a time. Per axis, prepare builds a table of source indices and integer weights, kept until
 * the sizes change, and reaching turns the content box into the range of destination indices it
 * can touch. For each such row, scale gathers the weighted source rows into m_sums through
 * weighRow, then combines neighbouring pixels of m_sums into packed words; the remaining pixels
 * are zeroed. The tables must be prepared before reaching is asked, and m_sums holds one row's
 * state, so calls on one scaler must not overlap.
 */
#include "matte/frame_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace clipveil {

namespace {

using Lanes = uint32_t __attribute__((vector_size(16)));
using Quad = uint16_t __attribute__((vector_size(8)));

// The vertical pass reads most of the bytes: built for AVX2 too, chosen at run time. (Not by an
// ifunc: its resolver would run during relocation, before a sanitizer's runtime is ready.)
__attribute__((always_inline)) inline void weighRowBody(uint16_t* sums, const uint8_t* line,
                                                        size_t from, size_t to, uint16_t weight,
                                                        bool add) {
  // The sums stay within 16 bits because one cell's weights total 256: at most 256 · 255 = 65280.
  if (add) {
    for (size_t i = from; i < to; ++i) sums[i] = uint16_t(sums[i] + weight * line[i]);
  } else {
    // The first row of a cell overwrites, so the sums of the previous destination row need no
    // clearing.
    for (size_t i = from; i < to; ++i) sums[i] = uint16_t(weight * line[i]);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void weighRowAvx2(uint16_t* sums, const uint8_t* line, size_t from,
                                                  size_t to, uint16_t weight, bool add) {
  weighRowBody(sums, line, from, to, weight, add);
}
#endif

void weighRow(uint16_t* sums, const uint8_t* line, size_t from, size_t to, uint16_t weight,
              bool add) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return weighRowAvx2(sums, line, from, to, weight, add);
#endif
  weighRowBody(sums, line, from, to, weight, add);
}

}  // namespace

void FrameScaler::Axis::prepare(int from, int to) {
  // Unchanged sizes keep the tables, so a run of equally sized frames builds them once.
  if (source == from && destination == to) return;
  source = from;
  destination = to;
  std::vector<std::vector<int64_t>> raw(static_cast<size_t>(to));
  std::vector<int> starts(static_cast<size_t>(to));
  span = 1;
  for (int d = 0; d < to; ++d) {
    std::vector<int64_t>& taps = raw[size_t(d)];
    // Equal sizes come here too and give each cell one tap of full weight.
    if (from >= to) {
      // Area average: cell d covers [d·S, (d+1)·S) in units of 1/D of a source pixel.
      const int64_t begin = int64_t(d) * from, end = begin + from;
      // With from = 5 and to = 2, cell 0 covers [0, 5) in half pixels and takes 2, 2 and 1 from
      // sources 0, 1 and 2; cell 1 starts at source 2 and takes 1, 2 and 2.
      starts[size_t(d)] = int(begin / to);
      for (int s = starts[size_t(d)]; s <= int((end - 1) / to); ++s)
        taps.push_back(std::min(end, int64_t(s + 1) * to) - std::max(begin, int64_t(s) * to));
    } else {
      // Bilinear between the two nearest source centres, clamped at the edges.
      const double centre = (d + 0.5) * from / to - 0.5;
      // Floor, not truncation: a centre of -0.25 must give left = -1 and a fraction of 0.75, never
      // a negative one.
      const int left = int(std::floor(centre));
      const double right = centre - left;
      starts[size_t(d)] = std::clamp(left, 0, from - 1);
      // At an edge both neighbours clamp to the same pixel, which then takes the whole weight as a
      // single tap.
      if (std::clamp(left + 1, 0, from - 1) == starts[size_t(d)]) {
        taps.push_back(1);
      } else {
        taps.push_back(std::llround((1 - right) * 4096));
        taps.push_back(std::llround(right * 4096));
      }
    }
    span = std::max(span, int(taps.size()));
  }
  first.assign(size_t(to), 0);
  weights.assign(size_t(to) * size_t(span), 0);
  for (int d = 0; d < to; ++d) {
    const std::vector<int64_t>& taps = raw[size_t(d)];
    // Padding goes after the taps, or before them at the source's far edge.
    first[size_t(d)] = std::min(starts[size_t(d)], from - span);
    // From 2 to 4 pixels the span is 2, and the last cell has one tap at source 1. Its first
    // becomes 0 and the tap lands one slot in, giving weights 0 and 256, so no read passes the end
    // of the source.
    uint16_t* cell =
        weights.data() + size_t(d) * size_t(span) + (starts[size_t(d)] - first[size_t(d)]);
    int64_t total = 0;
    for (int64_t w : taps) total += w;
    // Rounding the running sum, not each tap: the weights sum to exactly 256 (neither brightening
    // nor darkening) and none goes negative, however many taps a cell has.
    int64_t running = 0;
    int previous = 0;
    for (size_t i = 0; i < taps.size(); ++i) {
      running += taps[i];
      // Taps 2, 2, 1 (total 5) give edges 102, 205 and 256, hence weights 102, 103 and 51.
      const int edge = int((running * 256 + total / 2) / total);
      cell[i] = uint16_t(edge - previous);
      previous = edge;
    }
  }
}

// An index d qualifies when first[d] < end and first[d] + span > begin. Padding counts as reach,
// so the range may be slightly wide but never too narrow. The cells together cover the whole
// source, so a non-empty range inside it yields at least one index, which scale needs when it
// reads columnTo - 1.
void FrameScaler::Axis::reaching(int begin, int end, int& from, int& to) const {
  // `first` never decreases, so the indices reaching a source range are consecutive.
  from = int(std::lower_bound(first.begin(), first.end(), begin - span + 1) - first.begin());
  to = int(std::lower_bound(first.begin(), first.end(), end) - first.begin());
}

PixelBox FrameScaler::scale(const uint8_t* source, int sourceWidth, int sourceHeight,
                            PixelBox content, uint32_t* destination, int destinationWidth,
                            int destinationHeight, int destinationStride, bool mirrored,
                            PixelOrder order) {
  if (destinationWidth <= 0 || destinationHeight <= 0) return {};
  const auto row = [&](int y) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(destination) +
                                       size_t(y) * size_t(destinationStride));
  };
  // Works on 64-bit values so that x + width cannot overflow; a negative limit counts as 0,
  // keeping the clamp bounds in order.
  const auto cut = [](int64_t value, int limit) {
    return int(std::clamp<int64_t>(value, 0, std::max(limit, 0)));
  };
  const int left = cut(content.x, sourceWidth), top = cut(content.y, sourceHeight);
  const int right = cut(int64_t(content.x) + std::max(content.width, 0), sourceWidth);
  const int bottom = cut(int64_t(content.y) + std::max(content.height, 0), sourceHeight);
  // Leaving here also guarantees prepare a source of at least 1 × 1, which its clamps to from - 1
  // need.
  if (right <= left || bottom <= top) {
    for (int y = 0; y < destinationHeight; ++y)
      std::memset(row(y), 0, size_t(destinationWidth) * 4);
    return {};
  }
  m_columns.prepare(sourceWidth, destinationWidth);
  m_rows.prepare(sourceHeight, destinationHeight);
  int rowFrom = 0, rowTo = 0, columnFrom = 0, columnTo = 0;
  m_rows.reaching(top, bottom, rowFrom, rowTo);
  m_columns.reaching(left, right, columnFrom, columnTo);
  const int span = m_rows.span;
  // Source columns the reaching destination columns read.
  const size_t sourceFrom = size_t(m_columns.first[size_t(columnFrom)]) * 4;
  // Since first never decreases, the last reaching column also has the furthest read. Sums outside
  // [sourceFrom, sourceTo) are neither refreshed nor read.
  const size_t sourceTo = size_t(m_columns.first[size_t(columnTo - 1)] + m_columns.span) * 4;
  m_sums.resize(size_t(sourceWidth) * 4);
  uint16_t* sums = m_sums.data();
  // Source rows are taken as tightly packed, while destination rows follow their own stride.
  const size_t rowBytes = size_t(sourceWidth) * 4;
  // Mirroring sends index i to width - 1 - i, so in a width of 10 the columns [2, 5) become [5,
  // 8).
  const int outFrom = mirrored ? destinationWidth - columnTo : columnFrom;
  const int outTo = mirrored ? destinationWidth - columnFrom : columnTo;

  // A Span above 0 fixes the tap count at compile time for the inner loop; 0 reads it from the
  // table.
  const auto columns = [&]<int Span>(std::integral_constant<int, Span>, uint32_t* out) {
    const int taps = Span > 0 ? Span : m_columns.span;
    for (int index = columnFrom; index < columnTo; ++index) {
      const uint16_t* weights = m_columns.weights.data() + size_t(index) * size_t(taps);
      const uint16_t* pixel = sums + size_t(m_columns.first[size_t(index)]) * 4;
      // Both passes scale by 256, so the total carries a factor of 65536, and starting at half of
      // that rounds to nearest. A flat 200 becomes 51200 after the rows, 13107200 after the
      // columns, and 200 again after the shift.
      Lanes total = {1u << 15, 1u << 15, 1u << 15, 1u << 15};
      for (int k = 0; k < taps; ++k, pixel += 4) {
        Quad quad;
        std::memcpy(&quad, pixel, sizeof quad);
        total += weights[k] * __builtin_convertvector(quad, Lanes);
      }
      total >>= 16;
      // Alpha is byte 3 in either order; only the lanes supplying red and blue change places.
      out[mirrored ? destinationWidth - 1 - index : index] =
          order == PixelOrder::rgba ? total[3] << 24 | total[0] << 16 | total[1] << 8 | total[2]
                                    : total[3] << 24 | total[2] << 16 | total[1] << 8 | total[0];
    }
  };

  for (int y = 0; y < destinationHeight; ++y) {
    uint32_t* out = row(y);
    if (y < rowFrom || y >= rowTo) {
      std::memset(out, 0, size_t(destinationWidth) * 4);
      continue;
    }
    // Only the margins are cleared, because the column pass writes every pixel in [outFrom,
    // outTo).
    std::memset(out, 0, size_t(outFrom) * 4);
    std::memset(out + outTo, 0, size_t(destinationWidth - outTo) * 4);
    const uint16_t* weights = m_rows.weights.data() + size_t(y) * size_t(span);
    const uint8_t* line = source + size_t(m_rows.first[size_t(y)]) * rowBytes;
    // This runs even when weights[0] is zero, as it can be at the far edge, because it replaces
    // the previous row's sums.
    weighRow(sums, line, sourceFrom, sourceTo, weights[0], false);
    for (int k = 1; k < span; ++k) {
      line += rowBytes;
      if (weights[k] != 0) weighRow(sums, line, sourceFrom, sourceTo, weights[k], true);
    }
    switch (m_columns.span) {
      case 2:
        columns(std::integral_constant<int, 2>{}, out);
        break;
      case 3:
        columns(std::integral_constant<int, 3>{}, out);
        break;
      case 4:
        columns(std::integral_constant<int, 4>{}, out);
        break;
      default:
        columns(std::integral_constant<int, 0>{}, out);
        break;
    }
  }
  // The box is in destination coordinates, after mirroring.
  return {outFrom, rowFrom, outTo - outFrom, rowTo - rowFrom};
}

}  // namespace clipveil
