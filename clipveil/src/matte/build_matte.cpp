/*
 * Builds a matte file from a video: each decoded frame is stretched to the square target size
 * unless it already fits, keyed in place, cut to the box around its visible pixels and appended to
 * the writer. With more than one core, a helper thread decodes ahead and exchanges frame buffers
 * with the building thread through two queues under one mutex; otherwise the building thread reads
 * the frames itself. The writer is finalized only after the stream has ended without failure and
 * at least one frame was written.
 */
#include "build_matte.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "matte_key.h"

namespace clipveil {

void resampleNearest(const uint8_t* source, int32_t width, int32_t height, uint8_t* destination,
                     uint32_t edge) {
  std::vector<uint32_t> columns(edge);
  // Widened to 64 bits before multiplying; rounding down keeps the index below `width`. From 1920
  // to 720, column 1 reads source column 2 and column 719 reads 1917.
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
  const auto opaque = [](const uint8_t* row, uint32_t x) { return row[size_t(x) * 4 + 3] > 8; };
  for (uint32_t y = 0; y < edge; ++y) {
    const uint8_t* row = bgra + size_t(y) * edge * 4;
    // Only the margins of a row are scanned: from the left to its first content, then from the
    // right to its last.
    uint32_t first = 0;
    while (first < edge && !opaque(row, first)) ++first;
    if (first == edge) continue;
    // Needs no bounds check: the pixel at `first` stops it.
    uint32_t last = edge - 1;
    while (!opaque(row, last)) --last;
    any = true;
    left = std::min(left, first);
    right = std::max(right, last);
    top = std::min(top, y);
    bottom = y;
  }
  // A blank frame still yields one pixel, so the build appends it with its timing like any other.
  if (!any) return {0, 0, 1, 1};
  // Columns 10 to 19 give a width of 10. The casts need `edge` to fit 16 bits.
  return {static_cast<uint16_t>(left), static_cast<uint16_t>(top),
          static_cast<uint16_t>(right - left + 1), static_cast<uint16_t>(bottom - top + 1)};
}

unsigned availableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // `hardware_concurrency` may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

Outcome BuildMatte(const std::filesystem::path& source, const std::filesystem::path& destination,
                   uint32_t targetEdge) {
  const unsigned cores = availableCores();
  auto reader = makeSourceVideoReader(cores > 1 ? cores + 1 : 1);
  return BuildMatte(*reader, source, destination, targetEdge, cores);
}

namespace {

// Hands decoded frames from a helper thread to the building one, in decode order, through a few
// reusable buffers, and stops the helper early when the build ends first.
class FramePipe {
 public:
  // One buffer stays with the building thread while the helper fills the other; with a single one
  // the two could never overlap.
  static constexpr size_t kSlots = 2;

  explicit FramePipe(SourceVideoReader& reader) : m_reader(reader), m_slots(kSlots) {
    for (auto& slot : m_slots) m_free.push_back(&slot);
    // Started last, since `decode` uses the queues and the lock at once.
    m_thread = std::thread([this] { decode(); });
  }
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;
  ~FramePipe() {
    {
      std::lock_guard lock(m_mutex);
      // Set under the lock so that a helper about to wait cannot miss the wake-up.
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  // The next frame (valid until the next call), or the status that ended the stream.
  ReadStatus next(VideoFrame*& frame) {
    std::unique_lock lock(m_mutex);
    if (m_current) m_free.push_back(std::exchange(m_current, nullptr));
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_ready.empty() || m_end; });
    // Frames decoded before the end are handed out first, so an error surfaces at the same point
    // in the stream as without a helper.
    if (m_ready.empty()) {
      if (m_error) std::rethrow_exception(m_error);
      return *m_end;
    }
    m_current = m_ready.front();
    m_ready.pop_front();
    frame = m_current;
    return ReadStatus::frame;
  }

 private:
  void decode() {
    for (;;) {
      VideoFrame* slot;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || m_stopping; });
        if (m_stopping) return;
        slot = m_free.front();
        m_free.pop_front();
      }
      // What a decoder throws reaches the building thread, as if it had decoded there.
      ReadStatus status = ReadStatus::failure;
      try {
        // Decoded without the lock: a slot that is in neither queue belongs to one thread alone.
        status = m_reader.readFrame(*slot);
      } catch (...) {
        std::lock_guard lock(m_mutex);
        // Stored before `m_end` is set, which is what lets `next` leave its wait and look here.
        m_error = std::current_exception();
      }
      {
        std::lock_guard lock(m_mutex);
        if (status == ReadStatus::frame)
          m_ready.push_back(slot);
        else
          m_end = status;
      }
      m_changed.notify_all();
      if (status != ReadStatus::frame) return;
    }
  }

  SourceVideoReader& m_reader;
  std::vector<VideoFrame> m_slots;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<VideoFrame*> m_free;
  std::deque<VideoFrame*> m_ready;
  VideoFrame* m_current = nullptr;
  std::optional<ReadStatus> m_end;
  std::exception_ptr m_error;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace

