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
  while (!m_events.empty()) {
    const size_t count = std::min(kBatch, m_events.size());
    ApiJson batch = ApiJson::array();
    for (size_t i = 0; i < count; ++i) batch.push_back(m_events[i]);
    ApiResult result = ApiOffline{"not sent"};
    try {
      result = co_await m_deps.send(batch);
    } catch (const std::exception& error) {
      result = ApiOffline{error.what()};
    }
    if (std::holds_alternative<ApiOffline>(result)) co_return;
    // Too many requests, or a sign-in that lapsed: the events are fine, the moment is not.
    if (const auto* error = std::get_if<ApiError>(&result);
        error && (error->code == 429 || error->code == 1003))
      co_return;
    if (const auto* error = std::get_if<ApiError>(&result))
      log::line(log::telemetry(), "batch of " + std::to_string(count) + " refused (" +
                                      std::to_string(error->code) + " " + error->text +
                                      "); dropped");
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
