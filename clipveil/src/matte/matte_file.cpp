/*
 * Stores and replays a sequence of compressed frames in one file, with byte-exact encoding of its
 * header and index entries. MatteWriter goes from open through repeated append to finalize,
 * tracking the end of the payloads in m_offset, from which the index and JSON positions follow.
 * MatteReader checks the header and section bounds once in accept, but each frame's own entry only
 * when decodeFrame uses it. The two renderers take the decoded box, check it against the canvas
 * and place it there: renderFrame rewrites the whole canvas, while CanvasRenderer remembers its
 * last box and clears just what that left behind.
 */
#include "matte_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <lz4.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace clipveil {
namespace {

constexpr char kMagic[8] = {'M', 'O', 'X', 'M', 'A', 'T', '1', '\0'};

template <typename T>
void put(uint8_t* at, T value) {
  // Lowest byte first, whatever the host's byte order: the 16-bit value 0x0102 is stored as 02 01.
  // Going through the unsigned type makes the shift of a negative pts well defined.
  for (size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i));
}

template <typename T>
T get(const uint8_t* at) {
  // Each byte is widened to the full type before shifting, since a 64-bit field shifts by up to 56
  // bits.
  std::make_unsigned_t<T> value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<std::make_unsigned_t<T>>(at[i]) << (8 * i);
  return static_cast<T>(value);
}

bool writeAll(std::FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

// Deletes a file the writer made; never anything else that happens to sit at that path.
void removeWritten(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
}

}  // namespace

// The fields end at byte 68; the rest of the 128 bytes stays zero. The offsets here must match
// decodeHeader one for one, and fields such as the 64-bit one at 36 are unaligned, so they go
// through put rather than a struct copy.
std::vector<uint8_t> encodeHeader(const MatteHeader& h) {
  std::vector<uint8_t> bytes(kHeaderSize, 0);
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  put<uint32_t>(&bytes[8], h.version);
  put<uint32_t>(&bytes[12], h.headerSize);
  put<uint32_t>(&bytes[16], h.formatCode);
  put<uint32_t>(&bytes[20], h.width);
  put<uint32_t>(&bytes[24], h.height);
  put<uint32_t>(&bytes[28], h.timescale);
  put<uint32_t>(&bytes[32], h.frameCount);
  put<uint64_t>(&bytes[36], h.indexOffset);
  put<uint64_t>(&bytes[44], h.indexBytes);
  put<uint64_t>(&bytes[52], h.jsonOffset);
  put<uint64_t>(&bytes[60], h.jsonBytes);
  return bytes;
}

// Performs no checks: the caller must supply at least 68 readable bytes and compare the magic
// itself.
MatteHeader decodeHeader(const uint8_t* b) {
  MatteHeader h;
  h.version = get<uint32_t>(b + 8);
  h.headerSize = get<uint32_t>(b + 12);
  h.formatCode = get<uint32_t>(b + 16);
  h.width = get<uint32_t>(b + 20);
  h.height = get<uint32_t>(b + 24);
  h.timescale = get<uint32_t>(b + 28);
  h.frameCount = get<uint32_t>(b + 32);
  h.indexOffset = get<uint64_t>(b + 36);
  h.indexBytes = get<uint64_t>(b + 44);
  h.jsonOffset = get<uint64_t>(b + 52);
  h.jsonBytes = get<uint64_t>(b + 60);
  return h;
}

// Uses 40 of the 48 bytes and leaves the last 8 zero; decodeEntry reads the same offsets.
std::vector<uint8_t> encodeEntry(const FrameEntry& e) {
  std::vector<uint8_t> bytes(kEntrySize, 0);
  put<int64_t>(&bytes[0], e.pts);
  put<int64_t>(&bytes[8], e.duration);
  put<uint64_t>(&bytes[16], e.offset);
  put<uint32_t>(&bytes[24], e.compressedSize);
  put<uint32_t>(&bytes[28], e.rawSize);
  put<uint16_t>(&bytes[32], e.box.x);
  put<uint16_t>(&bytes[34], e.box.y);
  put<uint16_t>(&bytes[36], e.box.w);
  put<uint16_t>(&bytes[38], e.box.h);
  return bytes;
}

