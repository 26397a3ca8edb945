#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>
#include <QMediaDevices>
#include <QTimer>

#include "moxie/platform/voice_player.h"

namespace moxie::platform {
namespace {

// The whole recording when it is a regular file of a voice line's size; opened without blocking,
// so that a pipe planted at its name cannot stall the window.
std::optional<QByteArray> readRecording(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<QByteArray> bytes;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      static_cast<uint64_t>(status.st_size) <= kMaxVoiceLineBytes) {
    QByteArray data(static_cast<qsizetype>(status.st_size), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < data.size()) {
      const ssize_t got =
          ::read(fd, data.data() + filled, static_cast<size_t>(data.size() - filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += got;
    }
    data.truncate(filled);
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

// 24-bit samples widened to the top of 32-bit ones, which every output takes.
QByteArray widen24(const char* data, size_t size) {
  QByteArray wide(static_cast<qsizetype>(size / 3 * 4), Qt::Uninitialized);
  char* out = wide.data();
  for (size_t i = 0; i + 3 <= size; i += 3) {
    *out++ = 0;
    *out++ = data[i];
    *out++ = data[i + 1];
    *out++ = data[i + 2];
  }
  return wide;
}

QAudioFormat::SampleFormat sampleFormatOf(Wave::Sample sample) {
  switch (sample) {
    case Wave::Sample::uint8:
      return QAudioFormat::UInt8;
    case Wave::Sample::int16:
      return QAudioFormat::Int16;
    case Wave::Sample::int24:
    case Wave::Sample::int32:
      return QAudioFormat::Int32;
    case Wave::Sample::float32:
      return QAudioFormat::Float;
  }
  return QAudioFormat::Unknown;
}

// How long a sound that was handed out in full keeps its output beyond the output's buffer.
constexpr int kDrainMarginMs = 250;

// Each sound gets its own audio output, fed from memory and dropped when it has played or is cut.
// (QSoundEffect is not used: after a file it cannot decode, releasing any sound blocks the GUI
// thread for good in Qt 6.4.)
class AudioSinkVoicePlayer final : public VoicePlayer {
 public:
  ~AudioSinkVoicePlayer() override { stop(); }

  void play(const std::filesystem::path& file) override {
    stop();
    const auto bytes = readRecording(file);
    if (!bytes) return;
    const auto wave = parseWave(std::string_view(bytes->constData(), bytes->size()));
    if (!wave) return;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return;
    QAudioFormat format;
    format.setSampleRate(wave->sampleRate);
    format.setChannelCount(wave->channels);
    format.setSampleFormat(sampleFormatOf(wave->sample));
    const char* data = bytes->constData() + wave->dataOffset;
    auto sink = std::make_unique<QAudioSink>(device, format);
    auto* buffer = new QBuffer(sink.get());
    buffer->setData(wave->sample == Wave::Sample::int24
                        ? widen24(data, wave->dataSize)
                        : QByteArray(data, static_cast<qsizetype>(wave->dataSize)));
    buffer->open(QIODevice::ReadOnly);
    QAudioSink* raw = sink.get();
    // Sinks are told apart by their number, not their address: a new sink may reuse a freed one's.
    const uint64_t sound = ++m_sounds;
    QObject::connect(
        raw, &QAudioSink::stateChanged, &m_context, [this, raw, sound](QAudio::State state) {
          if (sound != m_sounds || state != QAudio::IdleState) return;
          // Everything was handed to the output, whose own buffer still sounds: the sink goes once
          // that has been heard (closing it drops what is buffered).
          const int bytesPerSecond = raw->format().bytesForDuration(1'000'000);
          const int bufferedMs =
              bytesPerSecond > 0 ? static_cast<int>(raw->bufferSize() * 1000 / bytesPerSecond) : 0;
          QTimer::singleShot(bufferedMs + kDrainMarginMs, &m_context, [this, sound] {
            if (sound == m_sounds) m_sink.reset();
          });
        });
    sink->start(buffer);
    if (sink->state() == QAudio::StoppedState) return;  // the output would not open
    m_sink = std::move(sink);
  }

  void stop() override {
    ++m_sounds;
    if (!m_sink) return;
    const auto sink = std::move(m_sink);
    sink->reset();  // drops what is queued, so the sound ends now rather than when drained
    sink->stop();
  }

 private:
  QObject m_context;  // ends the sinks' callbacks with the player
  std::unique_ptr<QAudioSink> m_sink;
  uint64_t m_sounds = 0;  // the number of the sound now playing; each play and stop moves it on
};

}  // namespace

std::unique_ptr<VoicePlayer> platformVoicePlayer() {
  return std::make_unique<AudioSinkVoicePlayer>();
}

}  // namespace moxie::platform
