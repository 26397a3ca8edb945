// The voice player's reading of WAV files, and its silence where nothing can be heard. What it
// really plays is checked on the desktop's sound server by tests/e2e/voice_player_e2e.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include "moxie/platform/voice_player.h"
#include "temp_folder.h"

namespace moxie::platform {
namespace {

using testing::TempFolder;
using testing::writeText;
using namespace std::string_literals;

std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& body) {
  return id + le32(static_cast<uint32_t>(body.size())) + body + (body.size() % 2 ? "\0"s : "");
}
std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                std::optional<uint16_t> extensibleTag = std::nullopt) {
  const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
  std::string body =
      le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
  if (extensibleTag)
    body += le16(22) + le16(bits) + le32(0) + le16(*extensibleTag) + std::string(14, '\x01');
  return chunk("fmt ", body);
}
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

TEST(ParseWave, TheFormatsThePlayerTakes) {
  const std::string pcm(400, '\x10');
  const struct {
    const char* scenario;
    std::string bytes;
    std::optional<Wave> wave;  // dataOffset and dataSize compared
  } cases[] = {
      {"16-bit mono", riff(fmt(1, 1, 22050, 16) + chunk("data", pcm)),
       Wave{Wave::Sample::int16, 1, 22050, 44, 400}},
      {"8-bit stereo", riff(fmt(1, 2, 8000, 8) + chunk("data", pcm)),
       Wave{Wave::Sample::uint8, 2, 8000, 44, 400}},
      {"24-bit stereo: whole frames only", riff(fmt(1, 2, 48000, 24) + chunk("data", pcm)),
       Wave{Wave::Sample::int24, 2, 48000, 44, 396}},
      {"32-bit float", riff(fmt(3, 1, 44100, 32) + chunk("data", pcm)),
       Wave{Wave::Sample::float32, 1, 44100, 44, 400}},
      {"extensible PCM", riff(fmt(0xFFFE, 2, 44100, 16, 1) + chunk("data", pcm)),
       Wave{Wave::Sample::int16, 2, 44100, 68, 400}},
      {"other chunks first, odd one padded",
       riff(chunk("LIST", "abc") + fmt(1, 1, 22050, 16) + chunk("fact", "1234") +
            chunk("data", pcm)),
       Wave{Wave::Sample::int16, 1, 22050, 68, 400}},
      {"data cut short plays as far as it goes",
       riff(fmt(1, 1, 22050, 16)) + "data" + le32(100000) + pcm.substr(0, 301),
       Wave{Wave::Sample::int16, 1, 22050, 44, 300}},
      {"not RIFF", "RIFX" + riff(fmt(1, 1, 22050, 16) + chunk("data", pcm)).substr(4),
       std::nullopt},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", std::nullopt},
      {"data before the format", riff(chunk("data", pcm) + fmt(1, 1, 22050, 16)), std::nullopt},
      {"no data", riff(fmt(1, 1, 22050, 16)), std::nullopt},
      {"empty data", riff(fmt(1, 1, 22050, 16) + chunk("data", "")), std::nullopt},
      {"compressed", riff(fmt(2, 1, 22050, 4) + chunk("data", pcm)), std::nullopt},
      {"12-bit", riff(fmt(1, 1, 22050, 12) + chunk("data", pcm)), std::nullopt},
      {"64-bit float", riff(fmt(3, 1, 22050, 64) + chunk("data", pcm)), std::nullopt},
      {"extensible compressed", riff(fmt(0xFFFE, 1, 22050, 16, 2) + chunk("data", pcm)),
       std::nullopt},
      {"no channels", riff(fmt(1, 0, 22050, 16) + chunk("data", pcm)), std::nullopt},
      {"nine channels", riff(fmt(1, 9, 22050, 16) + chunk("data", pcm)), std::nullopt},
      {"absurd rate", riff(fmt(1, 1, 4'000'000'000u, 16) + chunk("data", pcm)), std::nullopt},
      {"format chunk longer than the file", riff("fmt " + le32(1000) + "x"), std::nullopt},
      {"a chunk longer than the file", riff(chunk("LIST", "ab").substr(0, 4) + le32(0xFFFFFFFF)),
       std::nullopt},
      {"an odd chunk at the end without its pad byte",
       riff(fmt(1, 1, 22050, 16) + "LIST" + le32(3) + "abc"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto wave = parseWave(c.bytes);
    ASSERT_EQ(wave.has_value(), c.wave.has_value()) << c.scenario;
    if (!wave) continue;
    EXPECT_EQ(wave->sample, c.wave->sample) << c.scenario;
    EXPECT_EQ(wave->channels, c.wave->channels) << c.scenario;
    EXPECT_EQ(wave->sampleRate, c.wave->sampleRate) << c.scenario;
    EXPECT_EQ(wave->dataOffset, c.wave->dataOffset) << c.scenario;
    EXPECT_EQ(wave->dataSize, c.wave->dataSize) << c.scenario;
  }
}

// Without a sound server every call returns at once and nothing breaks, whatever the file is; a
// pipe at the file's name is not waited on.
TEST(VoicePlayer, SilentAndHarmlessWithoutASoundDevice) {
  // A server that is not there (and none is started).
  qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
  TempFolder dir;
  writeText(dir / "line.wav", riff(fmt(1, 1, 22050, 16) + chunk("data", std::string(44100, 0))));
  writeText(dir / "not_a_sound.wav", "not a sound");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  auto player = platformVoicePlayer();
  for (const char* name :
       {"line.wav", "missing.wav", "not_a_sound.wav", "pipe.wav", ".", "line.wav"}) {
    player->play(dir / name);
    QCoreApplication::processEvents();
  }
  player->stop();
  player->stop();
  player->play(dir / "line.wav");
  player.reset();  // going away while a line was asked for
  QCoreApplication::processEvents();
}

// An X display on TCP that takes connections and answers none, until released or 20 s have
// passed; then it closes them, which fails the clients' connects, and takes no more.
class SilentDisplay {
 public:
  SilentDisplay() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(m_listener, 16);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);  // an ephemeral port, above X's 6000
    m_thread = std::thread([this] { serve(); });
  }
  ~SilentDisplay() {
    release();
    m_thread.join();
  }
  std::string name() const { return "127.0.0.1:" + std::to_string(m_port - 6000); }
  int asked() const { return m_asked; }
  bool answered() const { return m_answered; }
  void release() { m_released = true; }

 private:
  void serve() {
    std::vector<int> held;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_released && std::chrono::steady_clock::now() < end) {
      pollfd listener{m_listener, POLLIN, 0};
      if (::poll(&listener, 1, 20) <= 0) continue;
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      held.push_back(client);
      ++m_asked;
    }
    m_answered = true;
    for (const int client : held) ::close(client);
    ::close(m_listener);  // later connections are refused at once
  }

  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<int> m_asked{0};
  std::atomic<bool> m_answered{false}, m_released{false};
};

// Scenario: over SSH with X forwarding and no sound server, the sound library asked the display
// where the server was on the GUI thread, holding the pet up for a display round trip at every
// voice line (and for good when the display did not answer).
TEST(VoicePlayer, AskingTheDisplayForTheSoundServerHoldsNoCall) {
  SilentDisplay display;
  const QByteArray ssh = qgetenv("SSH_CONNECTION"), x = qgetenv("DISPLAY");
  qputenv("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22");
  qputenv("DISPLAY", QByteArray::fromStdString(display.name()));
  qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
  TempFolder dir;
  writeText(dir / "line.wav", riff(fmt(1, 1, 22050, 16) + chunk("data", std::string(4410, 0))));
  auto player = platformVoicePlayer();
  for (int i = 0; i < 3; ++i) player->play(dir / "line.wav");
  player->stop();
  const QDeadlineTimer deadline(10'000);
  while (display.asked() == 0 && !deadline.hasExpired())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(display.asked(), 1) << "the display was never asked";
  EXPECT_FALSE(display.answered()) << "the calls waited for the display";
  display.release();
  player.reset();
  qputenv("SSH_CONNECTION", ssh);
  if (ssh.isNull()) qunsetenv("SSH_CONNECTION");
  qputenv("DISPLAY", x);
  if (x.isNull()) qunsetenv("DISPLAY");
}

}  // namespace
}  // namespace moxie::platform