FrameEntry decodeEntry(const uint8_t* b) {
  FrameEntry e;
  e.pts = get<int64_t>(b);
  e.duration = get<int64_t>(b + 8);
  e.offset = get<uint64_t>(b + 16);
  e.compressedSize = get<uint32_t>(b + 24);
  e.rawSize = get<uint32_t>(b + 28);
  e.box = {get<uint16_t>(b + 32), get<uint16_t>(b + 34), get<uint16_t>(b + 36),
           get<uint16_t>(b + 38)};
  return e;
}

MatteWriter::~MatteWriter() {
  close();
}

bool MatteWriter::open(const std::filesystem::path& path, uint32_t width, uint32_t height,
                       uint32_t timescale) {
  // A file still open from an earlier call is closed first, so its handle is not lost when m_file
  // is replaced.
  close();
  m_path = path;
  m_header = MatteHeader{};
  m_header.width = width;
  m_header.height = height;
  m_header.timescale = timescale;
  m_entries.clear();
  // Only a regular file (or none yet) is written: opening a pipe or a device would block.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A path that does not exist yet passes this test and is created by fopen.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return false;
  m_file = std::fopen(path.c_str(), "wb");
  if (!m_file) return false;
  const std::vector<uint8_t> placeholder(kHeaderSize, 0);
  // Flushed at once, so a destination that cannot take even the header fails here.
  if (!writeAll(m_file, placeholder.data(), placeholder.size()) || std::fflush(m_file) != 0) {
    std::fclose(m_file);
    // Cleared so that neither close nor the destructor closes the handle a second time.
    m_file = nullptr;
    removeWritten(path);
    return false;
  }
  // From here m_offset follows the end of the data written, and the first payload starts right
  // after the placeholder.
  m_offset = kHeaderSize;
  return true;
}

bool MatteWriter::append(const uint8_t* pixels, int64_t pts, int64_t duration,
                         const ContentBox& box) {
  if (!m_file) return false;
  // Computed in 64 bits because a box of 65535 × 65535 needs about 17 billion bytes; the limit is
  // tested before the value is narrowed to int.
  const uint64_t raw = uint64_t(box.w) * box.h * 4;
  if (raw > uint64_t(LZ4_MAX_INPUT_SIZE)) return false;
  const int rawSize = static_cast<int>(raw);
  const auto bound = static_cast<size_t>(LZ4_compressBound(rawSize));
  // The buffer only grows and is reused between frames. Being at least as large as the LZ4 bound,
  // it has room even for pixels that do not compress.
  if (bound > m_compressedCapacity) {
    m_compressed.reset(new char[bound]);
    m_compressedCapacity = bound;
  }
  const int compressed =
      LZ4_compress_default(reinterpret_cast<const char*>(pixels), m_compressed.get(), rawSize,
                           static_cast<int>(m_compressedCapacity));
  if (compressed <= 0) return false;
  if (!writeAll(m_file, m_compressed.get(), static_cast<size_t>(compressed))) return false;
  FrameEntry entry;
  entry.pts = pts;
  entry.duration = duration;
  entry.offset = m_offset;
  entry.compressedSize = static_cast<uint32_t>(compressed);
  entry.rawSize = static_cast<uint32_t>(rawSize);
  entry.box = box;
  m_entries.push_back(entry);
  // A first payload of 1000 bytes at offset 128 puts the next one at 1128.
  m_offset += static_cast<uint64_t>(compressed);
  return true;
}

