#pragma once

#include <memory>

#include "moxie/engine/method_channel.h"
#include "moxie/engine/texture_registrar.h"

namespace moxie::engine {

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
