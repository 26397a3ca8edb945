#include "services/telemetry_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "moxie/platform/async.h"
#include "services/detached.h"
#include "services/device_identity.h"
#include "services/json_document.h"
#include "services/log.h"

namespace moxie::services {

namespace {

constexpr const char* kNames[] = {"app_start", "heartbeat",    "pet_adopt", "pet_switch",
                                  "interact",  "voice_change", "login",     "logout"};

std::string lineOf(const ApiJson& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The whole queue file could hold this much; anything larger is not ours.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

// The server refused the batch for its size, not for what its events hold.
bool tooLarge(const ApiError& error) {
  const bool namesEvents =
      error.data.is_object() && error.data.contains("field") && error.data["field"] == "events";
  return error.status == 413 || (error.status == 400 && namesEvents);
}

// The size to try after `count` events were too many: what the server names, else half.
size_t smallerBatch(const ApiError& error, size_t count) {
  const auto most = error.data.is_object() ? error.data.find("max_events") : error.data.end();
  if (most != error.data.end() && most->is_number_integer() && most->get<int64_t>() >= 1 &&
      most->get<int64_t>() < static_cast<int64_t>(count))
    return static_cast<size_t>(most->get<int64_t>());
  return std::max<size_t>(1, count / 2);
}

}  // namespace

bool TelemetryQueue::isKnownName(const std::string& name) {
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

TelemetryQueue::TelemetryQueue(Deps deps)
    : m_deps(std::move(deps)), m_file(m_deps.appData / "telemetry.jsonl") {
  if (!m_deps.newUid) m_deps.newUid = [] { return uuidV4(); };
  load();
}

void TelemetryQueue::load() {
  std::string text;
  try {
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(m_file, missing))) return;
    text = readFileBytes(m_file, kMaxFileBytes);
  } catch (const std::exception& error) {
    log::line(log::telemetry(),
              std::string("telemetry.jsonl unreadable (") + error.what() + "); starting over");
    return;
  }
  m_tornTail = !text.empty() && text.back() != '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    try {
      ApiJson event = parseJsonDocument(line);
      const auto uid = event.is_object() ? event.find("uid") : event.end();
      const auto name = event.is_object() ? event.find("name") : event.end();
      if (uid == event.end() || !uid->is_string() || name == event.end() || !name->is_string() ||
          !isKnownName(name->get<std::string>()))
        continue;
      m_events.push_back(std::move(event));
    } catch (const std::exception&) {
      // A line cut short or damaged: the others still count.
    }
  }
  while (m_events.size() > kMaxEvents) m_events.pop_front();
}

void TelemetryQueue::track(const std::string& name, std::optional<std::string> petId,
                           ApiJson props) {
  if (!isKnownName(name)) {
    log::line(log::telemetry(), "unknown event " + name + " not recorded");
    return;
  }
  ApiJson event{{"uid", m_deps.newUid()}, {"name", name}, {"ts", m_deps.clock.nowMs()}};
  if (petId) event["pet_id"] = *petId;
  if (props.is_object() && !props.empty()) event["props"] = std::move(props);
  m_events.push_back(event);
  if (m_events.size() <= kMaxEvents) {
    append(event);
  } else {
    while (m_events.size() > kMaxEvents) m_events.pop_front();
    rewrite();
  }
  if (!m_disposed && m_events.size() >= kFlushAt)
    detached(flush(), log::telemetry(), "telemetry flush");
}

void TelemetryQueue::append(const ApiJson& event) {
  try {
    createPrivateFolders(m_file.parent_path());
    // Never blocking: a FIFO put in the file's place would hold the window for ever.
    const int fd = ::open(
        m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      throw std::runtime_error("not a regular file");
    }
    // One write per event, so a kill cuts at most the line being written.
    const std::string line = (m_tornTail ? "\n" : "") + lineOf(event);
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        // Part of the line is in the file: the next one must start on a line of its own.
        if (written > 0) m_tornTail = true;
        throw std::runtime_error(reason);
      }
      written += size_t(n);
    }
    ::close(fd);
    m_tornTail = false;
  } catch (const std::exception& error) {
    log::line(log::telemetry(), std::string("telemetry append failed: ") + error.what());
  }
}

