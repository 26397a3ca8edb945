#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace videokit {

enum class VideoCodec {
  h264,         // H.264 4:2:0, as pets ship their clips
  h264Lossless  // H.264 in RGB with qp 0: every decoded pixel equals the pixel encoded
};

struct EncoderOptions {
  int width = 0;
  int height = 0;
  int framesPerSecond = 24;
  VideoCodec codec = VideoCodec::h264;
  int crf = 20;  // quality of the lossy codec: lower is better
  // x264's trade of encoding time for size at that quality: "veryfast" is several times quicker
  // than "medium" for a somewhat larger file.
  const char* preset = "medium";
};

// Writes an MP4 file frame by frame from B, G, R, A pixels (alpha ignored). Throws
// std::runtime_error on any failure. Deterministic: the same frames give the same file.
class VideoEncoder {
 public:
  VideoEncoder(const std::filesystem::path& file, const EncoderOptions& options);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  void addFrame(const uint8_t* bgra, int strideBytes);
  // Flushes the encoder and writes the trailer; the file is complete only after this.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace videokit
