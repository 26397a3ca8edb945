#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "matte/build_matte.h"
#include "matte/frame_scaler.h"
#include "matte/matte_file.h"
#include "matte/matte_key.h"
#include "matte/scale_matte.h"
#include "video_encoder.h"

namespace clipveil {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/matte-test-XXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(m_path); }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
};

std::vector<uint8_t> readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> solid(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return pixels;
}

// A decoder that hands out the frames a test made, then ends or fails as the test says.
class FakeReader final : public SourceVideoReader {
 public:
  bool opens = true;
  int32_t width = 8;
  int32_t height = 8;
  std::vector<VideoFrame> frames;
  bool failAtEnd = false;
  int openCalls = 0;

  bool open(const fs::path&, int32_t& w, int32_t& h) override {
    ++openCalls;
    w = width;
    h = height;
    return opens;
  }
  ReadStatus readFrame(VideoFrame& frame) override {
    if (m_next < frames.size()) {
      frame = frames[m_next++];
      return ReadStatus::frame;
    }
    return failAtEnd ? ReadStatus::failure : ReadStatus::endOfStream;
  }

  void add(std::vector<uint8_t> pixels, int64_t pts = 0, int64_t duration = 0) {
    frames.push_back({width, height, std::move(pixels), pts, duration});
  }

 private:
  size_t m_next = 0;
};

TEST(Key, EdgeColoursAndDistances) {
  EXPECT_EQ(keyAlpha(0, 255, 0), 0);  // the key colour itself
  for (auto [r, g, b] : {std::tuple{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 0, 255}})
    EXPECT_EQ(keyAlpha(r, g, b), 255) << r << "," << g << "," << b;
  EXPECT_EQ(alphaForDistance(0.0f), 0);
  EXPECT_EQ(alphaForDistance(0.28f), 0);
  EXPECT_EQ(alphaForDistance(0.45f), 255);
  EXPECT_EQ(alphaForDistance(2.0f), 255);
  EXPECT_EQ(alphaForDistance(0.365f), 128);  // 127.5 away from zero
}

TEST(Key, PremultiplyTruncatesExactly) {
  for (uint32_t c = 0; c < 256; ++c)
    for (uint32_t a = 0; a < 256; ++a)
      ASSERT_EQ(premultiplied(uint8_t(c), uint8_t(a)), c * a / 255) << c << " " << a;
}

TEST(Key, DespillAndPremultiplyOfKnownPixels) {
  struct Case {
    uint8_t in[4];
    uint8_t out[4];
  };
  const Case cases[] = {
      {{0, 255, 0, 255}, {0, 0, 0, 0}},              // green: gone
      {{255, 255, 255, 255}, {255, 255, 255, 255}},  // white stays
      {{0, 0, 0, 255}, {0, 0, 0, 255}},              // black stays
      {{180, 200, 150, 255}, {180, 180, 150, 255}},  // opaque mint: green capped at max(R, B)
      {{128, 128, 128, 7}, {128, 128, 128, 255}},    // alpha comes from the key only
  };
  for (const auto& c : cases) {
    uint8_t pixel[4];
    std::memcpy(pixel, c.in, 4);
    keyPixelsReference(pixel, 1);
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), std::vector<uint8_t>(c.out, c.out + 4))
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
}

// Every fast kernel must equal the definition on every colour there is, and on a tail of odd
// length.
TEST(Key, FastKernelsAreBitIdenticalOnEveryColour) {
  std::vector<uint8_t> colours(size_t(1) << 26);
  for (uint32_t rgb = 0; rgb < (1u << 24); ++rgb) {
    colours[size_t(rgb) * 4] = uint8_t(rgb);
    colours[size_t(rgb) * 4 + 1] = uint8_t(rgb >> 8);
    colours[size_t(rgb) * 4 + 2] = uint8_t(rgb >> 16);
    colours[size_t(rgb) * 4 + 3] = uint8_t(rgb * 7);  // the input alpha never matters
  }
  std::vector<uint8_t> reference = colours;
  keyPixelsReference(reference.data(), 1u << 24);

  std::vector<std::pair<const char*, void (*)(uint8_t*, size_t)>> kernels = {
      {"chosen", &keyPixels}};
#if defined(__x86_64__)
  kernels.push_back({"sse2", &keyPixelsSse2});
  if (keyPixelsAvx2Available()) kernels.push_back({"avx2", &keyPixelsAvx2});
#endif
  for (const auto& [name, kernel] : kernels) {
    std::vector<uint8_t> fast = colours;
    kernel(fast.data(), 1u << 24);
    EXPECT_TRUE(fast == reference) << name;
    // 13 pixels: a full vector or two and a tail handled by the definition itself.
    std::vector<uint8_t> tail(colours.begin() + 4000, colours.begin() + 4000 + 13 * 4);
    kernel(tail.data(), 13);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), reference.begin() + 4000)) << name;
  }

  // A vector whose lanes are all clearly keyed or all clearly opaque takes a shortcut. Above, a
  // colour next to one of the band's edges shares its vector with colours on the other side and
  // so takes the exact path: each such colour once more, filling whole vectors on its own.
  std::vector<uint8_t> edges;
  std::vector<uint8_t> expected;
  for (size_t block = 0; block < (size_t(1) << 24); block += 8) {
    const auto alphaOf = [&](size_t k) { return reference[(block + k) * 4 + 3]; };
    bool mixed = false;
    for (size_t k = 1; k < 8; ++k) mixed = mixed || alphaOf(k) != alphaOf(0);
    if (!mixed) continue;
    for (size_t k = 0; k < 8; ++k) {
      if (alphaOf(k) != 0 && alphaOf(k) != 255) continue;
      for (int copy = 0; copy < 8; ++copy) {
        edges.insert(edges.end(), colours.begin() + (block + k) * 4,
                     colours.begin() + (block + k) * 4 + 4);
        expected.insert(expected.end(), reference.begin() + (block + k) * 4,
                        reference.begin() + (block + k) * 4 + 4);
      }
    }
  }
  ASSERT_GT(edges.size(), 0u);
  for (const auto& [name, kernel] : kernels) {
    std::vector<uint8_t> fast = edges;
    kernel(fast.data(), fast.size() / 4);
    EXPECT_TRUE(fast == expected) << name << " at the edges";
  }
}

