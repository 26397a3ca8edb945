// The matte build on a generated 720 × 720, 72-frame H.264 clip of a soft-edged character over
// green, the per-frame decode of the built file, and FFmpeg's own chroma key on the same clip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench_clip.h"
#include "matte/build_matte.h"
#include "matte/matte_file.h"
#include "matte/matte_key.h"
#include "plugin/hit_mask.h"

namespace {

namespace fs = std::filesystem;
constexpr int kEdge = bench::kClipEdge;
constexpr int kFrames = bench::kClipFrames;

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

const fs::path& clip() {
  static const fs::path path = [] {
    const fs::path file = folder() / "character.mp4";
    bench::makeCharacterClip(file);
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

// The plugin's render step as playback runs it at the size the app asks for (960 × 960), on a
// built-in pet's clip: the next frame decoded into the canvas (only what changed is cleared) and
// the hit mask rebuilt from it.
void BM_RenderStep(benchmark::State& state) {
  const fs::path file = folder() / "pet-960.moxmat";
  if (!fs::exists(file)) {
    const auto outcome = clipveil::BuildMatte(
        fs::path(MOXIE_BUILTIN_PETS) / "builtin-ragdoll" / "stand.mp4", file, 960);
    if (outcome.code != 0) {
      state.SkipWithError(outcome.message.c_str());
      return;
    }
  }
  clipveil::MatteReader reader;
  if (!reader.open(file)) {
    state.SkipWithError("cannot read the built file");
    return;
  }
  clipveil::CanvasRenderer renderer(reader.header().width, reader.header().height);
  clipveil::HitMask mask;
  uint32_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderer.render(reader, k));
    const auto& drawn = renderer.drawn();
    mask.rebuild(renderer.canvas(), renderer.width(), renderer.height(), drawn.x, drawn.y, drawn.w,
                 drawn.h);
    benchmark::ClobberMemory();
    k = (k + 1) % reader.header().frameCount;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderStep)->Unit(benchmark::kMicrosecond);

// For scale: one plain copy of a 960 × 960 canvas.
void BM_CanvasMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(960) * 960 * 4, 7), to(from.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_CanvasMemcpy)->Unit(benchmark::kMicrosecond);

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