bool MatteWriter::finalize(const std::string& json) {
  if (!m_file) return false;
  m_header.frameCount = static_cast<uint32_t>(m_entries.size());
  // The index starts where the payloads end. Two payloads of 1000 and 500 bytes give an index at
  // 1628, 96 bytes long, and the JSON at 1724.
  m_header.indexOffset = m_offset;
  m_header.indexBytes = uint64_t(m_entries.size()) * kEntrySize;
  m_header.jsonOffset = m_header.indexOffset + m_header.indexBytes;
  m_header.jsonBytes = json.size();
  bool ok = true;
  for (const auto& entry : m_entries) {
    const auto bytes = encodeEntry(entry);
    // After one failed write the later ones are skipped, yet control still reaches fclose, so the
    // handle is released on each path.
    ok = ok && writeAll(m_file, bytes.data(), bytes.size());
  }
  ok = ok && writeAll(m_file, json.data(), json.size());
  const auto header = encodeHeader(m_header);
  ok = ok && std::fseek(m_file, 0, SEEK_SET) == 0 && writeAll(m_file, header.data(), header.size());
  // The result of fclose counts, because buffered bytes may reach the disk only now and a full
  // disk can show up here.
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  if (ok && closed) return true;
  removeWritten(m_path);
  return false;
}

void MatteWriter::close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

bool MatteReader::open(const std::filesystem::path& path) {
  // A pipe or a device at that name would block or never end.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  // Opening at the end lets tellg report the size at once; the reads below seek back to the start
  // first.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = in.tellg();
  if (size < 0 || uint64_t(size) > kMaxFileBytes) return false;
  // The header is judged before the rest is read.
  if (uint64_t(size) >= kHeaderSize) {
    // Reading just the header spares loading up to 1 GiB of an unrelated file. A file shorter than
    // a header skips this block and is refused by accept.
    uint8_t head[kHeaderSize];
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(head), kHeaderSize)) return false;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0 ||
        decodeHeader(head).headerSize != kHeaderSize)
      return false;
  }
  std::vector<uint8_t> image(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(image.data()), size)) return false;
  return accept(std::move(image));
}

// All checks come before the first change to a member, so a refused image leaves the previously
// accepted file in place. Entries are decoded but not judged here; decodeFrame does that when a
// frame is asked for.
bool MatteReader::accept(std::vector<uint8_t> image) {
  const uint64_t size = image.size();
  if (size < kHeaderSize) return false;
  if (std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return false;
  const MatteHeader h = decodeHeader(image.data());
  if (h.headerSize != kHeaderSize) return false;
  // With both edges at most 8192, a full frame is at most 268435456 bytes.
  if (h.width < 1 || h.width > kMaxReadEdge || h.height < 1 || h.height > kMaxReadEdge)
    return false;
  // Subtracting after the comparison avoids a sum that could wrap: with size 1000 and offset 900,
  // a length near 2^64 would wrap the sum to a small number, but it is plainly more than the 100
  // bytes left.
  if (h.indexOffset > size || size - h.indexOffset < h.indexBytes) return false;
  // This ties frameCount to bytes really present in the image, which bounds both the reserve and
  // the loop below.
  if (h.indexBytes != uint64_t(h.frameCount) * kEntrySize) return false;
  if (h.jsonOffset > size || size - h.jsonOffset < h.jsonBytes) return false;

  m_entries.clear();
  m_entries.reserve(h.frameCount);
  for (uint32_t k = 0; k < h.frameCount; ++k)
    m_entries.push_back(decodeEntry(image.data() + h.indexOffset + uint64_t(k) * kEntrySize));
  m_json.assign(reinterpret_cast<const char*>(image.data() + h.jsonOffset), h.jsonBytes);
  m_header = h;
  // Moved last, because the entries and the JSON are copied out of the image above.
  m_image = std::move(image);
  return true;
}

// Checks the entry against the image and the frame size, but not against its content box; callers
// compare the size of out with the box. Once the entry checks pass, out is resized, so its old
// contents are lost even if decompression then fails.
bool MatteReader::decodeFrame(uint32_t k, std::vector<uint8_t>& out) const {
  // A reader that has accepted nothing has a frameCount of 0 and so fails here.
  if (k >= m_header.frameCount) return false;
  const FrameEntry& e = m_entries[k];
  const uint64_t size = m_image.size();
  if (e.offset > size || size - e.offset < e.compressedSize) return false;
  // No entry can ask for more memory than one full frame takes.
  if (uint64_t(e.rawSize) > uint64_t(m_header.width) * m_header.height * 4) return false;
  if (e.rawSize > uint32_t(LZ4_MAX_INPUT_SIZE) || e.compressedSize > uint32_t(INT32_MAX))
    return false;
  out.resize(e.rawSize);
  const int decoded = LZ4_decompress_safe(
      reinterpret_cast<const char*>(m_image.data() + e.offset), reinterpret_cast<char*>(out.data()),
      static_cast<int>(e.compressedSize), static_cast<int>(e.rawSize));
  // A short result fails too: the rest of out would hold bytes that do not belong to this frame.
  return decoded >= 0 && static_cast<uint32_t>(decoded) == e.rawSize;
}

}  // namespace clipveil