TEST(Resample, NearestNeighbourStretches) {
  // 6 × 3 source whose pixel (x, y) holds x in blue and y in green.
  std::vector<uint8_t> source(6 * 3 * 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) {
      source[(y * 6 + x) * 4] = uint8_t(x);
      source[(y * 6 + x) * 4 + 1] = uint8_t(y);
    }
  std::vector<uint8_t> out(4 * 4 * 4);
  resampleNearest(source.data(), 6, 3, out.data(), 4);
  const int columns[] = {0, 1, 3, 4};  // ⌊j × 6 / 4⌋
  const int rows[] = {0, 0, 1, 2};     // ⌊i × 3 / 4⌋
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(out[(i * 4 + j) * 4], columns[j]);
      EXPECT_EQ(out[(i * 4 + j) * 4 + 1], rows[i]);
    }
}

TEST(ContentBox, SmallestBoxAboveAlphaEight) {
  std::vector<uint8_t> image(10 * 10 * 4, 0);
  EXPECT_EQ(contentBox(image.data(), 10), (ContentBox{0, 0, 1, 1}));
  image[(2 * 10 + 3) * 4 + 3] = 8;  // not above 8
  EXPECT_EQ(contentBox(image.data(), 10), (ContentBox{0, 0, 1, 1}));
  image[(2 * 10 + 3) * 4 + 3] = 9;
  image[(7 * 10 + 1) * 4 + 3] = 255;
  image[(4 * 10 + 9) * 4 + 3] = 100;
  EXPECT_EQ(contentBox(image.data(), 10), (ContentBox{1, 2, 9, 6}));
}

TEST(BuildMatte, OutcomeCodes) {
  Scratch dir;
  const std::string range = "targetEdge out of range [0, 4096]";
  for (uint32_t edge : {4097u, uint32_t(-1), uint32_t(-720)}) {
    FakeReader reader;
    const auto outcome = BuildMatte(reader, "in.mp4", dir / "a.moxmat", edge);
    EXPECT_EQ(outcome.code, -2);
    EXPECT_EQ(outcome.message, range);
    EXPECT_EQ(reader.openCalls, 0);  // nothing is opened
    EXPECT_FALSE(fs::exists(dir / "a.moxmat"));
  }

  FakeReader closed;
  closed.opens = false;
  EXPECT_EQ(BuildMatte(closed, "in.mp4", dir / "b.moxmat", 8).message, "cannot open source video");
  EXPECT_EQ(BuildMatte(closed, "in.mp4", dir / "b.moxmat", 8).code, -1);

  FakeReader empty;
  empty.width = 0;
  auto outcome = BuildMatte(empty, "in.mp4", dir / "c.moxmat", 8);
  EXPECT_EQ(outcome.code, -2);
  EXPECT_EQ(outcome.message, "invalid source dimensions");

  FakeReader noFrames;
  outcome = BuildMatte(noFrames, "in.mp4", dir / "d.moxmat", 8);
  EXPECT_EQ(outcome.code, -2);
  EXPECT_EQ(outcome.message, "no frames decoded");
  EXPECT_EQ(readAll(dir / "d.moxmat"), std::vector<uint8_t>(128, 0));  // left with a zero header

  FakeReader failing;
  failing.add(solid(8, 8, 0, 0, 255));
  failing.failAtEnd = true;
  outcome = BuildMatte(failing, "in.mp4", dir / "e.moxmat", 8);
  EXPECT_EQ(outcome.code, -2);
  EXPECT_EQ(outcome.message, "decode failed before end of stream");
  const auto abandoned = readAll(dir / "e.moxmat");
  ASSERT_GT(abandoned.size(), 128u);
  EXPECT_EQ(std::vector<uint8_t>(abandoned.begin(), abandoned.begin() + 128),
            std::vector<uint8_t>(128, 0));
  EXPECT_FALSE(MatteReader().open(dir / "e.moxmat"));

  FakeReader good;
  good.add(solid(8, 8, 0, 0, 255));
  outcome = BuildMatte(good, "in.mp4", dir / "missing-folder" / "f.moxmat", 8);
  EXPECT_EQ(outcome.code, -3);
  EXPECT_EQ(outcome.message, "cannot open destination");
}

