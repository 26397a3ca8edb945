#include "moxie/host/engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <QMetaObject>
#include <QThread>

namespace moxie::host {

namespace {

// Held while a task is handed over and first thing when it arrives, so that everything the posting
// thread wrote (the task itself included) is ordered before the task runs, in a way the race
// detector sees too (Qt's own event queue lock is invisible to it). One for all runners: the
// arriving task must find it before reading anything it carries.
std::mutex& handOff() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

struct TaskRunner::Core {
  std::unique_ptr<QObject> receiver = std::make_unique<QObject>();  // none once closed; handOff()
  Qt::HANDLE thread = QThread::currentThreadId();
  int running = 0;  // tasks running now; engine thread only
};

TaskRunner::TaskRunner() : m_core(std::make_shared<Core>()) {}

bool TaskRunner::post(std::function<void()> task) const {
  std::lock_guard lock(handOff());
  if (!m_core->receiver) return false;
  QMetaObject::invokeMethod(
      m_core->receiver.get(),
      [weak = std::weak_ptr<Core>(m_core), task = std::move(task)] {
        std::unique_lock lock(handOff());
        auto core = weak.lock();
        if (!core || !core->receiver) return;
        lock.unlock();
        ++core->running;
        task();
        --core->running;
      },
      Qt::QueuedConnection);
  return true;
}

bool TaskRunner::isOpen() const {
  std::lock_guard lock(handOff());
  return m_core->receiver != nullptr;
}

bool TaskRunner::isOwnThread() const {
  return QThread::currentThreadId() == m_core->thread;
}

void TaskRunner::close() const {
  std::unique_ptr<QObject> receiver;
  {
    std::lock_guard lock(handOff());
    receiver = std::move(m_core->receiver);
  }
  if (!receiver) return;
  // Deleting the receiver destroys its queued tasks unrun; from inside one of them it has to wait
  // for the event loop, and the queued ones then find the runner closed.
  if (m_core->running > 0) receiver.release()->deleteLater();
}

namespace {

// Answers one call; an answer from another thread travels to the engine's thread first.
class ReplyResult final : public engine::MethodResult {
 public:
  ReplyResult(TaskRunner runner, ReplyHandler onReply)
      : m_runner(std::move(runner)), m_onReply(std::move(onReply)) {}
  ~ReplyResult() override { answer(MethodReply{}); }

  void success(engine::EncodableValue value) override {
    MethodReply reply;
    reply.kind = MethodReply::Kind::success;
    reply.value = std::move(value);
    answer(std::move(reply));
  }
  void error(const std::string& code, const std::string& message,
             engine::EncodableValue details) override {
    MethodReply reply;
    reply.kind = MethodReply::Kind::error;
    reply.code = code;
    reply.message = message;
    reply.details = std::move(details);
    answer(std::move(reply));
  }
  void notImplemented() override { answer(MethodReply{}); }

 private:
  void answer(MethodReply reply) {
    auto onReply = std::exchange(m_onReply, {});
    if (!onReply) return;
    if (m_runner.isOwnThread()) {
      if (m_runner.isOpen()) onReply(std::move(reply));
      return;
    }
    m_runner.post([onReply = std::move(onReply), reply = std::move(reply)]() mutable {
      onReply(std::move(reply));
    });
  }

