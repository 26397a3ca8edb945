#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "moxie/platform/voice_player.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOXIE_TSAN 1
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif
#endif

namespace moxie::platform {
namespace {

// libpulse is not instrumented, and the race detector is told to look away from it (its lock-free
// start-up of static locks looks like races): what its thread's lock orders between the GUI thread
// and the callbacks is told to the detector here. Nothing in other builds.
void lockTaken([[maybe_unused]] pa_threaded_mainloop* loop) {
#ifdef MOXIE_TSAN
  __tsan_acquire(loop);
#endif
}
void lockGiven([[maybe_unused]] pa_threaded_mainloop* loop) {
#ifdef MOXIE_TSAN
  __tsan_release(loop);
#endif
}

// The whole recording when it is a regular file of a voice line's size; opened without blocking,
// so that a pipe planted at its name cannot stall the window.
std::optional<std::string> readRecording(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      static_cast<uint64_t>(status.st_size) <= kMaxVoiceLineBytes) {
    std::string data(static_cast<size_t>(status.st_size), '\0');
    size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    data.resize(filled);
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

pa_sample_format_t sampleFormatOf(Wave::Sample sample) {
  switch (sample) {
    case Wave::Sample::uint8:
      return PA_SAMPLE_U8;
    case Wave::Sample::int16:
      return PA_SAMPLE_S16LE;
    case Wave::Sample::int24:
      return PA_SAMPLE_S24LE;
    case Wave::Sample::int32:
      return PA_SAMPLE_S32LE;
    case Wave::Sample::float32:
      return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_INVALID;
}

// The lock of the PulseAudio thread: while it is held, none of the player's callbacks runs.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : m_loop(loop) {
    pa_threaded_mainloop_lock(loop);
    lockTaken(loop);
  }
  ~Locked() {
    lockGiven(m_loop);
    pa_threaded_mainloop_unlock(m_loop);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* m_loop;
};

// A stream cut before the server confirmed it cannot be disconnected yet: it is handed this
// handler with the player's reference, and disconnected once ready. It knows nothing of the
// player, so it may outlive it (the context's end fails it).
void disconnectWhenReady(pa_stream* stream, void*) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      pa_stream_disconnect(stream);
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_stream_unref(stream);
      break;
    default:
      break;
  }
}

// Plays voice lines on the PulseAudio server (or PipeWire's PulseAudio service) through libpulse
// on a thread of its own: each line is a playback stream of the file's own sample format, fed from
// memory by that thread, drained and disconnected once written in full, and disconnected at once
// when cut, which silences it on the server. The GUI thread only starts and cuts streams, under
// the thread's lock, and never waits for the server. A connection that failed (no server, or the
// server went away) is made again by the next line, which plays once it is up.
class PulseVoicePlayer final : public VoicePlayer {
 public:
  PulseVoicePlayer() : m_loop(pa_threaded_mainloop_new()) {
    if (!m_loop) return;
    pa_threaded_mainloop_set_name(m_loop.get(), "moxie-voice");
    if (pa_threaded_mainloop_start(m_loop.get()) < 0) {
      m_loop.reset();
      return;
    }
    const Locked locked(m_loop.get());
    connect();
  }

  ~PulseVoicePlayer() override {
    if (!m_loop) return;
    {
      const Locked locked(m_loop.get());
      m_closing = true;
      cut();
      dropContext();
      // A context being made is let go on the player's thread; the library keeps what it needs
      // for that until it has run.
      while (m_making) {
        lockGiven(m_loop.get());
        pa_threaded_mainloop_wait(m_loop.get());
        lockTaken(m_loop.get());
      }
    }
    pa_threaded_mainloop_stop(m_loop.get());
  }

  void play(const std::filesystem::path& file) override {
    if (!m_loop) return;
    std::optional<std::string> bytes = readRecording(file);
    std::optional<Wave> wave;
    if (bytes) wave = parseWave(*bytes);
    const Locked locked(m_loop.get());
    cut();
    if (!wave) return;
    const pa_sample_spec spec{sampleFormatOf(wave->sample), static_cast<uint32_t>(wave->sampleRate),
                              static_cast<uint8_t>(wave->channels)};
    if (!pa_sample_spec_valid(&spec)) return;
    m_sound = std::make_unique<Sound>();
    m_sound->spec = spec;
    m_sound->bytes = std::move(*bytes);
    m_sound->next = wave->dataOffset;
    m_sound->end = wave->dataOffset + wave->dataSize;
    if (m_context && pa_context_get_state(m_context.get()) == PA_CONTEXT_READY)
      start();
    else
      connect();  // the line plays once connected
  }

  void stop() override {
    if (!m_loop) return;
    const Locked locked(m_loop.get());
    cut();
  }

 private:
  // The line now playing or waiting for the connection. Only touched under the thread's lock.
  struct Sound {
    pa_sample_spec spec{};
    std::string bytes;
    size_t next = 0;              // the next byte to write
    size_t end = 0;               // past the last byte of sound
    pa_stream* stream = nullptr;  // the player's reference
    pa_operation* drain = nullptr;
    bool drained = false;  // and disconnected
  };

  struct LoopFree {
    void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
  };
  struct ContextUnref {
    void operator()(pa_context* context) const { pa_context_unref(context); }
  };