// Decoding ahead on a helper thread changes nothing in the file or the outcome, whether the
// stream ends, fails midway, or frames of another size need stretching.
TEST(BuildMatte, DecodingOnASecondCoreWritesTheSameFile) {
  Scratch dir;
  std::mt19937 random(3);
  const auto noisyFrame = [&](int width, int height) {
    auto pixels = solid(width, height, 0, 255, 0);
    for (size_t i = 0; i < pixels.size(); i += 4)
      if (random() % 3 == 0) pixels[i] = pixels[i + 1] = pixels[i + 2] = uint8_t(random());
    return pixels;
  };
  for (const bool failAtEnd : {false, true}) {
    for (const int width : {16, 24}) {
      std::vector<std::vector<uint8_t>> frames;
      for (int k = 0; k < 20; ++k) frames.push_back(noisyFrame(width, 16));
      std::vector<std::vector<uint8_t>> files;
      std::vector<int32_t> codes;
      for (const unsigned cores : {1u, 2u}) {
        FakeReader reader;
        reader.width = width;
        reader.height = 16;
        for (int k = 0; k < 20; ++k) reader.add(frames[k], k * 1000, 1000);
        reader.failAtEnd = failAtEnd;
        const auto file = dir / ("m" + std::to_string(cores) + ".moxmat");
        codes.push_back(BuildMatte(reader, "in.mp4", file, 16, cores).code);
        files.push_back(readAll(file));
      }
      EXPECT_EQ(codes[0], failAtEnd ? -2 : 0);
      EXPECT_EQ(codes[0], codes[1]);
      EXPECT_TRUE(files[0] == files[1]) << "width " << width << " failAtEnd " << failAtEnd;
    }
  }
}

// A decoder that throws on the helper thread throws from the build, as it does on one core.
TEST(BuildMatte, ADecoderThatThrowsOnTheHelperThreadThrowsFromTheBuild) {
  Scratch dir;
  struct Throwing final : SourceVideoReader {
    int frames = 0;
    bool open(const fs::path&, int32_t& w, int32_t& h) override {
      w = h = 8;
      return true;
    }
    ReadStatus readFrame(VideoFrame& frame) override {
      if (++frames > 3) throw std::runtime_error("decoder broke");
      frame = {8, 8, solid(8, 8, 0, 0, 255), 0, 0};
      return ReadStatus::frame;
    }
  };
  for (const unsigned cores : {1u, 2u}) {
    Throwing reader;
    try {
      BuildMatte(reader, "in.mp4", dir / "t.moxmat", 8, cores);
      ADD_FAILURE() << cores;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "decoder broke");
    }
  }
}

// Runs `body` in a child whose files may not grow past `limit` bytes; writes beyond it fail.
void withFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit bound{limit, limit};
  setrlimit(RLIMIT_FSIZE, &bound);
  body();
}

TEST(BuildMatteDeathTest, WriteFailuresAreReportedAndHandled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scratch dir;
  // Noise does not compress: the first payload runs into the limit.
  EXPECT_EXIT(withFileSizeLimit(1000,
                                [&] {
                                  FakeReader reader;
                                  std::mt19937 random(7);
                                  auto noise = solid(64, 64, 0, 0, 0);
                                  for (auto& byte : noise) byte = uint8_t(random());
                                  reader.width = reader.height = 64;
                                  for (int k = 0; k < 10; ++k) reader.add(noise);
                                  // The decoding thread is stopped and joined on the way out.
                                  auto outcome = BuildMatte(reader, "x", dir / "w.moxmat", 64, 2);
                                  const bool kept = fs::exists(dir / "w.moxmat");
                                  std::exit(outcome.code == -3 &&
                                                    outcome.message == "frame write failed" && kept
                                                ? 0
                                                : 1);
                                }),
              ::testing::ExitedWithCode(0), "");
  // Not even the header fits: the destination cannot be opened and nothing stays.
  EXPECT_EXIT(withFileSizeLimit(100,
                                [&] {
                                  FakeReader reader;
                                  reader.add(solid(8, 8, 0, 0, 255));
                                  auto outcome = BuildMatte(reader, "x", dir / "h.moxmat", 8);
                                  const bool gone = !fs::exists(dir / "h.moxmat");
                                  std::exit(outcome.code == -3 &&
                                                    outcome.message == "cannot open destination" &&
                                                    gone
                                                ? 0
                                                : 1);
                                }),
              ::testing::ExitedWithCode(0), "");
  // Payloads fit, the index does not: finalize fails and the file is deleted.
  EXPECT_EXIT(
      withFileSizeLimit(
          1500,
          [&] {
            FakeReader reader;
            for (int k = 0; k < 100; ++k) reader.add(solid(8, 8, 0, 255, 0));
            auto outcome = BuildMatte(reader, "x", dir / "f.moxmat", 8);
            const bool gone = !fs::exists(dir / "f.moxmat");
            std::exit(outcome.code == -3 && outcome.message == "finalize failed" && gone ? 0 : 1);
          }),
      ::testing::ExitedWithCode(0), "");
}

