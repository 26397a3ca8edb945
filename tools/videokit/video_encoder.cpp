/*
 * Turns BGRA pictures into an H.264 MP4 through FFmpeg. The constructor opens the encoder and the
 * file and writes the header, so the output exists before any picture arrives. Each picture is
 * then converted or copied into one reused frame, numbered, and sent to the encoder, and whatever
 * packets are ready go to the muxer. Finishing drains the pictures the encoder still holds, then
 * writes the trailer, so it must come last.
 */
#include "video_encoder.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace videokit {
namespace {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg signals failure with negative codes; zero and positive results pass, since some calls
// return positive values on success.
void check(int code, const char* what) {
  if (code < 0) throw std::runtime_error(std::string(what) + ": " + errorText(code));
}

}  // namespace

// Owns the FFmpeg handles. If the constructor throws halfway, this destructor still runs and frees
// what exists so far; the handles not yet made are null, which the free calls accept.
struct VideoEncoder::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int64_t nextPts = 0;
  bool headerWritten = false;
  bool finished = false;

  ~State() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format) {
      // Freeing the context does not close its file, so the file goes first, while the context
      // still holds the pointer.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Sends one frame, or null to start the flush, then takes packets until the encoder wants more
  // input (EAGAIN) or has none left (EOF). One frame may yield no packet or several, because the
  // encoder looks ahead and reorders.
  void drain(bool flushing) {
    check(avcodec_send_frame(codec, flushing ? nullptr : frame), "send frame");
    for (;;) {
      int result = avcodec_receive_packet(codec, packet);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      check(result, "receive packet");
      // Every frame lasts one tick of the frame rate, the last one included.
      if (packet->duration == 0) packet->duration = 1;
      // The muxer may replace the stream's time base when it writes the header. With 1/24 in the
      // codec and 1/12288 in the stream, tick 1 becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // This call takes over the packet's data and leaves the packet blank, ready for the next
      // round.
      check(av_interleaved_write_frame(format, packet), "write packet");
    }
  }
};

VideoEncoder::VideoEncoder(const std::filesystem::path& file, const EncoderOptions& options)
    : m_state(std::make_unique<State>()) {
  auto& s = *m_state;
  check(avformat_alloc_output_context2(&s.format, nullptr, "mp4", file.c_str()), "output");
  const bool lossless = options.codec == VideoCodec::h264Lossless;
  const AVCodec* encoder = avcodec_find_encoder_by_name(lossless ? "libx264rgb" : "libx264");
  if (!encoder) throw std::runtime_error("no H.264 encoder");
  s.stream = avformat_new_stream(s.format, nullptr);
  s.codec = avcodec_alloc_context3(encoder);
  if (!s.stream || !s.codec) throw std::runtime_error("out of memory");
  s.codec->width = options.width;
  s.codec->height = options.height;
  s.codec->time_base = AVRational{1, options.framesPerSecond};
  s.codec->framerate = AVRational{options.framesPerSecond, 1};
  // BGR0 has the same four-byte layout as the input, so lossless frames need no conversion.
  s.codec->pix_fmt = lossless ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUV420P;
  s.codec->gop_size = options.framesPerSecond * 2;
  s.codec->thread_count = 1;  // one thread keeps the output byte-identical between runs
  // Must be set before the encoder opens: MP4 keeps the codec's parameter sets in its header, not
  // in the stream.
  if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "preset", options.preset, 0);
  // x264 reports each file's statistics at the end; a server making pets logs only its own lines.
  av_dict_set(&settings, "x264-params", "log=1", 0);  // warnings and errors only
  if (lossless)
    av_dict_set(&settings, "qp", "0", 0);
  else
    av_dict_set_int(&settings, "crf", options.crf, 0);
  const int opened = avcodec_open2(s.codec, encoder, &settings);
  // Freed before the check, so a throw does not leak it.
  av_dict_free(&settings);
  check(opened, "open encoder");
  check(avcodec_parameters_from_context(s.stream->codecpar, s.codec), "parameters");
  s.stream->time_base = s.codec->time_base;
  check(avio_open(&s.format->pb, file.c_str(), AVIO_FLAG_WRITE), "open file");
  AVDictionary* muxing = nullptr;
  av_dict_set(&muxing, "fflags", "+bitexact", 0);
  const int header = avformat_write_header(s.format, &muxing);
  av_dict_free(&muxing);
  check(header, "write header");
  s.headerWritten = true;

  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.frame || !s.packet) throw std::runtime_error("out of memory");
  s.frame->format = s.codec->pix_fmt;
  s.frame->width = options.width;
  s.frame->height = options.height;
  check(av_frame_get_buffer(s.frame, 0), "frame buffer");
  if (!lossless) {
    s.scaler = sws_getContext(options.width, options.height, AV_PIX_FMT_BGRA, options.width,
                              options.height, AV_PIX_FMT_YUV420P,
                              SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                              nullptr);
    if (!s.scaler) throw std::runtime_error("no converter");
  }
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::addFrame(const uint8_t* bgra, int strideBytes) {
  auto& s = *m_state;
  // The encoder may still hold the last picture's buffer; this swaps in a new one if so, leaving
  // queued pictures unchanged.
  check(av_frame_make_writable(s.frame), "writable frame");
  if (s.scaler) {
    const uint8_t* source[] = {bgra};
    const int strides[] = {strideBytes};
    sws_scale(s.scaler, source, strides, 0, s.codec->height, s.frame->data, s.frame->linesize);
  } else {
    // Row by row, because either side may pad its rows.
    for (int row = 0; row < s.codec->height; ++row)
      std::memcpy(s.frame->data[0] + row * s.frame->linesize[0], bgra + row * strideBytes,
                  static_cast<size_t>(s.codec->width) * 4);
  }
  // Counted in frames: at 24 per second, pts 24 is shown at one second.
  s.frame->pts = s.nextPts++;
  s.drain(false);
}

void VideoEncoder::finish() {
  auto& s = *m_state;
  if (s.finished) return;
  s.drain(true);
  check(av_write_trailer(s.format), "write trailer");
  s.finished = true;
}

}  // namespace videokit
