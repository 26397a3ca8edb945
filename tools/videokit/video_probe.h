#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace videokit {

struct VideoInfo {
  std::string codec;
  int width = 0;
  int height = 0;
  double framesPerSecond = 0;
  int frameCount = 0;  // video packets in the file
};

// Reads a video file's first video stream without decoding it; empty when it cannot be read.
std::optional<VideoInfo> probeVideo(const std::filesystem::path& file);

}  // namespace videokit
