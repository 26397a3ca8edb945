#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace moxie::platform {

// Plays short voice recordings (WAV): one sound at a time, started without waiting for it, cut by
// the next sound or by stop(). A file that cannot be played and a machine without a sound device
// are silent, never an error, and so is a sound server that went away until it is back. Called
// from one thread (the GUI thread); no call waits for the sound server.
class VoicePlayer {
 public:
  virtual ~VoicePlayer() = default;
  // Starts `file`, cutting whatever plays.
  virtual void play(const std::filesystem::path& file) = 0;
  // Stops any sound of this player.
  virtual void stop() = 0;
};

// The player of this platform (PulseAudio's client library here). One per pet window.
std::unique_ptr<VoicePlayer> platformVoicePlayer();

// The largest recording the player reads; a voice line is a few seconds.
inline constexpr size_t kMaxVoiceLineBytes = 16 * 1024 * 1024;

// The sound data of a WAV file the player can play: PCM of 8 (unsigned), 16, 24 or 32 bits, or
// 32-bit floating point, 1 to 8 channels at 1 kHz to 384 kHz, plain or in the extensible layout.
struct Wave {
  enum class Sample { uint8, int16, int24, int32, float32 };
  Sample sample = Sample::int16;
  int channels = 0;
  int sampleRate = 0;
  size_t dataOffset = 0;  // into the file
  size_t dataSize = 0;    // whole frames only; a data chunk cut short is played as far as it goes
};

size_t bytesPerSample(Wave::Sample sample);

// None for anything else, including a file without sound data.
std::optional<Wave> parseWave(std::string_view bytes);

}  // namespace moxie::platform