TEST(BuildMatte, EmptyFramesAndTheFileLayout) {
  Scratch dir;
  FakeReader reader;
  for (int k = 0; k < 48; ++k) reader.add(solid(8, 8, 0, 255, 0), 1000 + k * 400000, 400000);
  ASSERT_EQ(BuildMatte(reader, "in.mp4", dir / "g.moxmat", 8).code, 0);

  const auto bytes = readAll(dir / "g.moxmat");
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("MOXMAT1\0", 8));
  MatteReader matte;
  ASSERT_TRUE(matte.open(dir / "g.moxmat"));
  const auto& h = matte.header();
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.width, 8u);
  EXPECT_EQ(h.timescale, 10'000'000u);
  EXPECT_EQ(h.frameCount, 48u);
  EXPECT_EQ(h.indexBytes, 48u * 48);
  EXPECT_EQ(h.jsonOffset, h.indexOffset + h.indexBytes);
  EXPECT_EQ(h.jsonOffset + h.jsonBytes, bytes.size());
  EXPECT_EQ(matte.json(), R"({"pipeline":"moxie-green-matte-3","frames":48})");
  // The unaligned 64-bit index offset sits at byte 36, little-endian.
  uint64_t indexOffset = 0;
  for (int i = 0; i < 8; ++i) indexOffset |= uint64_t(bytes[36 + i]) << (8 * i);
  EXPECT_EQ(indexOffset, h.indexOffset);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 68, bytes.begin() + 128),
            std::vector<uint8_t>(60, 0));

  const FrameEntry& first = matte.entries()[0];
  EXPECT_EQ(first.offset, 128u);
  EXPECT_EQ(first.box, (ContentBox{0, 0, 1, 1}));
  EXPECT_EQ(first.rawSize, 4u);
  EXPECT_EQ(first.pts, 1000);
  EXPECT_EQ(first.duration, 400000);
  EXPECT_EQ(matte.entries()[1].offset, 128 + first.compressedSize);
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(matte.decodeFrame(0, pixels));
  EXPECT_EQ(pixels, std::vector<uint8_t>(4, 0));
}

TEST(BuildMatte, SameSizeIsNotResampledAndOtherSizesAreStretched) {
  Scratch dir;
  // 1920 × 1080 with a red block in the top-left 960 × 540 quarter: at 960 it becomes the left half
  // of the top half, stretched to 480 × 480.
  FakeReader wide;
  wide.width = 1920;
  wide.height = 1080;
  auto pixels = solid(1920, 1080, 0, 255, 0);
  for (int y = 0; y < 540; ++y)
    for (int x = 0; x < 960; ++x) pixels[(size_t(y) * 1920 + x) * 4 + 2] = 255;
  wide.add(pixels);
  ASSERT_EQ(BuildMatte(wide, "in.mp4", dir / "wide.moxmat", 960).code, 0);
  MatteReader matte;
  ASSERT_TRUE(matte.open(dir / "wide.moxmat"));
  EXPECT_EQ(matte.header().width, 960u);
  EXPECT_EQ(matte.header().height, 960u);
  EXPECT_EQ(matte.entries()[0].box, (ContentBox{0, 0, 480, 480}));

  // Edge 0 means 720; a 720 × 720 source keeps every pixel where it was.
  FakeReader square;
  square.width = square.height = 720;
  auto frame = solid(720, 720, 0, 255, 0);
  frame[(size_t(700) * 720 + 3) * 4 + 2] = 255;  // one red pixel at (3, 700)
  square.add(frame);
  ASSERT_EQ(BuildMatte(square, "in.mp4", dir / "square.moxmat", 0).code, 0);
  ASSERT_TRUE(matte.open(dir / "square.moxmat"));
  EXPECT_EQ(matte.header().width, 720u);
  EXPECT_EQ(matte.entries()[0].box, (ContentBox{3, 700, 1, 1}));
}

