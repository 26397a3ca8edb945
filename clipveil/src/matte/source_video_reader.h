#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace clipveil {

// One decoded frame: width × height pixels in B, G, R, A byte order with every alpha 255, rows top
// first, stride width × 4. Times are in 100-nanosecond units; duration is 0 when unknown.
struct VideoFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  int64_t pts = 0;
  int64_t duration = 0;
};

enum class ReadStatus { frame, endOfStream, failure };

// Decodes a video file frame by frame, in the decoder's output order. On Windows this contract is
// met by Media Foundation's source reader with RGB32 output; here by FFmpeg.
class SourceVideoReader {
 public:
  virtual ~SourceVideoReader() = default;
  // Opens the first video stream; false when it cannot be opened or configured.
  virtual bool open(const std::filesystem::path& path, int32_t& width, int32_t& height) = 0;
  // Fills `frame` (reusing its buffer) when the status is ReadStatus::frame.
  virtual ReadStatus readFrame(VideoFrame& frame) = 0;
};

// `decodeThreads` above one lets the decoder work on several frames at once (frame threading); the
// frames and their order stay exactly the same.
std::unique_ptr<SourceVideoReader> makeSourceVideoReader(unsigned decodeThreads = 1);

}  // namespace clipveil
