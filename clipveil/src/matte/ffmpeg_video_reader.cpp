#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "source_video_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace clipveil {
namespace {

constexpr AVRational kHundredNanoseconds{1, 10'000'000};
// No clip is larger on a side; a stream that claims more is refused before anything is allocated.
constexpr int kMaxSourceEdge = 8192;

// Releases an options dictionary on every path.
struct Options {
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { av_dict_free(&dictionary); }
  AVDictionary* dictionary = nullptr;
};

// The decoder's frame allocation, refusing pictures larger than a clip can be before anything is
// allocated for them. Stateless, so decoder threads may call it at once.
int boundedBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  if (frame->width > kMaxSourceEdge || frame->height > kMaxSourceEdge) return AVERROR(EINVAL);
  return avcodec_default_get_buffer2(codec, frame, flags);
}

// Owns every FFmpeg object of one open video; each is released on every path.
class FfmpegVideoReader final : public SourceVideoReader {
 public:
  explicit FfmpegVideoReader(unsigned threads) : m_threads(threads) {}

  ~FfmpegVideoReader() override {
    sws_freeContext(m_scaler);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_codec);
    avformat_close_input(&m_format);
  }

  bool open(const std::filesystem::path& path, int32_t& width, int32_t& height) override {
    // Clips come from downloads: only a local MP4 (QuickTime) file is opened, never a playlist,
    // a concatenation or anything else that would make the demuxer open other files or URLs.
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    if (!mp4) return false;
    // A pipe or a device would block the build, and with it everything queued behind it.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    Options options;
    av_dict_set(&options.dictionary, "protocol_whitelist", "file", 0);
    av_dict_set(&options.dictionary, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    av_dict_set(&options.dictionary, "enable_drefs", "0", 0);
    const std::string url = "file:" + path.string();
    if (avformat_open_input(&m_format, url.c_str(), mp4, &options.dictionary) < 0) return false;
    if (std::strcmp(m_format->iformat->name, mp4->name) != 0) return false;
    // The sizes the container states are checked before the stream info is probed, which
    // decodes; probing itself allocates at most a picture of the largest allowed area, whatever
    // the stream's own headers claim.
    std::vector<Options> probing(m_format->nb_streams);
    std::vector<AVDictionary*> probingOptions;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
      const AVCodecParameters* parameters = m_format->streams[i]->codecpar;
      if (parameters->codec_type == AVMEDIA_TYPE_VIDEO &&
          (parameters->width > kMaxSourceEdge || parameters->height > kMaxSourceEdge))
        return false;
      av_dict_set_int(&probing[i].dictionary, "max_pixels",
                      int64_t(kMaxSourceEdge) * kMaxSourceEdge, 0);
      probingOptions.push_back(probing[i].dictionary);
    }
    const int probed = avformat_find_stream_info(m_format, probingOptions.data());
    // The call may have replaced the dictionaries it was given.
    for (unsigned i = 0; i < m_format->nb_streams && i < probing.size(); ++i)
      probing[i].dictionary = probingOptions[i];
    if (probed < 0) return false;
    const AVCodec* decoder = nullptr;
    m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (m_stream < 0 || !decoder) return false;
    const AVCodecParameters* parameters = m_format->streams[m_stream]->codecpar;
    if (parameters->width > kMaxSourceEdge || parameters->height > kMaxSourceEdge) return false;
    m_codec = avcodec_alloc_context3(decoder);
    if (!m_codec) return false;
    if (avcodec_parameters_to_context(m_codec, parameters) < 0) return false;
    m_codec->thread_count = static_cast<int>(m_threads);
    m_codec->thread_type = FF_THREAD_FRAME;
    // Should the stream's pictures be larger than the container says, or change size midway,
    // they are refused before they are allocated.
    m_codec->get_buffer2 = boundedBuffer;
    if (avcodec_open2(m_codec, decoder, nullptr) < 0) return false;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) return false;
    m_timeBase = m_format->streams[m_stream]->time_base;
    width = m_codec->width;
    height = m_codec->height;
    return true;
  }

  ReadStatus readFrame(VideoFrame& out) override {
    for (;;) {
      const int received = avcodec_receive_frame(m_codec, m_frame);
      if (received == 0) return convert(out) ? ReadStatus::frame : ReadStatus::failure;
      if (received == AVERROR_EOF) return ReadStatus::endOfStream;
      if (received != AVERROR(EAGAIN)) return ReadStatus::failure;
      if (m_draining) return ReadStatus::endOfStream;
      if (!feed()) return ReadStatus::failure;
    }
  }

 private:
  // Sends the next packet of the video stream, or the end-of-stream signal.
  bool feed() {
    for (;;) {
      const int read = av_read_frame(m_format, m_packet);
      if (read == AVERROR_EOF) {
        m_draining = true;
        return avcodec_send_packet(m_codec, nullptr) >= 0;
      }
      if (read < 0) return false;
      if (m_packet->stream_index != m_stream) {
        av_packet_unref(m_packet);
        continue;
      }
      const int sent = avcodec_send_packet(m_codec, m_packet);
      av_packet_unref(m_packet);
      return sent >= 0;
    }
  }

  bool convert(VideoFrame& out) {
    const int width = m_frame->width;
    const int height = m_frame->height;
    if (width <= 0 || height <= 0 || width > kMaxSourceEdge || height > kMaxSourceEdge)
      return false;
    const auto format = static_cast<AVPixelFormat>(m_frame->format);
    SwsContext* scaler =
        sws_getCachedContext(m_scaler, width, height, format, width, height, AV_PIX_FMT_BGRA,
                             SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!scaler) return false;
    // The YUV matrix and range come from the stream; set them again only when they change.
    const int fullRange = m_frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const int space =
        m_frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : m_frame->colorspace;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const bool yuv = descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
    if (yuv && (scaler != m_scaler || space != m_space || fullRange != m_fullRange)) {
      sws_setColorspaceDetails(scaler, sws_getCoefficients(space), fullRange,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    m_scaler = scaler;
    m_space = space;
    m_fullRange = fullRange;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 4);
    uint8_t* destination[] = {out.pixels.data()};
    const int strides[] = {width * 4};
    if (sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, height, destination, strides) !=
        height)
      return false;
    // Without an alpha plane the conversion writes opaque pixels itself.
    if (descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA))
      for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;

    int64_t pts = m_frame->pts;
    if (pts == AV_NOPTS_VALUE) pts = m_frame->best_effort_timestamp;
    out.pts = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, m_timeBase, kHundredNanoseconds);
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    const int64_t duration = m_frame->duration;
#else
    const int64_t duration = m_frame->pkt_duration;
#endif
    out.duration = duration > 0 ? av_rescale_q(duration, m_timeBase, kHundredNanoseconds) : 0;
    av_frame_unref(m_frame);
    return true;
  }

  AVFormatContext* m_format = nullptr;
  AVCodecContext* m_codec = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_scaler = nullptr;
  AVRational m_timeBase{1, 1};
  int m_stream = -1;
  int m_space = -1;
  int m_fullRange = -1;
  bool m_draining = false;
  unsigned m_threads = 1;
};

}  // namespace

std::unique_ptr<SourceVideoReader> makeSourceVideoReader(unsigned decodeThreads) {
  // A refused or damaged clip is reported through the build's outcome; FFmpeg's own messages would
  // only be stray lines on stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  return std::make_unique<FfmpegVideoReader>(std::max(1u, decodeThreads));
}

}  // namespace clipveil
