// The voice player on a real sound server (the desktop's PulseAudio null sink): what it plays is
// recorded from the sink's monitor and told apart by pitch. A 4 s low tone must be cut by the next
// sound, by stop() and by the player going away; a short high tone must be heard whole; a missing
// file and a file that is no sound must stay silent.
//
//   voice_player_e2e WORK_DIR
//
// Exits 0 when it did, 1 otherwise, 77 without a sound server.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "moxie/platform/voice_player.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecordRate = 16000;
constexpr int kWindow = kRecordRate / 50;  // 20 ms
constexpr double kLow = 440, kHigh = 1000;

// A mono 16-bit PCM WAV file with a sine tone at 30 % of full scale.
void writeTone(const fs::path& file, double frequency, double seconds) {
  const int rate = 22050;
  const auto frames = static_cast<uint32_t>(rate * seconds);
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i)
    u16(static_cast<uint16_t>(
        static_cast<int16_t>(9830 * std::sin(2 * std::numbers::pi * frequency * i / rate))));
}

// The amplitude of `frequency` in one window (Goertzel), in sample units.
double amplitude(const int16_t* samples, int count, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kRecordRate);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < count; ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / count;
}

// A stretch of windows where a tone sounds (gaps of up to two windows bridged), in seconds.
struct Run {
  double start;
  double length;
};

std::vector<Run> runsOf(const std::vector<bool>& present) {
  std::vector<Run> runs;
  int start = -1, lastOn = -10;
  const auto close = [&] {
    if (start >= 0) runs.push_back({start * 0.02, (lastOn - start + 1) * 0.02});
  };
  for (int i = 0; i < static_cast<int>(present.size()); ++i) {
    if (!present[i]) continue;
    if (start < 0 || i - lastOn > 3) {
      close();
      start = i;
    }
    lastOn = i;
  }
  close();
  return runs;
}

std::string text(const std::vector<Run>& runs) {
  std::string result;
  char item[64];
  for (const Run& run : runs) {
    std::snprintf(item, sizeof item, "%s%.2f for %.2f", result.empty() ? "" : ", ", run.start,
                  run.length);
    result += item;
  }
  return "[" + result + "]";
}

bool within(const std::vector<Run>& runs, size_t count, double low, double high) {
  if (runs.size() != count) return false;
  for (const Run& run : runs)
    if (run.length < low || run.length > high) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: voice_player_e2e WORK_DIR\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  const QString parec = QStandardPaths::findExecutable("parec");
  QProcess info;
  info.start("pactl", {"info"});
  const bool server = info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit &&
                      info.exitCode() == 0;
  if (parec.isEmpty() || !server) {
    std::printf("no sound server: skipped\n");
    return 77;
  }
  const fs::path work = argv[1];
  fs::create_directories(work);
  writeTone(work / "low.wav", kLow, 4.0);
  writeTone(work / "high.wav", kHigh, 0.4);
  std::ofstream(work / "not_a_sound.wav") << "not a sound";

  QByteArray recorded;
  QProcess recorder;
  QObject::connect(&recorder, &QProcess::readyReadStandardOutput,
                   [&] { recorded += recorder.readAllStandardOutput(); });
  QObject::connect(&recorder, &QProcess::finished, &app, [&] {
    recorded += recorder.readAllStandardOutput();
    app.quit();
  });
  recorder.start(
      parec, {"-d", "@DEFAULT_MONITOR@", "--format=s16le", QString("--rate=%1").arg(kRecordRate),
              "--channels=1", "--raw", "--latency-msec=20"});
  if (!recorder.waitForStarted(5000)) {
    std::printf("parec did not start\n");
    return 1;
  }

  auto player = moxie::platform::platformVoicePlayer();
  const std::vector<std::pair<int, std::function<void()>>> timeline = {
      {500, [&] { player->play(work / "low.wav"); }},
      {1200, [&] { player->play(work / "high.wav"); }},  // cuts the low tone
      {2500, [&] { player->play(work / "low.wav"); }},
      {3200, [&] { player->stop(); }},
      {4500, [&] { player->play(work / "high.wav"); }},
      {5500, [&] { player->play(work / "missing.wav"); }},
      {5600, [&] { player->play(work / "not_a_sound.wav"); }},
      {6500, [&] { player->play(work / "low.wav"); }},
      {7200, [&] { player.reset(); }},  // the player goes with its window
      {7500, [&] { player = moxie::platform::platformVoicePlayer(); }},
      {8000, [&] { player->play(work / "high.wav"); }},
      {8450, [&] { player->play(work / "low.wav"); }},  // just after a line was heard whole
      {10000, [&] { player->stop(); }},
      {11000, [&] { recorder.terminate(); }},
  };
  // The timeline starts once the recorder delivers sound data (it takes a while to connect).
  bool started = false;
  QObject::connect(&recorder, &QProcess::readyReadStandardOutput, &app, [&] {
    if (std::exchange(started, true)) return;
    for (const auto& [at, step] : timeline) QTimer::singleShot(at, Qt::PreciseTimer, step);
  });
  QTimer::singleShot(10'000, &app, [&] {
    if (started) return;
    std::printf("the recorder delivered nothing\n");
    recorder.kill();
  });
  app.exec();

  const auto* samples = reinterpret_cast<const int16_t*>(recorded.constData());
  const int count = static_cast<int>(recorded.size() / 2);
  std::vector<bool> low, high;
  int both = 0;
  for (int start = 0; start + kWindow <= count; start += kWindow) {
    low.push_back(amplitude(samples + start, kWindow, kLow) > 1500);
    high.push_back(amplitude(samples + start, kWindow, kHigh) > 1500);
    both += low.back() && high.back();
  }
  const auto lowRuns = runsOf(low), highRuns = runsOf(high);
  std::printf("recorded %.1f s; low tone %s s, high tone %s s, %d windows with both\n",
              count / double(kRecordRate), text(lowRuns).c_str(), text(highRuns).c_str(), both);
  bool ok = true;
  // Each low tone ends 0.7 s after it starts, not after its 4 s (the margin is for a busy
  // machine's timers); the last one, started right after a line ended, plays until its stop.
  if (lowRuns.size() != 4 || !within({lowRuns.begin(), lowRuns.end() - 1}, 3, 0.3, 1.6)) {
    std::printf("the low tone was not cut three times\n");
    ok = false;
  } else if (lowRuns.back().length < 1.2) {
    std::printf("a line started right after another ended was cut short\n");
    ok = false;
  }
  // Whole: closing an output too early once dropped its last 0.12 s.
  if (!within(highRuns, 3, 0.34, 0.6)) {
    std::printf("the high tone was not heard three times, whole\n");
    ok = false;
  }
  if (both > 3) {
    std::printf("two sounds played at once\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
