#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>

#include "moxie/engine/plugin_registrar.h"
#include "moxie/platform/future.h"

namespace moxie::host {

// A plugin's answer to one method call, as the caller on the app side sees it.
struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  engine::EncodableValue value;    // success
  std::string code;                // error
  std::string message;             // error
  engine::EncodableValue details;  // error
};

// The named method channels of one engine. Handlers are plugins; the app calls them with invoke.
// GUI thread only.
class Messenger final : public engine::BinaryMessenger {
 public:
  void setMethodCallHandler(const std::string& channel, engine::MethodCallHandler handler) override;
  bool hasHandler(const std::string& channel) const;
  // Completes with the handler's reply; a channel without a handler answers notImplemented.
  platform::Future<MethodReply> invoke(const std::string& channel, engine::MethodCall call);

 private:
  std::map<std::string, std::shared_ptr<engine::MethodCallHandler>> m_handlers;
};

// Pixel-buffer textures. Views paint from frame(); markTextureFrameAvailable may be called from any
// thread and turns into frameAvailable on the GUI thread.
class TextureRegistrar final : public QObject, public engine::TextureRegistrar {
  Q_OBJECT
 public:
  int64_t registerTexture(engine::PixelBufferCallback callback) override;
  bool markTextureFrameAvailable(int64_t textureId) override;
  void unregisterTexture(int64_t textureId, std::function<void()> done) override;

  // Asks the texture's callback for its current frame; nullptr for an unknown id or no content.
  const engine::PixelBuffer* frame(int64_t textureId, size_t width, size_t height) const;
  bool isRegistered(int64_t textureId) const;

 signals:
  void frameAvailable(qint64 textureId);

 private:
  mutable std::mutex m_mutex;
  std::map<int64_t, std::shared_ptr<engine::PixelBufferCallback>> m_callbacks;
  int64_t m_nextId = 1;
};

class PluginRegistrar final : public engine::PluginRegistrar {
 public:
  PluginRegistrar(Messenger& messenger, TextureRegistrar& textures)
      : m_messenger(messenger), m_textures(textures) {}
  ~PluginRegistrar() override;
  engine::BinaryMessenger& messenger() override { return m_messenger; }
  engine::TextureRegistrar& textureRegistrar() override { return m_textures; }
  void addPlugin(std::unique_ptr<engine::Plugin> plugin) override;
  size_t pluginCount() const { return m_plugins.size(); }

 private:
  Messenger& m_messenger;
  TextureRegistrar& m_textures;
  std::vector<std::unique_ptr<engine::Plugin>> m_plugins;
};

// One window's engine: its messenger, texture registrar and plugin registrar. Plugins are
// destroyed first, while the messenger and the textures they use still exist.
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  Messenger& messenger() { return m_messenger; }
  TextureRegistrar& textures() { return m_textures; }
  PluginRegistrar& registrar() { return *m_registrar; }

 private:
  Messenger m_messenger;
  TextureRegistrar m_textures;
  std::unique_ptr<PluginRegistrar> m_registrar;
};

}  // namespace moxie::host
