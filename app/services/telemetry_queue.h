#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/platform/future.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/api_client.h"

namespace moxie::services {

// Usage events, kept in telemetry.jsonl (one event per line, oldest first) until the server has
// taken them or refused them as malformed, and sent in batches. A batch refused for the server's
// rate waits as long as the server asks; one refused as too large goes again in smaller batches.
// Recording appends one line; the file is rewritten, in one atomic step, only after a batch was
// answered or when the queue overflows. A line cut short by a kill is skipped on the next start
// without costing any other event. Pet window thread only.
class TelemetryQueue {
 public:
  static constexpr size_t kMaxEvents = 5000;
  static constexpr size_t kBatch = 200;
  static constexpr size_t kFlushAt = 50;
  static constexpr platform::Millis kFlushEvery{60'000};
  // The longest pause a server may ask for; a refusal that names none waits for the next flush.
  static constexpr platform::Millis kLongestPause{24 * 3'600'000};

  using Send = std::function<QCoro::Task<ApiResult>(ApiJson events)>;
  struct Deps {
    std::filesystem::path appData;
    Send send;
    platform::Scope& scope;
    const platform::Clock& clock;
    // A new event id; a random UUID unless a test says otherwise.
    std::function<std::string()> newUid = {};
  };

  // Loads what the file holds.
  explicit TelemetryQueue(Deps deps);

  // Records one event; `props` is kept only when it is a non-empty object.
  void track(const std::string& name, std::optional<std::string> petId = std::nullopt,
             ApiJson props = ApiJson());
  // The periodic flush, and one at once.
  void start();
  // Joins the running flush or starts one.
  QCoro::Task<> flush();
  // No more automatic flushes.
  void dispose();

  const std::deque<ApiJson>& events() const { return m_events; }
  // Events sent at most in one batch: kBatch, or less once the server said that was too many.
  size_t batchSize() const { return m_batch; }
  const std::filesystem::path& file() const { return m_file; }

  static bool isKnownName(const std::string& name);

 private:
  void load();
  void append(const ApiJson& event);
  void rewrite();
  QCoro::Task<> run();

  Deps m_deps;
  std::filesystem::path m_file;
  std::deque<ApiJson> m_events;
  // The file ends inside a line (cut short): the next append starts a new one first.
  bool m_tornTail = false;
  bool m_disposed = false;
  bool m_flushing = false;
  size_t m_batch = kBatch;
  // No batch goes before this time (ms): the server asked for a pause.
  int64_t m_pausedUntil = 0;
  std::optional<platform::Future<void>> m_running;
  platform::TimerHandle m_timer;
};

}  // namespace moxie::services
