#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QSocketNotifier>

#include "moxie/engine/plugin_registrar.h"

namespace moxie::host {

// Runs tasks on the thread that created it (the engine's thread) for any thread. A cheap handle:
// copies share one queue. After close(), posting does nothing and tasks still queued are destroyed
// without running.
class TaskRunner {
 public:
  TaskRunner();

  // Thread-safe. False when the runner is closed (the task is then destroyed here).
  bool post(std::function<void()> task) const;
  bool isOpen() const;
  bool isOwnThread() const;
  // Engine thread.
  void close() const;

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
};

// A plugin's answer to one method call, as the caller on the app side sees it.
struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  engine::EncodableValue value;    // success
  std::string code;                // error
  std::string message;             // error
  engine::EncodableValue details;  // error
};

using ReplyHandler = std::function<void(MethodReply reply)>;

// The named method channels of one engine. Handlers are plugins; the app calls them with invoke.
// Engine thread only.
class Messenger final : public engine::BinaryMessenger {
 public:
  explicit Messenger(TaskRunner runner) : m_runner(std::move(runner)) {}

  void setMethodCallHandler(const std::string& channel, engine::MethodCallHandler handler) override;
  bool hasHandler(const std::string& channel) const;
  // Calls the channel's handler; `onReply` then runs exactly once on the engine's thread with its
  // answer (at once for a channel without a handler: notImplemented), or never when the engine
  // goes away first.
  void invoke(const std::string& channel, engine::MethodCall call, ReplyHandler onReply);

 private:
  TaskRunner m_runner;
  std::map<std::string, std::shared_ptr<engine::MethodCallHandler>> m_handlers;
};

// Pixel-buffer textures. Views paint from frame() on the engine's thread; marks from any thread
// turn into at most one pending frameAvailable per texture, emitted on the engine's thread only
// while the texture is still registered. Created and destroyed on the engine's thread, after every
// thread that marks has been joined.
class TextureRegistrar final : public QObject, public engine::TextureRegistrar {
  Q_OBJECT
 public:
  TextureRegistrar();
  ~TextureRegistrar() override;

  int64_t registerTexture(engine::PixelBufferCallback callback) override;
  bool markTextureFrameAvailable(int64_t textureId) override;
  void unregisterTexture(int64_t textureId, std::function<void()> done) override;

  // Asks the texture's callback for its current frame; nullptr for an unknown id or no content.
  const engine::PixelBuffer* frame(int64_t textureId, size_t width, size_t height) const;
  bool isRegistered(int64_t textureId) const;

 signals:
  void frameAvailable(qint64 textureId);

 private:
  struct Texture {
    std::shared_ptr<engine::PixelBufferCallback> callback;
    bool markPending = false;
  };
  void deliverMarked();

  TaskRunner m_runner;  // its own, so that confirmations never outlive this object
  // Wakes the engine's thread for marks: a counter a marking thread only writes to, so nothing is
  // allocated or locked across the wake-up (Qt's queued calls allocate their event on the poster's
  // thread and free it on this one, a hand-over the race detector cannot see).
  int m_wakeFd = -1;
  std::unique_ptr<QSocketNotifier> m_wakeNotifier;
  mutable std::mutex m_mutex;
  std::map<int64_t, Texture> m_textures;
  std::vector<int64_t> m_marked;  // in the order marked, each at most once
  bool m_deliveryQueued = false;
  int64_t m_nextId = 1;
};

class PluginRegistrar final : public engine::PluginRegistrar {
 public:
  PluginRegistrar(Messenger& messenger, TextureRegistrar& textures, TaskRunner runner)
      : m_messenger(messenger), m_textures(textures), m_runner(std::move(runner)) {}
  ~PluginRegistrar() override;
  engine::BinaryMessenger& messenger() override { return m_messenger; }
  engine::TextureRegistrar& textureRegistrar() override { return m_textures; }
  void addPlugin(std::unique_ptr<engine::Plugin> plugin) override;
  void post(std::function<void()> task) override { m_runner.post(std::move(task)); }
  size_t pluginCount() const { return m_plugins.size(); }

 private:
  Messenger& m_messenger;
  TextureRegistrar& m_textures;
  TaskRunner m_runner;
  std::vector<std::unique_ptr<engine::Plugin>> m_plugins;
};

// One window's engine: its task runner, messenger, texture registrar and plugin registrar.
// Destruction: the plugins first (they join their threads), then the runner closes (tasks still
// queued are dropped unrun, late answers are discarded), then the textures and the messenger.
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const TaskRunner& runner() const { return m_runner; }
  Messenger& messenger() { return m_messenger; }
  TextureRegistrar& textures() { return m_textures; }
  PluginRegistrar& registrar() { return *m_registrar; }

 private:
  TaskRunner m_runner;
  Messenger m_messenger;
  TextureRegistrar m_textures;
  std::unique_ptr<PluginRegistrar> m_registrar;
};

}  // namespace moxie::host