namespace clipveil {
namespace {

#if defined(__x86_64__)
// Eight pixels at a time with a byte shuffle; chosen at run time where the processor has AVX2.
__attribute__((target("avx2"))) size_t swapRedAndBlueAvx2(const uint8_t* in, uint8_t* out,
                                                          size_t count) {
  // The shuffle works within each 128-bit half, so the same 16 indices appear twice. Indices 2, 1,
  // 0, 3 exchange the first and third byte of a pixel and keep alpha.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                         0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), _mm256_shuffle_epi8(v, order));
  }
  // Returns how many pixels were done, a multiple of 8; the caller finishes the rest.
  return i;
}

bool hasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

// B, G, R, A to R, G, B, A for `count` pixels.
void swapRedAndBlue(const uint8_t* in, uint8_t* out, size_t count) {
  // One index runs through all stages: of 15 pixels, AVX2 takes 8, SSE2 the next 4 and the plain
  // loop the last 3.
  size_t i = 0;
#if defined(__x86_64__)
  if (hasAvx2()) i = swapRedAndBlueAvx2(in, out, count);
#endif
#if defined(__SSE2__)
  const __m128i keep = _mm_set1_epi32(int(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
    // Alpha and green stay while the outer colours trade places: the word 0xAABBCCDD splits into
    // AA00CC00, 00DD0000 and 000000BB, which join to 0xAADDCCBB.
    const __m128i swapped = _mm_or_si128(_mm_and_si128(v, keep),
                                         _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                                      _mm_and_si128(_mm_srli_epi32(v, 16), low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), swapped);
  }
#endif
  // Input and output must be separate buffers, since out[i * 4] is written before in[i * 4] is
  // read.
  for (; i < count; ++i) {
    out[i * 4] = in[i * 4 + 2];
    out[i * 4 + 1] = in[i * 4 + 1];
    out[i * 4 + 2] = in[i * 4];
    out[i * 4 + 3] = in[i * 4 + 3];
  }
}

}  // namespace

bool renderFrame(const MatteReader& reader, uint32_t k, std::vector<uint8_t>& scratch,
                 uint8_t* canvas) {
  if (!reader.decodeFrame(k, scratch)) return false;
  const MatteHeader& header = reader.header();
  const ContentBox& box = reader.entries()[k].box;
  // These checks precede the first write, which keeps the canvas untouched on failure and the row
  // arithmetic below from going negative.
  if (uint32_t(box.x) + box.w > header.width || uint32_t(box.y) + box.h > header.height)
    return false;
  // The decoded size comes from the entry's rawSize, which is independent of its box, so the two
  // must be compared before rows are copied.
  if (scratch.size() < size_t(box.w) * box.h * 4) return false;
  // Everything outside the box is cleared, the box is copied with B and R swapped: the canvas ends
  // up as if cleared whole and then drawn, without writing the box twice.
  const size_t rowBytes = size_t(header.width) * 4;
  std::memset(canvas, 0, rowBytes * box.y);
  for (uint32_t row = 0; row < box.h; ++row) {
    uint8_t* line = canvas + (size_t(box.y) + row) * rowBytes;
    std::memset(line, 0, size_t(box.x) * 4);
    std::memset(line + (size_t(box.x) + box.w) * 4, 0, (size_t(header.width) - box.x - box.w) * 4);
    swapRedAndBlue(scratch.data() + size_t(row) * box.w * 4, line + size_t(box.x) * 4, box.w);
  }
  std::memset(canvas + (size_t(box.y) + box.h) * rowBytes, 0,
              rowBytes * (size_t(header.height) - box.y - box.h));
  return true;
}

}  // namespace clipveil

