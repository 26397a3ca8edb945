/*
 * Carries out the matte subcommands: building a matte from a clip, reporting its contents as JSON,
 * and writing one frame as a PNG or raw pixels. matte() picks the handler by the first word and
 * passes on the rest, so in each handler argv[0] is its own first argument. Results go to out and
 * complaints to err; the exit code is 0 for success, 1 for work that failed and 2 for wrong
 * arguments.
 */
#include "matte_commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include <QImage>

#include <nlohmann/json.hpp>

#include "matte/build_matte.h"
#include "matte/matte_file.h"

namespace moxiectl {
namespace {

constexpr const char* kUsage =
    "usage: moxiectl matte build SRC DST [--edge N]\n"
    "       moxiectl matte info FILE\n"
    "       moxiectl matte frame FILE K OUT.png\n"
    "       moxiectl matte frame FILE K --raw OUT.rgba\n";

int usage(std::ostream& err) {
  err << kUsage;
  return 2;
}

// A whole decimal number; a negative one wraps as an unsigned 32-bit value, as the plugin takes it.
bool parseEdge(std::string_view text, uint32_t& edge) {
  try {
    size_t used = 0;
    // stoll stops at the first character that is no digit, so used exposes trailing text: "12x"
    // gives 12 with used at 2 of 3. No digits at all, or a number too big for long long, throws
    // and ends in the catch. After the range check, -1 is stored as 4294967295.
    const long long value = std::stoll(std::string(text), &used, 10);
    if (used != text.size() || value < INT32_MIN || value > UINT32_MAX) return false;
    edge = static_cast<uint32_t>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int build(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // Either the two paths alone or the two paths with --edge and its value. Without the option,
  // edge goes to BuildMatte as 0.
  if (argc != 2 && argc != 4) return usage(err);
  uint32_t edge = 0;
  // parseEdge runs only once the option's name has matched, and a value it rejects leads to the
  // usage message.
  if (argc == 4 && (std::string_view(argv[2]) != "--edge" || !parseEdge(argv[3], edge)))
    return usage(err);
  const auto start = std::chrono::steady_clock::now();
  const clipveil::Outcome outcome = clipveil::BuildMatte(argv[0], argv[1], edge);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (outcome.code != 0) {
    err << outcome.code << ' ' << outcome.message << '\n';
    return 1;
  }
  // The header says it all; reading the whole file back would cost as much as writing it.
  clipveil::MatteHeader header;
  {
    std::ifstream in(argv[1], std::ios::binary);
    uint8_t bytes[clipveil::kHeaderSize] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    header = clipveil::decodeHeader(bytes);
  }
  // The error_code overload does not throw; if the size cannot be read, the summary shows 0 bytes
  // and the command still succeeds.
  std::error_code error;
  const auto size = std::filesystem::file_size(argv[1], error);
  char summary[200];
  std::snprintf(summary, sizeof summary, "built %u frames at %u x %u, %ju bytes, in %.2f s",
                header.frameCount, header.width, header.height,
                static_cast<uintmax_t>(error ? 0 : size), seconds);
  out << summary << '\n';
  return 0;
}

int info(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc != 1) return usage(err);
  clipveil::MatteReader reader;
  if (!reader.open(argv[0])) {
    err << "cannot read moxmat: " << argv[0] << '\n';
    return 1;
  }
  // ordered_json keeps keys in the order they are written here, where plain json would sort them
  // by name.
  nlohmann::ordered_json frames = nlohmann::ordered_json::array();
  for (const auto& e : reader.entries()) {
    frames.push_back({{"pts", e.pts},
                      {"duration", e.duration},
                      {"offset", e.offset},
                      {"compressedSize", e.compressedSize},
                      {"rawSize", e.rawSize},
                      {"x", e.box.x},
                      {"y", e.box.y},
                      {"w", e.box.w},
                      {"h", e.box.h}});
  }
  nlohmann::ordered_json report = {{"width", reader.header().width},
                                   {"height", reader.header().height},
                                   {"frameCount", reader.header().frameCount},
                                   {"jsonTrailer", reader.json()},
                                   {"frames", frames}};
  out << report.dump(2) << '\n';
  return 0;
}

int frame(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // Three arguments mean a PNG and four with --raw mean bare pixels; four with any other third
  // word get the usage message.
  const bool raw = argc == 4 && std::string_view(argv[2]) == "--raw";
  if (argc != 3 && !raw) return usage(err);
  uint32_t k = 0;
  // parseEdge accepts a minus sign and would turn -1 into frame 4294967295, so the sign is refused
  // here. Reading the first character is in bounds because parseEdge has already failed on an
  // empty string.
  if (!parseEdge(argv[1], k) || argv[1][0] == '-') return usage(err);
  clipveil::MatteReader reader;
  if (!reader.open(argv[0])) {
    err << "cannot read moxmat: " << argv[0] << '\n';
    return 1;
  }
  const auto& header = reader.header();
  // Four bytes a pixel, so 720 x 720 takes 2073600. The size_t cast comes first so that the
  // product is not worked out in 32 bits, where large dimensions could overflow.
  std::vector<uint8_t> canvas(size_t(header.width) * header.height * 4);
  std::vector<uint8_t> scratch;
  if (!clipveil::renderFrame(reader, k, scratch, canvas.data())) {
    err << "frame " << k << " is not available in " << argv[0] << " (" << header.frameCount
        << " frames)\n";
    return 1;
  }
  const std::string target = raw ? argv[3] : argv[2];
  if (raw) {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(canvas.data()), std::streamsize(canvas.size()));
    // The stream buffers, so a full disk may show only on flush; a file that never opened is
    // caught here too.
    if (!file.flush()) {
      err << "cannot write " << target << '\n';
      return 1;
    }
  } else {
    // The image wraps the canvas without copying it, so the canvas must outlive it. The row length
    // is passed because the rows are packed with no padding.
    const QImage premultiplied(canvas.data(), int(header.width), int(header.height),
                               int(header.width) * 4, QImage::Format_RGBA8888_Premultiplied);
    // PNG stores straight alpha, so the colours are divided back out first: a premultiplied 64 at
    // alpha 128 becomes about 128. The raw output skips this and stays premultiplied.
    if (!premultiplied.convertToFormat(QImage::Format_RGBA8888)
             .save(QString::fromStdString(target), "PNG")) {
      err << "cannot write " << target << '\n';
      return 1;
    }
  }
  out << "frame " << k << " of " << header.frameCount << " written to " << target << '\n';
  return 0;
}

}  // namespace

int matte(int argc, char** argv, std::ostream& out, std::ostream& err) {
  if (argc < 1) return usage(err);
  const std::string_view command = argv[0];
  if (command == "build") return build(argc - 1, argv + 1, out, err);
  if (command == "info") return info(argc - 1, argv + 1, out, err);
  if (command == "frame") return frame(argc - 1, argv + 1, out, err);
  return usage(err);
}

}  // namespace moxiectl
