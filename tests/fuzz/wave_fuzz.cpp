// The voice player's WAV reader on arbitrary bytes: what it accepts lies inside the file and holds
// whole frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "moxie/platform/voice_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace moxie::platform;
  const auto wave = parseWave(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wave) return 0;
  const size_t frame = bytesPerSample(wave->sample) * static_cast<size_t>(wave->channels);
  if (wave->dataSize == 0 || frame == 0 || wave->dataSize % frame != 0 || wave->dataOffset > size ||
      wave->dataSize > size - wave->dataOffset)
    __builtin_trap();
  return 0;
}
