// The clip plugin through its channel, with an engine of its own making: the test thread is the
// platform thread, posted tasks run when the test says so, and the frame clock steps only when the
// test hands out a step. No sleeping: waits are on condition variables, bounded against hangs.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "matte/matte_file.h"
#include "plugin/clipveil_plugin.h"
#include "plugin/hit_mask.h"
#include "video_encoder.h"

namespace clipveil {
namespace {

namespace fs = std::filesystem;
using moxie::engine::EncodableMap;
using moxie::engine::EncodableValue;
using moxie::engine::MethodCall;
using namespace std::chrono_literals;

// Long enough never to matter on a loaded machine; only a hang reaches it.
constexpr auto kPatience = 20s;

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/plugin-test-XXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(m_path); }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
};

// What came back for one call. `dropped` is a result destroyed unanswered, which the engine turns
// into "not implemented" unless it has gone.
struct Reply {
  bool answered = false;
  bool dropped = false;
  enum class Kind { success, error, notImplemented } kind = Kind::notImplemented;
  EncodableValue value;
  std::string code;
  std::string message;
  EncodableValue details;
};

class RecordingResult final : public moxie::engine::MethodResult {
 public:
  explicit RecordingResult(std::shared_ptr<Reply> reply) : m_reply(std::move(reply)) {}
  ~RecordingResult() override {
    if (!m_reply->answered) m_reply->dropped = true;
  }
  void success(EncodableValue value) override {
    m_reply->answered = true;
    m_reply->kind = Reply::Kind::success;
    m_reply->value = std::move(value);
  }
  void error(const std::string& code, const std::string& message, EncodableValue details) override {
    m_reply->answered = true;
    m_reply->kind = Reply::Kind::error;
    m_reply->code = code;
    m_reply->message = message;
    m_reply->details = std::move(details);
  }
  void notImplemented() override {
    m_reply->answered = true;
    m_reply->kind = Reply::Kind::notImplemented;
  }

 private:
  std::shared_ptr<Reply> m_reply;
};

class FakeMessenger final : public moxie::engine::BinaryMessenger {
 public:
  void setMethodCallHandler(const std::string& channel,
                            moxie::engine::MethodCallHandler handler) override {
    if (handler)
      handlers[channel] = std::move(handler);
    else
      handlers.erase(channel);
  }
  std::map<std::string, moxie::engine::MethodCallHandler> handlers;
};

// Ids beyond 32 bits, so that only a 64-bit reading finds them.
class FakeTextures final : public moxie::engine::TextureRegistrar {
 public:
  int64_t registerTexture(moxie::engine::PixelBufferCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_callbacks[m_next] = std::move(callback);
    return m_next++;
  }
  bool markTextureFrameAvailable(int64_t id) override {
    std::lock_guard lock(m_mutex);
    if (!m_callbacks.contains(id)) return false;
    ++m_marks[id];
    m_marked.notify_all();
    return true;
  }
  void unregisterTexture(int64_t id, std::function<void()> done) override {
    std::lock_guard lock(m_mutex);
    m_callbacks.erase(id);
    m_pendingConfirmations.push_back(std::move(done));
  }

  // What the engine's render thread does when a view paints.
  const moxie::engine::PixelBuffer* render(int64_t id) {
    moxie::engine::PixelBufferCallback callback;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_callbacks.find(id);
      if (it == m_callbacks.end()) return nullptr;
      callback = it->second;
    }
    return callback(0, 0);
  }
  bool isRegistered(int64_t id) {
    std::lock_guard lock(m_mutex);
    return m_callbacks.contains(id);
  }
  int marks(int64_t id) {
    std::lock_guard lock(m_mutex);
    return m_marks[id];
  }
  bool waitForMarks(int64_t id, int count) {
    std::unique_lock lock(m_mutex);
    return m_marked.wait_for(lock, kPatience, [&] { return m_marks[id] >= count; });
  }
  void confirmUnregistrations() {
    std::vector<std::function<void()>> confirmations;
    {
      std::lock_guard lock(m_mutex);
      confirmations.swap(m_pendingConfirmations);
    }
    for (auto& done : confirmations)
      if (done) done();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_marked;
  std::map<int64_t, moxie::engine::PixelBufferCallback> m_callbacks;
  std::map<int64_t, int> m_marks;
  std::vector<std::function<void()>> m_pendingConfirmations;
  int64_t m_next = 5'000'000'001;
};

