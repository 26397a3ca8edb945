#pragma once

#include <functional>
#include <memory>

#include "moxie/engine/method_channel.h"
#include "moxie/engine/texture_registrar.h"

namespace moxie::engine {

// A plugin joins every thread it started in its destructor: once it is destroyed, nothing of it
// calls the registrar, the messenger or the texture registrar again.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// What an engine offers a plugin. Plugins handed to addPlugin are destroyed with the engine, in
// reverse order of registration, on the engine's thread.
class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  virtual BinaryMessenger& messenger() = 0;
  virtual TextureRegistrar& textureRegistrar() = 0;
  virtual void addPlugin(std::unique_ptr<Plugin> plugin) = 0;
  // Runs `task` later on the engine's thread, the one that owns the channels; callable from any
  // thread while the registrar exists. Tasks still pending when the engine goes away are destroyed
  // without running, so no reply of a plugin arrives after its teardown.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace moxie::engine

// The C handle through which a plugin library's exported registration function receives the
// registrar; it points at a moxie::engine::PluginRegistrar.
extern "C" {
typedef struct MoxiePluginRegistrar* MoxiePluginRegistrarRef;
}

namespace moxie::engine {
inline PluginRegistrar& registrarFromHandle(MoxiePluginRegistrarRef handle) {
  return *reinterpret_cast<PluginRegistrar*>(handle);
}
inline MoxiePluginRegistrarRef handleOf(PluginRegistrar& registrar) {
  return reinterpret_cast<MoxiePluginRegistrarRef>(&registrar);
}
}  // namespace moxie::engine
