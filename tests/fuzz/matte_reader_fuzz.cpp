// The matte file reader on arbitrary bytes: acceptance, every frame's decode and its rendering,
// as playback would do them on a damaged or hostile cache file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "matte/matte_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clipveil::MatteReader reader;
  if (!reader.accept(std::vector<uint8_t>(data, data + size))) return 0;
  const auto& header = reader.header();
  // Rendering needs a canvas of the whole frame; keep the fuzzer's memory bounded.
  if (uint64_t(header.width) * header.height > 1024 * 1024) return 0;
  std::vector<uint8_t> canvas(size_t(header.width) * header.height * 4), scratch;
  const uint32_t frames = std::min<uint32_t>(header.frameCount, 64);
  for (uint32_t k = 0; k < frames; ++k) {
    std::vector<uint8_t> box;
    reader.decodeFrame(k, box);
    clipveil::renderFrame(reader, k, scratch, canvas.data());
  }
  return 0;
}