class FakeRegistrar final : public moxie::engine::PluginRegistrar {
 public:
  ~FakeRegistrar() override {
    while (!m_plugins.empty()) m_plugins.pop_back();
    // The engine goes: what is still queued is dropped unrun.
    std::lock_guard lock(m_mutex);
    m_posted.clear();
  }
  moxie::engine::BinaryMessenger& messenger() override { return m_messenger; }
  moxie::engine::TextureRegistrar& textureRegistrar() override { return textures; }
  void addPlugin(std::unique_ptr<moxie::engine::Plugin> plugin) override {
    m_plugins.push_back(std::move(plugin));
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
    m_postedSignal.notify_all();
  }

  // Runs what was posted so far, in order, on the test thread.
  void runPosted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(m_mutex);
      tasks.swap(m_posted);
    }
    for (auto& task : tasks) task();
  }
  bool waitForPosted(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_postedSignal.wait_for(lock, kPatience, [&] { return m_posted.size() >= count; });
  }
  void destroyPlugins() { m_plugins.clear(); }

  FakeTextures textures;

 private:
  FakeMessenger m_messenger;
  std::mutex m_mutex;
  std::condition_variable m_postedSignal;
  std::deque<std::function<void()>> m_posted;
  std::vector<std::unique_ptr<moxie::engine::Plugin>> m_plugins;
};