  // Connects unless connected or on the way; under the lock, on the GUI thread. The context is
  // made on the player's thread without the lock: making one may ask the X display where the
  // server is, which must hold up neither the GUI thread nor a line being cut meanwhile.
  void connect() {
    if (m_making || (m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context.get()))))
      return;
    dropContext();
    m_making = true;
    pa_threaded_mainloop_once_unlocked(m_loop.get(), &PulseVoicePlayer::makeContext, this);
  }

  // On the player's thread, without the lock; a player that is going waits for it.
  static void makeContext(pa_threaded_mainloop* loop, void* self) {
    auto& player = *static_cast<PulseVoicePlayer*>(self);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "moxie");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "moxie");
    pa_context* context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "萌栖", properties);
    pa_proplist_free(properties);
    const Locked locked(loop);
    player.m_making = false;
    pa_threaded_mainloop_signal(loop, 0);
    if (!context) {
      player.cut();
      return;
    }
    if (player.m_closing) {
      pa_context_unref(context);
      return;
    }
    player.m_context.reset(context);
    pa_context_set_state_callback(context, &PulseVoicePlayer::contextChanged, self);
    // Never starts a sound server of its own: the desktop session owns that.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      player.cut();
      player.dropContext();
    }
  }

  // Under the lock, with no stream of the player's left on the context.
  void dropContext() {
    if (!m_context) return;
    pa_context_set_state_callback(m_context.get(), nullptr, nullptr);
    pa_context_disconnect(m_context.get());
    m_context.reset();
  }

  // Starts the waiting line's stream; under the lock, connected.
  void start() {
    Sound& sound = *m_sound;
    pa_channel_map channels;
    pa_channel_map_init_extend(&channels, sound.spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "voice line");
    sound.stream = pa_stream_new_with_proplist(m_context.get(), "voice line", &sound.spec,
                                               &channels, properties);
    pa_proplist_free(properties);
    if (!sound.stream) {
      m_sound.reset();
      return;
    }
    pa_stream_set_state_callback(sound.stream, &PulseVoicePlayer::streamChanged, this);
    pa_stream_set_write_callback(sound.stream, &PulseVoicePlayer::writable, this);
    // A quarter of a second ahead of the sound card: what is written at once (under the lock)
    // and what the server holds stay small whatever the line's rate.
    const pa_buffer_attr buffer{
        static_cast<uint32_t>(-1), static_cast<uint32_t>(pa_usec_to_bytes(250'000, &sound.spec)),
        static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
    if (pa_stream_connect_playback(sound.stream, nullptr, &buffer, PA_STREAM_NOFLAGS, nullptr,
                                   nullptr) < 0)
      cut();
  }

  // Ends the line now playing or waiting, on the server too; under the lock. Afterwards none of
  // its callbacks runs again.
  void cut() {
    const std::unique_ptr<Sound> sound = std::move(m_sound);
    if (!sound || !sound->stream) return;
    pa_stream* stream = sound->stream;
    if (sound->drain) {
      if (pa_operation_get_state(sound->drain) == PA_OPERATION_RUNNING)
        pa_operation_cancel(sound->drain);
      pa_operation_unref(sound->drain);
    }
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
      pa_stream_set_state_callback(stream, &disconnectWhenReady, nullptr);
      return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY && !sound->drained)
      pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  // The sound of `stream` when it is the line now playing.
  Sound* current(pa_stream* stream) {
    return m_sound && m_sound->stream == stream ? m_sound.get() : nullptr;
  }

  // The callbacks run on the PulseAudio thread, under its lock.
  class InCallback {
   public:
    explicit InCallback(PulseVoicePlayer& player) : m_loop(player.m_loop.get()) {
      lockTaken(m_loop);
    }
    ~InCallback() { lockGiven(m_loop); }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

   private:
    pa_threaded_mainloop* m_loop;
  };

  static void contextChanged(pa_context* context, void* self) {
    auto& player = *static_cast<PulseVoicePlayer*>(self);
    const InCallback held(player);
    if (context != player.m_context.get()) return;
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        if (player.m_sound && !player.m_sound->stream) player.start();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // Gone with the server: silent, and the next line connects again.
        player.cut();
        break;
      default:
        break;
    }
  }

  static void streamChanged(pa_stream* stream, void* self) {
    auto& player = *static_cast<PulseVoicePlayer*>(self);
    const InCallback held(player);
    if (!player.current(stream)) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) player.cut();
  }

  static void writable(pa_stream* stream, size_t length, void* self) {
    auto& player = *static_cast<PulseVoicePlayer*>(self);
    const InCallback held(player);
    Sound* sound = player.current(stream);
    if (!sound || sound->drain) return;
    const size_t count = std::min(length, sound->end - sound->next);
    // Copied by the library: the line's bytes may go as soon as the last of them is written.
    if (count > 0 && pa_stream_write(stream, sound->bytes.data() + sound->next, count, nullptr, 0,
                                     PA_SEEK_RELATIVE) < 0) {
      player.cut();
      return;
    }
    sound->next += count;
    if (sound->next < sound->end) return;
    std::string().swap(sound->bytes);
    // Draining also starts a line shorter than the server's buffer.
    sound->drain = pa_stream_drain(stream, &PulseVoicePlayer::drained, self);
    if (!sound->drain) player.cut();
  }

  static void drained(pa_stream* stream, int, void* self) {
    auto& player = *static_cast<PulseVoicePlayer*>(self);
    const InCallback held(player);
    Sound* sound = player.current(stream);
    if (!sound || sound->drained) return;
    // Heard to its end: the server's stream goes; the line's record stays until the next call.
    sound->drained = true;
    if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  }

  std::unique_ptr<pa_threaded_mainloop, LoopFree> m_loop;
  std::unique_ptr<pa_context, ContextUnref> m_context;
  bool m_making = false;   // a context is being made on the player's thread
  bool m_closing = false;  // the player is going
  std::unique_ptr<Sound> m_sound;
};

}  // namespace

std::unique_ptr<VoicePlayer> platformVoicePlayer() {
  return std::make_unique<PulseVoicePlayer>();
}

}  // namespace moxie::platform
