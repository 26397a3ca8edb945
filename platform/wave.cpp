/*
 * Finds the samples in a RIFF/WAVE recording held in memory, without copying them. parseWave walks
 * the chunks in file order: the format chunk fills a Wave once sampleOf has mapped its tag and bit
 * depth, then the data chunk adds offset and size and ends the walk. Unsupported or inconsistent
 * input gives nullopt.
 */
#include <algorithm>
#include <cstdint>

#include "moxie/platform/voice_player.h"

namespace moxie::platform {
namespace {

// Shifts in the highest byte first: 44 AC 00 00 becomes 0x0000AC44, or 44100. The cast keeps bytes
// above 0x7F from sign-extending; the caller must have checked that four bytes exist at `at`.
uint32_t le32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint16_t le16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

std::optional<Wave::Sample> sampleOf(uint16_t tag, uint16_t bits) {
  if (tag == kPcm) {
    switch (bits) {
      case 8:
        return Wave::Sample::uint8;
      case 16:
        return Wave::Sample::int16;
      case 24:
        return Wave::Sample::int24;
      case 32:
        return Wave::Sample::int32;
      default:
        return std::nullopt;
    }
  }
  if (tag == kFloat && bits == 32) return Wave::Sample::float32;
  return std::nullopt;
}

}  // namespace

size_t bytesPerSample(Wave::Sample sample) {
  switch (sample) {
    case Wave::Sample::uint8:
      return 1;
    case Wave::Sample::int16:
      return 2;
    case Wave::Sample::int24:
      return 3;
    case Wave::Sample::int32:
    case Wave::Sample::float32:
      return 4;
  }
  return 0;
}

std::optional<Wave> parseWave(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return std::nullopt;
  std::optional<Wave> wave;
  size_t at = 12;
  // The first test guards the subtraction: an odd-sized last chunk without its pad byte leaves
  // `at` one past the end, and the unsigned difference would wrap.
  while (at <= bytes.size() && bytes.size() - at >= 8) {
    const std::string_view id = bytes.substr(at, 4);
    const size_t size = le32(bytes, at + 4);
    const size_t body = at + 8;
    const size_t available = bytes.size() - body;
    if (id == "fmt ") {
      if (size < 16 || size > available) return std::nullopt;
      uint16_t tag = le16(bytes, body);
      const uint16_t channels = le16(bytes, body + 2);
      const uint32_t rate = le32(bytes, body + 4);
      const uint16_t blockAlign = le16(bytes, body + 12);
      const uint16_t bits = le16(bytes, body + 14);
      // The extensible layout names the real format in the first two bytes of its sub-format.
      if (tag == kExtensible) {
        if (size < 40) return std::nullopt;
        tag = le16(bytes, body + 24);
      }
      const auto sample = sampleOf(tag, bits);
      // sampleOf admits only 8, 16, 24 or 32 bits, so the division is exact: 16-bit stereo needs a
      // block of 2 * 2 = 4 bytes.
      if (!sample || channels < 1 || channels > 8 || rate < 1000 || rate > 384000 ||
          blockAlign != channels * (bits / 8))
        return std::nullopt;
      wave = Wave{*sample, channels, static_cast<int>(rate), 0, 0};
    } else if (id == "data") {
      if (!wave) return std::nullopt;  // the format comes first
      const size_t frameBytes = static_cast<size_t>(wave->channels) * bytesPerSample(wave->sample);
      // The chunk may claim more than is there, as in a cut-off recording; what exists is used, in
      // whole frames: 1003 bytes of 16-bit stereo give 1000.
      const size_t usable = std::min(size, available);
      wave->dataOffset = body;
      wave->dataSize = usable - usable % frameBytes;
      if (wave->dataSize == 0) return std::nullopt;
      return wave;
    }
    if (size > available) return std::nullopt;
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return std::nullopt;
}

}  // namespace moxie::platform
