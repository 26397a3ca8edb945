/*
 * Opens a container, picks its best video stream, takes codec, size and rate from the stream's
 * parameters, and counts frames by reading through the whole file, so the time taken grows with
 * file size.
 */
#include "video_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace videokit {

std::optional<VideoInfo> probeVideo(const std::filesystem::path& file) {
  AVFormatContext* format = nullptr;
  // A failed open frees the context itself, so nothing is left to release.
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<VideoInfo> info;
  AVPacket* packet = av_packet_alloc();
  const int stream = avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                         : -1;
  if (stream >= 0 && packet) {
    const AVStream* video = format->streams[stream];
    VideoInfo result;
    result.codec = avcodec_get_name(video->codecpar->codec_id);
    result.width = video->codecpar->width;
    result.height = video->codecpar->height;
    result.framesPerSecond = av_q2d(video->avg_frame_rate);
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == stream) ++result.frameCount;
      av_packet_unref(packet);
    }
    // Set only here, so a file without a video stream gives an empty result after the same
    // cleanup.
    info = result;
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return info;
}

}  // namespace videokit