Outcome BuildMatte(SourceVideoReader& reader, const std::filesystem::path& source,
                   const std::filesystem::path& destination, uint32_t targetEdge, unsigned cores) {
  if (targetEdge > kMaxTargetEdge)
    return {-2, "targetEdge out of range [0, " + std::to_string(kMaxTargetEdge) + "]"};
  const uint32_t edge = targetEdge == 0 ? kDefaultTargetEdge : targetEdge;

  int32_t width = 0;
  int32_t height = 0;
  if (!reader.open(source, width, height)) return {-1, "cannot open source video"};
  if (width < 1 || height < 1) return {-2, "invalid source dimensions"};

  // Writing over the source would destroy the clip being read.
  std::error_code same;
  // Compares the files, not the spellings, so a link to the source is caught too; a destination
  // that does not exist yet compares unequal and passes.
  if (std::filesystem::equivalent(source, destination, same))
    return {-3, "cannot open destination"};
  MatteWriter writer;
  if (!writer.open(destination, edge, edge, kTimescale)) return {-3, "cannot open destination"};

  // Decoding runs ahead on a helper thread when there is a core for it.
  std::optional<FramePipe> pipe;
  // When a return or an exception leaves this function, the pipe's destructor joins the helper, so
  // `reader` is not used afterwards.
  if (cores > 1) pipe.emplace(reader);
  VideoFrame own;
  const auto next = [&](VideoFrame*& frame) {
    if (pipe) return pipe->next(frame);
    frame = &own;
    return reader.readFrame(own);
  };

  // Working buffers are left uninitialised: on this platform first touches of fresh pages are what
  // costs, and the square is needed only for sources of another size.
  const size_t frameBytes = size_t(edge) * edge * 4;
  std::unique_ptr<uint8_t[]> square;
  std::unique_ptr<uint8_t[]> cropped;
  uint32_t written = 0;
  ReadStatus status;
  VideoFrame* frame = nullptr;
  while ((status = next(frame)) == ReadStatus::frame) {
    uint8_t* image;
    if (frame->width == int32_t(edge) && frame->height == int32_t(edge) &&
        frame->pixels.size() == frameBytes) {
      image = frame->pixels.data();
    } else {
      // A frame whose buffer is shorter than its dimensions demand counts as a decode failure, as
      // resampling would read past its end.
      if (frame->width < 1 || frame->height < 1 ||
          frame->pixels.size() < size_t(frame->width) * frame->height * 4) {
        status = ReadStatus::failure;
        break;
      }
      if (!square) square.reset(new uint8_t[frameBytes]);
      resampleNearest(frame->pixels.data(), frame->width, frame->height, square.get(), edge);
      image = square.get();
    }
    keyPixels(image, size_t(edge) * edge);
    // Has to follow keying, which sets the alpha read here.
    const ContentBox box = contentBox(image, edge);
    const uint8_t* content = image + (size_t(box.y) * edge + box.x) * 4;
    // Full-width rows already lie one after the other.
    if (box.w != edge) {
      if (!cropped) cropped.reset(new uint8_t[frameBytes]);
      for (uint32_t row = 0; row < box.h; ++row) {
        // Packs the box's rows without gaps: at width 300, row 2 starts at byte 2400.
        std::memcpy(cropped.get() + size_t(row) * box.w * 4,
                    image + (size_t(box.y + row) * edge + box.x) * 4, size_t(box.w) * 4);
      }
      content = cropped.get();
    }
    if (!writer.append(content, frame->pts, frame->duration, box))
      return {-3, "frame write failed"};
    ++written;
  }
  // Joins the helper; `frame` may have pointed into its buffers and must not be used from here on.
  pipe.reset();
  if (status == ReadStatus::failure) return {-2, "decode failed before end of stream"};
  if (written == 0) return {-2, "no frames decoded"};
  // Three frames give {"pipeline":"moxie-green-matte-3","frames":3}.
  const std::string json = std::string("{\"pipeline\":\"") + kPipelineRevision +
                           "\",\"frames\":" + std::to_string(written) + "}";
  if (!writer.finalize(json)) return {-3, "finalize failed"};
  return {};
}

}  // namespace clipveil