std::vector<uint8_t> validFile() {
  Scratch dir;
  FakeReader reader;
  reader.add(solid(8, 8, 0, 0, 255));
  reader.add(solid(8, 8, 0, 255, 0));
  EXPECT_EQ(BuildMatte(reader, "in.mp4", dir / "v.moxmat", 8).code, 0);
  return readAll(dir / "v.moxmat");
}

TEST(MatteReader, AcceptanceRules) {
  const auto valid = validFile();
  ASSERT_TRUE(MatteReader().accept(valid));
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  const auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  const std::vector<std::pair<const char*, Mutation>> rejected = {
      {"short", [](auto& b) { b.resize(127); }},
      {"magic without its zero byte", [](auto& b) { b[7] = '!'; }},
      {"magic", [](auto& b) { b[0] = 'N'; }},
      {"headerSize", [&](auto& b) { put32(b, 12, 127); }},
      {"width 0", [&](auto& b) { put32(b, 20, 0); }},
      {"width 8193", [&](auto& b) { put32(b, 20, 8193); }},
      {"height 8193", [&](auto& b) { put32(b, 24, 8193); }},
      {"frameCount disagrees", [&](auto& b) { put32(b, 32, 3); }},
      {"json past the end", [&](auto& b) { put32(b, 60, 100000); }},
  };
  for (const auto& [name, mutate] : rejected) {
    auto bytes = valid;
    mutate(bytes);
    EXPECT_FALSE(MatteReader().accept(bytes)) << name;
  }
  // The index runs past the end once the file is cut inside it.
  MatteReader reader;
  ASSERT_TRUE(reader.accept(valid));
  auto cut = valid;
  cut.resize(reader.header().indexOffset + 50);
  EXPECT_FALSE(MatteReader().accept(cut));

  // Ignored fields: version, format code, timescale; 8192 is allowed; no frames at all is fine.
  auto lenient = valid;
  put32(lenient, 8, 99);
  put32(lenient, 16, 5);
  put32(lenient, 28, 1);
  put32(lenient, 20, 8192);
  EXPECT_TRUE(MatteReader().accept(lenient));
  auto noFrames = encodeHeader(MatteHeader{.width = 8, .height = 8, .indexOffset = 128});
  EXPECT_TRUE(MatteReader().accept(noFrames));
}

// Playback renders frame after frame into one canvas and clears only what the last frame drew; the
// canvas must still be exactly the cleared-and-drawn frame, whatever the order of the frames.
TEST(CanvasRenderer, EachFrameEqualsAFreshRender) {
  Scratch dir;
  const uint32_t edge = 24;
  std::mt19937 random(9);
  MatteWriter writer;
  ASSERT_TRUE(writer.open(dir / "boxes.moxmat", edge, edge, kTimescale));
  const std::vector<ContentBox> boxes = {{0, 0, 24, 24}, {3, 4, 5, 6},   {10, 0, 14, 2},
                                         {0, 20, 1, 1},  {5, 5, 10, 10}, {20, 3, 4, 21}};
  for (const auto& box : boxes) {
    std::vector<uint8_t> pixels(size_t(box.w) * box.h * 4);
    for (auto& byte : pixels) byte = uint8_t(1 + random() % 255);
    ASSERT_TRUE(writer.append(pixels.data(), 0, 0, box));
  }
  ASSERT_TRUE(writer.finalize("{}"));
  MatteReader matte;
  ASSERT_TRUE(matte.open(dir / "boxes.moxmat"));

  CanvasRenderer renderer(edge, edge);
  CanvasRenderer inFileOrder(edge, edge, PixelOrder::bgra);
  std::vector<uint8_t> fresh(size_t(edge) * edge * 4), scratch, box;
  for (const uint32_t k : {1u, 0u, 3u, 2u, 2u, 4u, 5u, 1u, 0u, 4u, 3u}) {
    ASSERT_TRUE(renderer.render(matte, k)) << k;
    ASSERT_TRUE(inFileOrder.render(matte, k)) << k;
    ASSERT_TRUE(renderFrame(matte, k, scratch, fresh.data())) << k;
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), renderer.canvas())) << "frame " << k;
    for (size_t i = 0; i < fresh.size(); i += 4)
      ASSERT_TRUE(inFileOrder.canvas()[i] == fresh[i + 2] &&
                  inFileOrder.canvas()[i + 2] == fresh[i] &&
                  inFileOrder.canvas()[i + 1] == fresh[i + 1] &&
                  inFileOrder.canvas()[i + 3] == fresh[i + 3])
          << "frame " << k << " byte " << i;
    // And both are the box's pixels with red and blue swapped, written out byte by byte here.
    std::vector<uint8_t> expected(fresh.size(), 0);
    ASSERT_TRUE(matte.decodeFrame(k, box));
    const ContentBox& b = boxes[k];
    for (uint32_t row = 0; row < b.h; ++row)
      for (uint32_t column = 0; column < b.w; ++column) {
        const uint8_t* from = &box[(size_t(row) * b.w + column) * 4];
        uint8_t* to = &expected[((size_t(b.y) + row) * edge + b.x + column) * 4];
        to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = from[3];
      }
    EXPECT_TRUE(expected == fresh) << "frame " << k;
  }
  // A frame that is not there leaves the canvas as it was.
  const std::vector<uint8_t> before(renderer.canvas(), renderer.canvas() + fresh.size());
  EXPECT_FALSE(renderer.render(matte, uint32_t(boxes.size())));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), renderer.canvas()));
}

