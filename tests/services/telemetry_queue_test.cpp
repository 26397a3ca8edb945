// The telemetry queue over a scripted sender with time moved by hand: what a line holds, what
// loads back, when a flush starts, batches, refusals, and lines cut short by a kill.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Too many requests, or a sign-in that lapsed, say nothing about the events: they are kept.
TEST(TelemetryQueue, ABusyServerOrALapsedSignInKeepsTheBatch) {
  for (const int64_t code : {int64_t(429), int64_t(1003)}) {
    SCOPED_TRACE(code);
    Rig rig;
    rig.answer = [code](const ApiJson&) { return ApiError{.code = code, .text = "稍后"}; };
    rig.queue().track("login");
    start(rig.scope, rig.queue().flush());
    rig.time.runPending();
    EXPECT_EQ(rig.queue().events().size(), 1u);
    EXPECT_EQ(rig.lines().size(), 1u);
  }
}

TEST(TelemetryQueue, ARefusedBatchIsDroppedAndTheTimerFlushes) {
  Rig rig;
  testing::LogCapture log;
  rig.answer = [](const ApiJson&) { return ApiError{.code = 4000, .text = "坏批次"}; };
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
