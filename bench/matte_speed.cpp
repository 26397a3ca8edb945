// How long `moxiectl matte build` takes next to FFmpeg's bare decode of the same clip, as users
// feel it: whole processes, wall time, on one core and on two. The commands run interleaved, so a
// noisy neighbour affects them alike; each time is the median of several runs.
//
//   matte_speed_bench [--runs N] [--clip FILE] [--make DIR]
//
// Without --clip it measures two clips of its own: a character over an unevenly lit, noisy
// backdrop, and a harder one (heavy noise, a drifting backdrop, motion blur, hair-like strands).
// --make DIR only writes those two clips into DIR.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clip.h"

namespace {

namespace fs = std::filesystem;

std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  return cores;
}

// Runs a command on the given cores with its output discarded; the wall time in seconds.
double run(const std::vector<std::string>& command, const std::vector<int>& cores) {
  // What is printed but not yet written would be written again by the child.
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cores) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.front().c_str());
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double decode, buildOne, buildTwo;
};

// Decode and builds of one clip, interleaved, each the median of `runs`.
Figures measure(const fs::path& clip, const fs::path& scratch, int runs,
                const std::vector<int>& one, const std::vector<int>& two) {
  const std::vector<std::string> decode = {"ffmpeg",   "-nostdin", "-loglevel", "error",
                                           "-threads", "1",        "-i",        clip.string(),
                                           "-f",       "null",     "-"};
  const std::vector<std::string> build = {MOXIE_MOXIECTL, "matte", "build", clip.string(),
                                          (scratch / "clip.moxmat").string()};
  run(decode, one);  // warm the page cache and the dynamic loader
  run(build, one);
  std::vector<double> decodeTimes, buildOne, buildTwo;
  for (int i = 0; i < runs; ++i) {
    decodeTimes.push_back(run(decode, one));
    buildOne.push_back(run(build, one));
    buildTwo.push_back(run(build, two));
  }
  return {median(decodeTimes), median(buildOne), median(buildTwo)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  fs::path only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--clip") only = argv[i + 1];
    if (option == "--make") {
      // Only the clips, to look at or to measure elsewhere.
      bench::makeCharacterClip(fs::path(argv[i + 1]) / "character.mp4");
      bench::makeHardClip(fs::path(argv[i + 1]) / "hard.mp4");
      return 0;
    }
  }
  char pattern[] = "/tmp/matte-speed-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  std::vector<fs::path> clips;
  if (only.empty()) {
    std::fprintf(stderr, "making the clips...\n");
    clips = {scratch / "character.mp4", scratch / "hard.mp4"};
    bench::makeCharacterClip(clips[0]);
    bench::makeHardClip(clips[1]);
  } else {
    clips = {only};
  }
  const auto cores = allowedCores();
  if (cores.empty()) return 1;
  const std::vector<int> one{cores.front()};
  const std::vector<int> two(cores.begin(), cores.begin() + std::min<size_t>(2, cores.size()));

  for (const auto& clip : clips) {
    const auto [d, b1, b2] = measure(clip, scratch, runs, one, two);
    std::printf("clip: %s, median of %d runs\n", clip.filename().c_str(), runs);
    std::printf("  ffmpeg -threads 1 -i CLIP -f null -, one core:  %.3f s\n", d);
    std::printf(
        "  moxiectl matte build, one core:               %.3f s  ratio %.2f (at most 1.50)\n", b1,
        b1 / d);
    std::printf(
        "  moxiectl matte build, %zu cores:               %.3f s  ratio %.2f (at most 1.00)\n",
        two.size(), b2, b2 / d);
  }
  fs::remove_all(scratch);
  return 0;
}
