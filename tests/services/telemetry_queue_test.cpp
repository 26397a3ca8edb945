// The telemetry queue over a scripted sender with time moved by hand: what a line holds, what
// loads back, when a flush starts, batches, refusals, and lines cut short by a kill.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "log_capture.h"
#include "manual_time.h"
#include "run.h"
#include "services/telemetry_queue.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

namespace fs = std::filesystem;
using testing::start;

struct Rig {
  testing::TempFolder dir;
  testing::ManualTime time{1'000'000};
  platform::Scope scope{time};
  // What the server answers each batch with; ok unless told.
  std::function<ApiResult(const ApiJson&)> answer = [](const ApiJson&) { return ApiOk{}; };
  std::vector<size_t> batches;
  int uids = 0;
  std::optional<TelemetryQueue> holder;

  ~Rig() { scope.close(); }
  TelemetryQueue& queue() {
    if (!holder)
      holder.emplace(
          TelemetryQueue::Deps{.appData = dir.path(),
                               .send = [this](ApiJson events) -> QCoro::Task<ApiResult> {
                                 batches.push_back(events.size());
                                 co_return answer(events);
                               },
                               .scope = scope,
                               .clock = time,
                               .newUid = [this] { return "uid-" + std::to_string(++uids); }});
    return *holder;
  }
  void reload() {
    holder.reset();
    queue();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::string text = testing::readText(dir / "telemetry.jsonl");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      result.push_back(text.substr(start, end - start));
    return result;
  }
  void offline() {
    answer = [](const ApiJson&) { return ApiOffline{"no network"}; };
  }
};

TEST(TelemetryQueue, EventsAreAppendedAsLinesAndUnknownNamesRefused) {
  Rig rig;
  testing::LogCapture log;
  rig.queue().track("interact", "builtin-shiba", {{"kind", "pet_head"}});
  rig.queue().track("heartbeat", std::nullopt, ApiJson::object());
  rig.queue().track("fly");
  EXPECT_EQ(
      rig.lines(),
      (std::vector<std::string>{
          R"({"uid":"uid-1","name":"interact","ts":1000000,"pet_id":"builtin-shiba","props":{"kind":"pet_head"}})",
          R"({"uid":"uid-2","name":"heartbeat","ts":1000000})"}));
  EXPECT_EQ(log.on("moxie.telemetry"), std::vector<std::string>{"unknown event fly not recorded"});
}

TEST(TelemetryQueue, LoadsTheNewest5000AndSkipsWhatDoesNotRead) {
  Rig rig;
  std::string text;
  for (int i = 0; i < 6000; ++i)
    text += R"({"uid":"u)" + std::to_string(i) +
            R"(","name":"heartbeat","ts":1})"
            "\n";
  text +=
      "{\"uid\":\"bad\n\n{\"uid\":7,\"name\":\"heartbeat\"}\n{\"uid\":\"x\",\"name\":\"fly\"}\n";
  testing::writeText(rig.dir / "telemetry.jsonl", text);
  const auto& events = rig.queue().events();
  ASSERT_EQ(events.size(), 5000u);
  EXPECT_EQ(events.front()["uid"], "u1000");
  EXPECT_EQ(events.back()["uid"], "u5999");
}