void TelemetryQueue::rewrite() {
  std::string text;
  for (const auto& event : m_events) text += lineOf(event);
  try {
    createPrivateFolders(m_file.parent_path());
    writeFileAtomic(m_file, text);
    m_tornTail = false;
  } catch (const std::exception& error) {
    log::line(log::telemetry(), std::string("telemetry rewrite failed: ") + error.what());
  }
}

void TelemetryQueue::start() {
  m_timer = m_deps.scope.scheduleEvery(kFlushEvery, [this] {
    if (!m_disposed) detached(flush(), log::telemetry(), "telemetry flush");
  });
  detached(flush(), log::telemetry(), "telemetry flush");
}

void TelemetryQueue::dispose() {
  m_disposed = true;
  m_timer.cancel();
}

QCoro::Task<> TelemetryQueue::flush() {
  if (!m_flushing) m_running = platform::toFuture(m_deps.scope, run());
  auto running = *m_running;
  co_await running;
}

QCoro::Task<> TelemetryQueue::run() {
  struct Running {
    bool& flag;
    explicit Running(bool& flag) : flag(flag) { flag = true; }
    ~Running() { flag = false; }
  } running(m_flushing);
  // A pause the server asked for holds every flush, whoever starts it.
  while (!m_events.empty() && m_deps.clock.nowMs() >= m_pausedUntil) {
    const size_t count = std::min(m_batch, m_events.size());
    ApiJson batch = ApiJson::array();
    for (size_t i = 0; i < count; ++i) batch.push_back(m_events[i]);
    ApiResult result = ApiOffline{"not sent"};
    try {
      result = co_await m_deps.send(batch);
    } catch (const std::exception& error) {
      result = ApiOffline{error.what()};
    }
    if (std::holds_alternative<ApiOffline>(result)) co_return;
    if (const auto* error = std::get_if<ApiError>(&result)) {
      const std::string refusal = std::to_string(error->code) + " " + error->text;
      if (tooLarge(*error)) {
        // Too many at once: the same events again, fewer at a time. A single event cannot be
        // too many, so its refusal is about what it holds.
        if (count > 1) {
          m_batch = smallerBatch(*error, count);
          log::line(log::telemetry(), "batch of " + std::to_string(count) + " too large (" +
                                          refusal + "); sending " + std::to_string(m_batch) +
                                          " at a time");
          continue;
        }
      } else if (error->status != 400) {
        // Only a refusal of what the events hold drops them. The server's rate, a lapsed
        // sign-in or anything else says nothing about them: they wait as long as it asks.
        platform::Millis pause = kFlushEvery;
        const auto after =
            error->data.is_object() ? error->data.find("retry_after") : error->data.end();
        if (after != error->data.end() && after->is_number_integer() && after->get<int64_t>() > 0)
          pause = std::chrono::seconds(
              std::min<int64_t>(after->get<int64_t>(), kLongestPause.count() / 1000));
        m_pausedUntil = m_deps.clock.nowMs() + pause.count();
        log::line(log::telemetry(), "batch of " + std::to_string(count) + " refused (" + refusal +
                                        "); kept, next try in " +
                                        std::to_string(pause.count() / 1000) + " s");
        co_return;
      }
      log::line(log::telemetry(),
                "batch of " + std::to_string(count) + " refused (" + refusal + "); dropped");
    }
    // Only the events of this batch go: others recorded meanwhile stay.
    std::set<std::string> sent;
    for (const auto& event : batch) sent.insert(event["uid"].get<std::string>());
    std::erase_if(m_events, [&](const ApiJson& event) {
      return sent.contains(event["uid"].get<std::string>());
    });
    rewrite();
  }
}

}  // namespace moxie::services
