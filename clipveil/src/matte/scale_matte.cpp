#include "matte/scale_matte.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "matte/frame_scaler.h"
#include "matte/matte_file.h"

namespace clipveil {

// The scaler's ARGB words are written to the file as they lie in memory: B, G, R, A bytes.
static_assert(std::endian::native == std::endian::little);

Outcome ScaleMatte(const std::filesystem::path& source, const std::filesystem::path& destination,
                   uint32_t edge) {
  if (edge < 1 || edge > kMaxTargetEdge)
    return {-2, "edge out of range [1, " + std::to_string(kMaxTargetEdge) + "]"};
  MatteReader reader;
  if (!reader.open(source)) return {-1, "cannot read moxmat"};
  const MatteHeader& header = reader.header();
  if (header.frameCount == 0) return {-2, "no frames"};
  MatteWriter writer;
  if (!writer.open(destination, edge, edge, header.timescale))
    return {-3, "cannot open destination"};

  // What cannot be finished leaves nothing behind.
  const auto fail = [&](Outcome outcome) {
    writer.close();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return outcome;
  };
  CanvasRenderer canvas(header.width, header.height, PixelOrder::bgra);
  FrameScaler scaler;
  std::vector<uint32_t> scaled(size_t(edge) * edge);
  std::vector<uint32_t> box;
  for (uint32_t k = 0; k < header.frameCount; ++k) {
    if (!canvas.render(reader, k))
      return fail({-2, "frame " + std::to_string(k) + " cannot be read"});
    const ContentBox& drawn = canvas.drawn();
    PixelBox content = scaler.scale(canvas.canvas(), int(header.width), int(header.height),
                                    {drawn.x, drawn.y, drawn.w, drawn.h}, scaled.data(), int(edge),
                                    int(edge), int(edge) * 4, false, PixelOrder::bgra);
    // A frame with nothing in it keeps the smallest box, as a build does.
    if (content.empty()) content = {0, 0, 1, 1};
    box.resize(size_t(content.width) * size_t(content.height));
    for (int row = 0; row < content.height; ++row)
      std::memcpy(box.data() + size_t(row) * size_t(content.width),
                  scaled.data() + size_t(content.y + row) * edge + size_t(content.x),
                  size_t(content.width) * 4);
    const FrameEntry& entry = reader.entries()[k];
    // Words in memory are the B, G, R, A bytes the file holds on this (little-endian) machine.
    if (!writer.append(reinterpret_cast<const uint8_t*>(box.data()), entry.pts, entry.duration,
                       {uint16_t(content.x), uint16_t(content.y), uint16_t(content.width),
                        uint16_t(content.height)}))
      return fail({-3, "frame write failed"});
  }
  const std::string json = std::string("{\"pipeline\":\"") + kScaleRevision +
                           "\",\"edge\":" + std::to_string(edge) +
                           ",\"sourceEdge\":" + std::to_string(header.width) + "}";
  if (!writer.finalize(json)) return fail({-3, "finalize failed"});
  return {};
}

}  // namespace clipveil
