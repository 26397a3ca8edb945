#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moxie/engine/texture_registrar.h"

namespace clipveil {

using moxie::engine::PixelOrder;

// The matte file (".moxmat"): a 128-byte header, LZ4 block payloads from offset 128, a frame index
// of 48-byte entries and a JSON trailer. Integers are little-endian and packed at fixed offsets.
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kEntrySize = 48;
inline constexpr uint32_t kTimescale = 10'000'000;
inline constexpr uint32_t kMaxReadEdge = 8192;
// A pet's clip makes a matte file of tens of megabytes; anything past this is not one, and is
// refused before it is read into memory.
inline constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;

struct MatteHeader {
  uint32_t version = 1;
  uint32_t headerSize = kHeaderSize;
  uint32_t formatCode = 1;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timescale = kTimescale;
  uint32_t frameCount = 0;
  uint64_t indexOffset = 0;
  uint64_t indexBytes = 0;
  uint64_t jsonOffset = 0;
  uint64_t jsonBytes = 0;
};

// Where a frame's content sits in the square frame.
struct ContentBox {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 1;
  uint16_t h = 1;
  friend bool operator==(const ContentBox&, const ContentBox&) = default;
};

struct FrameEntry {
  int64_t pts = 0;
  int64_t duration = 0;
  uint64_t offset = 0;
  uint32_t compressedSize = 0;
  uint32_t rawSize = 0;
  ContentBox box;
};

std::vector<uint8_t> encodeHeader(const MatteHeader& header);
std::vector<uint8_t> encodeEntry(const FrameEntry& entry);
MatteHeader decodeHeader(const uint8_t* bytes);
FrameEntry decodeEntry(const uint8_t* bytes);

// Writes a matte file. The header goes last, so a file abandoned midway keeps a zero header that no
// reader accepts.
class MatteWriter {
 public:
  MatteWriter() = default;
  MatteWriter(const MatteWriter&) = delete;
  MatteWriter& operator=(const MatteWriter&) = delete;
  // Closes (and keeps) an unfinished file.
  ~MatteWriter();

  // Creates or truncates `path` and writes the zero placeholder header; on failure nothing stays.
  bool open(const std::filesystem::path& path, uint32_t width, uint32_t height, uint32_t timescale);
  // Compresses `pixels` (box.w × box.h × 4 bytes) into the next payload.
  bool append(const uint8_t* pixels, int64_t pts, int64_t duration, const ContentBox& box);
  // Writes the index, the JSON trailer and the header, then closes; on failure deletes the file.
  bool finalize(const std::string& json);
  // Closes the file without finishing it; it stays on disk with its zero header.
  void close();

  uint64_t bytesWritten() const { return m_offset; }

 private:
  std::FILE* m_file = nullptr;
  std::filesystem::path m_path;
  MatteHeader m_header;
  std::vector<FrameEntry> m_entries;
  std::unique_ptr<char[]> m_compressed;  // uninitialised: only what LZ4 writes is touched
  size_t m_compressedCapacity = 0;
  uint64_t m_offset = 0;
};

// A matte file read whole into memory. open() applies the acceptance rules (and refuses what is
// not a regular file or is larger than 1 GiB); decodeFrame() the frame checks.
class MatteReader {
 public:
  bool open(const std::filesystem::path& path);
  // Accepts a file image already in memory.
  bool accept(std::vector<uint8_t> image);

  const MatteHeader& header() const { return m_header; }
  const std::vector<FrameEntry>& entries() const { return m_entries; }
  const std::string& json() const { return m_json; }
  const std::vector<uint8_t>& image() const { return m_image; }

  // Decompresses frame k's content box (premultiplied B, G, R, A) into `out`; false when any check
  // fails.
  bool decodeFrame(uint32_t k, std::vector<uint8_t>& out) const;

 private:
  std::vector<uint8_t> m_image;
  MatteHeader m_header;
  std::vector<FrameEntry> m_entries;
  std::string m_json;
};

}  // namespace clipveil

namespace clipveil {

// Renders frame k of an accepted file into `canvas` (width × height × 4 bytes, R, G, B, A
// premultiplied, as a texture shows it): cleared, then the content box copied in. `scratch` holds
// the decoded box. False, with the canvas untouched, when the frame is not available.
bool renderFrame(const MatteReader& reader, uint32_t k, std::vector<uint8_t>& scratch,
                 uint8_t* canvas);

// Renders the frames of one file into one canvas of its size, frame after frame, as playback does.
// After each render the canvas is exactly what renderFrame makes of that frame (in B, G, R, A, the
// file's own order, when asked), but only the part the previous frame drew is cleared, so a frame
// costs its content box, not the whole canvas.
class CanvasRenderer {
 public:
  CanvasRenderer(uint32_t width, uint32_t height, PixelOrder order = PixelOrder::rgba);

  // False, with the canvas untouched, when frame k is not available or does not fit the canvas.
  bool render(const MatteReader& reader, uint32_t k);
  const uint8_t* canvas() const { return m_canvas.data(); }
  uint8_t* canvas() { return m_canvas.data(); }
  uint32_t width() const { return m_width; }
  uint32_t height() const { return m_height; }
  PixelOrder order() const { return m_order; }
  // Where the last frame drew; the canvas is all zero outside it.
  const ContentBox& drawn() const { return m_drawn; }

 private:
  uint32_t m_width;
  uint32_t m_height;
  PixelOrder m_order;
  std::vector<uint8_t> m_canvas;  // all zero outside m_drawn
  std::vector<uint8_t> m_scratch;
  ContentBox m_drawn{0, 0, 0, 0};
};

}  // namespace clipveil
