#include "build_matte.h"

#include <cstring>

#include "matte_key.h"

namespace clipveil {

void resampleNearest(const uint8_t* source, int32_t width, int32_t height, uint8_t* destination,
                     uint32_t edge) {
  std::vector<uint32_t> columns(edge);
  for (uint32_t j = 0; j < edge; ++j)
    columns[j] = static_cast<uint32_t>(uint64_t(j) * uint32_t(width) / edge);
  auto* out = reinterpret_cast<uint32_t*>(destination);
  for (uint32_t i = 0; i < edge; ++i) {
    const auto row = static_cast<uint32_t>(uint64_t(i) * uint32_t(height) / edge);
    const uint8_t* in = source + size_t(row) * uint32_t(width) * 4;
    for (uint32_t j = 0; j < edge; ++j) std::memcpy(out++, in + size_t(columns[j]) * 4, 4);
  }
}

ContentBox contentBox(const uint8_t* bgra, uint32_t edge) {
  uint32_t left = edge, top = edge, right = 0, bottom = 0;
  bool any = false;
  for (uint32_t y = 0; y < edge; ++y) {
    const uint8_t* row = bgra + size_t(y) * edge * 4;
    uint32_t first = edge;
    uint32_t last = 0;
    for (uint32_t x = 0; x < edge; ++x) {
      if (row[size_t(x) * 4 + 3] > 8) {
        if (first == edge) first = x;
        last = x;
      }
    }
    if (first == edge) continue;
    any = true;
    left = std::min(left, first);
    right = std::max(right, last);
    top = std::min(top, y);
    bottom = y;
  }
  if (!any) return {0, 0, 1, 1};
  return {static_cast<uint16_t>(left), static_cast<uint16_t>(top),
          static_cast<uint16_t>(right - left + 1), static_cast<uint16_t>(bottom - top + 1)};
}

Outcome BuildMatte(const std::filesystem::path& source, const std::filesystem::path& destination,
                   uint32_t targetEdge) {
  auto reader = makeSourceVideoReader();
  return BuildMatte(*reader, source, destination, targetEdge);
}

Outcome BuildMatte(SourceVideoReader& reader, const std::filesystem::path& source,
                   const std::filesystem::path& destination, uint32_t targetEdge) {
  if (targetEdge > kMaxTargetEdge)
    return {-2, "targetEdge out of range [0, " + std::to_string(kMaxTargetEdge) + "]"};
  const uint32_t edge = targetEdge == 0 ? kDefaultTargetEdge : targetEdge;

  int32_t width = 0;
  int32_t height = 0;
  if (!reader.open(source, width, height)) return {-1, "cannot open source video"};
  if (width < 1 || height < 1) return {-2, "invalid source dimensions"};

  MatteWriter writer;
  if (!writer.open(destination, edge, edge, kTimescale)) return {-3, "cannot open destination"};

  VideoFrame frame;
  std::vector<uint8_t> square(size_t(edge) * edge * 4);
  std::vector<uint8_t> cropped;
  uint32_t written = 0;
  ReadStatus status;
  while ((status = reader.readFrame(frame)) == ReadStatus::frame) {
    uint8_t* image;
    if (frame.width == int32_t(edge) && frame.height == int32_t(edge) &&
        frame.pixels.size() == square.size()) {
      image = frame.pixels.data();
    } else {
      if (frame.width < 1 || frame.height < 1 ||
          frame.pixels.size() < size_t(frame.width) * frame.height * 4) {
        status = ReadStatus::failure;
        break;
      }
      resampleNearest(frame.pixels.data(), frame.width, frame.height, square.data(), edge);
      image = square.data();
    }
    keyPixels(image, size_t(edge) * edge);
    const ContentBox box = contentBox(image, edge);
    cropped.resize(size_t(box.w) * box.h * 4);
    for (uint32_t row = 0; row < box.h; ++row) {
      std::memcpy(cropped.data() + size_t(row) * box.w * 4,
                  image + (size_t(box.y + row) * edge + box.x) * 4, size_t(box.w) * 4);
    }
    if (!writer.append(cropped.data(), frame.pts, frame.duration, box))
      return {-3, "frame write failed"};
    ++written;
  }
  if (status == ReadStatus::failure) return {-2, "decode failed before end of stream"};
  if (written == 0) return {-2, "no frames decoded"};
  const std::string json = std::string("{\"pipeline\":\"") + kPipelineRevision +
                           "\",\"frames\":" + std::to_string(written) + "}";
  if (!writer.finalize(json)) return {-3, "finalize failed"};
  return {};
}

}  // namespace clipveil