// A matte file of soft random boxes, as a keyed clip has: premultiplied, transparent outside.
fs::path softBoxes(const fs::path& file, uint32_t edge, const std::vector<ContentBox>& boxes) {
  std::mt19937 random(5);
  MatteWriter writer;
  EXPECT_TRUE(writer.open(file, edge, edge, kTimescale));
  int64_t pts = 0;
  for (const auto& box : boxes) {
    std::vector<uint8_t> pixels(size_t(box.w) * box.h * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      const uint8_t a = uint8_t(random() % 256);
      for (int c = 0; c < 3; ++c) pixels[i + size_t(c)] = uint8_t(random() % (a + 1));
      pixels[i + 3] = a;
    }
    EXPECT_TRUE(writer.append(pixels.data(), pts, 416'666, box));
    pts += 416'666;
  }
  EXPECT_TRUE(writer.finalize("{}"));
  return file;
}

// The copy at one size holds exactly what the window showed of the matte file at that size (its
// frames scaled as they are drawn), in the file's order, with the same timing.
TEST(ScaleMatte, TheCopyIsWhatTheWindowShowsOfTheMatteFile) {
  Scratch dir;
  const uint32_t edge = 96;
  const std::vector<ContentBox> boxes = {
      {10, 20, 50, 60}, {0, 0, 96, 96}, {95, 95, 1, 1}, {40, 3, 7, 90}, {30, 30, 20, 20}};
  const auto source = softBoxes(dir / "source.moxmat", edge, boxes);
  MatteReader matte;
  ASSERT_TRUE(matte.open(source));
  for (const uint32_t to : {36u, 95u, 150u}) {
    SCOPED_TRACE(to);
    const auto copyFile = dir / ("copy-" + std::to_string(to) + ".moxmat");
    ASSERT_EQ(ScaleMatte(source, copyFile, to).code, 0);
    const auto again = dir / "again.moxmat";
    ASSERT_EQ(ScaleMatte(source, again, to).code, 0);
    EXPECT_EQ(readAll(copyFile), readAll(again));
    MatteReader copy;
    ASSERT_TRUE(copy.open(copyFile));
    ASSERT_EQ(copy.header().width, to);
    ASSERT_EQ(copy.header().frameCount, boxes.size());

    FrameScaler scaler;
    std::vector<uint8_t> canvas(size_t(edge) * edge * 4), scratch;
    std::vector<uint32_t> shown(size_t(to) * to), copied(size_t(to) * to);
    CanvasRenderer rendered(to, to, PixelOrder::bgra);
    for (uint32_t k = 0; k < boxes.size(); ++k) {
      ASSERT_TRUE(renderFrame(matte, k, scratch, canvas.data()));
      const ContentBox& b = boxes[k];
      scaler.scale(canvas.data(), int(edge), int(edge), {b.x, b.y, b.w, b.h}, shown.data(), int(to),
                   int(to), int(to) * 4, false);
      ASSERT_TRUE(rendered.render(copy, k));
      std::memcpy(copied.data(), rendered.canvas(), copied.size() * 4);
      EXPECT_TRUE(shown == copied) << "frame " << k;
      EXPECT_EQ(copy.entries()[k].pts, matte.entries()[k].pts);
      EXPECT_EQ(copy.entries()[k].duration, matte.entries()[k].duration);
    }
  }
}

TEST(ScaleMatte, OutcomeCodesLeaveNothingBehind) {
  Scratch dir;
  const auto source = softBoxes(dir / "source.moxmat", 32, {{0, 0, 8, 8}});
  const struct {
    fs::path source;
    uint32_t edge;
    fs::path destination;
    int32_t code;
  } cases[] = {
      {dir / "missing.moxmat", 16, dir / "a.moxmat", -1},
      {source, 0, dir / "b.moxmat", -2},
      {source, kMaxTargetEdge + 1, dir / "c.moxmat", -2},
      {source, 16, dir / "no-folder" / "d.moxmat", -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleMatte(c.source, c.destination, c.edge).code, c.code) << c.destination;
    EXPECT_FALSE(fs::exists(c.destination)) << c.destination;
  }
  // A frame that cannot be decoded stops the copy and takes its file away.
  auto bytes = readAll(source);
  const FrameEntry entry = decodeEntry(bytes.data() + decodeHeader(bytes.data()).indexOffset);
  // Offset 0 in the first match: no LZ4 decoder takes it.
  std::fill_n(bytes.begin() + std::ptrdiff_t(entry.offset), entry.compressedSize, uint8_t(0));
  {
    std::ofstream out(dir / "damaged.moxmat", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  EXPECT_EQ(ScaleMatte(dir / "damaged.moxmat", dir / "e.moxmat", 16).code, -2);
  EXPECT_FALSE(fs::exists(dir / "e.moxmat"));
}

// Damaged matte files give no copy, or a copy that reads back; nothing is read or written past what
// the file and the canvas hold.
TEST(ScaleMatte, DamagedFilesGiveNoCopyOrAReadableOne) {
  Scratch dir;
  const auto source =
      softBoxes(dir / "source.moxmat", 40, {{2, 3, 30, 20}, {0, 0, 40, 40}, {39, 39, 1, 1}});
  const auto bytes = readAll(source);
  const uint64_t index = decodeHeader(bytes.data()).indexOffset;
  std::mt19937 random(11);
  int copied = 0;
  for (int round = 0; round < 400; ++round) {
    auto damaged = bytes;
    // Mostly the header and the index, where sizes and boxes lie.
    for (uint32_t flips = 1 + random() % 4; flips > 0; --flips) {
      const size_t at = random() % 3 == 0   ? random() % kHeaderSize
                        : random() % 3 == 0 ? random() % damaged.size()
                                            : index + random() % (damaged.size() - index);
      damaged[at] ^= uint8_t(1u << (random() % 8));
    }
    {
      std::ofstream out(dir / "damaged.moxmat", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    }
    const auto copy = dir / "copy.moxmat";
    const Outcome outcome = ScaleMatte(dir / "damaged.moxmat", copy, 1 + random() % 48);
    if (outcome.code != 0) {
      EXPECT_FALSE(fs::exists(copy)) << round;
      continue;
    }
    ++copied;
    MatteReader reader;
    EXPECT_TRUE(reader.open(copy)) << round;
    fs::remove(copy);
  }
  EXPECT_GT(copied, 0);
}

TEST(MatteReader, FrameChecks) {
  auto bytes = validFile();
  MatteReader reader;
  ASSERT_TRUE(reader.accept(bytes));
  std::vector<uint8_t> out;
  EXPECT_TRUE(reader.decodeFrame(0, out));
  EXPECT_FALSE(reader.decodeFrame(2, out));  // k < frameCount

  const uint64_t entry = reader.header().indexOffset;
  auto tamper = [&](size_t at, uint32_t value) {
    auto copy = bytes;
    for (int i = 0; i < 4; ++i) copy[entry + at + i] = uint8_t(value >> (8 * i));
    MatteReader r;
    EXPECT_TRUE(r.accept(copy));
    return r.decodeFrame(0, out);
  };
  EXPECT_FALSE(tamper(16, uint32_t(bytes.size())));  // payload past the end
  EXPECT_FALSE(tamper(28, 8 * 8 * 4 + 1));           // raw size above the canvas
  EXPECT_FALSE(tamper(28, 12));                      // decompresses to another size
  EXPECT_FALSE(tamper(24, 3));                       // cut payload
}

// Encodes `frames` losslessly so every decoded pixel is known.
void encodeLossless(const fs::path& file, int edge,
                    const std::vector<std::vector<uint8_t>>& frames) {
  videokit::VideoEncoder encoder(file, {.width = edge,
                                        .height = edge,
                                        .framesPerSecond = 24,
                                        .codec = videokit::VideoCodec::h264Lossless});
  for (const auto& frame : frames) encoder.addFrame(frame.data(), edge * 4);
  encoder.finish();
}

TEST(RoundTrip, DecodedFramesEqualTheKeyedPixelsByteForByte) {
  Scratch dir;
  const int edge = 64;
  std::vector<std::vector<uint8_t>> frames;
  std::mt19937 random(11);
  for (int k = 0; k < 5; ++k) {
    auto frame = solid(edge, edge, 0, 255, 0);
    // A soft disc whose colours drift, with a greenish fringe, on pure green.
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const int dx = x - 20 - k * 4, dy = y - 30;
        const int d2 = dx * dx + dy * dy;
        if (d2 > 400) continue;
        uint8_t* p = &frame[(size_t(y) * edge + x) * 4];
        p[0] = uint8_t(random() % 200);
        p[1] = uint8_t(d2 > 300 ? 180 : random() % 256);
        p[2] = uint8_t(100 + random() % 156);
      }
    frames.push_back(frame);
  }
  encodeLossless(dir / "clip.mp4", edge, frames);

  // The decoder's own contract first: B, G, R, A with alpha 255, pixels exactly as encoded.
  auto decoder = makeSourceVideoReader();
  int32_t width = 0, height = 0;
  ASSERT_TRUE(decoder->open(dir / "clip.mp4", width, height));
  EXPECT_EQ(width, edge);
  VideoFrame decoded;
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(decoder->readFrame(decoded), ReadStatus::frame);
    EXPECT_EQ(decoded.pixels, frames[k]) << "frame " << k;
    EXPECT_EQ(decoded.pts, (int64_t(k) * 10'000'000 + 12) / 24) << "frame " << k;
    EXPECT_EQ(decoded.duration, 416667);
  }
  EXPECT_EQ(decoder->readFrame(decoded), ReadStatus::endOfStream);

  ASSERT_EQ(BuildMatte(dir / "clip.mp4", dir / "clip.moxmat", edge).code, 0);
  MatteReader matte;
  ASSERT_TRUE(matte.open(dir / "clip.moxmat"));
  ASSERT_EQ(matte.header().frameCount, 5u);
  std::vector<uint8_t> canvas(size_t(edge) * edge * 4), scratch;
  for (uint32_t k = 0; k < 5; ++k) {
    auto expected = frames[k];
    keyPixelsReference(expected.data(), size_t(edge) * edge);
    for (size_t i = 0; i < expected.size(); i += 4) std::swap(expected[i], expected[i + 2]);
    ASSERT_TRUE(renderFrame(matte, k, scratch, canvas.data()));
    EXPECT_TRUE(canvas == expected) << "frame " << k;
  }
}

TEST(RoundTrip, AMissingSourceCannotBeOpened) {
  Scratch dir;
  const auto outcome = BuildMatte(dir / "nothing.mp4", dir / "n.moxmat", 16);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.message, "cannot open source video");
  EXPECT_FALSE(fs::exists(dir / "n.moxmat"));  // a destination never opened is untouched
}

// Clips come from downloads. A ".mp4" that is really a playlist or a concatenation once made the
// decoder read other files; a stream claiming a huge size was allocated before it was checked.
TEST(RoundTrip, HostileSourcesAreRefusedBeforeAnythingIsWritten) {
  Scratch dir;
  std::vector<std::vector<uint8_t>> frames(3, solid(16, 16, 0, 0, 255));
  encodeLossless(dir / "real.mp4", 16, frames);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  const std::string real = (dir / "real.mp4").string();
  const std::vector<fs::path> sources = {
      write("hls.mp4",
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + real + "\n#EXT-X-ENDLIST\n"),
      write("concat.mp4", "ffconcat version 1.0\nfile '" + real + "'\n"),
      write("sdp.mp4",
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
            "m=video 5004 RTP/AVP 96\n"),
  };
  // A real MP4 whose picture is 8200 pixels wide.
  {
    videokit::VideoEncoder encoder(dir / "wide.mp4", {.width = 8200, .height = 16});
    const auto wide = solid(8200, 16, 0, 255, 0);
    encoder.addFrame(wide.data(), 8200 * 4);
    encoder.finish();
  }
  for (const auto& source : {sources[0], sources[1], sources[2], dir / "wide.mp4"}) {
    const auto destination = dir / (source.stem().string() + ".moxmat");
    const auto outcome = BuildMatte(source, destination, 16);
    EXPECT_EQ(outcome.code, -1) << source;
    EXPECT_EQ(outcome.message, "cannot open source video") << source;
    EXPECT_FALSE(fs::exists(destination)) << source;
  }
  // The same wide clip whose sample description claims 16 × 16: its pictures are refused all the
  // same, whichever size check sees them first.
  auto bytes = readAll(dir / "wide.mp4");
  int patched = 0;
  // The sample entry: its type, six reserved bytes and data reference 1 (the file type box names
  // "avc1" as a brand too).
  static constexpr uint8_t kEntry[] = {'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 4; i + 32 < bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], kEntry, sizeof kEntry) != 0) continue;
    // Width and height, big-endian 16-bit, at 24 and 26 bytes past the entry's type.
    bytes[i + 28] = 0, bytes[i + 29] = 16, bytes[i + 30] = 0, bytes[i + 31] = 16;
    ++patched;
  }
  ASSERT_EQ(patched, 1);
  std::ofstream(dir / "lying.mp4", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const auto lying = BuildMatte(dir / "lying.mp4", dir / "lying.moxmat", 16);
  EXPECT_LT(lying.code, 0) << lying.message;
  EXPECT_FALSE(MatteReader().open(dir / "lying.moxmat"));
  // The genuine clip still builds, also through a path that looks like a URL.
  fs::create_directories(dir / "concat:x");
  fs::copy_file(dir / "real.mp4", dir / "concat:x" / "a.mp4");
  EXPECT_EQ(BuildMatte(dir / "real.mp4", dir / "real.moxmat", 16).code, 0);
  EXPECT_EQ(BuildMatte(dir / "concat:x" / "a.mp4", dir / "a.moxmat", 16).code, 0);
}

}  // namespace
}  // namespace clipveil