  TaskRunner m_runner;
  ReplyHandler m_onReply;
};

}  // namespace

void Messenger::setMethodCallHandler(const std::string& channel,
                                     engine::MethodCallHandler handler) {
  if (handler)
    m_handlers[channel] = std::make_shared<engine::MethodCallHandler>(std::move(handler));
  else
    m_handlers.erase(channel);
}

bool Messenger::hasHandler(const std::string& channel) const {
  return m_handlers.contains(channel);
}

void Messenger::invoke(const std::string& channel, engine::MethodCall call, ReplyHandler onReply) {
  auto it = m_handlers.find(channel);
  if (it == m_handlers.end()) {
    onReply(MethodReply{});
    return;
  }
  // The handler may replace itself while it runs.
  auto handler = it->second;
  (*handler)(call, std::make_unique<ReplyResult>(m_runner, std::move(onReply)));
}

TextureRegistrar::TextureRegistrar() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_wakeFd < 0) throw std::runtime_error("no event counter for frame marks");
  m_wakeNotifier = std::make_unique<QSocketNotifier>(m_wakeFd, QSocketNotifier::Read);
  connect(m_wakeNotifier.get(), &QSocketNotifier::activated, this, [this] {
    uint64_t count = 0;
    // Reset before the marks are taken: a mark after this wakes the thread again.
    if (::read(m_wakeFd, &count, sizeof count) < 0) {
      // Nothing to read (EAGAIN): a spurious wake-up.
    }
    deliverMarked();
  });
}

TextureRegistrar::~TextureRegistrar() {
  m_wakeNotifier.reset();
  ::close(m_wakeFd);
  m_runner.close();
}

int64_t TextureRegistrar::registerTexture(engine::PixelBufferCallback callback) {
  std::lock_guard lock(m_mutex);
  const int64_t id = m_nextId++;
  m_textures.emplace(id,
                     Texture{std::make_shared<engine::PixelBufferCallback>(std::move(callback))});
  return id;
}

bool TextureRegistrar::markTextureFrameAvailable(int64_t textureId) {
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_textures.find(textureId);
    if (it == m_textures.end()) return false;
    if (it->second.markPending) return true;
    it->second.markPending = true;
    m_marked.push_back(textureId);
    wake = !std::exchange(m_deliveryQueued, true);
  }
  // Nothing travels with the wake-up (the marks wait above, under the lock), and nothing is held
  // while it wakes the engine's thread, which would otherwise find the lock taken and sleep again.
  if (wake) {
    const uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
      // Only a full counter refuses, and a full counter has a wake-up pending already.
    }
  }
  return true;
}

void TextureRegistrar::deliverMarked() {
  std::vector<int64_t> marked;
  {
    std::lock_guard lock(m_mutex);
    m_deliveryQueued = false;
    marked.swap(m_marked);
    for (const int64_t id : marked)
      if (auto it = m_textures.find(id); it != m_textures.end()) it->second.markPending = false;
  }
  // Unregistered since the mark (or by a view hearing of an earlier one): no view may hear of it.
  for (const int64_t id : marked)
    if (isRegistered(id)) emit frameAvailable(id);
}

void TextureRegistrar::unregisterTexture(int64_t textureId, std::function<void()> done) {
  {
    std::lock_guard lock(m_mutex);
    m_textures.erase(textureId);
  }
  // Views paint on this thread, so once this queued call runs no paint can still be reading.
  if (done) m_runner.post(std::move(done));
}

const engine::PixelBuffer* TextureRegistrar::frame(int64_t textureId, size_t width,
                                                   size_t height) const {
  std::shared_ptr<engine::PixelBufferCallback> callback;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_textures.find(textureId);
    if (it == m_textures.end()) return nullptr;
    callback = it->second.callback;
  }
  return (*callback)(width, height);
}

bool TextureRegistrar::isRegistered(int64_t textureId) const {
  std::lock_guard lock(m_mutex);
  return m_textures.contains(textureId);
}

PluginRegistrar::~PluginRegistrar() {
  while (!m_plugins.empty()) m_plugins.pop_back();
}

void PluginRegistrar::addPlugin(std::unique_ptr<engine::Plugin> plugin) {
  m_plugins.push_back(std::move(plugin));
}

Engine::Engine()
    : m_messenger(m_runner),
      m_registrar(std::make_unique<PluginRegistrar>(m_messenger, m_textures, m_runner)) {}

Engine::~Engine() {
  m_registrar.reset();
  m_runner.close();
}

}  // namespace moxie::host
