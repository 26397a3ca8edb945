// The voice player under abuse, on a PulseAudio server of the test's own (a null sink): thousands
// of plays, cuts and replacements at random moments, players made and dropped while they sound,
// and the server killed and started again in the middle. The process must live through it, and a
// player that lived through the restart must play again once the server is back.
//
// Scenario: a voice line cut while the sound server was still serving the previous one aborted the
// whole app inside the sound library; a server that went away left the pet mute for good.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "moxie/platform/voice_player.h"
#include "temp_folder.h"

namespace moxie::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A 16-bit PCM WAV file with a sine tone.
void writeTone(const fs::path& file, int rate, int channels, double seconds) {
  const auto frames = static_cast<uint32_t>(rate * seconds);
  const auto bytes = frames * 2 * static_cast<uint32_t>(channels);
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      u16(static_cast<uint16_t>(
          static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / rate))));
}

// Runs the event loop for `ms` milliseconds, as the pet window's loop runs between its calls.
void spin(int ms) {
  const QDeadlineTimer deadline(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (!deadline.hasExpired());
}

// Starts `program` with `arguments` and the environment plus `extra`, its output into `output`.
// posix_spawn rather than QProcess: the child runs no instrumented code before it execs, which the
// thread sanitizer needs of a process with threads. The children get neither the display nor the
// session bus: the sound server would claim its well-known name on the bus (a desktop's own sound
// server may hold it), and the sound library would ask the display where a server is.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& extra, const fs::path& output) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(extra);
  const auto withheld = [](std::string_view entry) {
    for (const std::string_view name : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "HOME="})
      if (entry.starts_with(name)) return true;
    return false;
  };
  for (char** entry = environ; *entry; ++entry)
    if (!withheld(*entry)) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `ms` for `pid` to end; its exit status, or none (then it is killed).
std::optional<int> reap(pid_t pid, int ms) {
  const QDeadlineTimer deadline(ms);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (deadline.hasExpired()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ::usleep(5000);
  }
  return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

// A PulseAudio server with one null sink on a socket of its own; killed and started again on the
// same socket. The socket lives in a short folder of its own under /tmp: a socket's path holds at
// most 107 bytes, which a temporary folder named after a long TMPDIR can exceed.
class SoundServer {
 public:
  explicit SoundServer(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir / "runtime");
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "home");
    std::string socketDir = "/tmp/moxie-pulse.XXXXXX";
    if (::mkdtemp(socketDir.data())) m_socketDir = socketDir;
    m_socket = m_socketDir.empty() ? dir / "native" : m_socketDir / "native";
  }
  ~SoundServer() {
    kill();
    std::error_code ignored;
    if (!m_socketDir.empty()) fs::remove_all(m_socketDir, ignored);
  }

  // What the server and the last listing printed, for a failure's message.
  std::string log() const {
    return "server log:\n" + testing::readText(m_dir / "server.log") + "\nlast listing:\n" +
           testing::readText(m_dir / "pactl.out");
  }

  std::string address() const { return "unix:" + m_socket.string(); }

  bool start() {
    m_pid = spawn(
        "pulseaudio",
        {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
         "module-null-sink sink_name=stress", "-L",
         "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" +
             m_socket.string()},
        {"PULSE_RUNTIME_PATH=" + (m_dir / "runtime").string(),
         "PULSE_STATE_PATH=" + (m_dir / "state").string(), "HOME=" + (m_dir / "home").string()},
        m_dir / "server.log");
    if (m_pid < 0) return false;
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
      if (pactl({"info"}).has_value()) return true;
      spin(50);
    }
    return false;
  }

  void kill() {
    if (m_pid < 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  // How many streams play into the server now.
  std::optional<int> playing() const {
    const auto listing = pactl({"list", "short", "sink-inputs"});
    if (!listing) return std::nullopt;
    return static_cast<int>(std::count(listing->begin(), listing->end(), '\n'));
  }

 private:
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    const fs::path output = m_dir / "pactl.out";
    fs::remove(output);
    const pid_t pid =
        spawn("pactl", arguments,
              {"PULSE_SERVER=" + address(), "HOME=" + (m_dir / "home").string()}, output);
    if (pid < 0 || reap(pid, 5000) != 0) return std::nullopt;
    return testing::readText(output);
  }

  fs::path m_dir;
  fs::path m_socketDir;
  fs::path m_socket;
  pid_t m_pid = -1;
};

