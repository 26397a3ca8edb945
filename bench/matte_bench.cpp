// The matte build on a generated 720 × 720, 72-frame H.264 clip of a soft-edged character over
// green, the per-frame decode of the built file, and FFmpeg's own chroma key on the same clip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "matte/build_matte.h"
#include "matte/matte_file.h"
#include "matte/matte_key.h"
#include "video_encoder.h"

namespace {

namespace fs = std::filesystem;
constexpr int kEdge = 720;
constexpr int kFrames = 72;

// A scratch folder for the clip and the built files, removed when the benchmarks end.
struct ScratchFolder {
  ScratchFolder() {
    char pattern[] = "/tmp/matte-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~ScratchFolder() { fs::remove_all(path); }
  fs::path path;
};

const fs::path& folder() {
  static const ScratchFolder scratch;
  return scratch.path;
}

float smooth(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// A round furry body with a head and ears that bobs and breathes, anti-aliased over pure green,
// with a little green spill on its rim.
const fs::path& clip() {
  static const fs::path path = [] {
    const fs::path file = folder() / "character.mp4";
    videokit::VideoEncoder encoder(file, {.width = kEdge, .height = kEdge, .crf = 18});
    std::vector<uint8_t> frame(size_t(kEdge) * kEdge * 4);
    std::mt19937 random(5);
    std::vector<float> fur(size_t(kEdge) * kEdge);
    for (auto& f : fur) f = std::uniform_real_distribution<float>(0.6f, 1.0f)(random);
    for (int k = 0; k < kFrames; ++k) {
      const float phase = float(k) / kFrames * 6.2831853f;
      const float bob = 12 * std::sin(phase);
      const float breathe = 1 + 0.03f * std::sin(2 * phase);
      for (int y = 0; y < kEdge; ++y)
        for (int x = 0; x < kEdge; ++x) {
          const float bx = (x - 360.0f) / (170 * breathe), by = (y - 470.0f - bob) / 140;
          const float hx = (x - 360.0f) / 115, hy = (y - 260.0f - bob) / 105;
          const float body = 1 - smooth(0.9f, 1.04f, std::sqrt(bx * bx + by * by));
          const float head = 1 - smooth(0.9f, 1.05f, std::sqrt(hx * hx + hy * hy));
          const float ear = (std::abs(x - 360.0f) > 40 && std::abs(x - 360.0f) < 110 &&
                             y > 120 + bob && y < 200 + bob)
                                ? 0.9f
                                : 0.0f;
          float cover = std::max({body, head, ear});
          if (cover > 0 && cover < 1) cover *= fur[size_t(y) * kEdge + x];  // wispy fur
          const float spill = cover > 0 && cover < 0.9f ? 40 : 0;
          uint8_t* p = &frame[(size_t(y) * kEdge + x) * 4];
          const float r = 235, g = 170 + spill, b = 120;
          p[0] = uint8_t(b * cover);
          p[1] = uint8_t(std::min(255.0f, g * cover + 255 * (1 - cover)));
          p[2] = uint8_t(r * cover);
          p[3] = 255;
        }
      encoder.addFrame(frame.data(), kEdge * 4);
    }
    encoder.finish();
    return file;
  }();
  return path;
}

void BM_BuildMatte(benchmark::State& state) {
  const fs::path destination = folder() / "build.moxmat";
  const fs::path& source = clip();  // made once, outside the timing
  for (auto _ : state) {
    const auto outcome = clipveil::BuildMatte(source, destination, kEdge);
    if (outcome.code != 0) state.SkipWithError(outcome.message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildMatte)->Unit(benchmark::kMillisecond)->UseRealTime();

// What playback does per frame: LZ4 decompression of the content box and its copy into the canvas.
void BM_FrameDecode(benchmark::State& state) {
  const fs::path file = folder() / "decode.moxmat";
  if (!fs::exists(file)) clipveil::BuildMatte(clip(), file, kEdge);
  clipveil::MatteReader reader;
  if (!reader.open(file)) {
    state.SkipWithError("cannot read the built file");
    return;
  }
  std::vector<uint8_t> canvas(size_t(kEdge) * kEdge * 4), scratch;
  uint32_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clipveil::renderFrame(reader, k, scratch, canvas.data()));
    benchmark::ClobberMemory();
    k = (k + 1) % reader.header().frameCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameDecode)->Unit(benchmark::kMicrosecond);

// FFmpeg's chroma key and despill filters over the same clip, single-threaded, for comparison.
void BM_FfmpegChromakeyReference(benchmark::State& state) {
  const std::string command =
      "exec ffmpeg -nostdin -loglevel error -threads 1 -filter_threads 1 -i '" + clip().string() +
      "' -vf chromakey=0x00FF00:0.2:0.1,despill -f rawvideo -y /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegChromakeyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-pixel key alone, on one 720 × 720 frame of varied colours.
void BM_KeyPixels(benchmark::State& state) {
  std::vector<uint8_t> source(size_t(kEdge) * kEdge * 4);
  std::mt19937 random(3);
  for (auto& byte : source) byte = uint8_t(random());
  std::vector<uint8_t> work(source.size());
  for (auto _ : state) {
    work = source;
    clipveil::keyPixels(work.data(), size_t(kEdge) * kEdge);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kEdge * kEdge);
}
BENCHMARK(BM_KeyPixels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
