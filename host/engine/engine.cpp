#include "moxie/host/engine.h"

#include <QMetaObject>

namespace moxie::host {
namespace {

class PromiseResult final : public engine::MethodResult {
 public:
  explicit PromiseResult(platform::Promise<MethodReply> promise) : m_promise(std::move(promise)) {}
  ~PromiseResult() override { notImplemented(); }

  void success(engine::EncodableValue value) override {
    MethodReply reply;
    reply.kind = MethodReply::Kind::success;
    reply.value = std::move(value);
    m_promise.resolve(std::move(reply));
  }
  void error(const std::string& code, const std::string& message,
             engine::EncodableValue details) override {
    MethodReply reply;
    reply.kind = MethodReply::Kind::error;
    reply.code = code;
    reply.message = message;
    reply.details = std::move(details);
    m_promise.resolve(std::move(reply));
  }
  void notImplemented() override { m_promise.resolve(MethodReply{}); }

 private:
  platform::Promise<MethodReply> m_promise;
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

platform::Future<MethodReply> Messenger::invoke(const std::string& channel,
                                                engine::MethodCall call) {
  platform::Promise<MethodReply> reply;
  auto it = m_handlers.find(channel);
  if (it == m_handlers.end()) {
    reply.resolve(MethodReply{});
    return reply.future();
  }
  // The handler may replace itself while it runs.
  auto handler = it->second;
  (*handler)(call, std::make_unique<PromiseResult>(reply));
  return reply.future();
}

int64_t TextureRegistrar::registerTexture(engine::PixelBufferCallback callback) {
  std::lock_guard lock(m_mutex);
  const int64_t id = m_nextId++;
  m_callbacks.emplace(id, std::make_shared<engine::PixelBufferCallback>(std::move(callback)));
  return id;
}

bool TextureRegistrar::markTextureFrameAvailable(int64_t textureId) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_callbacks.contains(textureId)) return false;
  }
  QMetaObject::invokeMethod(
      this, [this, textureId] { emit frameAvailable(textureId); }, Qt::QueuedConnection);
  return true;
}

void TextureRegistrar::unregisterTexture(int64_t textureId, std::function<void()> done) {
  {
    std::lock_guard lock(m_mutex);
    m_callbacks.erase(textureId);
  }
  // Views paint on this thread, so once this queued call runs no paint can still be reading.
  if (done) QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

const engine::PixelBuffer* TextureRegistrar::frame(int64_t textureId, size_t width,
                                                   size_t height) const {
  std::shared_ptr<engine::PixelBufferCallback> callback;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_callbacks.find(textureId);
    if (it == m_callbacks.end()) return nullptr;
    callback = it->second;
  }
  return (*callback)(width, height);
}

bool TextureRegistrar::isRegistered(int64_t textureId) const {
  std::lock_guard lock(m_mutex);
  return m_callbacks.contains(textureId);
}

PluginRegistrar::~PluginRegistrar() {
  while (!m_plugins.empty()) m_plugins.pop_back();
}

void PluginRegistrar::addPlugin(std::unique_ptr<engine::Plugin> plugin) {
  m_plugins.push_back(std::move(plugin));
}

Engine::Engine() : m_registrar(std::make_unique<PluginRegistrar>(m_messenger, m_textures)) {}

Engine::~Engine() {
  m_registrar.reset();
}

}  // namespace moxie::host