// Whether the server comes to have streams playing into it (or none) within a few seconds.
bool playingBecomes(const SoundServer& server, bool playing) {
  const QDeadlineTimer deadline(5000);
  while (!deadline.hasExpired()) {
    if (const auto streams = server.playing(); streams && (*streams > 0) == playing) return true;
    spin(20);
  }
  return false;
}

TEST(VoicePlayerStress, LivesThroughCutsReplacementsAndARestartOfTheSoundServer) {
  if (QStandardPaths::findExecutable("pulseaudio").isEmpty() ||
      QStandardPaths::findExecutable("pactl").isEmpty())
    GTEST_SKIP() << "no pulseaudio here";
  TempFolder dir;
  SoundServer server(dir / "pulse");
  // Named before any player connects; each test runs in a process of its own.
  qputenv("PULSE_SERVER", QByteArray::fromStdString(server.address()));
  ASSERT_TRUE(server.start()) << "the test's own sound server did not start\n" << server.log();

  writeTone(dir / "blip.wav", 22050, 1, 0.03);
  writeTone(dir / "short.wav", 44100, 2, 0.25);
  writeTone(dir / "long.wav", 48000, 1, 3.0);
  writeTone(dir / "odd_rate.wav", 11025, 1, 0.6);
  { std::ofstream(dir / "not_a_sound.wav") << "RIFF not a sound"; }
  const std::vector<fs::path> files = {dir / "blip.wav",    dir / "short.wav",
                                       dir / "long.wav",    dir / "odd_rate.wav",
                                       dir / "missing.wav", dir / "not_a_sound.wav"};

  auto first = platformVoicePlayer();
  first->play(dir / "long.wav");
  ASSERT_TRUE(playingBecomes(server, true)) << "a sound never reached the test's own server\n"
                                            << server.log();
  first->stop();

  const uint32_t seed =
      qEnvironmentVariableIsSet("MOXIE_STRESS_SEED")
          ? static_cast<uint32_t>(qEnvironmentVariableIntValue("MOXIE_STRESS_SEED"))
          : std::random_device{}();
  std::printf("seed %u (MOXIE_STRESS_SEED repeats it)\n", seed);
  std::fflush(stdout);
  std::mt19937 random(seed);
  const auto below = [&random](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };

  // The player of a long-lived pet window, and others that come and go.
  std::vector<std::unique_ptr<VoicePlayer>> players;
  players.push_back(std::move(first));
  for (int i = 0; i < 3; ++i) players.push_back(platformVoicePlayer());

  constexpr int kSteps = 3000;
  for (int step = 0; step < kSteps; ++step) {
    if (step == kSteps / 3) server.kill();
    if (step == kSteps / 2)
      ASSERT_TRUE(server.start()) << "the server did not start again\n" << server.log();
    const int pick = below(100);
    auto& player = players[static_cast<size_t>(below(static_cast<int>(players.size())))];
    if (pick < 55) {
      player->play(files[static_cast<size_t>(below(static_cast<int>(files.size())))]);
    } else if (pick < 70) {
      player->stop();
    } else if (pick < 78) {
      // Two lines back to back, the second cutting the first before it was served.
      player->play(dir / "short.wav");
      player->play(dir / "long.wav");
    } else if (pick < 86 && &player != &players[0]) {
      // A window goes while its line sounds; another comes.
      player->play(dir / "long.wav");
      spin(below(3));
      player = platformVoicePlayer();
    } else if (pick < 90) {
      spin(below(120));  // a line heard to its end, or nearly
    }
    spin(below(12));
  }

  // Back to a quiet server, the player that lived through the restart speaks again.
  for (auto& player : players) player->stop();
  ASSERT_TRUE(playingBecomes(server, false)) << "streams went on after every player stopped";
  players[0]->play(dir / "long.wav");
  EXPECT_TRUE(playingBecomes(server, true))
      << "the long-lived player stayed mute after the server came back";
  players[0]->stop();
  players.clear();
  spin(200);
}

}  // namespace
}  // namespace moxie::platform