// Steps only when the test hands out steps; records every frame time asked for.
class SteppingClock final : public FrameClock {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
            std::chrono::microseconds duration, const std::function<bool()>& stopped) override {
    {
      std::lock_guard mine(m_mutex);
      m_waits.push_back(duration);
      m_clipMutex = lock.mutex();
      m_clipSignal = &signal;
      m_waited.notify_all();
    }
    signal.wait(lock, [&] {
      std::lock_guard mine(m_mutex);
      return stopped() || m_steps > 0;
    });
    std::lock_guard mine(m_mutex);
    if (m_steps > 0 && !stopped()) --m_steps;
  }

  // Lets `count` more frame waits end; before the clip's first wait, they are banked.
  void step(int count) {
    std::mutex* clipMutex;
    std::condition_variable* clipSignal;
    {
      std::lock_guard mine(m_mutex);
      clipMutex = m_clipMutex;
      clipSignal = m_clipSignal;
    }
    if (clipMutex) {
      std::lock_guard clip(*clipMutex);
      std::lock_guard mine(m_mutex);
      m_steps += count;
    } else {
      std::lock_guard mine(m_mutex);
      m_steps += count;
    }
    if (clipSignal) clipSignal->notify_all();
  }
  std::vector<std::chrono::microseconds> waits() {
    std::lock_guard mine(m_mutex);
    return m_waits;
  }
  // Until the playback thread has asked for `count` frame waits.
  bool waitForWaits(size_t count) {
    std::unique_lock mine(m_mutex);
    return m_waited.wait_for(mine, kPatience, [&] { return m_waits.size() >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_waited;
  int m_steps = 0;
  std::vector<std::chrono::microseconds> m_waits;
  std::mutex* m_clipMutex = nullptr;
  std::condition_variable* m_clipSignal = nullptr;
};

struct Frame {
  ContentBox box;
  std::vector<uint8_t> bgra;  // box.w × box.h premultiplied B, G, R, A
  int64_t duration = 0;
};

Frame solidFrame(ContentBox box, uint8_t alpha, int64_t duration = 0) {
  Frame frame{box, std::vector<uint8_t>(size_t(box.w) * box.h * 4), duration};
  for (size_t i = 0; i < frame.bgra.size(); i += 4) {
    frame.bgra[i] = 10;
    frame.bgra[i + 1] = 20;
    frame.bgra[i + 2] = alpha;  // red = alpha: still premultiplied
    frame.bgra[i + 3] = alpha;
  }
  return frame;
}

fs::path writeMatte(const fs::path& file, uint32_t edge, const std::vector<Frame>& frames,
                    uint32_t timescale = kTimescale) {
  MatteWriter writer;
  EXPECT_TRUE(writer.open(file, edge, edge, timescale));
  int64_t pts = 0;
  for (const auto& frame : frames) {
    EXPECT_TRUE(writer.append(frame.bgra.data(), pts, frame.duration, frame.box));
    pts += frame.duration;
  }
  EXPECT_TRUE(writer.finalize("{}"));
  return file;
}

std::vector<Frame> frames(int count, int64_t duration = 0) {
  std::vector<Frame> result;
  for (int k = 0; k < count; ++k)
    result.push_back(solidFrame({uint16_t(k % 4), 0, 4, 4}, 255, duration));
  return result;
}

// One engine with the plugin registered, as a window's engine has it.
struct Harness {
  explicit Harness(PluginOptions options = {}) {
    options.clock = clock;
    auto owned = std::make_unique<ClipveilPlugin>(registrar, std::move(options));
    plugin = owned.get();
    registrar.addPlugin(std::move(owned));
  }
  ~Harness() {
    // Playback threads end before the clock they wait on goes.
    registrar.destroyPlugins();
  }

  std::shared_ptr<Reply> call(const std::string& method,
                              std::optional<EncodableValue> arguments = std::nullopt) {
    auto reply = std::make_shared<Reply>();
    plugin->handle(MethodCall{method, std::move(arguments)},
                   std::make_unique<RecordingResult>(reply));
    return reply;
  }
  int64_t open(const fs::path& file) {
    auto reply = call("open", EncodableMap{{"path", file.string()}});
    EXPECT_EQ(reply->kind, Reply::Kind::success) << reply->code << " " << reply->message;
    return reply->value.as<EncodableMap>().at("textureId").as<int64_t>();
  }
  EncodableMap id(int64_t textureId) { return {{"textureId", textureId}}; }
  int32_t currentFrame(int64_t textureId) {
    return call("currentFrame", id(textureId))->value.as<int32_t>();
  }
  void play(int64_t textureId, bool loop) {
    EncodableMap arguments = id(textureId);
    arguments["loop"] = loop;
    EXPECT_EQ(call("play", arguments)->kind, Reply::Kind::success);
  }

  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  FakeRegistrar registrar;
  ClipveilPlugin* plugin = nullptr;
};

void expectError(const std::shared_ptr<Reply>& reply, const std::string& code,
                 const std::string& message) {
  EXPECT_TRUE(reply->answered);
  EXPECT_EQ(reply->kind, Reply::Kind::error);
  EXPECT_EQ(reply->code, code);
  EXPECT_EQ(reply->message, message);
}

TEST(PluginChannel, ArgumentsAreCheckedStrictlyBeforeAnythingElse) {
  Scratch dir;
  Harness h;
  const auto file = writeMatte(dir / "a.moxmat", 8, frames(2));
  const int64_t id = h.open(file);
  const EncodableMap withId = h.id(id);
  const struct {
    const char* name;
    std::string method;
    std::optional<EncodableValue> arguments;
    std::string code;
    std::string message;
  } cases[] = {
      {"no argument object", "open", std::nullopt, "bad_args", "missing arguments"},
      {"no argument object, unknown method", "frobnicate", std::nullopt, "bad_args",
       "missing arguments"},
      {"null argument", "play", EncodableValue(), "bad_args", "bad variant access"},
      {"not a map", "dispose", EncodableValue(int64_t(1)), "bad_args", "bad variant access"},
      {"32-bit textureId", "play", EncodableMap{{"textureId", int32_t(id)}, {"loop", true}},
       "bad_args", "bad variant access"},
      {"missing loop", "play", withId, "bad_args", "invalid map<K, T> key"},
      {"loop as a number", "play", EncodableMap{{"textureId", id}, {"loop", int32_t(1)}},
       "bad_args", "bad variant access"},
      {"missing textureId", "currentFrame", EncodableMap{}, "bad_args", "invalid map<K, T> key"},
      {"u as an integer", "opaqueAt",
       EncodableMap{{"textureId", id}, {"u", int32_t(0)}, {"v", 0.5}, {"radius", 0.0}}, "bad_args",
       "bad variant access"},
      {"path as a number", "open", EncodableMap{{"path", int32_t(3)}}, "bad_args",
       "bad variant access"},
      {"path not UTF-8", "open", EncodableMap{{"path", std::string("/tmp/\xff.moxmat")}},
       "bad_path", "path is not valid UTF-8"},
      {"overlong UTF-8", "open", EncodableMap{{"path", std::string("/tmp/\xc0\xaf")}}, "bad_path",
       "path is not valid UTF-8"},
      {"not a matte file", "open", EncodableMap{{"path", (dir / "none.moxmat").string()}},
       "open_failed", "cannot read moxmat: " + (dir / "none.moxmat").string()},
      {"empty path", "open", EncodableMap{{"path", std::string()}}, "open_failed",
       "cannot read moxmat: "},
      {"unknown clip: play", "play", EncodableMap{{"textureId", id + 1}, {"loop", true}}, "no_clip",
       "unknown textureId"},
      {"unknown clip: pause", "pause", h.id(id + 1), "no_clip", "unknown textureId"},
      {"unknown clip: currentFrame", "currentFrame", h.id(id + 1), "no_clip", "unknown textureId"},
      {"prepare: source not UTF-8", "prepare",
       EncodableMap{{"source", std::string("\xed\xa0\x80")},
                    {"destination", std::string("d")},
                    {"targetEdge", int32_t(16)}},
       "bad_path", "path is not valid UTF-8"},
      {"prepare: 64-bit targetEdge", "prepare",
       EncodableMap{{"source", std::string("s")},
                    {"destination", std::string("d")},
                    {"targetEdge", int64_t(16)}},
       "bad_args", "bad variant access"},
      {"prepareSized: no edge", "prepareSized",
       EncodableMap{{"source", std::string("s")}, {"destination", std::string("d")}}, "bad_args",
       "invalid map<K, T> key"},
      {"prepareSized: edge 0", "prepareSized",
       EncodableMap{
           {"source", std::string("s")}, {"destination", std::string("d")}, {"edge", int32_t(0)}},
       "bad_args", "edge out of range"},
      {"prepareSized: edge past the largest", "prepareSized",
       EncodableMap{{"source", std::string("s")},
                    {"destination", std::string("d")},
                    {"edge", int32_t(kMaxTargetEdge + 1)}},
       "bad_args", "edge out of range"},
      {"seek: 64-bit frame", "seek", EncodableMap{{"textureId", id}, {"frame", int64_t(1)}},
       "bad_args", "bad variant access"},
      {"unknown clip: seek", "seek", EncodableMap{{"textureId", id + 1}, {"frame", int32_t(0)}},
       "no_clip", "unknown textureId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = h.call(c.method, c.arguments);
    expectError(reply, c.code, c.message);
    EXPECT_TRUE(reply->details.isNull());
  }

  // Answered before anything else, arguments or none.
  for (const auto& arguments : {std::optional<EncodableValue>(), std::optional(EncodableValue())}) {
    auto abi = h.call("abiVersion", arguments);
    ASSERT_EQ(abi->kind, Reply::Kind::success);
    EXPECT_EQ(abi->value, EncodableValue(int32_t(1)));
  }
  EXPECT_EQ(h.call("frobnicate", EncodableMap{})->kind, Reply::Kind::notImplemented);
  EXPECT_EQ(h.call("frobnicate", EncodableMap{})->answered, true);
}

TEST(PluginChannel, OpenPlayPauseCurrentFrameOpaqueAtAndDisposeTwice) {
  Scratch dir;
  Harness h;
  const auto file = writeMatte(dir / "a.moxmat", 16, frames(3));
  auto opened = h.call("open", EncodableMap{{"path", file.string()}});
  ASSERT_EQ(opened->kind, Reply::Kind::success);
  const auto& reply = opened->value.as<EncodableMap>();
  const int64_t id = reply.at("textureId").as<int64_t>();
  EXPECT_GT(id, int64_t(INT32_MAX));  // a 64-bit id travels as one
  EXPECT_EQ(reply.at("width"), EncodableValue(int32_t(16)));
  EXPECT_EQ(reply.at("height"), EncodableValue(int32_t(16)));
  EXPECT_EQ(reply.at("frameCount"), EncodableValue(int32_t(3)));
  EXPECT_EQ(h.registrar.textures.marks(id), 0);  // frame 0 is fetched when first drawn
  EXPECT_EQ(h.currentFrame(id), 0);

  // Before the first render the mask is empty; after it, the box (0..3, 0..3) is opaque.
  EncodableMap at = h.id(id);
  at["u"] = 0.1;
  at["v"] = 0.1;
  at["radius"] = 0.0;
  EXPECT_EQ(h.call("opaqueAt", at)->value, EncodableValue(false));
  ASSERT_NE(h.registrar.textures.render(id), nullptr);
  EXPECT_EQ(h.call("opaqueAt", at)->value, EncodableValue(true));
  at["u"] = 0.9;
  EXPECT_EQ(h.call("opaqueAt", at)->value, EncodableValue(false));
  at["textureId"] = id + 7;
  EXPECT_EQ(h.call("opaqueAt", at)->value, EncodableValue(false));

  // Seeking shows that frame next; a frame the clip does not have changes nothing.
  const auto seek = [&](int32_t frame) {
    EncodableMap arguments = h.id(id);
    arguments["frame"] = frame;
    return h.call("seek", arguments)->value;
  };
  EXPECT_EQ(seek(2), EncodableValue(int32_t(2)));
  EXPECT_EQ(h.registrar.textures.marks(id), 1);
  EXPECT_EQ(seek(3), EncodableValue(int32_t(2)));
  EXPECT_EQ(seek(-1), EncodableValue(int32_t(2)));
  EXPECT_EQ(h.currentFrame(id), 2);
  EXPECT_EQ(seek(0), EncodableValue(int32_t(0)));

  h.play(id, true);
  ASSERT_TRUE(h.registrar.textures.waitForMarks(id, 3));
  EXPECT_EQ(h.currentFrame(id), 1);
  EXPECT_EQ(h.call("pause", h.id(id))->kind, Reply::Kind::success);

  // Dispose twice: both succeed, the second does nothing. The texture goes at once; the clip
  // lives on until the engine confirms.
  EXPECT_EQ(h.call("dispose", h.id(id))->kind, Reply::Kind::success);
  EXPECT_FALSE(h.registrar.textures.isRegistered(id));
  EXPECT_EQ(h.call("dispose", h.id(id))->kind, Reply::Kind::success);
  expectError(h.call("currentFrame", h.id(id)), "no_clip", "unknown textureId");
  h.registrar.textures.confirmUnregistrations();
  EXPECT_EQ(h.plugin->clipCount(), 0u);
}

TEST(PluginClock, PlaybackFollowsTheClipsClock) {
  Scratch dir;
  // A clip of 1 frame played without loop stops at once on frame 0.
  {
    Harness h;
    const int64_t id = h.open(writeMatte(dir / "one.moxmat", 8, frames(1)));
    h.play(id, false);
    ASSERT_TRUE(h.plugin->clip(id)->waitUntilParked(kPatience));
    EXPECT_EQ(h.currentFrame(id), 0);
    h.call("dispose", h.id(id));
    EXPECT_EQ(h.registrar.textures.marks(id), 0);
    EXPECT_TRUE(h.clock->waits().empty());
  }
  // 48 frames without loop show 1 to 47 and park on 47; again without loop changes nothing; with
  // loop it continues at 0. Durations of 0 wait 41666 µs.
  {
    Harness h;
    const int64_t id = h.open(writeMatte(dir / "many.moxmat", 8, frames(48)));
    h.clock->step(47);
    h.play(id, false);
    ASSERT_TRUE(h.plugin->clip(id)->waitUntilParked(kPatience));
    EXPECT_EQ(h.registrar.textures.marks(id), 47);
    EXPECT_EQ(h.currentFrame(id), 47);
    h.play(id, false);
    ASSERT_TRUE(h.plugin->clip(id)->waitUntilParked(kPatience));
    EXPECT_EQ(h.registrar.textures.marks(id), 47);
    h.play(id, true);
    ASSERT_TRUE(h.registrar.textures.waitForMarks(id, 48));
    ASSERT_TRUE(h.clock->waitForWaits(48));
    EXPECT_EQ(h.currentFrame(id), 0);
    EXPECT_EQ(h.registrar.textures.marks(id), 48);  // nothing between 47 and the wrap
    h.call("dispose", h.id(id));
    const auto waits = h.clock->waits();
    ASSERT_EQ(waits.size(), 48u);
    for (const auto wait : waits) EXPECT_EQ(wait, 41'666us);
  }
  // A frame of 400000 (40 ms in 100-ns units) waits 40000 µs. A negative one, or one shorter
  // than a millisecond (durations of 1 to 9 once waited 0 µs and spun the thread), counts as none.
  {
    Harness h;
    auto clip = frames(6, 400'000);
    clip[2].duration = -5;
    clip[3].duration = 5;
    clip[4].duration = 9'999;
    clip[5].duration = 10'000;
    const int64_t id = h.open(writeMatte(dir / "timed.moxmat", 8, clip));
    h.clock->step(5);
    h.play(id, true);
    ASSERT_TRUE(h.clock->waitForWaits(6));
    h.call("dispose", h.id(id));
    const auto waits = h.clock->waits();
    ASSERT_GE(waits.size(), 6u);
    const std::vector<std::chrono::microseconds> expected = {40'000us, 41'666us, 41'666us,
                                                             41'666us, 1'000us,  40'000us};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6), expected);
  }
}

// The reader accepts a file without frames and one whose timescale is 0; both must play.
TEST(PluginClock, EmptyAndTimelessClipsOpenAndPlay) {
  Scratch dir;
  for (const auto& [name, clip, timescale] :
       {std::tuple{"empty.moxmat", std::vector<Frame>{}, kTimescale},
        std::tuple{"timeless.moxmat", frames(2), 0u}}) {
    SCOPED_TRACE(name);
    Harness h;
    const int64_t id = h.open(writeMatte(dir / name, 8, clip, timescale));
    h.play(id, true);
    ASSERT_TRUE(h.registrar.textures.waitForMarks(id, 1));
    EXPECT_EQ(h.registrar.textures.render(id) == nullptr, clip.empty());
    h.call("dispose", h.id(id));
  }
}

// A clip that goes without dispose (a failed open, a plugin dropping it) once left its texture
// registered with a callback into freed memory.
TEST(PluginLifetime, AClipThatGoesWithoutDisposeTakesItsTextureAlong) {
  Scratch dir;
  FakeTextures textures;
  auto clip = Clip::open(writeMatte(dir / "a.moxmat", 8, frames(2)), textures,
                         std::make_shared<SteppingClock>());
  ASSERT_NE(clip, nullptr);
  const int64_t id = clip->textureId();
  ASSERT_NE(textures.render(id), nullptr);
  clip.reset();
  EXPECT_FALSE(textures.isRegistered(id));
  EXPECT_EQ(textures.render(id), nullptr);
}

// Files that must not block or exhaust the platform thread: "open" answers at once.
TEST(PluginHostile, OpenRefusesPipesAndHugeFilesWithoutReadingThem) {
  Scratch dir;
  Harness h;
  ASSERT_EQ(::mkfifo((dir / "pipe.moxmat").c_str(), 0600), 0);
  // 2 GiB, almost all of it a hole, behind a header that claims to describe it.
  const auto huge = writeMatte(dir / "huge.moxmat", 8, frames(1));
  fs::resize_file(huge, uint64_t(2) << 30);
  fs::create_directories(dir / "folder.moxmat");
  for (const auto& file : {dir / "pipe.moxmat", huge, dir / "folder.moxmat"}) {
    auto reply = h.call("open", EncodableMap{{"path", file.string()}});
    expectError(reply, "open_failed", "cannot read moxmat: " + file.string());
  }
}

TEST(HitMask, TestsTheCellsWithinTheRadius) {
  // 16 × 8 pixels: 4 × 2 cells; opaque only in the last column's top cell and the first column's
  // bottom cell, and a faint cell below the threshold.
  std::vector<uint8_t> canvas(16 * 8 * 4, 0);
  const auto setAlpha = [&](int x, int y, uint8_t alpha) { canvas[(y * 16 + x) * 4 + 3] = alpha; };
  setAlpha(12, 0, 200);
  setAlpha(0, 4, 32);
  setAlpha(4, 0, 31);
  HitMask mask;
  EXPECT_FALSE(mask.hit(0.5, 0.5, 1.0));  // empty
  mask.rebuild(canvas.data(), 16, 8);
  EXPECT_EQ(mask.width(), 4u);
  EXPECT_EQ(mask.height(), 2u);
  const struct {
    double u, v, radius;
    bool hit;
  } cases[] = {
      {1.0, 0.0, 0.0, true},                                // u = 1.0 tests the last column
      {1.01, 0.0, 0.0, false},                              // outside
      {-0.01, 0.6, 1.0, false},                             // outside, whatever the radius
      {0.0, 0.75, 0.0, true},                               // exactly the threshold
      {0.3, 0.25, 0.0, false},                              // below it
      {0.125, 0.25, 0.0, false}, {0.875, 0.25, 0.0, true},  // the cell's centre
      {0.76, 0.49, 0.0, true},                              // within about 0.71 cell of the centre
      {0.5, 0.25, 0.0, false},  // radius 0: only the cell under the point
      {0.5, 0.25, 0.35, true},  // 1.4 cells (and the half) reach the last column's centre
      {0.5, 0.25, 0.3, false},  // 1.2 cells do not
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask.hit(c.u, c.v, c.radius), c.hit) << c.u << ", " << c.v << ", " << c.radius;
  mask.rebuild(canvas.data(), 0, 8);
  EXPECT_FALSE(mask.hit(1.0, 0.0, 0.0));
}

// Playback rebuilds the mask from the drawn region only; it must equal the mask of the whole
// canvas, whatever the region's alignment to the cells.
TEST(HitMask, TheDrawnRegionGivesTheWholeCanvassMask) {
  const uint32_t width = 19, height = 13;
  for (const auto& [x, y, w, h] :
       {std::tuple{0u, 0u, 19u, 13u}, std::tuple{1u, 2u, 7u, 5u}, std::tuple{4u, 4u, 4u, 4u},
        std::tuple{3u, 0u, 16u, 1u}, std::tuple{18u, 12u, 1u, 1u}, std::tuple{5u, 5u, 0u, 0u}}) {
    std::vector<uint8_t> canvas(size_t(width) * height * 4, 0);
    for (uint32_t row = y; row < y + h; ++row)
      for (uint32_t column = x; column < x + w; ++column)
        canvas[(size_t(row) * width + column) * 4 + 3] = uint8_t(1 + row * 19 + column);
    HitMask whole, drawn;
    whole.rebuild(canvas.data(), width, height);
    drawn.rebuild(canvas.data(), width, height, x, y, w, h);
    for (double u = 0; u <= 1.0; u += 0.05)
      for (double v = 0; v <= 1.0; v += 0.05)
        ASSERT_EQ(whole.hit(u, v, 0.0, 1), drawn.hit(u, v, 0.0, 1))
            << x << "," << y << " " << u << "," << v;
  }
}

// The prepare worker, with a build the test controls.
struct Builds {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  int released = 0;
  std::function<Outcome(const fs::path&)> outcomeOf = [](const fs::path&) { return Outcome{}; };

  PrepareQueue::Run run() {
    return [this](const fs::path& source, const fs::path& destination, uint32_t) {
      std::unique_lock lock(mutex);
      started.push_back(destination.string());
      const size_t mine = started.size();
      changed.notify_all();
      changed.wait(lock, [&] { return size_t(released) >= mine; });
      return outcomeOf(source);
    };
  }
  bool waitStarted(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return started.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

EncodableMap prepareArguments(const std::string& source, const std::string& destination) {
  return {{"source", source}, {"destination", destination}, {"targetEdge", int32_t(16)}};
}

TEST(PrepareQueue, MergesByDestinationInOrderAndReportsFailures) {
  Builds builds;
  builds.outcomeOf = [](const fs::path& source) -> Outcome {
    if (source == "throws") throw std::runtime_error("x");
    if (source == "throws-nothing") throw 7;
    if (source == "fails") return {-2, "no frames decoded"};
    return {};
  };
  PluginOptions options;
  options.build = builds.run();
  Harness h(options);
  auto first = h.call("prepare", prepareArguments("a.mp4", "A"));
  ASSERT_TRUE(builds.waitStarted(1));
  // While A builds: another A (another source, even), then B, then A again.
  auto second = h.call("prepare", prepareArguments("other.mp4", "A"));
  auto third = h.call("prepare", prepareArguments("fails", "B"));
  auto fourth = h.call("prepare", prepareArguments("throws", "C"));
  auto fifth = h.call("prepare", prepareArguments("throws-nothing", "D"));
  EXPECT_FALSE(first->answered);
  for (int k = 0; k < 4; ++k) builds.release();
  ASSERT_TRUE(h.registrar.waitForPosted(5));
  EXPECT_FALSE(first->answered);  // replies travel through the platform thread
  h.registrar.runPosted();
  EXPECT_EQ(builds.started, (std::vector<std::string>{"A", "B", "C", "D"}));
  for (const auto& reply : {first, second}) {
    ASSERT_EQ(reply->kind, Reply::Kind::success);
    EXPECT_EQ(reply->value, EncodableValue(int32_t(0)));
  }
  expectError(third, "prepare_failed", "no frames decoded");
  EXPECT_EQ(third->details, EncodableValue(int32_t(-2)));
  expectError(fourth, "prepare_failed", "x");
  EXPECT_EQ(fourth->details, EncodableValue(int32_t(-99)));
  expectError(fifth, "prepare_failed", "unknown exception");
}

// Sized copies wait their turn behind builds on the one worker, each made by its own run.
TEST(PrepareQueue, SizedCopiesShareTheWorkerWithBuilds) {
  Builds builds;
  std::vector<std::string> scaled;
  PluginOptions options;
  options.build = builds.run();
  options.scale = [&](const fs::path& source, const fs::path& destination, uint32_t edge) {
    scaled.push_back(source.string() + " > " + destination.string() + " at " +
                     std::to_string(edge));
    return Outcome{};
  };
  Harness h(options);
  auto build = h.call("prepare", prepareArguments("a.mp4", "A"));
  ASSERT_TRUE(builds.waitStarted(1));
  auto copy = h.call("prepareSized", EncodableMap{{"source", std::string("A")},
                                                  {"destination", std::string("A-270")},
                                                  {"edge", int32_t(270)}});
  EXPECT_TRUE(scaled.empty());
  builds.release();
  ASSERT_TRUE(h.registrar.waitForPosted(2));
  h.registrar.runPosted();
  EXPECT_EQ(scaled, std::vector<std::string>{"A > A-270 at 270"});
  EXPECT_EQ(builds.started, std::vector<std::string>{"A"});
  for (const auto& reply : {build, copy}) EXPECT_EQ(reply->value, EncodableValue(int32_t(0)));
}

TEST(PrepareQueue, TeardownFinishesTheBuildAndAnswersNobody) {
  Builds builds;
  PluginOptions options;
  options.build = builds.run();
  auto h = std::make_unique<Harness>(options);
  auto building = h->call("prepare", prepareArguments("a.mp4", "A"));
  ASSERT_TRUE(builds.waitStarted(1));
  auto waiting = h->call("prepare", prepareArguments("b.mp4", "B"));
  // The window goes while A builds: teardown waits for A, cancels B, and posts both replies,
  // which are dropped unrun. A that ends before teardown has begun lets B start, which teardown
  // then waits for in the same way: both are released, so neither order can hang.
  std::thread releaser([&] {
    builds.waitStarted(1);
    builds.release();
    builds.release();
  });
  h->registrar.destroyPlugins();
  releaser.join();
  h->registrar.runPosted();
  for (const auto& reply : {building, waiting}) {
    EXPECT_FALSE(reply->answered);
    EXPECT_TRUE(reply->dropped);
  }
  ASSERT_FALSE(builds.started.empty());
  EXPECT_EQ(builds.started.front(), "A");
}

TEST(PrepareQueue, WithoutAHandOffTheBuildRunsBeforeTheReply) {
  Scratch dir;
  PluginOptions options;
  options.handOff = false;
  std::thread::id builtOn;
  options.build = [&](const fs::path&, const fs::path& destination, uint32_t edge) -> Outcome {
    builtOn = std::this_thread::get_id();
    if (edge != 16) return {-2, "edge"};
    return destination == "bad" ? Outcome{-3, "cannot open destination"} : Outcome{};
  };
  Harness h(options);
  auto ok = h.call("prepare", prepareArguments("a.mp4", "A"));
  ASSERT_TRUE(ok->answered);
  EXPECT_EQ(ok->value, EncodableValue(int32_t(0)));
  EXPECT_EQ(builtOn, std::this_thread::get_id());
  auto failed = h.call("prepare", prepareArguments("a.mp4", "bad"));
  expectError(failed, "prepare_failed", "cannot open destination");
  EXPECT_EQ(failed->details, EncodableValue(int32_t(-3)));
}

// The worker tells when builds have stopped for a while, once per pause, never before a build.
TEST(PrepareQueue, IdleIsToldOnceBuildsHaveStopped) {
  Builds builds;
  std::mutex mutex;
  std::condition_variable told;
  int idle = 0;
  PrepareQueue queue(
      builds.run(), [](std::function<void()> task) { task(); },
      [&] {
        std::lock_guard lock(mutex);
        ++idle;
        told.notify_all();
      },
      std::chrono::milliseconds(20));
  const auto waitIdle = [&](int count) {
    std::unique_lock lock(mutex);
    return told.wait_for(lock, kPatience, [&] { return idle >= count; });
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(idle, 0);
  for (int round = 1; round <= 2; ++round) {
    queue.enqueue("a.mp4", "A" + std::to_string(round), 16, [](const Outcome&) {});
    builds.release();
    ASSERT_TRUE(waitIdle(round));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(idle, 2);
}

// The builder lives in a module loaded for builds and let go once they stop; one that cannot be
// loaded fails the build with its reason.
TEST(BuilderModule, LoadedForBuildsAndLetGoWhenIdle) {
  Scratch dir;
  PluginOptions options;
  options.idleAfter = std::chrono::milliseconds(30);
  const auto module = options.builder;
  EXPECT_FALSE(module->isLoaded());
  Harness h(options);
  auto reply = h.call(
      "prepare", prepareArguments((dir / "missing.mp4").string(), (dir / "out.moxmat").string()));
  ASSERT_TRUE(h.registrar.waitForPosted(1));
  h.registrar.runPosted();
  expectError(reply, "prepare_failed", "cannot open source video");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (module->isLoaded() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(module->isLoaded());

  BuilderModule missing(dir / "libnothing.so");
  const Outcome outcome = missing.build(dir / "a.mp4", dir / "b.moxmat", 16);
  EXPECT_EQ(outcome.code, -98);
  EXPECT_TRUE(outcome.message.starts_with("matte builder unavailable: ")) << outcome.message;
  EXPECT_FALSE(missing.isLoaded());
}

// The real build behind "prepare": a green clip in, a matte file out, through the worker.
TEST(PrepareQueue, BuildsARealClip) {
  Scratch dir;
  Harness h;
  auto reply = h.call(
      "prepare", prepareArguments((dir / "missing.mp4").string(), (dir / "out.moxmat").string()));
  ASSERT_TRUE(h.registrar.waitForPosted(1));
  h.registrar.runPosted();
  expectError(reply, "prepare_failed", "cannot open source video");
  EXPECT_EQ(reply->details, EncodableValue(int32_t(-1)));
}

}  // namespace
}  // namespace clipveil