// A kill in the middle of an append leaves half a line: it is skipped, and the next event does
// not run into it.
TEST(TelemetryQueue, ALineCutShortCostsNoOtherEvent) {
  Rig rig;
  rig.offline();
  rig.queue().track("login");
  rig.holder.reset();
  {
    std::string text = testing::readText(rig.dir / "telemetry.jsonl");
    text += R"({"uid":"cut","name":"hea)";
    testing::writeText(rig.dir / "telemetry.jsonl", text);
  }
  rig.queue().track("logout");
  rig.reload();
  std::vector<std::string> names;
  for (const auto& event : rig.queue().events()) names.push_back(event["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"login", "logout"}));
}

TEST(TelemetryQueue, FiftyPendingStartAFlushAndBatchesAreTwoHundred) {
  Rig rig;
  rig.offline();
  for (int i = 0; i < 49; ++i) rig.queue().track("heartbeat");
  rig.time.runPending();
  EXPECT_TRUE(rig.batches.empty()) << "49 offline events: no flush";
  rig.queue().track("heartbeat");
  rig.time.runPending();
  EXPECT_EQ(rig.batches, std::vector<size_t>{50});
  EXPECT_EQ(rig.lines().size(), 50u) << "offline keeps everything";

  // Back online with 450 waiting.
  rig.queue().dispose();
  for (int i = 50; i < 450; ++i) rig.queue().track("heartbeat");
  rig.batches.clear();
  rig.answer = [](const ApiJson&) { return ApiOk{}; };
  start(rig.scope, rig.queue().flush());
  rig.time.runPending();
  EXPECT_EQ(rig.batches, (std::vector<size_t>{200, 200, 50}));
  EXPECT_TRUE(rig.queue().events().empty());
  EXPECT_TRUE(rig.lines().empty());
}

// A FIFO where the file should be neither holds the window nor loses the event.
TEST(TelemetryQueue, AFifoInPlaceOfTheFileDoesNotBlock) {
  Rig rig;
  ASSERT_EQ(::mkfifo((rig.dir / "telemetry.jsonl").c_str(), 0600), 0);
  testing::LogCapture log;
  rig.offline();
  rig.queue().track("login");
  EXPECT_EQ(rig.queue().events().size(), 1u);
  EXPECT_FALSE(log.on("moxie.telemetry").empty());
}

// A refusal for the server's rate, a lapsed sign-in or anything but the events' content says
// nothing about the events: they are kept. Refused for its rate, the queue sent again at once
// whenever 50 or more were pending, one request per event recorded; it now waits as long as the
// server asks (retry_after, at most a day), else until the next periodic flush.
TEST(TelemetryQueue, ABatchRefusedForTheMomentIsKeptAndSentWhenTheServerSays) {
  const struct {
    const char* scenario;
    ApiError refusal;
    platform::Millis pause;
  } cases[] = {
      {"rate, with a wait",
       {429, "操作太频繁，请稍后再试", {{"retry_after", 600}}, 429},
       std::chrono::seconds(600)},
      {"rate, without one",
       {429, "操作太频繁，请稍后再试", nullptr, 429},
       TelemetryQueue::kFlushEvery},
      {"rate, past a day",
       {429, "操作太频繁，请稍后再试", {{"retry_after", 10 * 86'400}}, 429},
       TelemetryQueue::kLongestPause},
      {"lapsed sign-in",
       {1003, "登录已过期，请重新登录", nullptr, 401},
       TelemetryQueue::kFlushEvery},
      {"no such endpoint", {4040, "接口不存在", nullptr, 404}, TelemetryQueue::kFlushEvery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Rig rig;
    testing::LogCapture log;
    const ApiError refusal = c.refusal;
    rig.answer = [refusal](const ApiJson&) { return refusal; };
    rig.queue().track("login");
    rig.queue().start();
    rig.time.runPending();
    EXPECT_EQ(rig.batches, std::vector<size_t>{1});
    EXPECT_EQ(rig.queue().events().size(), 1u);
    EXPECT_EQ(rig.lines().size(), 1u);
    EXPECT_EQ(log.on("moxie.telemetry"),
              std::vector<std::string>{"batch of 1 refused (" + std::to_string(refusal.code) + " " +
                                       refusal.text + "); kept, next try in " +
                                       std::to_string(c.pause.count() / 1000) + " s"});

    // Recorded meanwhile, past the count that starts a flush: nothing goes before the time.
    for (int i = 0; i < 60; ++i) rig.queue().track("heartbeat");
    rig.time.advance(c.pause - platform::Millis(1));
    EXPECT_EQ(rig.batches, std::vector<size_t>{1});
    rig.answer = [](const ApiJson&) { return ApiOk{}; };
    rig.time.advance(platform::Millis(1));
    EXPECT_EQ(rig.batches, (std::vector<size_t>{1, 61}));
    EXPECT_TRUE(rig.queue().events().empty());
    EXPECT_TRUE(rig.lines().empty());
  }
}

// What the real server answers a batch larger than it takes: 400 naming the field "events" and,
// when it says so, the most a request may hold. Such a batch was dropped as malformed, so a server
// taking fewer than 200 at a time lost every event. The events go again, in batches of what the
// server names, else of half as many each time; only a single event so refused is about what it
// holds, and goes.
TEST(TelemetryQueue, ABatchTooLargeForTheServerGoesAgainInSmallerOnes) {
  const auto tooMany = [](std::optional<int> most) {
    ApiJson data{{"field", "events"}};
    if (most) data["max_events"] = *most;
    return ApiError{4000, "events 必须是至多 N 项的列表", data, 400};
  };
  const struct {
    const char* scenario;
    std::function<ApiResult(const ApiJson&)> answer;
    size_t queued;
    std::vector<size_t> batches;
    size_t batchSize, dropped;
  } cases[] = {
      {"names its most",
       [&](const ApiJson& events) -> ApiResult {
         if (events.size() > 150) return tooMany(150);
         return ApiOk{};
       },
       450,
       {200, 150, 150, 150},
       150,
       0},
      {"names none",
       [&](const ApiJson& events) -> ApiResult {
         if (events.size() > 120) return tooMany(std::nullopt);
         return ApiOk{};
       },
       450,
       {200, 100, 100, 100, 100, 50},
       100,
       0},
      {"too large as a body",
       [](const ApiJson& events) -> ApiResult {
         if (events.size() > 60) return ApiError{4130, "请求内容过大", nullptr, 413};
         return ApiOk{};
       },
       450,
       {200, 100, 50, 50, 50, 50, 50, 50, 50, 50, 50},
       50,
       0},
      {"refuses even one",
       [&](const ApiJson& events) -> ApiResult {
         if (events.size() > 1) return tooMany(1);
         return events[0]["uid"] == "uid-7" ? ApiResult(tooMany(std::nullopt)) : ApiOk{};
       },
       10,
       {10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Rig rig;
    testing::LogCapture log;
    rig.queue().dispose();
    for (size_t i = 0; i < c.queued; ++i) rig.queue().track("heartbeat");
    std::vector<std::string> sent;
    rig.answer = [&sent, answer = c.answer](const ApiJson& events) {
      ApiResult result = answer(events);
      if (std::holds_alternative<ApiOk>(result))
        for (const auto& event : events) sent.push_back(event["uid"]);
      return result;
    };
    start(rig.scope, rig.queue().flush());
    rig.time.runPending();
    EXPECT_EQ(rig.batches, c.batches);
    EXPECT_EQ(rig.queue().batchSize(), c.batchSize);
    EXPECT_EQ(sent.size(), c.queued - c.dropped);
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
      return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
    })) << "oldest first";
    EXPECT_TRUE(rig.queue().events().empty());
    EXPECT_TRUE(rig.lines().empty());
    const auto lines = log.on("moxie.telemetry");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.ends_with("; dropped"); }),
              static_cast<std::ptrdiff_t>(c.dropped));
  }
}

TEST(TelemetryQueue, ARefusedBatchIsDroppedAndTheTimerFlushes) {
  Rig rig;
  testing::LogCapture log;
  rig.answer = [](const ApiJson&) {
    return ApiError{
        .code = 4000, .text = "坏批次", .data = {{"field", "device_id"}}, .status = 400};
  };
  rig.queue().track("login");
  rig.queue().track("logout");
  rig.queue().start();
  rig.time.runPending();
  EXPECT_EQ(rig.batches, std::vector<size_t>{2});
  EXPECT_TRUE(rig.queue().events().empty());
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_EQ(log.on("moxie.telemetry"),
            std::vector<std::string>{"batch of 2 refused (4000 坏批次); dropped"});

  rig.answer = [](const ApiJson&) { return ApiOk{}; };
  rig.queue().track("heartbeat");
  rig.time.advance(TelemetryQueue::kFlushEvery);
  EXPECT_EQ(rig.batches, (std::vector<size_t>{2, 1}));
  rig.queue().dispose();
  rig.queue().track("heartbeat");
  rig.time.advance(TelemetryQueue::kFlushEvery * 3);
  EXPECT_EQ(rig.batches.size(), 2u) << "disposed: no more automatic flushes";
}

}  // namespace
}  // namespace moxie::services