namespace clipveil {

// A zeroed canvas with an empty m_drawn meets the class invariant before the first render.
CanvasRenderer::CanvasRenderer(uint32_t width, uint32_t height, PixelOrder order)
    : m_width(width), m_height(height), m_order(order), m_canvas(size_t(width) * height * 4, 0) {}

bool CanvasRenderer::render(const MatteReader& reader, uint32_t k) {
  const MatteHeader& header = reader.header();
  if (header.width != m_width || header.height != m_height) return false;
  // Decodes into m_scratch, leaving the canvas and m_drawn describing the previous frame until the
  // new box has passed its checks.
  if (!reader.decodeFrame(k, m_scratch)) return false;
  const ContentBox& box = reader.entries()[k].box;
  if (uint32_t(box.x) + box.w > m_width || uint32_t(box.y) + box.h > m_height) return false;
  if (m_scratch.size() < size_t(box.w) * box.h * 4) return false;
  const size_t rowBytes = size_t(m_width) * 4;
  // Clear what the previous frame drew outside the new box; everything else is zero already.
  for (uint32_t row = m_drawn.y; row < uint32_t(m_drawn.y) + m_drawn.h; ++row) {
    uint8_t* line = m_canvas.data() + row * rowBytes;
    const uint32_t from = m_drawn.x, to = uint32_t(m_drawn.x) + m_drawn.w;
    // This row of the old box lies above or below the new one, so its whole old span is cleared.
    if (row < box.y || row >= uint32_t(box.y) + box.h) {
      std::memset(line + size_t(from) * 4, 0, size_t(to - from) * 4);
      continue;
    }
    // Clears the old span on either side of the new box: old columns [10, 50) and new [20, 40)
    // clear [10, 20) and [40, 50). If the boxes do not overlap sideways, the clamps make one side
    // cover the whole old span and the other nothing.
    const uint32_t left = std::min<uint32_t>(to, box.x);
    if (from < left) std::memset(line + size_t(from) * 4, 0, size_t(left - from) * 4);
    const uint32_t right = std::max<uint32_t>(from, uint32_t(box.x) + box.w);
    if (right < to) std::memset(line + size_t(right) * 4, 0, size_t(to - right) * 4);
  }
  // Every pixel of the new box is overwritten, transparent ones included, so the overlap with the
  // old box needed no clearing.
  for (uint32_t row = 0; row < box.h; ++row) {
    const uint8_t* in = m_scratch.data() + size_t(row) * box.w * 4;
    uint8_t* out = m_canvas.data() + (size_t(box.y) + row) * rowBytes + size_t(box.x) * 4;
    if (m_order == PixelOrder::bgra)
      std::memcpy(out, in, size_t(box.w) * 4);
    else
      swapRedAndBlue(in, out, box.w);
  }
  // Set only after drawing: an earlier return must keep the old box, which is still what the
  // canvas shows and what the next render has to clear.
  m_drawn = box;
  return true;
}

}  // namespace clipveil
